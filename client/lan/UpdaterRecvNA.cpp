// The Neighbor Advertisement listener thread: learns each listed LAN device's IPv6 address from
// the advertisements the kernel delivers to the router itself. An ICMPv6 raw socket sees only
// locally delivered messages, so the packets the router forwards never pass through it: the
// capture costs forwarding nothing. It does not see advertisements unicast between two other
// hosts; the neighbour table covers every device that talks through the router.
#include "UpdaterLan.h"
#include "UpdaterNetlink.h"
#include "UpdaterRecvNAInternal.h"
#include "UpdaterRecvNAParts.h"

#include "UpdComFd.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <linux/filter.h>
#include <memory>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip6.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr int kReceiveQueueBytes = 2 * 1024 * 1024;
constexpr size_t kRecvBufferSize = 65535;
constexpr unsigned kNdHopLimit = 255;
constexpr size_t kLinkTypesKept = 64;

static_assert((BPF_LD | BPF_B | BPF_ABS) == 0x30 && (BPF_LD | BPF_W | BPF_LEN) == 0x80);
static_assert((BPF_JMP | BPF_JEQ | BPF_K) == 0x15 && (BPF_RET | BPF_K) == 0x06);
static_assert(offsetof(ip6_hdr, ip6_hlim) == 7);
static_assert(offsetof(icmp6_hdr, icmp6_code) == 1);

// The ICMPv6 filter has already kept everything but type 136 out. On a raw socket the program
// sees the ICMPv6 message from its first byte; the IPv6 header sits at the network-header
// offset. Jumps count from the next instruction. What fails here never wakes the thread.
constexpr unsigned kDrop = 7;
// Ancillary loads sit at negative offsets, which the instruction holds as unsigned.
constexpr uint32_t kHopLimitLoad = static_cast<uint32_t>(SKF_NET_OFF + offsetof(ip6_hdr, ip6_hlim));
const sock_filter kNaFilter[] = {
    /* 0 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kHopLimitLoad),
    /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNdHopLimit, 0, kDrop - 2),
    /* 2 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, offsetof(icmp6_hdr, icmp6_code)),
    /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, kDrop - 4),
    /* 4 */ BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
    /* 5 */ BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, sizeof(nd_neighbor_advert), 0, kDrop - 6),
    /* 6 */ BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
    /* 7 */ BPF_STMT(BPF_RET | BPF_K, 0),
};
static_assert(sizeof kNaFilter / sizeof kNaFilter[0] == kDrop + 1);

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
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

// Skips a message with one DEBUG line.
void Skip(UpdaterContext *ctx, const char *reason, int value) {
    UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: %s (%d)\n", kNaThreadName, reason, value);
}

bool SetOption(UpdaterContext *ctx, int sock, int level, int name, const void *value,
               socklen_t length, const char *what) {
    if (setsockopt(sock, level, name, value, length) == 0) {
        return true;
    }
    int error = errno;
    char errorBuffer[128];
    UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "%s: setsockopt(%s): %s\n", kNaThreadName, what,
                   ErrorText(error, errorBuffer, sizeof errorBuffer));
    return false;
}

