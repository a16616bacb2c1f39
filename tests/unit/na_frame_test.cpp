// The listener's per-frame handling: validation, MAC and target texts, the device list, and
// naTable updates.
#include "NaTestContext.h"
#include "UpdaterLan.h"
#include "UpdaterRecvNAInternal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using kivotest::Mac;
using Frame = std::vector<unsigned char>;
using Table = std::map<std::string, std::string>;

constexpr Mac kSourceMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
constexpr Mac kOptionMac = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
const char *const kSource = "02:00:00:00:00:0a";
const char *const kOption = "02:aa:bb:cc:dd:ee";

Frame Advertisement(const char *target, const Mac &source = kSourceMac,
                    const Mac &optionBytes = kOptionMac, unsigned char optionType = 2) {
    return kivotest::NaFrame(target, source, optionBytes, optionType);
}

// The advertisement with more option bytes after its first option, lengths and checksum set.
Frame WithOptions(Frame f, const std::vector<unsigned char> &more) {
    f.insert(f.end(), more.begin(), more.end());
    kivotest::SetIcmpLength(f, f.size() - 54);
    return f;
}

// The frame after edit, with the checksum made right again.
Frame Edited(Frame f, const std::function<void(Frame &)> &edit) {
    edit(f);
    kivotest::SetChecksum(f);
    return f;
}

class NaFrameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ctx_.Init();
        ctx_.List({kSource, kOption});
    }

    int Handle(const Frame &frame) {
        return UpdaterHandleNaFrame(ctx_.get(), frame.data(), frame.size());
    }

    kivotest::NaTestContext ctx_;
};

