// The rtnetlink dump reader, attribute parser and handlers, fed hand-built datagrams.
#include "TestUtil.h"
#include "Updater.h"
#include "UpdaterNetlinkInternal.h"

#include <arpa/inet.h>
#include <linux/if_arp.h>

#include <bit>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::byte>;

// Sequence number of the dump under test. The fixture's handle expects it, and each Msg carries it
// by default. The walk skips replies with any other sequence, as
// RepliesNotMeantForThisDumpAreIgnored checks.
constexpr uint32_t kSeq = 0x5f3759df;
// Local netlink port of the fixture's handle, and the default nlmsg_pid of each built message. A
// reply whose nlmsg_pid differs from it is not handed to any handler.
constexpr uint32_t kPort = 4242;

// Turns a list of small integers into bytes, one per value. It writes short literal payloads such
// as MACs, IPv4 addresses and stray tails.
Bytes Raw(std::initializer_list<unsigned> values) {
    Bytes out;
    for (unsigned v : values) {
        out.push_back(static_cast<std::byte>(v));
    }
    return out;
}

// Parses IPv6 text into its 16 network-order bytes. If inet_pton rejects the text, the expectation
// fails naming it, and 16 zero bytes are still returned because address is value-initialised.
Bytes Ipv6(const char *text) {
    in6_addr address{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &address), 1) << text;
    Bytes out(sizeof address);
    std::memcpy(out.data(), &address, sizeof address);
    return out;
}

// Appends the object representation of value in host byte order, so structs and integers land
// exactly as the kernel headers lay them out. The expected byte tables in the request tests rely
// on this being little-endian.
template <typename T> void Append(Bytes *out, const T &value) {
    size_t at = out->size();
    out->resize(at + sizeof value);
    std::memcpy(out->data() + at, &value, sizeof value);
}

// Rounds the size up to a multiple of 4, the alignment netlink uses between messages and between
// attributes. A 10-byte buffer grows to 12 and a 12-byte one stays as it is.
void Pad(Bytes *out) {
    out->resize((out->size() + 3) & ~size_t{3});
}