UpdComFd OpenNaSocket(UpdaterContext *ctx) {
    UpdComFd sock(socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
    if (!sock.valid()) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR,
                       "%s: Failed to get socket descriptor. The process must be ran as root or "
                       "with CAP_NET_RAW capability set\n",
                       kNaThreadName);
        return UpdComFd();
    }
    // Until the filters are in place the socket may queue other ICMPv6 messages; the parser
    // refuses those like any other.
    icmp6_filter types{};
    ICMP6_FILTER_SETBLOCKALL(&types);
    ICMP6_FILTER_SETPASS(ND_NEIGHBOR_ADVERT, &types);
    sock_fprog program{};
    program.len = sizeof kNaFilter / sizeof kNaFilter[0];
    program.filter = const_cast<sock_filter *>(kNaFilter);
    const int on = 1;
    if (!SetOption(ctx, sock.get(), IPPROTO_ICMPV6, ICMP6_FILTER, &types, sizeof types,
                   "ICMP6_FILTER") ||
        !SetOption(ctx, sock.get(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program,
                   "SO_ATTACH_FILTER") ||
        !SetOption(ctx, sock.get(), IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on,
                   "IPV6_RECVHOPLIMIT") ||
        !SetOption(ctx, sock.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on,
                   "IPV6_RECVPKTINFO")) {
        return UpdComFd();
    }

    // A burst of advertisements (a LAN coming back after a switch reboot) must wait in the
    // socket while the listener logs and stores the ones before it; the default buffer holds
    // only a few hundred. It costs memory only while messages are queued. Beyond rmem_max
    // only with CAP_NET_ADMIN; without it the kernel's clamp is still an improvement.
    int bufferSize = kReceiveQueueBytes;
    if (setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bufferSize, sizeof bufferSize) != 0) {
        setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    }
    return sock;
}

// Whether each interface is an Ethernet link, by ifindex. Only an Ethernet link's devices
// have MACs; on a link without a link-layer header (ppp, tun, sit, wireguard) whatever sent
// the advertisement is no device of the list. Forgotten at every route or link change, so
// that an index that comes back with another device is asked again.
struct LinkTypes {
    std::vector<std::pair<int, bool>> known;

    // True when ifindex is Ethernet; asked of the kernel the first time only. An interface
    // that cannot be asked is not Ethernet.
    bool Ethernet(int sock, int ifindex) {
        for (const auto &[index, ethernet] : known) {
            if (index == ifindex) {
                return ethernet;
            }
        }
        ifreq request{};
        request.ifr_ifindex = ifindex;
        bool ethernet = ioctl(sock, SIOCGIFNAME, &request) == 0 &&
                        ioctl(sock, SIOCGIFHWADDR, &request) == 0 &&
                        request.ifr_hwaddr.sa_family == ARPHRD_ETHER;
        // Bounded: a router has few interfaces, and the list is emptied at every change.
        if (known.size() >= kLinkTypesKept) {
            known.clear();
        }
        known.emplace_back(ifindex, ethernet);
        return ethernet;
    }
};

enum class Wake { Message, Routes, Stop, Failed };

// Waits for a message, a route change or the wake-up.
Wake WaitForMessage(UpdaterContext *ctx, int sock, int monitor) {
    pollfd fds[3]{};
    fds[0].fd = sock;
    fds[0].events = POLLIN;
    fds[1].fd = monitor;
    fds[1].events = POLLIN;
    fds[2].fd = ctx->listener.naWakeFd;
    fds[2].events = POLLIN;
    const nfds_t count = ctx->listener.naWakeFd >= 0 ? 3 : 2;
    for (;;) {
        int ready = poll(fds, count, -1);
        if (ready < 0) {
            int error = errno;
            if (error == EINTR) {
                continue;
            }
            char errorBuffer[128];
            UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "%s: poll failed: %s\n", kNaThreadName,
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
            return Wake::Message;
        }
    }
}

// One received message and what the kernel said about it.
struct Received {
    size_t length = 0;
    bool truncated = false;
    int hopLimit = -1;
    int ifindex = 0;
    in6_addr destination{};
};

// Reads one message; false when none was there (or the read was interrupted), with *failed
// set on an error that the next read would meet again.
bool ReceiveOne(int sock, unsigned char *buffer, Received *got, bool *failed) {
    // Room for IPV6_PKTINFO and IPV6_HOPLIMIT, aligned for cmsghdr.
    alignas(
        cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int))];
    iovec io{buffer, kRecvBufferSize};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received = recvmsg(sock, &message, MSG_DONTWAIT);
    if (received < 0) {
        *failed = !(errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK);
        return false;
    }
    got->length = static_cast<size_t>(received);
    got->truncated = (message.msg_flags & MSG_TRUNC) != 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != IPPROTO_IPV6) {
            continue;
        }
        if (c->cmsg_type == IPV6_HOPLIMIT && c->cmsg_len == CMSG_LEN(sizeof(int))) {
            std::memcpy(&got->hopLimit, CMSG_DATA(c), sizeof(int));
        } else if (c->cmsg_type == IPV6_PKTINFO && c->cmsg_len == CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            got->ifindex = static_cast<int>(info.ipi6_ifindex);
            got->destination = info.ipi6_addr;
        }
    }
    return true;
}

