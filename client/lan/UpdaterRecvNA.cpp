// The Neighbor Advertisement listener thread: learns each listed LAN device's IPv6 address from
// the advertisements that pass through the router.
#include "UpdaterEvents.h"
#include "UpdaterLan.h"
#include "UpdaterNetlink.h"
#include "UpdaterRecvNAInternal.h"

#include "UpdComFd.h"

#include <apr_hash.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/filter.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <memory>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kThreadName = "UpdaterRecvNA";
constexpr int kReceiveQueueBytes = 2 * 1024 * 1024;

// Untagged Ethernet, IPv6 without extension headers, offsets from the start of the frame.
constexpr size_t kEthSourceOffset = 6;
constexpr size_t kEtherTypeOffset = 12;
constexpr size_t kIpv6Offset = 14;
constexpr size_t kPayloadLengthOffset = 18; // 14 + 4
constexpr size_t kNextHeaderOffset = 20;    // 14 + 6
constexpr size_t kHopLimitOffset = 21;      // 14 + 7
constexpr size_t kSourceAddressOffset = 22; // 14 + 8
constexpr size_t kDestinationOffset = 38;   // 14 + 24
constexpr size_t kIcmpOffset = 54;          // 14 + 40
constexpr size_t kIcmpTypeOffset = 54;
constexpr size_t kIcmpCodeOffset = 55;
constexpr size_t kFlagsOffset = 58;   // ICMPv6 + 4
constexpr size_t kTargetOffset = 62;  // ICMPv6 + 8
constexpr size_t kOptionsOffset = 78; // ICMPv6 + 24
constexpr size_t kMinIcmpLength = kOptionsOffset - kIcmpOffset;
constexpr size_t kMacLength = 6;
constexpr size_t kOptionUnit = 8; // option lengths count 8-byte units
constexpr unsigned char kTargetLinkLayerOption = 2;
constexpr unsigned char kSolicitedFlag = 0x40;
constexpr unsigned kNdHopLimit = 255;

// Entries beyond this are refused even for listed MACs: the table must stay small whatever
// the device list holds.
constexpr unsigned kNaTableLimit = 1024;

constexpr size_t kRecvBufferSize = 65535;
constexpr size_t kTargetTextSize = 46; // INET6_ADDRSTRLEN
constexpr size_t kMacTextSize = 20;
constexpr auto kRouteRetry = std::chrono::seconds(1);

static_assert(kTargetTextSize >= INET6_ADDRSTRLEN);
static_assert(kMinIcmpLength == 24);
static_assert((BPF_LD | BPF_H | BPF_ABS) == 0x28 && (BPF_LD | BPF_B | BPF_ABS) == 0x30);
static_assert((BPF_JMP | BPF_JEQ | BPF_K) == 0x15 && (BPF_RET | BPF_K) == 0x06);

// Lets through only untagged IPv6 ICMPv6 Neighbor Advertisements that arrived on an Ethernet
// link with the hop limit and code that a valid one has; jumps count from the next
// instruction. Links without an Ethernet header (ppp, tun, sit, wireguard) would put the
// IPv6 header where these offsets expect the Ethernet one, so the link type comes first.
constexpr unsigned kDrop = 15;
// Ancillary loads sit at negative offsets, which the instruction holds as unsigned.
constexpr uint32_t kLinkTypeLoad = static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_HATYPE);
const sock_filter kNaFilter[] = {
    /*  0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kLinkTypeLoad),
    /*  1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARPHRD_ETHER, 0, kDrop - 2),
    /*  2 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kEtherTypeOffset),
    /*  3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, 0, kDrop - 4),
    /*  4 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kNextHeaderOffset),
    /*  5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_ICMPV6, 0, kDrop - 6),
    /*  6 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kIcmpTypeOffset),
    /*  7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ND_NEIGHBOR_ADVERT, 0, kDrop - 8),
    /*  8 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kHopLimitOffset),
    /*  9 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNdHopLimit, 0, kDrop - 10),
    /* 10 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kIcmpCodeOffset),
    /* 11 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, kDrop - 12),
    /* 12 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kPayloadLengthOffset),
    /* 13 */ BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kMinIcmpLength, 0, kDrop - 14),
    /* 14 */ BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
    /* 15 */ BPF_STMT(BPF_RET | BPF_K, 0),
};
static_assert(sizeof kNaFilter / sizeof kNaFilter[0] == kDrop + 1);

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;
using HeapBuffer = std::unique_ptr<unsigned char, FreeDeleter>;
using Clock = std::chrono::steady_clock;