// One netlink message: header fields, then whatever body is appended; length set by Build().
class Msg {
  public:
    // The NLM_F_MULTI flag makes every built message look like part of a multipart dump reply. The
    // defaults for seq and port are exactly what the fixture's handle accepts.
    explicit Msg(uint16_t type, uint32_t seq = kSeq, uint32_t port = kPort) {
        header_.nlmsg_type = type;
        header_.nlmsg_flags = NLM_F_MULTI;
        header_.nlmsg_seq = seq;
        header_.nlmsg_pid = port;
    }
    // Appends the neighbour header. The default ifindex 2 is the index that
    // LinkAddressTextFollowsTheInterfaceLinkType maps to Ethernet, and that the corruption test
    // maps to SIT.
    Msg &Neigh(uint8_t family, uint16_t state, uint8_t flags = 0, int ifindex = 2) {
        ndmsg ndm{};
        ndm.ndm_family = family;
        ndm.ndm_ifindex = ifindex;
        ndm.ndm_state = state;
        ndm.ndm_flags = flags;
        Append(&body_, ndm);
        return *this;
    }
    // Appends the interface header with only the index and the link type set. Every other
    // ifinfomsg field stays zero.
    Msg &Link(int index, unsigned short type) {
        ifinfomsg ifi{};
        ifi.ifi_index = index;
        ifi.ifi_type = type;
        Append(&body_, ifi);
        return *this;
    }
    // Appends the route header. The defaults (main table, unicast type) describe the ordinary
    // route that the route handler is expected to record.
    Msg &Route(uint8_t family, uint8_t dstLen, uint8_t table = RT_TABLE_MAIN,
               uint8_t type = RTN_UNICAST) {
        rtmsg rtm{};
        rtm.rtm_family = family;
        rtm.rtm_dst_len = dstLen;
        rtm.rtm_table = table;
        rtm.rtm_type = type;
        Append(&body_, rtm);
        return *this;
    }
    // rta_len counts the 4-byte header plus the payload but not the padding. A 6-byte MAC gives
    // rta_len RTA_LENGTH(6) = 10 and takes 12 bytes of the body once Pad has run.
    Msg &Attr(uint16_t type, const Bytes &payload) {
        rtattr rta{};
        rta.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
        rta.rta_type = type;
        Append(&body_, rta);
        body_.insert(body_.end(), payload.begin(), payload.end());
        Pad(&body_);
        return *this;
    }
    // Adds raw bytes with no attribute header and no padding. This is how tests put malformed
    // attributes and stray tails into an otherwise valid message.
    Msg &Body(const Bytes &bytes) {
        body_.insert(body_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // Forces nlmsg_len to a chosen value so a message can claim more or fewer bytes than it holds.
    // A length of 0 keeps the computed length.
    Msg &Length(uint32_t length) {
        length_ = length;
        return *this;
    }
    // Works on a copy of the header so Build stays const and can be called more than once. Without
    // Length, nlmsg_len is 16 header bytes plus the body, and no padding is added after the body.
    Bytes Build() const {
        nlmsghdr header = header_;
        header.nlmsg_len = length_ != 0 ? length_ : sizeof header + body_.size();
        Bytes out;
        Append(&out, header);
        out.insert(out.end(), body_.begin(), body_.end());
        return out;
    }

  private:
    // Holds type, flags, seq and port. nlmsg_len is left to Build.
    nlmsghdr header_{};
    Bytes body_;
    // 0 means the length is computed from the body in Build.
    uint32_t length_ = 0;
};

// Concatenates messages and pads after each one, so every next header starts on a 4-byte boundary,
// as a kernel datagram does. A datagram can itself be passed as one of the parts, which
// LinkMessagesFillTheLinkMap uses to grow one step by step.
Bytes Datagram(std::initializer_list<Bytes> messages) {
    Bytes out;
    for (const Bytes &m : messages) {
        out.insert(out.end(), m.begin(), m.end());
        Pad(&out);
    }
    return out;
}

// The 4-byte zero body is the status word that ends a dump without error. DoneWith builds the same
// message with another status.
Bytes Done(uint32_t seq = kSeq) {
    return Msg(NLMSG_DONE, seq).Body(Raw({0, 0, 0, 0})).Build();
}

// The body is a whole nlmsgerr record: the error plus an echoed 16-byte request header, 20 bytes
// in all, so the message is 36 bytes. FailedDumpsAreErrnoValues cuts it to 35 to get a record one
// byte short.
Bytes ErrorReply(int error, uint32_t seq = kSeq) {
    nlmsgerr record{};
    record.error = error;
    record.msg.nlmsg_len = 28;
    record.msg.nlmsg_type = RTM_GETNEIGH;
    Bytes body;
    Append(&body, record);
    return Msg(NLMSG_ERROR, seq).Body(body).Build();
}

// The link address of most test entries. The tests expect it to be listed as 02:1a:2b:3c:4d:5e.
const Bytes kMac = Raw({0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});

// The common case: an IPv6 neighbour on ifindex 2 with a state, a destination and a link address.
// The destination attribute comes first.
Bytes Neighbour(const char *address, uint16_t state = NUD_REACHABLE, const Bytes &mac = kMac,
                uint32_t seq = kSeq) {
    return Msg(RTM_NEWNEIGH, seq)
        .Neigh(AF_INET6, state)
        .Attr(NDA_DST, Ipv6(address))
        .Attr(NDA_LLADDR, mac)
        .Build();
}

// Renders a null C string as "(null)". The expected listings use that text to show an entry stored
// without its MAC or IPv6 text.
std::string Text(const char *text) {
    return text == nullptr ? "(null)" : text;
}

// Each test gets a fresh APR array of MacEntry for the neighbour handler, and a handle whose local
// port and dump sequence match what Msg writes by default. links_ starts empty, so every link-type
// lookup misses unless a test fills it.
class NetlinkParseTest : public kivotest::PoolTest {
  protected:
    void SetUp() override {
        PoolTest::SetUp();
        array_ = apr_array_make(pool_, 0, sizeof(MacEntry));
        handle_.local.nl_family = AF_NETLINK;
        handle_.local.nl_pid = kPort;
        handle_.dump = kSeq;
    }

    // Calls the neighbour handler on one message directly. Unlike Walk, it skips the datagram walk
    // with its sequence, port and length checks.
    int Handle(const Bytes &message) { return NetlinkHandleNeighbour(message, links_, array_); }

    // Walks datagram from senderPort with the neighbour handler; returns the walk's result.
    int Walk(const Bytes &datagram, uint32_t senderPort = 0, bool truncated = false) {
        // handled_ counts each message the walk passes to the handler. Tests use it to tell
        // filtered or unreached messages apart from handled ones.
        return NetlinkWalkDatagram(datagram, senderPort, truncated, handle_,
                                   [this](std::span<const std::byte> message) {
                                       ++handled_;
                                       return NetlinkHandleNeighbour(message, links_, array_);
                                   });
    }

    // One "mac ipv6" line per entry, in array order. The tests compare this against the kernel's
    // message order.
    std::vector<std::string> Listed() const {
        std::vector<std::string> out;
        for (int i = 0; i < array_->nelts; ++i) {
            const MacEntry &e = APR_ARRAY_IDX(array_, i, MacEntry);
            out.push_back(Text(e.mac) + " " + Text(e.ipv6));
        }
        return out;
    }

    // The neighbour handler's output. Tests reset nelts to 0 between cases instead of making a new
    // array.
    apr_array_header_t *array_ = nullptr;
    NetlinkHandle handle_;
    NetlinkLinkMap links_;
    // Only the fixture's constructor resets it. Walk adds to it across calls, and
    // RepliesNotMeantForThisDumpAreIgnored zeroes it per case.
    int handled_ = 0;
};

using Listing = std::vector<std::string>;

TEST_F(NetlinkParseTest, SelectsReachablePermanentAndProxyGlobalEntriesWithLinkAddress) {
    struct Case {
        const char *name;
        Bytes message;
        Listing listed;
    };
    // The expected text of kMac: lowercase hex bytes joined by colons.
    const std::string mac = "02:1a:2b:3c:4d:5e";
    // The expectations: an entry is kept when NUD_REACHABLE or NUD_PERMANENT is set, whatever
    // other bits are present, or when NTF_PROXY is set, whatever the state. Only AF_INET6 is read.
    // Any destination whose text begins with 'f' is dropped, and so is a destination that is not
    // exactly 16 bytes. A missing link address drops the entry, while a missing destination keeps
    // it with a null IPv6.
    const Case cases[] = {
        {"reachable", Neighbour("2001:db8::1", NUD_REACHABLE), {mac + " 2001:db8::1"}},
        {"permanent", Neighbour("2001:db8::1", NUD_PERMANENT), {mac + " 2001:db8::1"}},
        {"permanent with noarp",
         Neighbour("2001:db8::1", NUD_PERMANENT | NUD_NOARP),
         {mac + " 2001:db8::1"}},
        {"reachable with stale",
         Neighbour("2001:db8::1", NUD_REACHABLE | NUD_STALE),
         {mac + " 2001:db8::1"}},
        {"stale", Neighbour("2001:db8::1", NUD_STALE), {}},
        {"delay", Neighbour("2001:db8::1", NUD_DELAY), {}},
        {"probe", Neighbour("2001:db8::1", NUD_PROBE), {}},
        {"incomplete", Neighbour("2001:db8::1", NUD_INCOMPLETE), {}},
        {"failed", Neighbour("2001:db8::1", NUD_FAILED), {}},
        {"noarp", Neighbour("2001:db8::1", NUD_NOARP), {}},
        {"none", Neighbour("2001:db8::1", NUD_NONE), {}},
        {"proxy without state",
         Msg(RTM_NEWNEIGH)
             .Neigh(AF_INET6, NUD_NONE, NTF_PROXY)
             .Attr(NDA_DST, Ipv6("2001:db8::7"))
             .Attr(NDA_LLADDR, kMac)
             .Build(),
         {mac + " 2001:db8::7"}},
        {"proxy and stale",
         Msg(RTM_NEWNEIGH)
             .Neigh(AF_INET6, NUD_STALE, NTF_PROXY | NTF_ROUTER)
             .Attr(NDA_DST, Ipv6("2001:db8::7"))
             .Attr(NDA_LLADDR, kMac)
             .Build(),
         {mac + " 2001:db8::7"}},
        {"router flag alone",
         Msg(RTM_NEWNEIGH)
             .Neigh(AF_INET6, NUD_STALE, NTF_ROUTER)
             .Attr(NDA_DST, Ipv6("2001:db8::7"))
             .Attr(NDA_LLADDR, kMac)
             .Build(),
         {}},
        {"ipv4 family",
         Msg(RTM_NEWNEIGH)
             .Neigh(AF_INET, NUD_PERMANENT)
             .Attr(NDA_DST, Raw({192, 0, 2, 1}))
             .Attr(NDA_LLADDR, kMac)
             .Build(),
         {}},
        {"link-local", Neighbour("fe80::1"), {}},
        {"unique-local", Neighbour("fd00::5"), {}},
        {"multicast", Neighbour("ff02::1"), {}},
        {"other text beginning with f", Neighbour("f000::1"), {}},
        {"global", Neighbour("2001:db8::1"), {mac + " 2001:db8::1"}},
        {"mapped ipv4", Neighbour("::ffff:192.0.2.1"), {mac + " ::ffff:192.0.2.1"}},
        {"no link address",
         Msg(RTM_NEWNEIGH)
             .Neigh(AF_INET6, NUD_REACHABLE)
             .Attr(NDA_DST, Ipv6("2001:db8::1"))
             .Build(),
         {}},
        {"link address without destination",
         Msg(RTM_NEWNEIGH).Neigh(AF_INET6, NUD_PERMANENT).Attr(NDA_LLADDR, kMac).Build(),
         {mac + " (null)"}},
        {"empty link address",
         Msg(RTM_NEWNEIGH)
             .Neigh(AF_INET6, NUD_PERMANENT)
             .Attr(NDA_DST, Ipv6("2001:db8::1"))
             .Attr(NDA_LLADDR, {})
             .Build(),
         {" 2001:db8::1"}},
        {"destination of 4 bytes",
         Msg(RTM_NEWNEIGH)
             .Neigh(AF_INET6, NUD_PERMANENT)
             .Attr(NDA_DST, Raw({32, 1, 13, 184}))
             .Attr(NDA_LLADDR, kMac)
             .Build(),
         {}},
        {"destination of 17 bytes",
         Msg(RTM_NEWNEIGH)
             .Neigh(AF_INET6, NUD_PERMANENT)
             .Attr(NDA_DST,
                   [] {
                       // 16 address bytes plus one more, to show that a destination longer than an
                       // IPv6 address is rejected as well as a shorter one.
                       Bytes b = Ipv6("2001:db8::1");
                       b.push_back(std::byte{0});
                       return b;
                   }())
             .Attr(NDA_LLADDR, kMac)
             .Build(),
         {}},
        {"first destination wins",
         Msg(RTM_NEWNEIGH)
             .Neigh(AF_INET6, NUD_PERMANENT)
             .Attr(NDA_DST, Ipv6("2001:db8::1"))
             .Attr(NDA_LLADDR, kMac)
             .Attr(NDA_DST, Ipv6("fe80::1"))
             .Build(),
         {mac + " 2001:db8::1"}},
        {"unknown attributes ignored",
         Msg(RTM_NEWNEIGH)
             .Neigh(AF_INET6, NUD_REACHABLE)
             .Attr(NDA_CACHEINFO, Bytes(16))
             .Attr(NDA_PROBES, Bytes(4))
             .Attr(NDA_VLAN, Bytes(2))
             .Attr(NDA_LLADDR, kMac)
             .Attr(99, Bytes(3))
             .Attr(NDA_DST, Ipv6("2001:db8::2"))
             .Build(),
         {mac + " 2001:db8::2"}},
        {"delete and get replies are read too",
         Msg(RTM_DELNEIGH)
             .Neigh(AF_INET6, NUD_PERMANENT)
             .Attr(NDA_DST, Ipv6("2001:db8::3"))
             .Attr(NDA_LLADDR, kMac)
             .Build(),
         {mac + " 2001:db8::3"}},
    };
    // Every case runs on the same array, so nelts is reset first. Capturing stderr checks that
    // well-formed input, even input that gets rejected, prints no diagnostic.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        array_->nelts = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(Handle(c.message), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(Listed(), c.listed);
    }
}

// Maps ifindex to link type for the handler. The pair for index 0 is there to show that index 0 is
// never looked up, even when the map holds it.
TEST_F(NetlinkParseTest, LinkAddressTextFollowsTheInterfaceLinkType) {
    links_ = {{2, ARPHRD_ETHER},   {3, ARPHRD_SIT},        {4, ARPHRD_TUNNEL}, {5, ARPHRD_IPGRE},
              {6, ARPHRD_TUNNEL6}, {7, ARPHRD_INFINIBAND}, {0, ARPHRD_SIT}};
    const Bytes v4 = Raw({192, 0, 2, 7});
    const Bytes v6 = Ipv6("2001:db8::9");
    // long20 holds bytes 0 to 19 and long32 holds 0xa0 to 0xbf. They test a long InfiniBand-style
    // address and the cap on formatted length.
    Bytes long20(20);
    Bytes long32(32);
    for (size_t i = 0; i < long32.size(); ++i) {
        long32[i] = static_cast<std::byte>(0xa0 + i);
        if (i < long20.size()) {
            long20[i] = static_cast<std::byte>(i);
        }
    }
    std::string cut;
    for (size_t i = 0; i < 21; ++i) {
        char part[4];
        snprintf(part, sizeof part, i == 0 ? "%02x" : ":%02x", 0xa0 + static_cast<unsigned>(i));
        cut += part;
    }
    struct Case {
        const char *name;
        int ifindex;
        Bytes lladdr;
        std::string mac;
    };
    // The expectations: 4 bytes on sit, ipip or gre read as dotted IPv4, and 16 bytes on an ip6
    // tunnel read as IPv6 text. Every other size and type pair, an unknown index and index 0 fall
    // back to colon-separated hex, capped at 21 bytes.
    const Case cases[] = {
        {"ethernet", 2, kMac, "02:1a:2b:3c:4d:5e"},
        {"sit with 4 bytes", 3, v4, "192.0.2.7"},
        {"ipip with 4 bytes", 4, v4, "192.0.2.7"},
        {"gre with 4 bytes", 5, v4, "192.0.2.7"},
        {"ip6 tunnel with 16 bytes", 6, v6, "2001:db8::9"},
        {"sit with 6 bytes", 3, kMac, "02:1a:2b:3c:4d:5e"},
        {"ip6 tunnel with 4 bytes", 6, v4, "c0:00:02:07"},
        {"sit with 16 bytes", 3, v6, "20:01:0d:b8:00:00:00:00:00:00:00:00:00:00:00:09"},
        {"ethernet with 4 bytes", 2, v4, "c0:00:02:07"},
        {"unknown interface", 99, v4, "c0:00:02:07"},
        {"index 0 is never mapped", 0, v4, "c0:00:02:07"},
        {"infiniband 20 bytes", 7, long20,
         "00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13"},
        {"32 bytes cut at 21", 2, long32, cut},
    };
    ASSERT_EQ(cut.size(), 62u);
    // Only the interface and the link address differ between cases. The destination stays global
    // so each entry passes the neighbour filters.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        array_->nelts = 0;
        Bytes message = Msg(RTM_NEWNEIGH)
                            .Neigh(AF_INET6, NUD_PERMANENT, 0, c.ifindex)
                            .Attr(NDA_DST, Ipv6("2001:db8::1"))
                            .Attr(NDA_LLADDR, c.lladdr)
                            .Build();
        EXPECT_EQ(Handle(message), 0);
        EXPECT_EQ(Listed(), Listing{c.mac + " 2001:db8::1"});
    }
}