int ReceiveLoop(UpdaterContext *ctx, int sock, unsigned char *buffer, WanInterfaces *wan) {
    LinkTypes links;
    for (;;) {
        Wake wake = WaitForMessage(ctx, sock, wan->monitor.get());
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
                links.known.clear();
            }
            if (rv != 0 && rv != EINTR) {
                // A monitor that keeps failing would wake the thread for ever.
                char errorBuffer[128];
                UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "%s: route monitor: %s\n", kNaThreadName,
                               ErrorText(rv, errorBuffer, sizeof errorBuffer));
                return -1;
            }
            continue;
        }
        Received got;
        bool failed = false;
        if (!ReceiveOne(sock, buffer, &got, &failed)) {
            if (failed) {
                UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "%s: recv failed\n", kNaThreadName);
                return -1;
            }
            continue;
        }
        if (got.truncated) {
            Skip(ctx, "message longer than the buffer, bytes", static_cast<int>(got.length));
            continue;
        }
        if (got.ifindex <= 0) {
            Skip(ctx, "no interface given for the message", got.ifindex);
            continue;
        }
        if (!links.Ethernet(sock, got.ifindex)) {
            Skip(ctx, "message from a link that is not Ethernet, interface", got.ifindex);
            continue;
        }
        RefreshWanInterfaces(ctx, wan);
        if (!wan->known) {
            Skip(ctx, "default routes unknown, message ignored on interface", got.ifindex);
            continue;
        }
        if (OnWan(*wan, got.ifindex)) {
            Skip(ctx, "message ignored on the default route's interface", got.ifindex);
            continue;
        }
        UpdaterHandleNa(ctx, std::span<const unsigned char>(buffer, got.length), got.hopLimit,
                        got.destination);
    }
}

int RecvNA(UpdaterContext *ctx) {
    UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: Entered\n", kNaThreadName);

    // Shutdown signals the wake-up before it stops the thread, so a stop that comes before
    // the first run is seen here and the join never waits for a message.
    if (ctx->listener.naWakeFd >= 0 && Readable(ctx->listener.naWakeFd)) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: Exited\n", kNaThreadName);
        return 1;
    }

    HeapBuffer buffer(static_cast<unsigned char *>(std::malloc(kRecvBufferSize)));
    // Subscribed before the socket opens, so that no route change goes unseen.
    WanInterfaces wan;
    const bool ready = buffer && OpenWanInterfaces(ctx, &wan);
    UpdComFd sock = ready ? OpenNaSocket(ctx) : UpdComFd();
    // Nothing from here on needs a privilege: the thread gives up what it kept for the socket.
    int rv = UpdaterDropThreadCapabilities();
    if (rv != 0) {
        char errorBuffer[128];
        UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "%s: Cannot drop capabilities: %s\n",
                       kNaThreadName, ErrorText(rv, errorBuffer, sizeof errorBuffer));
    }
    if (!buffer) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "%s: Not enough memory\n", kNaThreadName);
        return 1;
    }
    if (!sock.valid()) {
        return 1;
    }

    ReceiveLoop(ctx, sock.get(), buffer.get(), &wan);

    sock = UpdComFd();
    UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: Exited\n", kNaThreadName);
    return 1;
}

} // namespace

int UpdaterDropThreadCapabilities() noexcept {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0; // the calling thread only
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, none) != 0) {
        return errno;
    }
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