const char *ErrorText(int error, char *buffer, size_t size) {
    // The GNU strerror_r may return a static text instead of filling the buffer.
    return strerror_r(error, buffer, size);
}

bool Readable(int fd) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

unsigned ReadU16(const unsigned char *at) {
    return (static_cast<unsigned>(at[0]) << 8) | at[1];
}

uint64_t MacValue(const unsigned char *bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < kMacLength; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The value of a MAC written exactly as the listener writes one (lower case, "xx:" x 5, "xx"):
// devices are matched by text, so any other spelling can never match an advertisement.
bool ParseMacText(const char *text, uint64_t *value) {
    if (text == nullptr || std::strlen(text) != kMacLength * 3 - 1) {
        return false;
    }
    uint64_t result = 0;
    for (size_t i = 0; i < kMacLength; ++i) {
        const char *pair = text + i * 3;
        int high = HexDigit(pair[0]);
        int low = HexDigit(pair[1]);
        if (high < 0 || low < 0 || (i + 1 < kMacLength && pair[2] != ':')) {
            return false;
        }
        result = (result << 8) | static_cast<uint64_t>(high << 4 | low);
    }
    *value = result;
    return true;
}

// "xx:xx:xx:xx:xx:xx" in lower case; printf's version of this was a third of a frame's cost.
void MakeMacText(const unsigned char *bytes, char (&text)[kMacTextSize]) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char *out = text;
    for (size_t i = 0; i < kMacLength; ++i) {
        if (i != 0) {
            *out++ = ':';
        }
        *out++ = kDigits[bytes[i] >> 4];
        *out++ = kDigits[bytes[i] & 0xf];
    }
    *out = '\0';
}

bool Listed(const UpdaterContext *ctx, uint64_t mac) {
    return ctx->naListed != nullptr &&
           std::binary_search(ctx->naListed, ctx->naListed + ctx->naListedCount, mac);
}

// The ICMPv6 checksum over the pseudo-header and the message: 0xFFFF when the message's own
// checksum field is right.
unsigned IcmpChecksumSum(const unsigned char *frame, size_t icmpLength) {
    uint32_t sum = 0;
    for (size_t i = 0; i < 32; i += 2) { // source and destination addresses
        sum += ReadU16(frame + kSourceAddressOffset + i);
    }
    sum += static_cast<uint32_t>(icmpLength >> 16) + static_cast<uint32_t>(icmpLength & 0xFFFF);
    sum += IPPROTO_ICMPV6;
    const unsigned char *icmp = frame + kIcmpOffset;
    size_t i = 0;
    for (; i + 1 < icmpLength; i += 2) {
        sum += ReadU16(icmp + i);
    }
    if (i < icmpLength) {
        sum += static_cast<uint32_t>(icmp[i]) << 8;
    }
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum;
}

// Skips the frame with one DEBUG line: frames from the LAN are expected to fail sometimes.
int Skip(UpdaterContext *ctx, const char *reason, unsigned value) {
    UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: %s (%u)\n", kThreadName, reason, value);
    return UPDATER_EINVAL;
}

// Stores target under mac unless it is already there; the previous value is freed only
// under the write lock, so that no reader still holds it. A MAC that is not listed, or a new
// one when the table is full, is not stored.
void StoreAdvertisement(UpdaterContext *ctx, uint64_t macValue, const char *mac,
                        const char *target) {
    bool listed = false;
    bool known = false;
    {
        ReadGuard guard(ctx->naLock);
        listed = Listed(ctx, macValue);
        const auto *current =
            listed ? static_cast<const char *>(apr_hash_get(ctx->naTable, mac, APR_HASH_KEY_STRING))
                   : nullptr;
        if (current != nullptr) {
            if (std::strcmp(current, target) == 0) {
                return;
            }
            known = true;
        }
    }
    // Logged outside the lock, so that a slow log never holds up the main thread.
    if (!listed) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: %s is not a listed device\n", kThreadName,
                       mac);
        return;
    }

    HeapText value(strdup(target));
    if (!value) {
        return;
    }
    HeapText key;
    if (!known) {
        key.reset(strdup(mac));
        if (!key) {
            return;
        }
    }

    bool full = false;
    bool changed = false;
    {
        WriteGuard guard(ctx->naLock);
        // The list may have been replaced since the look-up.
        if (!Listed(ctx, macValue)) {
            return;
        }
        auto *previous = static_cast<char *>(apr_hash_get(ctx->naTable, mac, APR_HASH_KEY_STRING));
        if (previous != nullptr) {
            // An existing entry keeps its stored key.
            apr_hash_set(ctx->naTable, mac, APR_HASH_KEY_STRING, value.release());
            std::free(previous);
            changed = true;
        } else if (!key) {
            // Removed with its device since the look-up; it comes back with the next one.
        } else if (apr_hash_count(ctx->naTable) >= kNaTableLimit) {
            full = true;
        } else {
            const char *stored = key.release();
            apr_hash_set(ctx->naTable, stored, APR_HASH_KEY_STRING, value.release());
            changed = true;
        }
    }
    if (changed) {
        UpdaterEventsNaChanged(ctx);
    }
    if (full) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: table full (%u), %s not stored\n",
                       kThreadName, kNaTableLimit, mac);
    }
}

