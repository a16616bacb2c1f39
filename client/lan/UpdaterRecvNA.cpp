// The Neighbor Advertisement listener thread: learns each LAN device's IPv6 address from
// the advertisements that pass through the router.
#include "UpdaterLan.h"
#include "UpdaterRecvNAInternal.h"

#include "UpdComFd.h"

#include <apr_hash.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <memory>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char *kThreadName = "UpdaterRecvNA";
constexpr int kReceiveQueueBytes = 2 * 1024 * 1024;

// Untagged Ethernet, IPv6 without extension headers, offsets from the start of the frame.
constexpr size_t kEthSourceOffset = 6;
constexpr size_t kEtherTypeOffset = 12;
constexpr size_t kNextHeaderOffset = 20; // 14 + 6
constexpr size_t kIcmpTypeOffset = 54;   // 14 + 40
constexpr size_t kTargetOffset = 62;     // ICMPv6 + 8
constexpr size_t kBareNaLength = 78;     // an advertisement without options
constexpr size_t kOptionMacOffset = 80;  // first option's link-layer address
constexpr size_t kMacLength = 6;
constexpr size_t kLookedAtLength = kOptionMacOffset + kMacLength;

constexpr size_t kRecvBufferSize = 65535;
constexpr size_t kTargetTextSize = 46; // INET6_ADDRSTRLEN
constexpr size_t kMacTextSize = 20;

static_assert(kTargetTextSize >= INET6_ADDRSTRLEN);
static_assert((BPF_LD | BPF_H | BPF_ABS) == 0x28 && (BPF_LD | BPF_B | BPF_ABS) == 0x30);
static_assert((BPF_JMP | BPF_JEQ | BPF_K) == 0x15 && (BPF_RET | BPF_K) == 0x06);

// Lets through only untagged IPv6 ICMPv6 Neighbor Advertisements; jumps count from the
// next instruction.
const sock_filter kNaFilter[] = {
    /* 0 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kEtherTypeOffset),
    /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, 0, 5),
    /* 2 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kNextHeaderOffset),
    /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_ICMPV6, 0, 3),
    /* 4 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kIcmpTypeOffset),
    /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ND_NEIGHBOR_ADVERT, 0, 1),
    /* 6 */ BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
    /* 7 */ BPF_STMT(BPF_RET | BPF_K, 0),
};
static_assert(sizeof kNaFilter / sizeof kNaFilter[0] == 8);

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;
using HeapBuffer = std::unique_ptr<unsigned char, FreeDeleter>;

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

// Stores target under mac unless it is already there; the previous value is freed only
// under the write lock, so that no reader still holds it.
void StoreAdvertisement(UpdaterContext *ctx, const char *mac, const char *target) {
    bool known = false;
    {
        ReadGuard guard(ctx->naLock);
        const auto *current =
            static_cast<const char *>(apr_hash_get(ctx->naTable, mac, APR_HASH_KEY_STRING));
        if (current != nullptr) {
            if (std::strcmp(current, target) == 0) {
                return;
            }
            known = true;
        }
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

    WriteGuard guard(ctx->naLock);
    auto *previous = static_cast<char *>(apr_hash_get(ctx->naTable, mac, APR_HASH_KEY_STRING));
    if (previous != nullptr) {
        // An existing entry keeps its stored key.
        apr_hash_set(ctx->naTable, mac, APR_HASH_KEY_STRING, value.release());
        std::free(previous);
    } else if (key) {
        const char *stored = key.release();
        apr_hash_set(ctx->naTable, stored, APR_HASH_KEY_STRING, value.release());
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

// Waits for a frame or the wake-up. Returns 1 when a frame can be read, 0 when woken, -1 on
// a failure (logged).
int WaitForFrame(UpdaterContext *ctx, int sock) {
    pollfd fds[2]{};
    fds[0].fd = sock;
    fds[0].events = POLLIN;
    fds[1].fd = ctx->naWakeFd;
    fds[1].events = POLLIN;
    const nfds_t count = ctx->naWakeFd >= 0 ? 2 : 1;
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
            return -1;
        }
        if (count == 2 && fds[1].revents != 0) {
            return 0;
        }
        if (fds[0].revents != 0) {
            return 1;
        }
    }
}

int ReceiveLoop(UpdaterContext *ctx, int sock, unsigned char *buffer) {
    for (;;) {
        int waited = WaitForFrame(ctx, sock);
        if (waited <= 0) {
            return waited;
        }
        // No clearing of the 64 KiB buffer per frame: the handler reads only the first 86
        // bytes, through a zeroed copy, so bytes beyond a short frame read as zero anyway.
        ssize_t received = recv(sock, buffer, kRecvBufferSize, MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "%s: recv failed\n", kThreadName);
            return -1;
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
    UpdComFd sock = OpenNaSocket(ctx);
    if (!sock.valid()) {
        return 1;
    }

    ReceiveLoop(ctx, sock.get(), buffer.get());

    sock = UpdComFd();
    UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: Exited\n", kThreadName);
    return 1;
}

} // namespace

int UpdaterHandleNaFrame(UpdaterContext *ctx, const unsigned char *frame, size_t frameLen) {
    // A short frame reads as if it lay in a cleared buffer: zero beyond its end.
    unsigned char bytes[kLookedAtLength] = {};
    std::memcpy(bytes, frame, frameLen < kLookedAtLength ? frameLen : kLookedAtLength);

    if (bytes[kEtherTypeOffset] != 0x86 || bytes[kEtherTypeOffset + 1] != 0xDD) {
        auto protoType = static_cast<unsigned short>(bytes[kEtherTypeOffset] |
                                                     (bytes[kEtherTypeOffset + 1] << 8));
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: unexpected proto type (%hu)\n", kThreadName,
                       protoType);
        return UPDATER_EINVAL;
    }
    if (bytes[kNextHeaderOffset] != IPPROTO_ICMPV6) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: unexpected next header (%c)\n", kThreadName,
                       static_cast<char>(bytes[kNextHeaderOffset]));
        return UPDATER_EINVAL;
    }
    if (bytes[kIcmpTypeOffset] != ND_NEIGHBOR_ADVERT) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: unexpected icmp type (%d) from\n",
                       kThreadName, static_cast<int>(bytes[kIcmpTypeOffset]));
        return UPDATER_EINVAL;
    }

    in6_addr targetAddress{};
    std::memcpy(&targetAddress, bytes + kTargetOffset, sizeof targetAddress);
    char target[kTargetTextSize] = {};
    if (inet_ntop(AF_INET6, &targetAddress, target, sizeof target) == nullptr) {
        int error = errno;
        char errorBuffer[128];
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: inet_ntop() failed.Error message: %s\n",
                       kThreadName, ErrorText(error, errorBuffer, sizeof errorBuffer));
        return UPDATER_EINVAL;
    }

    const bool bare = frameLen == kBareNaLength;
    const unsigned char *macBytes = bytes + (bare ? kEthSourceOffset : kOptionMacOffset);
    char mac[kMacTextSize] = {};
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", macBytes[0], macBytes[1],
                  macBytes[2], macBytes[3], macBytes[4], macBytes[5]);

    UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: Target address of neighbor solicitation: %s\n",
                   kThreadName, target);
    UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG,
                   "%s: Neighbor advertisement MAC address: %s location: %s\n", kThreadName, mac,
                   bare ? "ethernet header" : "payload");

    // Link-local, unique-local and multicast targets all print with a leading "f".
    if (std::strcmp(mac, "00:00:00:00:00:00") == 0 || target[0] == 'f') {
        return 0;
    }
    StoreAdvertisement(ctx, mac, target);
    return 0;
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
