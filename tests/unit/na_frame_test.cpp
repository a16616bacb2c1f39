// The listener's per-message handling: the refusals of the parser, MAC and target texts, the
// device list, and naTable updates. Messages are what an ICMPv6 raw socket delivers: the
// ICMPv6 message alone, with the hop limit and destination beside it.
#include "NaTestContext.h"
#include "UpdaterLan.h"
#include "UpdaterRecvNAInternal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using kivotest::Mac;
using Message = std::vector<unsigned char>;
using Table = std::map<std::string, std::string>;

// Raw bytes of the two MACs that the tests put into option fields; kSource and kOption below are
// the same MACs as text, in the form the device list and the table use.
constexpr Mac kSourceMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
constexpr Mac kOptionMac = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
const char *const kSource = "02:00:00:00:00:0a";
const char *const kOption = "02:aa:bb:cc:dd:ee";
// The all-nodes multicast group: a valid unsolicited advertisement is sent here, so HandleIn uses
// it when no destination is given.
const char *const kAllNodes = "ff02::1";

// Parses IPv6 text with inet_pton; a bad text fails the current test, and the zero-initialised
// address is still returned so the caller carries on.
in6_addr Address(const char *text) {
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

// A valid advertisement for target (override flag) whose one option has the given type,
// length 1 and six address bytes.
Message Advertisement(const char *target, const Mac &optionBytes = kOptionMac,
                      unsigned char optionType = 2) {
    // 32 bytes: the 4-byte ICMPv6 header, 4 bytes of flags and reserved space, the 16-byte target
    // at offset 8, and one 8-byte option at offset 24. Type 136 is Neighbor Advertisement, and
    // 0x20 in byte 4 is the override flag (RFC 4861). The option length at byte 25 counts 8-byte
    // units, so 1 covers exactly type, length and six MAC bytes.
    Message m(32, 0);
    m[0] = 136;
    m[4] = 0x20;
    const in6_addr a = Address(target);
    std::memcpy(&m[8], &a, sizeof a);
    m[24] = optionType;
    m[25] = 1;
    std::memcpy(&m[26], optionBytes.data(), 6);
    return m;
}

// The message is taken by value, so a shared message such as `good` stays unchanged while one copy
// gets a single byte altered.
Message Edited(Message m, const std::function<void(Message &)> &edit) {
    edit(m);
    return m;
}

// Appends raw bytes after the last option: a whole extra option, padding that a longer first
// option can cover, or stray trailing bytes.
Message WithOptions(Message m, const std::vector<unsigned char> &more) {
    m.insert(m.end(), more.begin(), more.end());
    return m;
}

// The defaults (hop limit 255, all-nodes destination) are what a valid on-link advertisement
// carries, so only refusal cases need to pass other values.
int HandleIn(kivotest::NaTestContext &ctx, const Message &m, int hopLimit = 255,
             const char *destination = kAllNodes) {
    return UpdaterHandleNa(ctx.get(), m, hopLimit, Address(destination));
}

class NaFrameTest : public ::testing::Test {
  protected:
    // Each test starts with both MACs listed, so an advertisement from either one can reach the
    // table.
    void SetUp() override {
        ctx_.Init();
        ctx_.List({kSource, kOption});
    }
    int Handle(const Message &m) { return HandleIn(ctx_, m); }

    kivotest::NaTestContext ctx_;
};

TEST_F(NaFrameTest, ValidAdvertisementsGiveMacAndTarget) {
    struct Case {
        const char *name;
        Message message;
        const char *destination;
        Table table;
        const char *mac; // the MAC log line's
    };
    // In the fourth case the first option has type 2 but length 2 (16 bytes, offsets 24–39,
    // covering the appended zeros). It is skipped as a MAC carrier, so the option at offset 40
    // supplies 02:00:00:00:00:0a. Ignored targets still return 0 but leave the table empty.
    const Case cases[] = {
        {"the target link-layer address option",
         Advertisement("2001:db8::10"),
         kAllNodes,
         {{kOption, "2001:db8::10"}},
         kOption},
        {"the address option behind another option",
         WithOptions(Advertisement("2001:db8::12", {9, 9, 9, 9, 9, 9}, 14),
                     {2, 1, 0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee}),
         kAllNodes,
         {{kOption, "2001:db8::12"}},
         kOption},
        {"the first of two address options",
         WithOptions(Advertisement("2001:db8::13"), {2, 1, 2, 0, 0, 0, 0, 0x0a}),
         kAllNodes,
         {{kOption, "2001:db8::13"}},
         kOption},
        {"an address option of two units is skipped, a later one taken",
         WithOptions(Edited(WithOptions(Advertisement("2001:db8::14"), {0, 0, 0, 0, 0, 0, 0, 0}),
                            [](Message &m) { m[25] = 2; }),
                     {2, 1, 2, 0, 0, 0, 0, 0x0a}),
         kAllNodes,
         {{kSource, "2001:db8::14"}},
         kSource},
        {"solicited flag on a unicast advertisement",
         Edited(Advertisement("2001:db8::15"), [](Message &m) { m[4] = 0x60; }),
         "2001:db8::1",
         {{kOption, "2001:db8::15"}},
         kOption},
        {"all-zero MAC is ignored",
         Advertisement("2001:db8::16", {0, 0, 0, 0, 0, 0}),
         kAllNodes,
         {},
         "00:00:00:00:00:00"},
        {"link-local target ignored", Advertisement("fe80::1"), kAllNodes, {}, kOption},
        {"unique-local target ignored", Advertisement("fc00::1"), kAllNodes, {}, kOption},
        {"unique-local fd00::/8 target ignored", Advertisement("fd12::1"), kAllNodes, {}, kOption},
        {"unspecified target ignored", Advertisement("::"), kAllNodes, {}, kOption},
        {"loopback target ignored", Advertisement("::1"), kAllNodes, {}, kOption},
        {"IPv4-mapped target is stored as printed",
         Advertisement("::ffff:192.0.2.1"),
         kAllNodes,
         {{kOption, "::ffff:192.0.2.1"}},
         kOption},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh context per case, so no table entry from an earlier case can satisfy or spoil a
        // later one.
        kivotest::NaTestContext ctx;
        ctx.Init();
        ctx.List({kSource, kOption});
        EXPECT_EQ(HandleIn(ctx, c.message, 255, c.destination), 0);
        EXPECT_EQ(ctx.Table(), c.table);
        std::string log = ctx.Log();
        // Both debug lines are expected even for ignored targets and the all-zero MAC, so
        // filtering happens after both values are logged.
        EXPECT_NE(log.find(" DEBUG UpdaterRecvNA: Neighbor advertisement MAC address: " +
                           std::string(c.mac) + "\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(" DEBUG UpdaterRecvNA: Target address of neighbor advertisement: "),
                  std::string::npos)
            << log;
    }
}

// What RFC 4861 7.1.2 refuses, and what carries no MAC without an Ethernet header.
TEST_F(NaFrameTest, RefusalsAreNamedAndLoggedAtDebug) {
    const Message good = Advertisement("2001:db8::20");
    struct Case {
        const char *name;
        Message message;
        int hopLimit;
        const char *destination;
        NaRefusal refusal;
    };
    // Cutting at 23 bytes leaves the target incomplete, since 24 bytes are needed before any
    // option. With type 135 and hop limit 1, NotAdvertisement is still expected, so the type is
    // checked before the hop limit. In "option past the end", length 2 claims 16 bytes from offset
    // 24, which ends at 40 against a 32-byte message. The single trailing byte at offset 32 cannot
    // hold both a type and a length, which gives OptionTruncated.
    const Case cases[] = {
        {"empty", {}, 255, kAllNodes, NaRefusal::TooShort},
        {"cut inside the target", Message(good.begin(), good.begin() + 23), 255, kAllNodes,
         NaRefusal::TooShort},
        {"neighbour solicitation", Edited(good, [](Message &m) { m[0] = 135; }), 255, kAllNodes,
         NaRefusal::NotAdvertisement},
        {"the first failing check is reported", Edited(good, [](Message &m) { m[0] = 135; }), 1,
         kAllNodes, NaRefusal::NotAdvertisement},
        {"code 9", Edited(good, [](Message &m) { m[1] = 9; }), 255, kAllNodes, NaRefusal::Code},
        {"hop limit 254: forwarded once", good, 254, kAllNodes, NaRefusal::HopLimit},
        {"hop limit 64", good, 64, kAllNodes, NaRefusal::HopLimit},
        {"hop limit 1", good, 1, kAllNodes, NaRefusal::HopLimit},
        {"hop limit not given", good, -1, kAllNodes, NaRefusal::HopLimit},
        {"multicast target", Advertisement("ff02::1"), 255, "2001:db8::1",
         NaRefusal::MulticastTarget},
        {"solicited flag to all-nodes", Edited(good, [](Message &m) { m[4] = 0x40; }), 255,
         kAllNodes, NaRefusal::SolicitedMulticast},
        {"solicited flag to another group", Edited(good, [](Message &m) { m[4] = 0x60; }), 255,
         "ff02::1:ff00:20", NaRefusal::SolicitedMulticast},
        {"no option", Message(good.begin(), good.begin() + 24), 255, kAllNodes,
         NaRefusal::NoLinkLayerAddress},
        {"an option of another type only", Advertisement("2001:db8::20", kOptionMac, 14), 255,
         kAllNodes, NaRefusal::NoLinkLayerAddress},
        {"an address option of two units only",
         Edited(WithOptions(good, {0, 0, 0, 0, 0, 0, 0, 0}), [](Message &m) { m[25] = 2; }), 255,
         kAllNodes, NaRefusal::NoLinkLayerAddress},
        {"option of length 0", Edited(good, [](Message &m) { m[25] = 0; }), 255, kAllNodes,
         NaRefusal::OptionZeroLength},
        {"a later option of length 0", WithOptions(good, {14, 0, 0, 0, 0, 0, 0, 0}), 255, kAllNodes,
         NaRefusal::OptionZeroLength},
        {"option past the end", Edited(good, [](Message &m) { m[25] = 2; }), 255, kAllNodes,
         NaRefusal::OptionOverrun},
        {"option cut inside", Message(good.begin(), good.begin() + 30), 255, kAllNodes,
         NaRefusal::OptionOverrun},
        {"one byte after the last option", WithOptions(good, {2}), 255, kAllNodes,
         NaRefusal::OptionTruncated},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The parser is asked directly, and then the handler must reach the same verdict.
        EXPECT_EQ(UpdaterParseNa(c.message, c.hopLimit, Address(c.destination)).refusal, c.refusal);

        kivotest::NaTestContext ctx;
        ctx.Init();
        ctx.List({kSource, kOption});
        // Every refusal makes the handler return UPDATER_EINVAL and store nothing.
        EXPECT_EQ(HandleIn(ctx, c.message, c.hopLimit, c.destination), UPDATER_EINVAL);
        EXPECT_TRUE(ctx.Table().empty());
        std::string log = ctx.Log();
        EXPECT_NE(log.find(" DEBUG UpdaterRecvNA: advertisement refused: " +
                           std::string(UpdaterNaRefusalText(c.refusal)) + " ("),
                  std::string::npos)
            << log;
        // Refusals of malformed network input appear at DEBUG only; no ERROR line is written.
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        // No target line means the refusal comes before the target would be logged.
        EXPECT_EQ(log.find("Target address"), std::string::npos) << log;

        // The next advertisement is handled as if nothing had happened.
        EXPECT_EQ(HandleIn(ctx, good), 0);
        EXPECT_EQ(ctx.Table(), (Table{{kOption, "2001:db8::20"}}));
    }
}

TEST_F(NaFrameTest, ParserReadsNothingBeyondTheSpan) {
    // The option's length byte names a second unit that lies beyond the span but inside the
    // buffer: the parser must judge the span, not the buffer.
    Message buffer = WithOptions(Advertisement("2001:db8::21"), {0, 0, 0, 0, 0, 0, 0, 0});
    // Length 2 reaches from offset 24 to 40. That fits the 40-byte buffer but not the 32-byte
    // span.
    buffer[25] = 2;
    const std::span<const unsigned char> span(buffer.data(), 32);
    EXPECT_EQ(UpdaterParseNa(span, 255, Address(kAllNodes)).refusal, NaRefusal::OptionOverrun);
    // Over the whole buffer the option fits. It is still not a usable MAC option at length 2, so
    // the refusal becomes NoLinkLayerAddress instead.
    const NaParsed whole = UpdaterParseNa(buffer, 255, Address(kAllNodes));
    EXPECT_EQ(whole.refusal, NaRefusal::NoLinkLayerAddress);
}

TEST_F(NaFrameTest, RepeatedTargetChangesNothing) {
    ASSERT_EQ(Handle(Advertisement("2001:db8::30")), 0);
    // Value returns the stored pointer, which is kept so the check below can compare pointers
    // rather than texts.
    const char *first = ctx_.Value(kOption);
    ASSERT_NE(first, nullptr);
    // The same target from a second listed MAC adds a second entry; one target may belong to
    // several devices.
    ASSERT_EQ(Handle(Advertisement("2001:db8::30", kSourceMac)), 0); // other MAC
    ASSERT_EQ(Handle(Advertisement("2001:db8::30")), 0);
    // Pointer equality shows that an unchanged target does not even reallocate the stored text.
    EXPECT_EQ(ctx_.Value(kOption), first); // not even a new copy
    EXPECT_EQ(ctx_.Table(), (Table{{kSource, "2001:db8::30"}, {kOption, "2001:db8::30"}}));
}

TEST_F(NaFrameTest, ChangedTargetReplacesTheValue) {
    ASSERT_EQ(Handle(Advertisement("2001:db8::40")), 0);
    ASSERT_EQ(Handle(Advertisement("2001:db8::41")), 0);
    EXPECT_EQ(ctx_.Table(), (Table{{kOption, "2001:db8::41"}}));
    // A later link-local advertisement for the same device keeps the global address.
    ASSERT_EQ(Handle(Advertisement("fe80::2")), 0);
    ASSERT_EQ(Handle(Advertisement("2001:db8::40")), 0);
    // The link-local advertisement was ignored, so the device still held 2001:db8::41 before this
    // one replaced it.
    EXPECT_EQ(ctx_.Table(), (Table{{kOption, "2001:db8::40"}}));
}

TEST_F(NaFrameTest, LongestTargetTextFits) {
    // The 38-character eight-group form and the dotted IPv4-mapped form are both stored whole, not
    // cut short.
    ASSERT_EQ(Handle(Advertisement("2001:db8:1111:2222:3333:4444:5555:6666")), 0);
    EXPECT_EQ(ctx_.Table(), (Table{{kOption, "2001:db8:1111:2222:3333:4444:5555:6666"}}));
    ASSERT_EQ(Handle(Advertisement("::ffff:255.255.255.255")), 0);
    EXPECT_EQ(ctx_.Table(), (Table{{kOption, "::ffff:255.255.255.255"}}));
}

TEST_F(NaFrameTest, OnlyListedDevicesAreStored) {
    const Mac other = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};
    ctx_.List({kOption});
    ASSERT_EQ(Handle(Advertisement("2001:db8::50")), 0);
    // `other` (…:0b) is not listed and kSourceMac was dropped by the List call above, so only the
    // first advertisement is stored.
    ASSERT_EQ(Handle(Advertisement("2001:db8::51", other)), 0);
    ASSERT_EQ(Handle(Advertisement("2001:db8::52", kSourceMac)), 0);
    EXPECT_EQ(ctx_.Table(), (Table{{kOption, "2001:db8::50"}}));
    EXPECT_NE(ctx_.Log().find(" DEBUG UpdaterRecvNA: 02:00:00:00:00:0b is not a listed device\n"),
              std::string::npos);

    // The service may list a MAC in upper case: it matches, and the table keeps lower case.
    ctx_.List({kOption, "02:00:00:00:00:0B"});
    ASSERT_EQ(Handle(Advertisement("2001:db8::51", other)), 0);
    EXPECT_EQ(ctx_.Table(),
              (Table{{kOption, "2001:db8::50"}, {"02:00:00:00:00:0b", "2001:db8::51"}}));

    // A new list lets the new devices in and takes the entries of the old ones out.
    ctx_.List({kSource, "02:00:00:00:00:0b"});
    // Relisting removes kOption's entry and keeps the 0b entry, because that MAC is in both lists.
    EXPECT_EQ(ctx_.Table(), (Table{{"02:00:00:00:00:0b", "2001:db8::51"}}));
    ASSERT_EQ(Handle(Advertisement("2001:db8::50")), 0);
    ASSERT_EQ(Handle(Advertisement("2001:db8::51", other)), 0);
    ASSERT_EQ(Handle(Advertisement("2001:db8::52", kSourceMac)), 0);
    EXPECT_EQ(ctx_.Table(),
              (Table{{"02:00:00:00:00:0b", "2001:db8::51"}, {kSource, "2001:db8::52"}}));

    // Handing the same list again keeps what was learned.
    ctx_.List({"02:00:00:00:00:0b", kSource, kSource});
    // The list differs only in order and a repeated MAC, so both learned entries stay.
    EXPECT_EQ(ctx_.Table().size(), 2u);
    ctx_.List({});
    // An empty list clears the table, and afterwards no advertisement is stored.
    EXPECT_EQ(ctx_.Table(), Table{});
    ASSERT_EQ(Handle(Advertisement("2001:db8::52", kSourceMac)), 0);
    EXPECT_EQ(ctx_.Table(), Table{});
}

TEST_F(NaFrameTest, TableHasAHardBoundEvenForListedDevices) {
    constexpr unsigned kListed = 1100;
    std::vector<std::string> macs;
    std::vector<Message> messages;
    for (unsigned i = 0; i < kListed; ++i) {
        // Bytes 4 and 5 carry i, so all 1100 MACs are distinct (i stays below 65536). The targets
        // use i + 1 in hex, so they are distinct too.
        const Mac mac = {
            0x02, 0x10, 0, 0, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
        macs.push_back(kivotest::MacText(mac));
        char target[64];
        std::snprintf(target, sizeof target, "2001:db8::%x", i + 1);
        messages.push_back(Advertisement(target, mac));
    }
    ctx_.List(macs);
    for (const Message &m : messages) {
        ASSERT_EQ(Handle(m), 0);
    }
    const size_t held = ctx_.Table().size();
    // 1100 listed devices send advertisements, but only 1024 entries are held; the rest are
    // refused with a debug line naming the bound.
    EXPECT_EQ(held, 1024u);
    EXPECT_NE(ctx_.Log().find(" DEBUG UpdaterRecvNA: table full (1024), "), std::string::npos);
    // A device already held still gets its new address.
    ASSERT_EQ(Handle(Advertisement("2001:db8::ffff", {0x02, 0x10, 0, 0, 0, 0})), 0);
    EXPECT_STREQ(ctx_.Value("02:10:00:00:00:00"), "2001:db8::ffff");
}

} // namespace