UpdComFd OpenNaSocket(UpdaterContext *ctx) {
    char errorBuffer[128];
    // Protocol 0 receives nothing until the bind below, so every frame that is ever read has
    // passed the filter.
    UpdComFd sock(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    if (!sock.valid()) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR,
                       "%s: Failed to get socket descriptor. The process must be ran as root or "
                       "with CAP_NET_RAW capability set\n",
                       kThreadName);
        return UpdComFd();
    }

    sock_fprog program{};
    program.len = sizeof kNaFilter / sizeof kNaFilter[0];
    program.filter = const_cast<sock_filter *>(kNaFilter);
    if (setsockopt(sock.get(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
        int error = errno;
        UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "%s: setsockopt(SO_ATTACH_FILTER): %s\n",
                       kThreadName, ErrorText(error, errorBuffer, sizeof errorBuffer));
        return UpdComFd();
    }

    // A burst of advertisements (a LAN coming back after a switch reboot) must wait in the
    // socket while the listener logs and stores the ones before it; the default buffer holds
    // only a few hundred frames. It costs memory only while frames are queued. Beyond
    // rmem_max only with CAP_NET_ADMIN; without it the kernel's clamp is still an improvement.
    int bufferSize = kReceiveQueueBytes;
    if (setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bufferSize, sizeof bufferSize) != 0) {
        setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    }

    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = 0; // every interface
    if (bind(sock.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        int error = errno;
        UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "%s: bind(ETH_P_ALL): %s\n", kThreadName,
                       ErrorText(error, errorBuffer, sizeof errorBuffer));
        return UpdComFd();
    }
    return sock;
}

// The interfaces that carry a default route: frames that arrive there come from the
// internet, not from the LAN. Dumped again, when a frame needs them, after the kernel
// announced a route change; while no dump has succeeded every frame is refused.
struct WanInterfaces {
    UpdComFd monitor;
    bool stale = true;
    bool known = false;
    bool failing = false;
    Clock::time_point lastTry{};
    std::vector<int> ifindexes;
};

bool OpenWanInterfaces(UpdaterContext *ctx, WanInterfaces *wan) {
    int fd = -1;
    int rv = UpdaterNetlinkOpenRouteMonitor(&fd);
    if (rv != 0) {
        char errorBuffer[128];
        UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "%s: route monitor: %s\n", kThreadName,
                       ErrorText(rv, errorBuffer, sizeof errorBuffer));
        return false;
    }
    wan->monitor.reset(fd);
    return true;
}

void RefreshWanInterfaces(UpdaterContext *ctx, WanInterfaces *wan) {
    if (!wan->stale) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (!wan->known && wan->lastTry != Clock::time_point{} && now - wan->lastTry < kRouteRetry) {
        return;
    }
    wan->lastTry = now;
    // Cleared first: a change announced during the dump marks it stale again.
    wan->stale = false;
    std::vector<int> found;
    int rv = UpdaterNetlinkGetDefaultRouteInterfaces(&found);
    if (rv != 0) {
        // An ERROR once per failing stretch; the dump is tried again at most once a second.
        char errorBuffer[128];
        UpdComLogWrite(ctx->log, wan->failing ? UPDCOM_LOG_DEBUG : UPDCOM_LOG_ERROR,
                       "%s: route dump: %s\n", kThreadName,
                       ErrorText(rv, errorBuffer, sizeof errorBuffer));
        wan->failing = true;
        wan->stale = true;
        wan->known = false;
        return;
    }
    wan->ifindexes.swap(found);
    wan->known = true;
    wan->failing = false;
}