TEST_F(NetlinkParseTest, TruncatedAttributesKeepWhatWasParsed) {
    // Claims 100 bytes but is followed by only its 16 payload bytes, so it runs past the end of
    // the message.
    rtattr longDst{};
    longDst.rta_len = 100;
    longDst.rta_type = NDA_DST;
    Bytes longDstBytes;
    Append(&longDstBytes, longDst);
    longDstBytes.resize(longDstBytes.size() + 16);

    // rta_len 2 is smaller than the 4-byte attribute header itself, so no attribute can be read at
    // or after it.
    rtattr tiny{};
    tiny.rta_len = 2;
    tiny.rta_type = NDA_DST;
    Bytes tinyBytes;
    Append(&tinyBytes, tiny);

    // The last attribute may end without its padding.
    Bytes unpadded = Msg(RTM_NEWNEIGH)
                         .Neigh(AF_INET6, NUD_PERMANENT)
                         .Attr(NDA_DST, Ipv6("2001:db8::1"))
                         .Attr(NDA_LLADDR, kMac)
                         .Build();
    // Drops the 2 padding bytes after the 6-byte MAC and rewrites nlmsg_len, at offset 0 in host
    // order, so the header agrees with the shortened bytes.
    unpadded.resize(unpadded.size() - 2);
    uint32_t unpaddedLength = static_cast<uint32_t>(unpadded.size());
    std::memcpy(unpadded.data(), &unpaddedLength, sizeof unpaddedLength);

    struct Case {
        const char *name;
        Bytes message;
        Listing listed;
        std::string err;
    };
    // The diagnostic's number is the count of bytes left when parsing stopped. 20 are left at the
    // overrunning destination, and 16 at the tiny attribute (4 of its own plus the 12-byte MAC).
    // With three stray bytes, which cannot hold a header, the reported rta_len 10 is the MAC
    // attribute's. Entries parsed before the stop are still listed, but an entry without a link
    // address is not.
    const Case cases[] = {
        {"destination overruns the message",
         Msg(RTM_NEWNEIGH)
             .Neigh(AF_INET6, NUD_PERMANENT)
             .Attr(NDA_LLADDR, kMac)
             .Body(longDstBytes)
             .Build(),
         {"02:1a:2b:3c:4d:5e (null)"},
         "!!!Deficit 20, rta_len=100\n"},
        {"link address lost behind a bad length",
         Msg(RTM_NEWNEIGH)
             .Neigh(AF_INET6, NUD_PERMANENT)
             .Attr(NDA_DST, Ipv6("2001:db8::1"))
             .Body(tinyBytes)
             .Attr(NDA_LLADDR, kMac)
             .Build(),
         {},
         "!!!Deficit 16, rta_len=2\n"},
        {"three stray bytes",
         Msg(RTM_NEWNEIGH)
             .Neigh(AF_INET6, NUD_PERMANENT)
             .Attr(NDA_LLADDR, kMac)
             .Body(Raw({1, 2, 3}))
             .Build(),
         {"02:1a:2b:3c:4d:5e (null)"},
         "!!!Deficit 3, rta_len=10\n"},
        {"unpadded last attribute", unpadded, {"02:1a:2b:3c:4d:5e 2001:db8::1"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        array_->nelts = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(Handle(c.message), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(Listed(), c.listed);
    }
}

// A message of another type is reported with a hex dump of its header and skipped. It still
// returns 0, so a walk would go on past it.
TEST_F(NetlinkParseTest, MessageOfAnotherTypeIsReportedAndSkipped) {
    Bytes message = Msg(RTM_NEWLINK).Link(2, ARPHRD_ETHER).Build();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Handle(message), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Not RTM_NEWNEIGH: 00000020 00000010 00000002\n");
    EXPECT_EQ(array_->nelts, 0);
}

// The body is 4 bytes, and the neighbour header needs 12, so the handler reports 4 - 12 = -8 and
// returns -EPROTO. That result ends the walk: handled_ stays 1, and the valid neighbour after it
// is never reached.
TEST_F(NetlinkParseTest, NeighbourMessageShorterThanItsHeadersFailsTheDump) {
    Bytes message = Msg(RTM_NEWNEIGH).Body(Raw({10, 0, 0, 0})).Build();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Walk(Datagram({message, Neighbour("2001:db8::1"), Done()})), -EPROTO);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "BUG: wrong nlmsg len -8\n");
    EXPECT_EQ(handled_, 1);
    EXPECT_EQ(array_->nelts, 0);
}

// The expectations: messages are handled in datagram order, the NUD_STALE entry is dropped, and
// nothing after NLMSG_DONE reaches the handler, so handled_ is 4 of 6 messages.
TEST_F(NetlinkParseTest, WalkKeepsTheKernelOrderAndStopsAtDone) {
    Bytes datagram =
        Datagram({Neighbour("2001:db8::3"), Neighbour("2001:db8::1", NUD_STALE),
                  Neighbour("2001:db8::2", NUD_PERMANENT, Raw({0x02, 0, 0, 0, 0, 0x02})),
                  Neighbour("2001:db8::1"), Done(), Neighbour("2001:db8::9")});
    EXPECT_EQ(Walk(datagram), NETLINK_WALK_DONE);
    EXPECT_EQ(handled_, 4);
    EXPECT_EQ(Listed(), (Listing{"02:1a:2b:3c:4d:5e 2001:db8::3", "02:00:00:00:00:02 2001:db8::2",
                                 "02:1a:2b:3c:4d:5e 2001:db8::1"}));

    // A dump spread over several datagrams goes on until its end.
    EXPECT_EQ(Walk(Datagram({Neighbour("2001:db8::4")})), NETLINK_WALK_MORE);
    EXPECT_EQ(Walk(Datagram({Neighbour("2001:db8::5"), Done()})), NETLINK_WALK_DONE);
    EXPECT_EQ(array_->nelts, 5);
    EXPECT_EQ(Walk({}), NETLINK_WALK_MORE);
}

TEST_F(NetlinkParseTest, RepliesNotMeantForThisDumpAreIgnored) {
    struct Case {
        const char *name;
        Bytes datagram;
        uint32_t sender;
    };
    // Each case breaks one match. The sequence differs from the dump's. The sender port is not 0.
    // Or nlmsg_pid is not the local port. In each case even NLMSG_DONE and error replies are
    // ignored, so the result is NETLINK_WALK_MORE, with nothing handled and nothing printed.
    const Case cases[] = {
        {"another sequence",
         Datagram({Neighbour("2001:db8::1", NUD_REACHABLE, kMac, kSeq - 1),
                   ErrorReply(-EPERM, kSeq + 1), Done(kSeq + 1)}),
         0},
        {"another sender", Datagram({Neighbour("2001:db8::1"), ErrorReply(-EPERM), Done()}), 77},
        {"another local port",
         Datagram({Msg(RTM_NEWNEIGH, kSeq, kPort + 1)
                       .Neigh(AF_INET6, NUD_PERMANENT)
                       .Attr(NDA_LLADDR, kMac)
                       .Build(),
                   Msg(NLMSG_DONE, kSeq, 0).Body(Raw({0, 0, 0, 0})).Build()}),
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        handled_ = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(Walk(c.datagram, c.sender), NETLINK_WALK_MORE);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(handled_, 0);
        EXPECT_EQ(array_->nelts, 0);
    }
}

// An NLMSG_DONE whose status word is error, with its flags rewritten in the built bytes at the
// nlmsg_flags offset.
Bytes DoneWith(int error, uint16_t flags = NLM_F_MULTI) {
    Bytes body;
    Append(&body, error);
    Bytes out = Msg(NLMSG_DONE).Body(body).Build();
    std::memcpy(out.data() + offsetof(nlmsghdr, nlmsg_flags), &flags, sizeof flags);
    return out;
}

// Sets NLM_F_DUMP_INTR next to NLM_F_MULTI in the message's own bytes. This marks the dump as
// changed while the kernel was sending it.
Bytes Interrupted(Bytes message) {
    uint16_t flags = NLM_F_MULTI | NLM_F_DUMP_INTR;
    std::memcpy(message.data() + offsetof(nlmsghdr, nlmsg_flags), &flags, sizeof flags);
    return message;
}

// Every way a dump can fail is a negative errno value, and nothing is written.
TEST_F(NetlinkParseTest, FailedDumpsAreErrnoValues) {
    // A 4-byte body is far below the 20-byte nlmsgerr record.
    Bytes shortError = Msg(NLMSG_ERROR).Body(Raw({0xff, 0xff, 0xff, 0xff})).Build();
    // Cut from 36 to 35 bytes, with nlmsg_len rewritten to 35, so the record lacks exactly its
    // last byte.
    Bytes cutError = ErrorReply(-EPERM);
    cutError.resize(35);
    uint32_t cutLength = 35;
    std::memcpy(cutError.data(), &cutLength, sizeof cutLength);
    // Claims 8 more bytes than the datagram holds after it.
    Bytes overlong = Neighbour("2001:db8::2");
    uint32_t overlongLength = static_cast<uint32_t>(overlong.size() + 8);
    std::memcpy(overlong.data(), &overlongLength, sizeof overlongLength);
    // nlmsg_len 12 is below the 16-byte header, so a walk could never advance past it.
    Bytes tooShort = Msg(RTM_NEWNEIGH).Length(12).Body(Raw({0, 0, 0, 0})).Build();
    struct Case {
        const char *name;
        Bytes datagram;
        bool truncated;
        int result;
        int listed;
    };
    // The listed counts show that neighbours handled before the failure stay in the array. An
    // acknowledgement (error 0) fails with -EPROTO, because a dump must end with NLMSG_DONE.
    // NLMSG_DONE carrying 0 ends it normally. A cut datagram fails with -EMSGSIZE before any
    // message is handled.
    const Case cases[] = {
        {"error reply", Datagram({Neighbour("2001:db8::1"), ErrorReply(-EPERM), Done()}), false,
         -EPERM, 1},
        {"error reply alone", Datagram({ErrorReply(-ENOBUFS)}), false, -ENOBUFS, 0},
        {"an acknowledgement answers no dump", Datagram({ErrorReply(0)}), false, -EPROTO, 0},
        {"error record too short", Datagram({shortError, Done()}), false, -EPROTO, 0},
        {"error record one byte short", Datagram({cutError, Done()}), false, -EPROTO, 0},
        {"done carrying an error", Datagram({Neighbour("2001:db8::1"), DoneWith(-ENOBUFS)}), false,
         -ENOBUFS, 1},
        {"done carrying 0", Datagram({Neighbour("2001:db8::1"), DoneWith(0)}), false,
         NETLINK_WALK_DONE, 1},
        {"interrupted dump",
         Datagram({Neighbour("2001:db8::1"), Interrupted(Neighbour("2001:db8::2")), Done()}), false,
         -EINTR, 1},
        {"interrupted at its end", Datagram({Neighbour("2001:db8::1"), Interrupted(Done())}), false,
         -EINTR, 1},
        {"stray tail", Datagram({Neighbour("2001:db8::1"), Raw({1, 2, 3, 4, 5, 6, 7, 8})}), false,
         -EPROTO, 1},
        {"length beyond the datagram", Datagram({Neighbour("2001:db8::1"), overlong}), false,
         -EPROTO, 1},
        {"length below a header", Datagram({tooShort, Neighbour("2001:db8::1")}), false, -EPROTO,
         0},
        {"cut datagram", Datagram({Neighbour("2001:db8::1"), Done()}), true, -EMSGSIZE, 0},
    };
    // Every failure here is silent on stderr. It is reported only through the negative result.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        array_->nelts = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(Walk(c.datagram, 0, c.truncated), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(array_->nelts, c.listed);
    }
}

// The expectations: only RTM_NEWLINK messages that carry a name are recorded, so index 4 and the
// deleted index 5 are absent. A later message for index 3 replaces its Ethernet type with SIT.
TEST_F(NetlinkParseTest, LinkMessagesFillTheLinkMap) {
    NetlinkLinkMap links;
    const Bytes messages[] = {
        Msg(RTM_NEWLINK).Link(1, ARPHRD_LOOPBACK).Attr(IFLA_IFNAME, Raw({'l', 'o', 0})).Build(),
        Msg(RTM_NEWLINK)
            .Link(3, ARPHRD_ETHER)
            .Attr(IFLA_MTU, Raw({0xdc, 5, 0, 0}))
            .Attr(IFLA_IFNAME, Raw({'e', 0}))
            .Build(),
        Msg(RTM_NEWLINK).Link(4, ARPHRD_SIT).Attr(IFLA_MTU, Raw({0xdc, 5, 0, 0})).Build(),
        Msg(RTM_DELLINK).Link(5, ARPHRD_SIT).Attr(IFLA_IFNAME, Raw({'s', 0})).Build(),
        Msg(RTM_NEWLINK).Link(3, ARPHRD_SIT).Attr(IFLA_IFNAME, Raw({'e', 0})).Build(),
    };
    // A handle separate from the fixture's, with only the local port and dump sequence set, which
    // are what the walk matches against.
    NetlinkHandle handle;
    handle.local.nl_pid = kPort;
    handle.dump = kSeq;
    Bytes datagram;
    // Each step nests the datagram built so far as the first part, so the messages end up back to
    // back and padded.
    for (const Bytes &m : messages) {
        datagram = Datagram({datagram, m});
    }
    datagram = Datagram({datagram, Done()});
    int rv =
        NetlinkWalkDatagram(datagram, 0, false, handle, [&links](std::span<const std::byte> m) {
            return NetlinkHandleLink(m, &links);
        });
    EXPECT_EQ(rv, NETLINK_WALK_DONE);
    EXPECT_EQ(links, (NetlinkLinkMap{{1, ARPHRD_LOOPBACK}, {3, ARPHRD_SIT}}));

    // An interface header that doesn't fit in its message is never read.
    Bytes headerCut = Msg(RTM_NEWLINK).Link(7, ARPHRD_SIT).Attr(IFLA_IFNAME, Raw({'x', 0})).Build();
    uint32_t cutLength = 28;
    std::memcpy(headerCut.data(), &cutLength, sizeof cutLength);
    EXPECT_EQ(NetlinkHandleLink(headerCut, &links), 0);
    // A body of 8 bytes is too short for ifinfomsg, and 3 bytes cannot even hold a netlink header.
    // Each is ignored with result 0, and the map keeps its 2 entries.
    EXPECT_EQ(NetlinkHandleLink(Msg(RTM_NEWLINK).Body(Bytes(8)).Build(), &links), 0);
    EXPECT_EQ(NetlinkHandleLink(Raw({1, 2, 3}), &links), 0);
    EXPECT_EQ(links.size(), 2u);
    EXPECT_EQ(NetlinkLinkType(links, 1), ARPHRD_LOOPBACK);
    EXPECT_EQ(NetlinkLinkType(links, 4), -1);
    EXPECT_EQ(NetlinkLinkType(links, 0), -1);
    links[0] = ARPHRD_ETHER;
    EXPECT_EQ(NetlinkLinkType(links, 0), -1);
}

// A 4-byte attribute payload in host order, as the u32 attributes RTA_OIF, RTA_TABLE, IFLA_MASTER
// and NHA_ID are read.
Bytes U32(uint32_t value) {
    Bytes out;
    Append(&out, value);
    return out;
}

// Next hops of a multipath route: each an rtnexthop record with no attributes of its own.
Bytes NextHops(std::initializer_list<int> ifindexes) {
    Bytes out;
    for (int ifindex : ifindexes) {
        rtnexthop hop{};
        hop.rtnh_len = sizeof hop;
        hop.rtnh_ifindex = ifindex;
        Append(&out, hop);
    }
    return out;
}

// The output interfaces of the default routes among routes, in order.
std::vector<int> DefaultInterfaces(const std::vector<NetlinkRoute> &routes) {
    std::vector<int> out;
    for (const NetlinkRoute &route : routes) {
        if (route.prefixLength == 0) {
            out.insert(out.end(), route.interfaces.begin(), route.interfaces.end());
        }
    }
    return out;
}

TEST_F(NetlinkParseTest, DefaultRoutesNameTheirInterfaces) {
    struct Case {
        const char *name;
        Bytes message;
        std::vector<int> found;
    };
    // The expectations: a default route counts in any table but the local one, including a table
    // given only by RTA_TABLE. Unreachable routes, RTNL_FAMILY_IPMR routes and deleted routes name
    // no interface. A 2-byte RTA_OIF is not read. A multipath route names every hop, in order.
    const Case cases[] = {
        {"IPv4 default route",
         Msg(RTM_NEWROUTE).Route(AF_INET, 0).Attr(RTA_OIF, U32(3)).Build(),
         {3}},
        {"IPv6 default route",
         Msg(RTM_NEWROUTE).Route(AF_INET6, 0).Attr(RTA_OIF, U32(4)).Build(),
         {4}},
        {"a route to a prefix is no default route",
         Msg(RTM_NEWROUTE).Route(AF_INET6, 64).Attr(RTA_OIF, U32(5)).Build(),
         {}},
        {"a default route of another table counts",
         Msg(RTM_NEWROUTE)
             .Route(AF_INET, 0, RT_TABLE_COMPAT)
             .Attr(RTA_TABLE, U32(1000))
             .Attr(RTA_OIF, U32(6))
             .Build(),
         {6}},
        {"the local table does not",
         Msg(RTM_NEWROUTE)
             .Route(AF_INET6, 0, RT_TABLE_LOCAL)
             .Attr(RTA_TABLE, U32(RT_TABLE_LOCAL))
             .Attr(RTA_OIF, U32(7))
             .Build(),
         {}},
        {"an unreachable default leads nowhere",
         Msg(RTM_NEWROUTE)
             .Route(AF_INET6, 0, RT_TABLE_MAIN, RTN_UNREACHABLE)
             .Attr(RTA_OIF, U32(1))
             .Build(),
         {}},
        {"every next hop of a multipath route",
         Msg(RTM_NEWROUTE).Route(AF_INET, 0).Attr(RTA_MULTIPATH, NextHops({8, 9})).Build(),
         {8, 9}},
        {"a multicast routing family is skipped",
         Msg(RTM_NEWROUTE).Route(RTNL_FAMILY_IPMR, 0).Attr(RTA_OIF, U32(10)).Build(),
         {}},
        {"a deleted route adds nothing",
         Msg(RTM_DELROUTE).Route(AF_INET, 0).Attr(RTA_OIF, U32(11)).Build(),
         {}},
        {"an output interface of the wrong size is not read",
         Msg(RTM_NEWROUTE).Route(AF_INET, 0).Attr(RTA_OIF, Raw({12, 0})).Build(),
         {}},
        {"a next hop longer than its attribute ends the walk",
         [] {
             Bytes hops = NextHops({13, 14});
             hops[8] = std::byte{64}; // the second hop's length
             return Msg(RTM_NEWROUTE).Route(AF_INET, 0).Attr(RTA_MULTIPATH, hops).Build();
         }(),
         {13}},
        {"route header cut by the message length",
         Msg(RTM_NEWROUTE).Route(AF_INET, 0).Attr(RTA_OIF, U32(15)).Length(24).Build(),
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<NetlinkRoute> found;
        testing::internal::CaptureStderr();
        EXPECT_EQ(NetlinkHandleRoute(c.message, &found), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(DefaultInterfaces(found), c.found);
    }

    // A whole dump, walked as the listener walks it.
    std::vector<NetlinkRoute> found;
    // The /24 route names interface 3 but is not a default route, so only the two default routes'
    // interface 2 remains.
    const Bytes datagram =
        Datagram({Msg(RTM_NEWROUTE).Route(AF_INET, 0).Attr(RTA_OIF, U32(2)).Build(),
                  Msg(RTM_NEWROUTE).Route(AF_INET, 24).Attr(RTA_OIF, U32(3)).Build(),
                  Msg(RTM_NEWROUTE).Route(AF_INET6, 0).Attr(RTA_OIF, U32(2)).Build(), Done()});
    EXPECT_EQ(NetlinkWalkDatagram(
                  datagram, 0, false, handle_,
                  [&found](std::span<const std::byte> m) { return NetlinkHandleRoute(m, &found); }),
              NETLINK_WALK_DONE);
    EXPECT_EQ(DefaultInterfaces(found), (std::vector<int>{2, 2}));
}

// The expected tables hold multi-byte fields in little-endian order, so the test is skipped on
// big-endian hosts. Sizes are asserted before each memcmp, so a comparison never reads past either
// buffer.
TEST(NetlinkRequestTest, DumpRequestsAreTheExactBytes) {
    if constexpr (std::endian::native != std::endian::little) {
        GTEST_SKIP() << "expected bytes are written for a little-endian host";
    }
    const Bytes link = Raw({28, 0, 0, 0, 18, 0, 0x01, 0x03, 0x78, 0x56, 0x34, 0x12, 0, 0,
                            0,  0, 0, 0, 0,  0, 8,    0,    29,   0,    1,    0,    0, 0});
    const Bytes neigh = Raw({28, 0, 0,  0, 30, 0, 0x01, 0x03, 0x78, 0x56, 0x34, 0x12, 0, 0,
                             0,  0, 10, 0, 0,  0, 0,    0,    0,    0,    0,    0,    0, 0});
    LinkDumpRequest linkRequest = NetlinkMakeLinkDumpRequest(0x12345678);
    NeighDumpRequest neighRequest = NetlinkMakeNeighDumpRequest(0x12345678);
    const Bytes route = Raw({28, 0, 0, 0, 26, 0, 0x01, 0x03, 0x78, 0x56, 0x34, 0x12, 0, 0,
                             0,  0, 0, 0, 0,  0, 0,    0,    0,    0,    0,    0,    0, 0});
    RouteDumpRequest routeRequest = NetlinkMakeRouteDumpRequest(0x12345678);
    ASSERT_EQ(sizeof routeRequest, route.size());
    EXPECT_EQ(std::memcmp(&routeRequest, route.data(), route.size()), 0);
    ASSERT_EQ(sizeof linkRequest, link.size());
    ASSERT_EQ(sizeof neighRequest, neigh.size());
    EXPECT_EQ(std::memcmp(&linkRequest, link.data(), link.size()), 0);
    EXPECT_EQ(std::memcmp(&neighRequest, neigh.data(), neigh.size()), 0);
}

// A request of 24 bytes, compared the same way as the other dump requests.
TEST(NetlinkRequestTest, NexthopDumpRequestIsTheExactBytes) {
    if constexpr (std::endian::native != std::endian::little) {
        GTEST_SKIP() << "expected bytes are written for a little-endian host";
    }
    const Bytes nexthop = Raw({24, 0, 0, 0, 106, 0, 0x01, 0x03, 0x78, 0x56, 0x34, 0x12,
                               0,  0, 0, 0, 0,   0, 0,    0,    0,    0,    0,    0});
    NexthopDumpRequest request = NetlinkMakeNexthopDumpRequest(0x12345678);
    ASSERT_EQ(sizeof request, nexthop.size());
    EXPECT_EQ(std::memcmp(&request, nexthop.data(), nexthop.size()), 0);
}

// One attribute as its bytes, for nesting.
Bytes Nested(uint16_t type, const Bytes &payload) {
    Bytes out;
    rtattr rta{};
    rta.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
    rta.rta_type = type;
    Append(&out, rta);
    out.insert(out.end(), payload.begin(), payload.end());
    Pad(&out);
    return out;
}

// Text with its terminating NUL, as the kernel sends IFLA_IFNAME and IFLA_INFO_KIND. An empty
// string becomes a single NUL byte.
Bytes Text0(const std::string &text) {
    Bytes out;
    for (char c : text) {
        out.push_back(static_cast<std::byte>(c));
    }
    out.push_back(std::byte{0});
    return out;
}

TEST_F(NetlinkParseTest, LinksNameTheirMasterAndLowerDevice) {
    const Bytes mac = Raw({2, 0, 0, 0, 0, 1});
    auto link = [&](int index, const char *name, unsigned short type = ARPHRD_ETHER) {
        return Msg(RTM_NEWLINK).Link(index, type).Attr(IFLA_IFNAME, Text0(name));
    };
    struct Case {
        const char *name;
        Bytes message;
        std::string listed; // name type master lower kind linkLayer, or "" for nothing
    };
    // The expectations: master comes from a 4-byte IFLA_MASTER. lower comes from IFLA_LINK, except
    // for a veth, a link with IFLA_LINK_NETNSID, or a link to itself. linkLayer is set only for an
    // Ethernet-type link that has an address. A link with no name or an empty name, and a deleted
    // link, produce no entry.
    const Case cases[] = {
        {"plain Ethernet", link(2, "eth0").Attr(IFLA_ADDRESS, mac).Build(), "eth0 1 0 0  1"},
        {"bridge port", link(3, "r0").Attr(IFLA_ADDRESS, mac).Attr(IFLA_MASTER, U32(7)).Build(),
         "r0 1 7 0  1"},
        {"VLAN on its parent",
         link(4, "eth0.2")
             .Attr(IFLA_ADDRESS, mac)
             .Attr(IFLA_LINK, U32(2))
             .Attr(IFLA_LINKINFO, Nested(IFLA_INFO_KIND, Text0("vlan")))
             .Build(),
         "eth0.2 1 0 2 vlan 1"},
        {"a veth's link is its peer, no lower device",
         link(5, "v0")
             .Attr(IFLA_ADDRESS, mac)
             .Attr(IFLA_LINK, U32(6))
             .Attr(IFLA_LINKINFO, Nested(IFLA_INFO_KIND, Text0("veth")))
             .Build(),
         "v0 1 0 0 veth 1"},
        {"a link in another namespace is not followed",
         link(5, "mv0")
             .Attr(IFLA_ADDRESS, mac)
             .Attr(IFLA_LINK, U32(2))
             .Attr(IFLA_LINK_NETNSID, U32(0))
             .Attr(IFLA_LINKINFO, Nested(IFLA_INFO_KIND, Text0("macvlan")))
             .Build(),
         "mv0 1 0 0 macvlan 1"},
        {"a link to itself is none", link(8, "sit0", ARPHRD_SIT).Attr(IFLA_LINK, U32(8)).Build(),
         "sit0 776 0 0  0"},
        {"no link-layer header on a tun device", link(9, "tun0", ARPHRD_NONE).Build(),
         "tun0 65534 0 0  0"},
        {"loopback has an address but no LAN",
         link(1, "lo", ARPHRD_LOOPBACK).Attr(IFLA_ADDRESS, Bytes(6)).Build(), "lo 772 0 0  0"},
        {"an Ethernet link without an address", link(10, "e").Build(), "e 1 0 0  0"},
        {"a master of the wrong size is not read",
         link(11, "p").Attr(IFLA_MASTER, Raw({7, 0})).Build(), "p 1 0 0  0"},
        {"no name, no link", Msg(RTM_NEWLINK).Link(12, ARPHRD_ETHER).Build(), ""},
        {"an empty name, no link", link(14, "").Attr(IFLA_ADDRESS, mac).Build(), ""},
        {"a deleted link", Msg(RTM_DELLINK).Link(13, ARPHRD_ETHER).Build(), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<NetlinkLink> links;
        EXPECT_EQ(NetlinkHandleLinkInfo(c.message, &links), 0);
        std::string listed;
        // type is printed as its numeric value, and an empty kind leaves two spaces before the
        // linkLayer digit.
        for (const NetlinkLink &l : links) {
            listed += l.name + " " + std::to_string(l.type) + " " + std::to_string(l.master) + " " +
                      std::to_string(l.lower) + " " + l.kind + " " + (l.linkLayer ? "1" : "0");
        }
        EXPECT_EQ(listed, c.listed);
    }
}

TEST_F(NetlinkParseTest, NexthopObjectsAndTheRoutesThroughThem) {
    // A zeroed nhmsg header followed by the nexthop id. Callers append the attributes that make it
    // a plain nexthop, a group or a blackhole.
    auto nexthop = [](uint32_t id) {
        return Msg(RTM_NEWNEXTHOP).Body(Bytes(sizeof(nhmsg))).Attr(NHA_ID, U32(id));
    };
    // A group of two members, ids 41 and 42, each a nexthop_grp record with its other fields zero.
    Bytes group;
    for (uint32_t member : {41u, 42u}) {
        nexthop_grp entry{};
        entry.id = member;
        Append(&group, entry);
    }
    std::vector<NetlinkNexthop> found;
    EXPECT_EQ(NetlinkHandleNexthop(nexthop(41).Attr(NHA_OIF, U32(3)).Build(), &found), 0);
    EXPECT_EQ(NetlinkHandleNexthop(nexthop(50).Attr(NHA_GROUP, group).Build(), &found), 0);
    EXPECT_EQ(NetlinkHandleNexthop(nexthop(51).Attr(NHA_BLACKHOLE, {}).Build(), &found), 0);
    // A bare 8-byte header without NHA_ID, and a 4-byte body too short for the header, are both
    // ignored. That leaves 3 recorded nexthops.
    EXPECT_EQ(NetlinkHandleNexthop(Msg(RTM_NEWNEXTHOP).Body(Bytes(8)).Build(), &found), 0);
    EXPECT_EQ(NetlinkHandleNexthop(Msg(RTM_NEWNEXTHOP).Body(Bytes(4)).Build(), &found), 0);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].id, 41u);
    EXPECT_EQ(found[0].interface, 3);
    EXPECT_EQ(found[1].id, 50u);
    EXPECT_EQ(found[1].interface, 0);
    EXPECT_EQ(found[1].group, (std::vector<uint32_t>{41, 42}));
    EXPECT_EQ(found[2].interface, 0);
    EXPECT_TRUE(found[2].group.empty());

    std::vector<NetlinkRoute> routes;
    EXPECT_EQ(NetlinkHandleRoute(
                  Msg(RTM_NEWROUTE).Route(AF_INET6, 0).Attr(RTA_NH_ID, U32(50)).Build(), &routes),
              0);
    EXPECT_EQ(NetlinkHandleRoute(Msg(RTM_NEWROUTE)
                                     .Route(AF_INET, 1)
                                     .Attr(RTA_DST, Raw({128, 0, 0, 0}))
                                     .Attr(RTA_OIF, U32(9))
                                     .Build(),
                                 &routes),
              0);
    // A destination of the other family's size, or a length beyond the family's, is no route.
    EXPECT_EQ(NetlinkHandleRoute(Msg(RTM_NEWROUTE)
                                     .Route(AF_INET, 1)
                                     .Attr(RTA_DST, Ipv6("8000::"))
                                     .Attr(RTA_OIF, U32(9))
                                     .Build(),
                                 &routes),
              0);
    // 33 is longer than any IPv4 prefix, so this route is not recorded either, leaving 2 routes.
    EXPECT_EQ(NetlinkHandleRoute(Msg(RTM_NEWROUTE).Route(AF_INET, 33).Build(), &routes), 0);
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].nexthop, 50u);
    EXPECT_TRUE(routes[0].interfaces.empty());
    EXPECT_EQ(routes[1].prefixLength, 1);
    EXPECT_EQ(routes[1].destination[0], 128);
    EXPECT_EQ(routes[1].interfaces, std::vector<int>{9});
}

} // namespace

