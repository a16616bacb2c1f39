// Inputs that a fuzz target once broke, kept byte for byte as they were found.
#include "TestUtil.h"
#include "UpdaterNetlinkInternal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<std::byte> Bytes(std::initializer_list<uint8_t> list) {
    std::vector<std::byte> out;
    for (uint8_t b : list) {
        out.push_back(static_cast<std::byte>(b));
    }
    return out;
}

// An NLMSG_ERROR reply whose error field is INT_MIN: negating it to an errno overflowed.
TEST(FuzzRegressTest, NetlinkErrorReplyWithMostNegativeErrorFailsTheDump) {
    const auto datagram = Bytes({
        0x2a, 0x00, 0x00, 0x00, 0x02, 0x00, 0x1c, 0x00, 0xe8, 0x03, 0x00, 0x00, 0x92, 0x10,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x01, 0x00, 0x00, 0x92, 0x10, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x20, 0x01, 0x14, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x20, 0x01, 0x14, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00,
    });
    NetlinkHandle handle;
    handle.local.nl_pid = 4242;
    handle.dump = 1000;
    int calls = 0;
    EXPECT_EQ(NetlinkWalkDatagram(datagram, 0, false, handle,
                                  [&calls](std::span<const std::byte>) {
                                      ++calls;
                                      return 0;
                                  }),
              -EPROTO);
    EXPECT_EQ(calls, 0);
}

} // namespace