bool OnWan(const WanInterfaces &wan, int ifindex) {
    return std::binary_search(wan.ifindexes.begin(), wan.ifindexes.end(), ifindex);
}

enum class Wake { Frame, Routes, Stop, Failed };

// Waits for a frame, a route change or the wake-up.
Wake WaitForFrame(UpdaterContext *ctx, int sock, int monitor) {
    pollfd fds[3]{};
    fds[0].fd = sock;
    fds[0].events = POLLIN;
    fds[1].fd = monitor;
    fds[1].events = POLLIN;
    fds[2].fd = ctx->naWakeFd;
    fds[2].events = POLLIN;
    const nfds_t count = ctx->naWakeFd >= 0 ? 3 : 2;
    for (;;) {
        int ready = poll(fds, count, -1);
        if (ready < 0) {
            int error = errno;
            if (error == EINTR) {
                continue;
            }
            char errorBuffer[128];
            UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "%s: poll failed: %s\n", kThreadName,
                           ErrorText(error, errorBuffer, sizeof errorBuffer));
            return Wake::Failed;
        }
        if (count == 3 && fds[2].revents != 0) {
            return Wake::Stop;
        }
        if (fds[1].revents != 0) {
            return Wake::Routes;
        }
        if (fds[0].revents != 0) {
            return Wake::Frame;
        }
    }
}

int ReceiveLoop(UpdaterContext *ctx, int sock, unsigned char *buffer, WanInterfaces *wan) {
    for (;;) {
        Wake wake = WaitForFrame(ctx, sock, wan->monitor.get());
        if (wake == Wake::Stop) {
            return 0;
        }
        if (wake == Wake::Failed) {
            return -1;
        }
        if (wake == Wake::Routes) {
            bool changed = false;
            int rv = UpdaterNetlinkDrainRouteMonitor(wan->monitor.get(), &changed);
            if (changed || rv != 0) {
                wan->stale = true;
            }
            if (rv != 0 && rv != EINTR) {
                // A monitor that keeps failing would wake the thread for ever.
                char errorBuffer[128];
                UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "%s: route monitor: %s\n", kThreadName,
                               ErrorText(rv, errorBuffer, sizeof errorBuffer));
                return -1;
            }
            continue;
        }
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        ssize_t received = recvfrom(sock, buffer, kRecvBufferSize, MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "%s: recv failed\n", kThreadName);
            return -1;
        }
        // The filter already holds these back; a frame queued while the link changed type
        // must not get through either.
        if (from.sll_hatype != ARPHRD_ETHER) {
            Skip(ctx, "frame from a link that is not Ethernet, type", from.sll_hatype);
            continue;
        }
        RefreshWanInterfaces(ctx, wan);
        if (!wan->known) {
            Skip(ctx, "default routes unknown, frame ignored on interface",
                 static_cast<unsigned>(from.sll_ifindex));
            continue;
        }
        if (OnWan(*wan, from.sll_ifindex)) {
            Skip(ctx, "frame ignored on the default route's interface",
                 static_cast<unsigned>(from.sll_ifindex));
            continue;
        }
        UpdaterHandleNaFrame(ctx, buffer, static_cast<size_t>(received));
    }
}

int RecvNA(UpdaterContext *ctx) {
    UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: Entered\n", kThreadName);

    // Shutdown signals the wake-up before it stops the thread, so a stop that comes before
    // the first run is seen here and the join never waits for a frame.
    if (ctx->naWakeFd >= 0 && Readable(ctx->naWakeFd)) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: Exited\n", kThreadName);
        return 1;
    }

    HeapBuffer buffer(static_cast<unsigned char *>(std::malloc(kRecvBufferSize)));
    if (!buffer) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "%s: Not enough memory\n", kThreadName);
        return 1;
    }
    // Subscribed before the packet socket opens, so that no route change goes unseen.
    WanInterfaces wan;
    if (!OpenWanInterfaces(ctx, &wan)) {
        return 1;
    }
    UpdComFd sock = OpenNaSocket(ctx);
    if (!sock.valid()) {
        return 1;
    }

    ReceiveLoop(ctx, sock.get(), buffer.get(), &wan);

    sock = UpdComFd();
    UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: Exited\n", kThreadName);
    return 1;
}

} // namespace