namespace {

// Every truncation of bytes, and every byte of it set to a few telling values.
std::vector<Bytes> Corruptions(const Bytes &bytes) {
    // For n bytes this makes n truncations (sizes 0 to n - 1) and 6n single-byte overwrites. That
    // is 7n variants, each a separate buffer.
    std::vector<Bytes> out;
    for (size_t size = 0; size < bytes.size(); ++size) {
        out.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    }
    for (size_t at = 0; at < bytes.size(); ++at) {
        for (unsigned value : {0x00u, 0x01u, 0x03u, 0x10u, 0x7fu, 0xffu}) {
            out.push_back(bytes);
            out.back()[at] = static_cast<std::byte>(value);
        }
    }
    for (Bytes &b : out) {
        b.shrink_to_fit(); // exact size, so that ASan sees any read past the end
    }
    return out;
}

// Run under ASan these show that no corruption makes a read leave the bytes it was given:
// each message is fed alone, so that its last byte is the last byte of its allocation.
TEST_F(NetlinkParseTest, CorruptedMessagesAreReadWithinTheirBytes) {
    // With SIT on index 2 and an IPv6 tunnel on index 3, the corrupted link addresses also pass
    // through the IPv4 and IPv6 text formatting paths, not just hex.
    links_ = {{2, ARPHRD_SIT}, {3, ARPHRD_TUNNEL6}};
    const Bytes messages[] = {
        Neighbour("2001:db8::1"),
        Msg(RTM_NEWNEIGH)
            .Neigh(AF_INET6, NUD_PERMANENT, 0, 3)
            .Attr(NDA_DST, Ipv6("2001:db8::2"))
            .Attr(NDA_LLADDR, Ipv6("2001:db8::9"))
            .Build(),
        Msg(RTM_NEWNEIGH)
            .Neigh(AF_INET6, NUD_PERMANENT, 0, 2)
            .Attr(NDA_LLADDR, Raw({192, 0, 2, 1}))
            .Build(),
        Msg(RTM_NEWNEIGH)
            .Neigh(AF_INET6, NUD_REACHABLE)
            .Attr(NDA_DST, Ipv6("2001:db8::3"))
            .Attr(NDA_LLADDR, Bytes(32, std::byte{7}))
            .Build(),
    };
    const Bytes link =
        Msg(RTM_NEWLINK).Link(2, ARPHRD_SIT).Attr(IFLA_IFNAME, Raw({'s', 0})).Build();
    testing::internal::CaptureStderr();
    // Each variant must give 0 or -EPROTO. Any stored entry must have a MAC of at most the 62
    // characters of the 21-byte cap, and no IPv6 text beginning with 'f'. Stderr is captured only
    // to silence the diagnostics, and is then discarded.
    for (const Bytes &message : messages) {
        for (const Bytes &variant : Corruptions(message)) {
            array_->nelts = 0;
            int rv = Handle(variant);
            EXPECT_TRUE(rv == 0 || rv == -EPROTO);
            for (int i = 0; i < array_->nelts; ++i) {
                const MacEntry &e = APR_ARRAY_IDX(array_, i, MacEntry);
                ASSERT_NE(e.mac, nullptr);
                EXPECT_LE(std::strlen(e.mac), 62u);
                EXPECT_TRUE(e.ipv6 == nullptr || e.ipv6[0] != 'f');
            }
        }
    }
    // A corrupted link message may be dropped but never yields more than its one entry.
    for (const Bytes &variant : Corruptions(link)) {
        NetlinkLinkMap links;
        EXPECT_EQ(NetlinkHandleLink(variant, &links), 0);
        EXPECT_LE(links.size(), 1u);
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(NetlinkParseTest, CorruptedDatagramsAreWalkedWithinTheirBytes) {
    // Two neighbours, an error reply for another sequence that the walk must skip, and the end of
    // the dump.
    const Bytes valid = Datagram(
        {Neighbour("2001:db8::1"), Neighbour("2001:db8::2"), ErrorReply(-EPERM, kSeq + 1), Done()});
    testing::internal::CaptureStderr();
    for (const Bytes &variant : Corruptions(valid)) {
        // nelts is reset once per variant, not per walk. Two walks of two neighbours each can
        // store at most 4 entries, and every result, including negative errno values, is at most
        // NETLINK_WALK_DONE.
        array_->nelts = 0;
        for (bool truncated : {false, true}) {
            int rv = Walk(variant, 0, truncated);
            EXPECT_LE(rv, NETLINK_WALK_DONE);
        }
        EXPECT_LE(array_->nelts, 4);
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(NetlinkParseTest, CorruptedRoutesAreReadWithinTheirBytes) {
    const Bytes messages[] = {
        Msg(RTM_NEWROUTE)
            .Route(AF_INET6, 0)
            .Attr(RTA_TABLE, U32(254))
            .Attr(RTA_OIF, U32(2))
            .Build(),
        Msg(RTM_NEWROUTE).Route(AF_INET, 0).Attr(RTA_MULTIPATH, NextHops({3, 4, 5})).Build(),
    };
    const Bytes link = Msg(RTM_NEWLINK)
                           .Link(4, ARPHRD_ETHER)
                           .Attr(IFLA_IFNAME, Text0("eth0.2"))
                           .Attr(IFLA_LINK, U32(2))
                           .Attr(IFLA_LINKINFO, Nested(IFLA_INFO_KIND, Text0("vlan")))
                           .Build();
    // Corruptions of a VLAN link with a nested kind, each read into a fresh vector, yield at most
    // that one link.
    for (const Bytes &variant : Corruptions(link)) {
        std::vector<NetlinkLink> links;
        EXPECT_EQ(NetlinkHandleLinkInfo(variant, &links), 0);
        EXPECT_LE(links.size(), 1u);
    }
    // Two zeroed group members, so corruptions hit both the group's size and its entries.
    Bytes group(2 * sizeof(nexthop_grp));
    const Bytes nexthop = Msg(RTM_NEWNEXTHOP)
                              .Body(Bytes(sizeof(nhmsg)))
                              .Attr(NHA_ID, U32(5))
                              .Attr(NHA_GROUP, group)
                              .Build();
    for (const Bytes &variant : Corruptions(nexthop)) {
        std::vector<NetlinkNexthop> nexthops;
        EXPECT_EQ(NetlinkHandleNexthop(variant, &nexthops), 0);
        EXPECT_LE(nexthops.size(), 1u);
    }
    // Each corrupted route yields at most one route. Its default interfaces number at most 3, the
    // hop count of the multipath message.
    for (const Bytes &message : messages) {
        for (const Bytes &variant : Corruptions(message)) {
            std::vector<NetlinkRoute> found;
            EXPECT_EQ(NetlinkHandleRoute(variant, &found), 0);
            EXPECT_LE(found.size(), 1u);
            EXPECT_LE(DefaultInterfaces(found).size(), 3u);
        }
    }
}

} // namespace