TEST_F(NaFrameTest, ValidAdvertisementsGiveMacAndTarget) {
    struct Case {
        const char *name;
        Frame frame;
        Table table;
        const char *logged; // the MAC log line's tail
    };
    const Case cases[] = {
        {"no option: MAC from the Ethernet source",
         kivotest::Bare(Advertisement("2001:db8::10")),
         {{kSource, "2001:db8::10"}},
         "MAC address: 02:00:00:00:00:0a location: ethernet header\n"},
        {"target link-layer address option wins over the source",
         Advertisement("2001:db8::10"),
         {{kOption, "2001:db8::10"}},
         "MAC address: 02:aa:bb:cc:dd:ee location: payload\n"},
        {"an option of another type is no MAC: the source is used",
         Advertisement("2001:db8::11", kSourceMac, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 14),
         {{kSource, "2001:db8::11"}},
         "MAC address: 02:00:00:00:00:0a location: ethernet header\n"},
        {"the address option is found behind another option",
         WithOptions(Advertisement("2001:db8::12", kSourceMac, {9, 9, 9, 9, 9, 9}, 14),
                     {2, 1, 0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee}),
         {{kOption, "2001:db8::12"}},
         "MAC address: 02:aa:bb:cc:dd:ee location: payload\n"},
        {"an address option of two units is no Ethernet address",
         Edited(WithOptions(Advertisement("2001:db8::13"), {0, 0, 0, 0, 0, 0, 0, 0}),
                [](Frame &f) { f[79] = 2; }),
         {{kSource, "2001:db8::13"}},
         "MAC address: 02:00:00:00:00:0a location: ethernet header\n"},
        {"bytes after the message (an Ethernet trailer) are not looked at",
         [] {
             auto f = Advertisement("2001:db8::14");
             f.resize(120, 0x00);
             return f;
         }(),
         {{kOption, "2001:db8::14"}},
         "MAC address: 02:aa:bb:cc:dd:ee location: payload\n"},
        {"solicited flag on a unicast advertisement",
         Edited(Advertisement("2001:db8::15"),
                [](Frame &f) {
                    f[38] = 0x20;
                    f[58] = 0x60;
                }),
         {{kOption, "2001:db8::15"}},
         "MAC address: 02:aa:bb:cc:dd:ee location: payload\n"},
        {"all-zero MAC is ignored",
         Advertisement("2001:db8::16", kSourceMac, {0, 0, 0, 0, 0, 0}),
         {},
         "MAC address: 00:00:00:00:00:00 location: payload\n"},
        {"link-local target ignored",
         Advertisement("fe80::1"),
         {},
         "MAC address: 02:aa:bb:cc:dd:ee location: payload\n"},
        {"unique-local target ignored",
         Advertisement("fc00::1"),
         {},
         "MAC address: 02:aa:bb:cc:dd:ee location: payload\n"},
        {"unique-local fd00::/8 target ignored",
         kivotest::Bare(Advertisement("fd12::1")),
         {},
         "MAC address: 02:00:00:00:00:0a location: ethernet header\n"},
        {"unspecified target ignored",
         Advertisement("::"),
         {},
         "MAC address: 02:aa:bb:cc:dd:ee location: payload\n"},
        {"loopback target ignored",
         Advertisement("::1"),
         {},
         "MAC address: 02:aa:bb:cc:dd:ee location: payload\n"},
        {"IPv4-mapped target is stored as printed",
         Advertisement("::ffff:192.0.2.1"),
         {{kOption, "::ffff:192.0.2.1"}},
         "MAC address: 02:aa:bb:cc:dd:ee location: payload\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kivotest::NaTestContext ctx;
        ctx.Init();
        ctx.List({kSource, kOption});
        EXPECT_EQ(UpdaterHandleNaFrame(ctx.get(), c.frame.data(), c.frame.size()), 0);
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
    const Frame good = Advertisement("2001:db8::20");
    struct Case {
        const char *name;
        Frame frame;
        const char *logged;
    };
    // The EtherType is printed with the byte at offset 12 as the low byte.
    const Case cases[] = {
        {"IPv4", Edited(good, [](Frame &f) { f[12] = 0x08, f[13] = 0x00; }),
         "unexpected proto type (8)"},
        {"VLAN tag", Edited(good, [](Frame &f) { f[12] = 0x81, f[13] = 0x00; }),
         "unexpected proto type (129)"},
        {"EtherType 0x86DE", Edited(good, [](Frame &f) { f[13] = 0xDE; }),
         "unexpected proto type (56966)"},
        {"no next header", Edited(good, [](Frame &f) { f[20] = 59; }),
         "unexpected next header (;)"},
        {"neighbour solicitation", Edited(good, [](Frame &f) { f[54] = 135; }),
         "unexpected icmp type (135) from"},
        {"the first failing check is reported",
         Edited(good,
                [](Frame &f) {
                    f[54] = 135;
                    f[12] = 0x08;
                }),
         "unexpected proto type (56584)"},
        {"cut inside the target", Frame(good.begin(), good.begin() + 70), "frame too short (70)"},
        {"IP version 4 in the IPv6 header", Edited(good, [](Frame &f) { f[14] = 0x40; }),
         "IP version is not 6 (4)"},
        {"hop limit 254: forwarded once", Edited(good, [](Frame &f) { f[21] = 254; }),
         "hop limit is not 255 (254)"},
        {"hop limit 64", Edited(good, [](Frame &f) { f[21] = 64; }), "hop limit is not 255 (64)"},
        {"hop limit 1", Edited(good, [](Frame &f) { f[21] = 1; }), "hop limit is not 255 (1)"},
        {"code 9", Edited(good, [](Frame &f) { f[55] = 9; }), "icmp code is not 0 (9)"},
        {"bad checksum",
         [&good] {
             Frame f = good;
             f[57] ^= 0x01;
             return f;
         }(),
         nullptr},
        {"checksum of another target",
         [&good] {
             Frame f = good;
             f[77] ^= 0x01;
             return f;
         }(),
         nullptr},
        {"payload length below 24", Edited(good, [](Frame &f) { f[19] = 23; }),
         "icmp length below 24 (23)"},
        {"payload length past the frame", Edited(good, [](Frame &f) { f[19] = 40; }),
         "icmp length runs past the frame (40)"},
        {"frame cut after the first option's header",
         [&good] {
             Frame f(good.begin(), good.begin() + 80);
             return f;
         }(),
         "icmp length runs past the frame (32)"},
        {"payload length 65535", Edited(good, [](Frame &f) { f[18] = 0xff, f[19] = 0xff; }),
         "icmp length runs past the frame (65535)"},
        {"option of length 0", Edited(good, [](Frame &f) { f[79] = 0; }),
         "option of length 0, type (2)"},
        {"option past the end", Edited(good, [](Frame &f) { f[79] = 2; }),
         "option runs past the end, type (2)"},
        {"option header cut by the message's end",
         [&good] {
             Frame f = good;
             f.push_back(14);
             kivotest::SetIcmpLength(f, 33);
             return f;
         }(),
         "option runs past the end at (86)"},
        {"a later option of length 0", WithOptions(good, {14, 0, 0, 0, 0, 0, 0, 0}),
         "option of length 0, type (14)"},
        {"multicast target", Advertisement("ff02::1"), "multicast target, scope byte (2)"},
        {"solicited flag on a multicast advertisement",
         Edited(good, [](Frame &f) { f[58] = 0x40; }),
         "solicited flag on a multicast advertisement, flags (64)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kivotest::NaTestContext ctx;
        ctx.Init();
        ctx.List({kSource, kOption});
        EXPECT_EQ(UpdaterHandleNaFrame(ctx.get(), c.frame.data(), c.frame.size()), UPDATER_EINVAL);
        EXPECT_TRUE(ctx.Table().empty());
        std::string log = ctx.Log();
        const std::string expected =
            c.logged != nullptr ? std::string(c.logged) : "bad icmp checksum (";
        EXPECT_NE(log.find(" DEBUG UpdaterRecvNA: " + expected), std::string::npos) << log;
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        EXPECT_EQ(log.find("Target address"), std::string::npos) << log;

        // The next advertisement is handled as if nothing had happened.
        EXPECT_EQ(UpdaterHandleNaFrame(ctx.get(), good.data(), good.size()), 0);
        EXPECT_EQ(ctx.Table(), (Table{{kOption, "2001:db8::20"}}));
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
    const char *first = ctx_.Value(kOption);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(Handle(kivotest::Bare(Advertisement("2001:db8::30"))), 0); // other MAC
    ASSERT_EQ(Handle(Advertisement("2001:db8::30")), 0);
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
    EXPECT_EQ(ctx_.Table(), (Table{{kOption, "2001:db8::40"}}));
}

TEST_F(NaFrameTest, LongestTargetTextFits) {
    ASSERT_EQ(Handle(Advertisement("2001:db8:1111:2222:3333:4444:5555:6666")), 0);
    EXPECT_EQ(ctx_.Table(), (Table{{kOption, "2001:db8:1111:2222:3333:4444:5555:6666"}}));
    ASSERT_EQ(Handle(Advertisement("::ffff:255.255.255.255")), 0);
    EXPECT_EQ(ctx_.Table(), (Table{{kOption, "::ffff:255.255.255.255"}}));
}

TEST_F(NaFrameTest, OnlyListedDevicesAreStored) {
    const Mac other = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};
    ctx_.List({kOption, "02:00:00:00:00:0B"}); // a MAC in upper case never matches
    ASSERT_EQ(Handle(Advertisement("2001:db8::50")), 0);
    ASSERT_EQ(Handle(Advertisement("2001:db8::51", kSourceMac, other)), 0);
    ASSERT_EQ(Handle(kivotest::Bare(Advertisement("2001:db8::52"))), 0);
    EXPECT_EQ(ctx_.Table(), (Table{{kOption, "2001:db8::50"}}));
    EXPECT_NE(ctx_.Log().find(" DEBUG UpdaterRecvNA: 02:00:00:00:00:0b is not a listed device\n"),
              std::string::npos);

    // A new list lets the new devices in and takes the entries of the old ones out.
    ctx_.List({kSource, "02:00:00:00:00:0b"});
    EXPECT_EQ(ctx_.Table(), Table{});
    ASSERT_EQ(Handle(Advertisement("2001:db8::50")), 0);
    ASSERT_EQ(Handle(Advertisement("2001:db8::51", kSourceMac, other)), 0);
    ASSERT_EQ(Handle(kivotest::Bare(Advertisement("2001:db8::52"))), 0);
    EXPECT_EQ(ctx_.Table(),
              (Table{{"02:00:00:00:00:0b", "2001:db8::51"}, {kSource, "2001:db8::52"}}));

    // Handing the same list again keeps what was learned.
    ctx_.List({"02:00:00:00:00:0b", kSource, kSource});
    EXPECT_EQ(ctx_.Table().size(), 2u);
    ctx_.List({});
    EXPECT_EQ(ctx_.Table(), Table{});
    ASSERT_EQ(Handle(kivotest::Bare(Advertisement("2001:db8::52"))), 0);
    EXPECT_EQ(ctx_.Table(), Table{});
}

TEST_F(NaFrameTest, TableHasAHardBoundEvenForListedDevices) {
    constexpr unsigned kListed = 1100;
    std::vector<std::string> macs;
    std::vector<Frame> frames;
    for (unsigned i = 0; i < kListed; ++i) {
        const Mac mac = {
            0x02, 0x10, 0, 0, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
        macs.push_back(kivotest::MacText(mac));
        char target[64];
        std::snprintf(target, sizeof target, "2001:db8::%x", i + 1);
        frames.push_back(Advertisement(target, kSourceMac, mac));
    }
    ctx_.List(macs);
    for (const Frame &f : frames) {
        ASSERT_EQ(Handle(f), 0);
    }
    const size_t held = ctx_.Table().size();
    EXPECT_EQ(held, 1024u);
    EXPECT_NE(ctx_.Log().find(" DEBUG UpdaterRecvNA: table full (1024), "), std::string::npos);
    // A device already held still gets its new address.
    ASSERT_EQ(Handle(Advertisement("2001:db8::ffff", kSourceMac, {0x02, 0x10, 0, 0, 0, 0})), 0);
    EXPECT_STREQ(ctx_.Value("02:10:00:00:00:00"), "2001:db8::ffff");
}

} // namespace
