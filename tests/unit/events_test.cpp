// Which rtnetlink notifications start an iteration, fed hand-built datagrams; and the status
// file's text.
#include "NaTestContext.h"
#include "TestUtil.h"
#include "UpdaterEvents.h"
#include "UpdaterEventsInternal.h"
#include "UpdaterRecvNAInternal.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <span>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::byte>;

// The MAC value that State() lists, packed with its first octet in the most significant of the low
// 48 bits; the MAC text test shows "02:00:00:00:00:01" parsing to exactly this value.
constexpr uint64_t kListed = 0x020000000001;
// Interface indices: State() puts only kWan in the WAN set, so kLan stands for any interface that
// is not WAN.
constexpr int kLan = 2;
constexpr int kWan = 3;

// Copies the raw bytes of a trivially copyable value onto the end in host byte order, as netlink
// fields are; it adds no padding, so callers pad where alignment is needed.
template <typename T> void Append(Bytes *out, const T &value) {
    size_t at = out->size();
    out->resize(at + sizeof value);
    std::memcpy(out->data() + at, &value, sizeof value);
}

// Rounds the size up to a multiple of 4, the netlink alignment, and fills the new bytes with
// zeros: 13 becomes 16, 12 stays 12.
void Pad(Bytes *out) {
    out->resize((out->size() + 3) & ~size_t{3});
}