int UpdaterHandleNaFrame(UpdaterContext *ctx, const unsigned char *frame, size_t frameLen) {
    // The first three checks read through a zeroed copy: a short frame reads as zero beyond
    // its end, as it would in a cleared buffer.
    unsigned char head[kOptionsOffset] = {};
    if (frame == nullptr) {
        frameLen = 0;
    }
    if (frameLen > 0) {
        std::memcpy(head, frame, std::min(frameLen, sizeof head));
    }

    if (head[kEtherTypeOffset] != 0x86 || head[kEtherTypeOffset + 1] != 0xDD) {
        auto protoType =
            static_cast<unsigned short>(head[kEtherTypeOffset] | (head[kEtherTypeOffset + 1] << 8));
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: unexpected proto type (%hu)\n", kThreadName,
                       protoType);
        return UPDATER_EINVAL;
    }
    if (head[kNextHeaderOffset] != IPPROTO_ICMPV6) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: unexpected next header (%c)\n", kThreadName,
                       static_cast<char>(head[kNextHeaderOffset]));
        return UPDATER_EINVAL;
    }
    if (head[kIcmpTypeOffset] != ND_NEIGHBOR_ADVERT) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: unexpected icmp type (%d) from\n",
                       kThreadName, static_cast<int>(head[kIcmpTypeOffset]));
        return UPDATER_EINVAL;
    }

    // What RFC 4861 (7.1.2) asks of an advertisement before anything in it is believed. The
    // hop limit of 255 proves that no router forwarded it: it was sent on this link.
    if (frameLen < kOptionsOffset) {
        return Skip(ctx, "frame too short", static_cast<unsigned>(frameLen));
    }
    if ((frame[kIpv6Offset] >> 4) != 6) {
        return Skip(ctx, "IP version is not 6", frame[kIpv6Offset] >> 4);
    }
    if (frame[kHopLimitOffset] != kNdHopLimit) {
        return Skip(ctx, "hop limit is not 255", frame[kHopLimitOffset]);
    }
    if (frame[kIcmpCodeOffset] != 0) {
        return Skip(ctx, "icmp code is not 0", frame[kIcmpCodeOffset]);
    }
    // Without extension headers the ICMPv6 message is the whole IPv6 payload.
    const size_t icmpLength = ReadU16(frame + kPayloadLengthOffset);
    if (icmpLength < kMinIcmpLength) {
        return Skip(ctx, "icmp length below 24", static_cast<unsigned>(icmpLength));
    }
    if (icmpLength > frameLen - kIcmpOffset) {
        return Skip(ctx, "icmp length runs past the frame", static_cast<unsigned>(icmpLength));
    }
    const unsigned sum = IcmpChecksumSum(frame, icmpLength);
    if (sum != 0xFFFF) {
        return Skip(ctx, "bad icmp checksum", ReadU16(frame + kIcmpOffset + 2));
    }
    if (frame[kTargetOffset] == 0xFF) {
        return Skip(ctx, "multicast target, scope byte", frame[kTargetOffset + 1]);
    }
    if (frame[kDestinationOffset] == 0xFF && (frame[kFlagsOffset] & kSolicitedFlag) != 0) {
        return Skip(ctx, "solicited flag on a multicast advertisement, flags", frame[kFlagsOffset]);
    }

    const unsigned char *macBytes = nullptr;
    const size_t end = kIcmpOffset + icmpLength;
    for (size_t at = kOptionsOffset; at < end;) {
        if (end - at < 2) {
            return Skip(ctx, "option runs past the end at", static_cast<unsigned>(at));
        }
        const unsigned char type = frame[at];
        const size_t length = frame[at + 1] * kOptionUnit;
        if (length == 0) {
            return Skip(ctx, "option of length 0, type", type);
        }
        if (length > end - at) {
            return Skip(ctx, "option runs past the end, type", type);
        }
        // On Ethernet the target link-layer address option is one unit: type, length, MAC.
        if (type == kTargetLinkLayerOption && length == kOptionUnit && macBytes == nullptr) {
            macBytes = frame + at + 2;
        }
        at += length;
    }
    const bool fromOption = macBytes != nullptr;
    if (!fromOption) {
        macBytes = frame + kEthSourceOffset;
    }

    in6_addr targetAddress{};
    std::memcpy(&targetAddress, frame + kTargetOffset, sizeof targetAddress);
    char target[kTargetTextSize] = {};
    if (inet_ntop(AF_INET6, &targetAddress, target, sizeof target) == nullptr) {
        int error = errno;
        char errorBuffer[128];
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: inet_ntop() failed.Error message: %s\n",
                       kThreadName, ErrorText(error, errorBuffer, sizeof errorBuffer));
        return UPDATER_EINVAL;
    }
    char mac[kMacTextSize] = {};
    MakeMacText(macBytes, mac);

    UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: Target address of neighbor solicitation: %s\n",
                   kThreadName, target);
    UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG,
                   "%s: Neighbor advertisement MAC address: %s location: %s\n", kThreadName, mac,
                   fromOption ? "payload" : "ethernet header");

    // Link-local, unique-local and multicast targets all print with a leading "f"; the
    // unspecified and loopback addresses are nobody's address on the LAN.
    const uint64_t macValue = MacValue(macBytes);
    if (macValue == 0 || target[0] == 'f' || IN6_IS_ADDR_UNSPECIFIED(&targetAddress) ||
        IN6_IS_ADDR_LOOPBACK(&targetAddress)) {
        return 0;
    }
    StoreAdvertisement(ctx, macValue, mac, target);
    return 0;
}

