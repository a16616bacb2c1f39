// The listener's per-frame handling: checks, MAC and target texts, and naTable updates.
#include "NaTestContext.h"
#include "UpdaterRecvNAInternal.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using kivotest::Mac;
using Table = std::map<std::string, std::string>;

constexpr Mac kSourceMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
constexpr Mac kOptionMac = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};

std::vector<unsigned char> Advertisement(const char *target, const Mac &source = kSourceMac,
                                         const Mac &optionBytes = kOptionMac,
                                         unsigned char optionType = 2) {
    return kivotest::NaFrame(target, source, optionBytes, optionType);
}

class NaFrameTest : public ::testing::Test {
  protected:
    void SetUp() override { ctx_.Init(); }

    int Handle(const std::vector<unsigned char> &frame, size_t length) {
        return UpdaterHandleNaFrame(ctx_.get(), frame.data(), length);
    }
    int Handle(const std::vector<unsigned char> &frame) { return Handle(frame, frame.size()); }

    kivotest::NaTestContext ctx_;
};

TEST_F(NaFrameTest, MacAndTargetTextsOfOneFrame) {
    struct Case {
        const char *name;
        std::vector<unsigned char> frame;
        size_t length; // bytes received; the frame data beyond it must not be looked at
        Table table;
        const char *logged; // the MAC log line's tail
    };
    const Case cases[] = {
        {"78 bytes: MAC from the Ethernet source",
         Advertisement("2001:db8::10"),
         78,
         {{"02:00:00:00:00:0a", "2001:db8::10"}},
         "MAC address: 02:00:00:00:00:0a location: ethernet header\n"},
        {"86 bytes: the option's address wins over the source",
         Advertisement("2001:db8::10"),
         86,
         {{"02:aa:bb:cc:dd:ee", "2001:db8::10"}},
         "MAC address: 02:aa:bb:cc:dd:ee location: payload\n"},
        {"option of another type: the six bytes after type and length",
         Advertisement("2001:db8::11", kSourceMac, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 14),
         86,
         {{"11:22:33:44:55:66", "2001:db8::11"}},
         "MAC address: 11:22:33:44:55:66 location: payload\n"},
        {"longer frame: only the first option counts",
         [] {
             auto f = Advertisement("2001:db8::12");
             f.resize(94, 0x77);
             return f;
         }(),
         94,
         {{"02:aa:bb:cc:dd:ee", "2001:db8::12"}},
         "MAC address: 02:aa:bb:cc:dd:ee location: payload\n"},
        {"79 bytes: all-zero MAC is ignored",
         Advertisement("2001:db8::13"),
         79,
         {},
         "MAC address: 00:00:00:00:00:00 location: payload\n"},
        {"80 bytes: all-zero MAC is ignored",
         Advertisement("2001:db8::13"),
         80,
         {},
         "MAC address: 00:00:00:00:00:00 location: payload\n"},
        {"81 bytes: bytes past the end read as zero",
         Advertisement("2001:db8::14"),
         81,
         {{"02:00:00:00:00:00", "2001:db8::14"}},
         "MAC address: 02:00:00:00:00:00 location: payload\n"},
        {"83 bytes",
         Advertisement("2001:db8::15"),
         83,
         {{"02:aa:bb:00:00:00", "2001:db8::15"}},
         "MAC address: 02:aa:bb:00:00:00 location: payload\n"},
        {"85 bytes",
         Advertisement("2001:db8::16"),
         85,
         {{"02:aa:bb:cc:dd:00", "2001:db8::16"}},
         "MAC address: 02:aa:bb:cc:dd:00 location: payload\n"},
        {"shorter than 78 bytes: target cut, MAC zero, ignored",
         Advertisement("2001:db8::17"),
         70,
         {},
         "MAC address: 00:00:00:00:00:00 location: payload\n"},
        {"link-local target ignored",
         Advertisement("fe80::1"),
         86,
         {},
         "MAC address: 02:aa:bb:cc:dd:ee location: payload\n"},
        {"unique-local target ignored",
         Advertisement("fc00::1"),
         86,
         {},
         "MAC address: 02:aa:bb:cc:dd:ee location: payload\n"},
        {"unique-local fd00::/8 target ignored",
         Advertisement("fd12::1"),
         78,
         {},
         "MAC address: 02:00:00:00:00:0a location: ethernet header\n"},
        {"multicast target ignored",
         Advertisement("ff02::1"),
         86,
         {},
         "MAC address: 02:aa:bb:cc:dd:ee location: payload\n"},
        {"IPv4-mapped target is stored as printed",
         Advertisement("::ffff:192.0.2.1"),
         86,
         {{"02:aa:bb:cc:dd:ee", "::ffff:192.0.2.1"}},
         "MAC address: 02:aa:bb:cc:dd:ee location: payload\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kivotest::NaTestContext ctx;
        ctx.Init();
        EXPECT_EQ(UpdaterHandleNaFrame(ctx.get(), c.frame.data(), c.length), 0);
        EXPECT_EQ(ctx.Table(), c.table);
        std::string log = ctx.Log();
        EXPECT_NE(log.find(" DEBUG UpdaterRecvNA: Neighbor advertisement " + std::string(c.logged)),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(" DEBUG UpdaterRecvNA: Target address of neighbor solicitation: "),
                  std::string::npos)
            << log;
    }
}

TEST_F(NaFrameTest, FrameFailingACheckIsSkippedAtDebug) {
    struct Case {
        const char *name;
        std::vector<std::pair<size_t, unsigned char>> edits;
        const char *logged;
    };
    // The EtherType is printed with the byte at offset 12 as the low byte.
    const Case cases[] = {
        {"IPv4", {{12, 0x08}, {13, 0x00}}, "UpdaterRecvNA: unexpected proto type (8)\n"},
        {"VLAN tag", {{12, 0x81}, {13, 0x00}}, "UpdaterRecvNA: unexpected proto type (129)\n"},
        {"EtherType 0x86DE", {{13, 0xDE}}, "UpdaterRecvNA: unexpected proto type (56966)\n"},
        {"no next header", {{20, 59}}, "UpdaterRecvNA: unexpected next header (;)\n"},
        {"neighbour solicitation", {{54, 135}}, "UpdaterRecvNA: unexpected icmp type (135) from\n"},
        {"the first failing check is reported",
         {{54, 135}, {12, 0x08}},
         "UpdaterRecvNA: unexpected proto type (56584)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kivotest::NaTestContext ctx;
        ctx.Init();
        auto frame = Advertisement("2001:db8::20");
        for (const auto &[offset, value] : c.edits) {
            frame[offset] = value;
        }
        EXPECT_EQ(UpdaterHandleNaFrame(ctx.get(), frame.data(), frame.size()), UPDATER_EINVAL);
        EXPECT_TRUE(ctx.Table().empty());
        std::string log = ctx.Log();
        EXPECT_NE(log.find(" DEBUG " + std::string(c.logged)), std::string::npos) << log;
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        EXPECT_EQ(log.find("Target address"), std::string::npos) << log;

        // The next advertisement is handled as if nothing had happened.
        EXPECT_EQ(UpdaterHandleNaFrame(ctx.get(), Advertisement("2001:db8::21").data(), 86), 0);
        EXPECT_EQ(ctx.Table(), (Table{{"02:aa:bb:cc:dd:ee", "2001:db8::21"}}));
    }
}

TEST_F(NaFrameTest, EmptyFrameIsSkipped) {
    const unsigned char nothing[1] = {0xff};
    EXPECT_EQ(UpdaterHandleNaFrame(ctx_.get(), nothing, 0), UPDATER_EINVAL);
    EXPECT_NE(ctx_.Log().find(" DEBUG UpdaterRecvNA: unexpected proto type (0)\n"),
              std::string::npos);
}

TEST_F(NaFrameTest, RepeatedTargetChangesNothing) {
    ASSERT_EQ(Handle(Advertisement("2001:db8::30")), 0);
    const char *first = ctx_.Value("02:aa:bb:cc:dd:ee");
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(Handle(Advertisement("2001:db8::30"), 78), 0); // other MAC
    ASSERT_EQ(Handle(Advertisement("2001:db8::30")), 0);
    EXPECT_EQ(ctx_.Value("02:aa:bb:cc:dd:ee"), first); // not even a new copy
    EXPECT_EQ(ctx_.Table(), (Table{{"02:00:00:00:00:0a", "2001:db8::30"},
                                   {"02:aa:bb:cc:dd:ee", "2001:db8::30"}}));
}

TEST_F(NaFrameTest, ChangedTargetReplacesTheValue) {
    ASSERT_EQ(Handle(Advertisement("2001:db8::40")), 0);
    ASSERT_EQ(Handle(Advertisement("2001:db8::41")), 0);
    EXPECT_EQ(ctx_.Table(), (Table{{"02:aa:bb:cc:dd:ee", "2001:db8::41"}}));
    // A later link-local advertisement for the same device keeps the global address.
    ASSERT_EQ(Handle(Advertisement("fe80::2")), 0);
    ASSERT_EQ(Handle(Advertisement("2001:db8::40")), 0);
    EXPECT_EQ(ctx_.Table(), (Table{{"02:aa:bb:cc:dd:ee", "2001:db8::40"}}));
}

TEST_F(NaFrameTest, LongestTargetTextFits) {
    ASSERT_EQ(Handle(Advertisement("2001:db8:1111:2222:3333:4444:5555:6666")), 0);
    EXPECT_EQ(ctx_.Table(),
              (Table{{"02:aa:bb:cc:dd:ee", "2001:db8:1111:2222:3333:4444:5555:6666"}}));
    ASSERT_EQ(Handle(Advertisement("::ffff:255.255.255.255")), 0);
    EXPECT_EQ(ctx_.Table(), (Table{{"02:aa:bb:cc:dd:ee", "::ffff:255.255.255.255"}}));
}

} // namespace