// A literal that does not parse fails the test without stopping it, and the zero-initialised
// address is still returned.
in6_addr V6(const char *text) {
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

// One notification: header, fixed part, attributes; the length is set by Bytes().
class Msg {
  public:
    // Padding the fixed part makes the first attribute start on a 4-byte boundary, where the
    // parser looks for it.
    Msg(uint16_t type, const void *fixed, size_t size) : type_(type) {
        body_.resize(size);
        std::memcpy(body_.data(), fixed, size);
        Pad(&body_);
    }
    // rta_len counts the attribute header and payload but not the trailing padding: a 16-byte
    // in6_addr gives 4 + 16 = 20 with no padding, while a 6-byte MAC gives 10 and then 2 pad
    // bytes.
    template <typename T> Msg &Attr(uint16_t type, const T &value) {
        rtattr a{};
        a.rta_len = static_cast<uint16_t>(RTA_LENGTH(sizeof value));
        a.rta_type = type;
        Append(&body_, a);
        Append(&body_, value);
        Pad(&body_);
        return *this;
    }
    Msg &Mac(uint64_t mac) {
        unsigned char bytes[6];
        for (int i = 0; i < 6; ++i) {
            // Most significant byte first: 0x020000000001 becomes 02 00 00 00 00 01.
            bytes[i] = static_cast<unsigned char>(mac >> (8 * (5 - i)));
        }
        return Attr(NDA_LLADDR, bytes);
    }
    Msg &Flags(uint16_t flags) {
        flags_ = flags;
        return *this;
    }
    // lengthDelta lets a test state a length that disagrees with the bytes: Build(4) claims 4
    // bytes past the datagram's end, and Build(-40) claims less than the header itself; sequence
    // and port id stay zero.
    Bytes Build(int lengthDelta = 0) const {
        nlmsghdr h{};
        h.nlmsg_len =
            static_cast<uint32_t>(static_cast<int>(NLMSG_HDRLEN + body_.size()) + lengthDelta);
        h.nlmsg_type = type_;
        h.nlmsg_flags = flags_;
        Bytes out;
        Append(&out, h);
        out.insert(out.end(), body_.begin(), body_.end());
        return out;
    }

  private:
    uint16_t type_;
    uint16_t flags_ = 0;
    Bytes body_;
};

// Builds an IPv6 neighbour notification, on the LAN by default, carrying NDA_DST and then
// NDA_LLADDR; state holds NUD_* values.
Msg Neigh(uint16_t state, uint64_t mac, const char *dst, int ifindex = kLan,
          uint16_t type = RTM_NEWNEIGH) {
    ndmsg n{};
    n.ndm_family = AF_INET6;
    n.ndm_state = state;
    n.ndm_ifindex = ifindex;
    Msg m(type, &n, sizeof n);
    m.Attr(NDA_DST, V6(dst)).Mac(mac);
    return m;
}

// IPv4 puts the address in IFA_LOCAL and IPv6 in IFA_ADDRESS; IFA_FLAGS is always appended as a
// 32-bit value, so flags such as IFA_F_TENTATIVE can be set there.
Msg Addr(int family, int ifindex, const char *text, uint32_t flags = 0,
         uint8_t scope = RT_SCOPE_UNIVERSE, uint16_t type = RTM_NEWADDR) {
    ifaddrmsg a{};
    a.ifa_family = static_cast<uint8_t>(family);
    a.ifa_index = static_cast<uint32_t>(ifindex);
    a.ifa_scope = scope;
    Msg m(type, &a, sizeof a);
    if (family == AF_INET) {
        in_addr v4{};
        inet_pton(AF_INET, text, &v4);
        m.Attr(IFA_LOCAL, v4);
    } else {
        m.Attr(IFA_ADDRESS, V6(text));
    }
    m.Attr(IFA_FLAGS, flags);
    return m;
}

// rtm_table is left unspecified and the table goes only in RTA_TABLE, so main and local can be
// told apart only through the attribute; dstLen 0 makes a default route, and the output interface
// is always kWan.
Msg Route(uint8_t dstLen, uint32_t table, uint32_t gateway, uint16_t type = RTM_NEWROUTE) {
    rtmsg r{};
    r.rtm_family = AF_INET;
    r.rtm_dst_len = dstLen;
    r.rtm_table = RT_TABLE_UNSPEC;
    r.rtm_type = RTN_UNICAST;
    Msg m(type, &r, sizeof r);
    m.Attr(RTA_TABLE, table).Attr(RTA_OIF, uint32_t{kWan}).Attr(RTA_GATEWAY, gateway);
    return m;
}

// A link notification with no attributes; flags carry IFF_UP and IFF_RUNNING.
Msg Link(int ifindex, unsigned flags, uint16_t type = RTM_NEWLINK) {
    ifinfomsg i{};
    i.ifi_index = ifindex;
    i.ifi_flags = flags;
    return Msg(type, &i, sizeof i);
}

// One listed device whose address 2001:db8:1::11 is already known, and kWan as the only WAN
// interface.
UpdaterEventState State() {
    UpdaterEventState s;
    s.listed = {kListed};
    s.known = {{kListed, V6("2001:db8:1::11")}};
    s.wan = {kWan};
    return s;
}

// The state goes in by pointer because judging also records what it has seen, which the repeats
// test relies on.
UpdaterEventVerdict Judge(const Bytes &datagram, UpdaterEventState *state) {
    return UpdaterEventsJudge(std::span<const std::byte>(datagram.data(), datagram.size()), state);
}

// Puts two messages in one datagram, so the cases can check that messages after the first are
// still read.
Bytes Cat(const Bytes &a, const Bytes &b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

TEST(EventsTest, WhatStartsAnIterationAndWhatDoesNot) {
    constexpr unsigned kUp = IFF_UP | IFF_RUNNING;
    struct Case {
        const char *name;
        Bytes datagram;
        bool iterate;
        bool routes;
    };
    // routes is checked apart from iterate: removing the default route sets routesChanged without
    // starting an iteration.
    const Case cases[] = {
        {"listed device, new address, reachable",
         Neigh(NUD_REACHABLE, kListed, "2001:db8:1::12").Build(), true, false},
        {"listed device, new address, permanent",
         Neigh(NUD_PERMANENT, kListed, "2001:db8:1::12").Build(), true, false},
        {"entry going stale", Neigh(NUD_STALE, kListed, "2001:db8:1::12").Build(), false, false},
        {"entry in probe", Neigh(NUD_PROBE, kListed, "2001:db8:1::12").Build(), false, false},
        {"unlisted MAC", Neigh(NUD_REACHABLE, 0x020000000099, "2001:db8:1::12").Build(), false,
         false},
        {"address already seen", Neigh(NUD_REACHABLE, kListed, "2001:db8:1::11").Build(), false,
         false},
        {"link-local address", Neigh(NUD_REACHABLE, kListed, "fe80::12").Build(), false, false},
        {"unique-local address", Neigh(NUD_REACHABLE, kListed, "fd00::12").Build(), false, false},
        {"entry on the WAN", Neigh(NUD_REACHABLE, kListed, "2001:db8:1::12", kWan).Build(), false,
         false},
        {"entry removed",
         Neigh(NUD_REACHABLE, kListed, "2001:db8:1::12", kLan, RTM_DELNEIGH).Build(), false, false},
        {"WAN IPv4 address added", Addr(AF_INET, kWan, "198.51.100.7").Build(), true, false},
        {"WAN IPv6 address added", Addr(AF_INET6, kWan, "2001:db8:ff::7").Build(), true, false},
        {"WAN address still tentative",
         Addr(AF_INET6, kWan, "2001:db8:ff::7", IFA_F_TENTATIVE).Build(), false, false},
        {"WAN link-scope address", Addr(AF_INET6, kWan, "fe80::7", 0, RT_SCOPE_LINK).Build(), false,
         false},
        {"LAN address added", Addr(AF_INET6, kLan, "2001:db8:1::1").Build(), false, false},
        {"WAN address removed",
         Addr(AF_INET, kWan, "198.51.100.7", 0, RT_SCOPE_UNIVERSE, RTM_DELADDR).Build(), true,
         false},
        {"new default route", Route(0, RT_TABLE_MAIN, 0x01020304).Build(), true, true},
        {"default route of the local table", Route(0, RT_TABLE_LOCAL, 0x01020304).Build(), false,
         false},
        {"route that is not a default", Route(24, RT_TABLE_MAIN, 0x01020304).Build(), false, false},
        {"default route removed", Route(0, RT_TABLE_MAIN, 0x01020304, RTM_DELROUTE).Build(), false,
         true},
        {"WAN link up and running", Link(kWan, kUp).Build(), true, false},
        {"WAN link up without carrier", Link(kWan, IFF_UP).Build(), false, false},
        {"LAN link up", Link(kLan, kUp).Build(), false, false},
        {"second message counts",
         Cat(Link(kLan, kUp).Build(), Addr(AF_INET, kWan, "198.51.100.7").Build()), true, false},
        {"message longer than the datagram", Addr(AF_INET, kWan, "198.51.100.7").Build(4), false,
         false},
        {"message shorter than its header",
         Neigh(NUD_REACHABLE, kListed, "2001:db8:1::12").Build(-40), false, false},
        {"attribute past the message",
         [] {
             // Starts from a valid message and corrupts only the first attribute's length.
             Bytes b = Neigh(NUD_REACHABLE, kListed, "2001:db8:1::12").Build();
             // The destination attribute's length now runs past the end.
             rtattr a{};
             // NLMSG_LENGTH(sizeof(ndmsg)) is the header plus the fixed part, which is where
             // NDA_DST begins; memcpy reads and writes the rtattr without assuming the byte buffer
             // is aligned.
             std::memcpy(&a, b.data() + NLMSG_LENGTH(sizeof(ndmsg)), sizeof a);
             // 200 is far past the end of this message, so the attribute cannot fit.
             a.rta_len = 200;
             std::memcpy(b.data() + NLMSG_LENGTH(sizeof(ndmsg)), &a, sizeof a);
             return b;
         }(),
         false, false},
        {"empty datagram", Bytes{}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh state, because a judged datagram may change what counts as
        // already known.
        UpdaterEventState state = State();
        UpdaterEventVerdict v = Judge(c.datagram, &state);
        EXPECT_EQ(v.iterate, c.iterate);
        EXPECT_EQ(v.routesChanged, c.routes);
        // A reason text is expected exactly when an iteration starts.
        EXPECT_EQ(v.why.empty(), !c.iterate) << v.why;
    }
}

// A lifetime refresh of a WAN address, the same default route again or a link that was
// already up changes nothing; after a removal or a link down the next one counts again.
TEST(EventsTest, RepeatsOfWhatIsKnownStartNothing) {
    // A single state is shared by every step, so each verdict depends on the steps before it.
    UpdaterEventState state = State();
    const Bytes added = Addr(AF_INET6, kWan, "2001:db8:ff::7").Build();
    const Bytes removed =
        Addr(AF_INET6, kWan, "2001:db8:ff::7", 0, RT_SCOPE_UNIVERSE, RTM_DELADDR).Build();
    const Bytes route = Route(0, RT_TABLE_MAIN, 0x01020304).Build();
    // Same default route with a different gateway, which counts as a change.
    const Bytes other = Route(0, RT_TABLE_MAIN, 0x01020305).Build();
    // Replacing the route back: the kernel said nothing when the first one was replaced.
    const Bytes back = Route(0, RT_TABLE_MAIN, 0x01020304).Flags(NLM_F_REPLACE).Build();
    const Bytes up = Link(kWan, IFF_UP | IFF_RUNNING).Build();
    const Bytes down = Link(kWan, IFF_UP).Build();
    struct Step {
        const Bytes &datagram;
        bool iterate;
    };
    // Trace: the address refresh is ignored, and after the removal the same address counts again;
    // route, then the same route (ignored), then a new gateway, then the replacement back all
    // count; route again is ignored. A link that is up without running starts nothing but makes
    // the next up count.
    const Step steps[] = {{added, true},  {added, false}, {removed, true}, {added, true},
                          {route, true},  {route, false}, {other, true},   {back, true},
                          {route, false}, {up, true},     {up, false},     {down, false},
                          {up, true}};
    // Step index for the trace, since the steps have no names.
    int i = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(Judge(s.datagram, &state).iterate, s.iterate);
    }
}

TEST(EventsTest, AdvertisementsAndMacTexts) {
    UpdaterEventState state = State();
    // Only a listed MAC with a new address counts: .11 is already known, fd00::1 is unique-local,
    // and kListed + 1 is not listed.
    EXPECT_TRUE(UpdaterEventsAdvertisementMatters(state, kListed, V6("2001:db8:1::12")));
    EXPECT_FALSE(UpdaterEventsAdvertisementMatters(state, kListed, V6("2001:db8:1::11")));
    EXPECT_FALSE(UpdaterEventsAdvertisementMatters(state, kListed, V6("fd00::1")));
    EXPECT_FALSE(UpdaterEventsAdvertisementMatters(state, kListed + 1, V6("2001:db8:1::12")));

    uint64_t mac = 0;
    // Hex digits are accepted in either case; empty text, five octets, '-' separators, a non-hex
    // digit and a three-digit octet are rejected.
    EXPECT_TRUE(UpdaterEventsMacValue("02:00:00:00:00:01", &mac));
    EXPECT_EQ(mac, kListed);
    EXPECT_TRUE(UpdaterEventsMacValue("0A:bC:00:00:00:01", &mac));
    EXPECT_EQ(mac, 0x0abc00000001u);
    for (const char *bad :
         {"", "02:00:00:00:00", "02-00-00-00-00-01", "02:00:00:00:00:0g", "02:00:00:00:00:011"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(UpdaterEventsMacValue(bad, &mac));
    }
}

// The listener wakes the main loop only when a listed device's advertised address changes.
TEST(EventsTest, ListenerWakesForANewAddressOfAListedDeviceOnly) {
    kivotest::NaTestContext ctx;
    ctx.Init();
    // Creates the event descriptor that UpdaterHandleNa signals and that this test reads.
    ASSERT_EQ(UpdaterEventsCreateNaEventFd(ctx.get()), 0);
    const int fd = ctx.get()->listener.naEventFd;
    ctx.List({"02:00:00:00:00:01"});
    const kivotest::Mac listed{2, 0, 0, 0, 0, 1};
    const kivotest::Mac unlisted{2, 0, 0, 0, 0, 2};
    struct Step {
        const char *name;
        const char *target;
        kivotest::Mac mac;
        uint64_t wakes;
    };
    const Step steps[] = {
        {"first address", "2001:db8:1::11", listed, 1},
        {"the same again", "2001:db8:1::11", listed, 0},
        {"another address", "2001:db8:1::12", listed, 1},
        {"unlisted MAC", "2001:db8:1::13", unlisted, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        auto frame = kivotest::NaFrame(s.target, s.mac, s.mac);
        // The listener's socket hands over the ICMPv6 message, behind Ethernet and IPv6.
        constexpr size_t kHeaders = 14 + 40;
        ASSERT_GT(frame.size(), kHeaders);
        const std::span<const unsigned char> message(frame.data() + kHeaders,
                                                     frame.size() - kHeaders);
        in6_addr allNodes{};
        ASSERT_EQ(inet_pton(AF_INET6, "ff02::1", &allNodes), 1);
        EXPECT_EQ(UpdaterHandleNa(ctx.get(), message, 255, allNodes), 0);
        uint64_t wakes = 0;
        // An eventfd read returns its 8-byte counter; a failed or short read counts as no wake,
        // and the steps that expect 0 rely on the read not blocking.
        if (read(fd, &wakes, sizeof wakes) != static_cast<ssize_t>(sizeof wakes)) {
            wakes = 0;
        }
        EXPECT_EQ(wakes, s.wakes);
    }
    close(fd);
    // Marked -1 so the context no longer holds the descriptor closed just above.
    ctx.get()->listener.naEventFd = -1;
}

TEST(EventsTest, StatusTextHasOneLinePerKeyAndNoInjectedLines) {
    UpdaterStatusInput in;
    in.pid = 42;
    in.iteration = 1797158400; // 2026-12-13T10:40:00Z
    in.cause = "event";
    in.outcome = "failed";
    in.reason = "update request: the transfer failed (501)";
    // The embedded newline must not produce a second ipv4 line: the expected text keeps only what
    // comes before it.
    in.ipv4 = "192.0.2.10\nipv4=203.0.113.1";
    in.ipv6 = "none";
    in.devices = {{"02:00:00:00:00:01", "2001:db8:1::11", "none", "advertisement"}};
    in.wan = {"eth0", "ppp0"};
    // One minute after the iteration, which is why next-iteration lies 60 seconds after
    // last-iteration in the expected text.
    in.next = in.iteration + 60;
    EXPECT_EQ(UpdaterStatusText(in), "pid=42\n"
                                     "last-iteration=2026-12-13T10:40:00Z\n"
                                     "last-iteration-cause=event\n"
                                     "last-iteration-outcome=failed\n"
                                     "last-iteration-reason=update request: the transfer "
                                     "failed (501)\n"
                                     "last-update=none\n"
                                     "ipv4=192.0.2.10\n"
                                     "ipv6=none\n"
                                     "device.02:00:00:00:00:01.ipv6=2001:db8:1::11\n"
                                     "device.02:00:00:00:00:01.ipv4=none\n"
                                     "device.02:00:00:00:00:01.learned=advertisement\n"
                                     "wan=eth0 ppp0\n"
                                     "next-iteration=2026-12-13T10:41:00Z\n");
    // The iteration time survives the round trip, while a space instead of 'T' and any text after
    // 'Z' are rejected.
    time_t back = 0;
    EXPECT_TRUE(UpdaterStatusParseTime("2026-12-13T10:40:00Z", &back));
    EXPECT_EQ(back, in.iteration);
    EXPECT_FALSE(UpdaterStatusParseTime("2026-12-13 10:40:00", &back));
    EXPECT_FALSE(UpdaterStatusParseTime("2026-12-13T10:40:00Zjunk", &back));
}

} // namespace