int UpdaterUtilsHandMacsToListener(UpdaterContext *ctx) {
    if (ctx == nullptr || ctx->naTable == nullptr || ctx->naLock == nullptr) {
        return UPDATER_EINVAL;
    }
    std::vector<uint64_t> macs;
    try {
        const apr_array_header_t *array = ctx->modMacArray;
        const int count = array != nullptr ? array->nelts : 0;
        const auto *entries = count > 0 ? reinterpret_cast<const MacEntry *>(array->elts) : nullptr;
        for (int i = 0; i < count; ++i) {
            uint64_t value = 0;
            if (ParseMacText(entries[i].mac, &value)) {
                macs.push_back(value);
            }
        }
    } catch (const std::bad_alloc &) {
        return UPDATER_ENOMEM;
    }
    std::sort(macs.begin(), macs.end());
    macs.erase(std::unique(macs.begin(), macs.end()), macs.end());

    // Only this thread writes the list, so it may read it without the lock.
    if (ctx->naListed != nullptr && ctx->naListedCount == macs.size() &&
        std::equal(macs.begin(), macs.end(), ctx->naListed)) {
        return 0;
    }
    auto *fresh =
        static_cast<uint64_t *>(std::malloc((macs.empty() ? 1 : macs.size()) * sizeof(uint64_t)));
    if (fresh == nullptr) {
        return UPDATER_ENOMEM;
    }
    std::copy(macs.begin(), macs.end(), fresh);

    uint64_t *previous = nullptr;
    {
        WriteGuard guard(ctx->naLock);
        previous = ctx->naListed;
        ctx->naListed = fresh;
        ctx->naListedCount = macs.size();
        // Devices that left the list leave the table with it, in one pass.
        for (apr_hash_index_t *hi = apr_hash_first(nullptr, ctx->naTable); hi != nullptr;
             hi = apr_hash_next(hi)) {
            const void *key = nullptr;
            void *value = nullptr;
            apr_hash_this(hi, &key, nullptr, &value);
            uint64_t mac = 0;
            if (ParseMacText(static_cast<const char *>(key), &mac) && Listed(ctx, mac)) {
                continue;
            }
            apr_hash_set(ctx->naTable, key, APR_HASH_KEY_STRING, nullptr);
            std::free(const_cast<void *>(key));
            std::free(value);
        }
    }
    std::free(previous);
    return 0;
}

void UpdaterFreeNaTable(UpdaterContext *ctx) {
    if (ctx == nullptr) {
        return;
    }
    if (ctx->naTable != nullptr) {
        // apr_hash_next has already stepped past the entry whose key and value are freed; the
        // table itself is not touched again, its pool takes it.
        for (apr_hash_index_t *hi = apr_hash_first(nullptr, ctx->naTable); hi != nullptr;
             hi = apr_hash_next(hi)) {
            const void *key = nullptr;
            void *value = nullptr;
            apr_hash_this(hi, &key, nullptr, &value);
            std::free(const_cast<void *>(key));
            std::free(value);
        }
        ctx->naTable = nullptr;
    }
    std::free(ctx->naListed);
    ctx->naListed = nullptr;
    ctx->naListedCount = 0;
}

int UpdaterCreateNaWakeFd(int *fd) {
    if (fd == nullptr) {
        return EINVAL;
    }
    int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (made < 0) {
        return errno;
    }
    *fd = made;
    return 0;
}

int UpdaterRecvNA(void *data) {
    auto *ctx = static_cast<UpdaterContext *>(data);
    if (ctx == nullptr) {
        return 1;
    }
    try {
        return RecvNA(ctx);
    } catch (...) {
        return 1;
    }
}
