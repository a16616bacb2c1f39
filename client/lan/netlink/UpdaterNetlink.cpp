#include "UpdaterNetlink.h"

#include "Updater.h"
#include "UpdaterNetlinkInternal.h"

#include <apr_strings.h>

#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>
#include <vector>

namespace {

constexpr int SEND_BUFFER_SIZE = 32768;
constexpr int RECEIVE_BUFFER_SIZE = 1048576;
constexpr size_t DATAGRAM_SIZE = 16384;

constexpr uint16_t DUMP_FLAGS = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH;
constexpr size_t NEIGH_HEADERS = NLMSG_LENGTH(sizeof(ndmsg));    // 28
constexpr size_t LINK_HEADERS = NLMSG_LENGTH(sizeof(ifinfomsg)); // 32
constexpr size_t ERROR_RECORD = NLMSG_LENGTH(sizeof(nlmsgerr));  // 36
constexpr size_t LINK_SLOTS = 33;                                // IFLA types 0 to 32
constexpr size_t NEIGH_SLOTS = 5;                                // NDA types 0 to 4
constexpr size_t ROUTE_HEADERS = NLMSG_LENGTH(sizeof(rtmsg));    // 28
constexpr size_t ROUTE_SLOTS = RTA_TABLE + 1;
constexpr uint16_t NEIGH_STATE_MASK = NUD_REACHABLE | NUD_PERMANENT;

constexpr size_t TEXT_SIZE = 256;
constexpr size_t MAC_TEXT_SIZE = 64;
// "xx" plus ":xx" per further byte, and the terminator: 21 bytes fit in 64.
constexpr size_t MAC_TEXT_MAX_BYTES = MAC_TEXT_SIZE / 3;

NetlinkLinkMap processLinkMap;
bool processLinkMapBuilt = false;

template <typename T> T ReadAt(std::span<const std::byte> bytes, size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The message cut to the length its header gives, when it is of type and holds its fixed
// headers (headers bytes); empty otherwise.
std::span<const std::byte> MessageOfType(std::span<const std::byte> message, uint16_t type,
                                         size_t headers) {
    if (message.size() < sizeof(nlmsghdr)) {
        return {};
    }
    auto header = ReadAt<nlmsghdr>(message, 0);
    if (header.nlmsg_type != type) {
        return {};
    }
    message = message.first(std::min<size_t>(header.nlmsg_len, message.size()));
    if (message.size() < headers) {
        return {};
    }
    return message;
}

size_t Align4(size_t length) {
    return (length + 3) & ~static_cast<size_t>(3);
}

void MakeMacText(std::span<const std::byte> lladdr, int linkType, char (&text)[MAC_TEXT_SIZE]) {
    text[0] = '\0';
    bool ipv4Tunnel =
        linkType == ARPHRD_TUNNEL || linkType == ARPHRD_SIT || linkType == ARPHRD_IPGRE;
    if (ipv4Tunnel && lladdr.size() == sizeof(in_addr)) {
        in_addr address{};
        std::memcpy(&address, lladdr.data(), sizeof address);
        if (inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) {
            return;
        }
    }
    if (linkType == ARPHRD_TUNNEL6 && lladdr.size() == sizeof(in6_addr)) {
        in6_addr address{};
        std::memcpy(&address, lladdr.data(), sizeof address);
        if (inet_ntop(AF_INET6, &address, text, sizeof text) != nullptr) {
            return;
        }
    }
    // The kernel allows addresses longer than the text can hold: keep the whole bytes that fit.
    static constexpr char digits[] = "0123456789abcdef";
    size_t count = std::min(lladdr.size(), MAC_TEXT_MAX_BYTES);
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        auto value = std::to_integer<unsigned>(lladdr[i]);
        if (i != 0) {
            text[pos++] = ':';
        }
        text[pos++] = digits[value >> 4];
        text[pos++] = digits[value & 0xf];
    }
    text[pos] = '\0';
}

int OpenHandle(NetlinkHandle *handle, uint32_t groups, int protocol) {
    *handle = NetlinkHandle{};
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        perror("Cannot open netlink socket");
        return -1;
    }
    handle->fd.reset(fd);

    int sendBuffer = SEND_BUFFER_SIZE;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) < 0) {
        perror("SO_SNDBUF");
        return -1;
    }
    int receiveBuffer = RECEIVE_BUFFER_SIZE;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) < 0) {
        perror("SO_RCVBUF");
        return -1;
    }

    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_pid = 0;
    address.nl_groups = groups;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0) {
        perror("Cannot bind netlink socket");
        return -1;
    }
    socklen_t length = sizeof handle->local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&handle->local), &length) < 0) {
        perror("Cannot getsockname");
        return -1;
    }
    if (length != sizeof handle->local) {
        fprintf(stderr, "Wrong address length %d\n", static_cast<int>(length));
        return -1;
    }
    if (handle->local.nl_family != AF_NETLINK) {
        fprintf(stderr, "Wrong address family %d\n", static_cast<int>(handle->local.nl_family));
        return -1;
    }
    handle->seq = static_cast<uint32_t>(time(nullptr));
    return 0;
}

int SendLinkDump(NetlinkHandle *handle) {
    handle->seq += 1;
    handle->dump = handle->seq;
    LinkDumpRequest request = NetlinkMakeLinkDumpRequest(handle->seq);
    if (send(handle->fd.get(), &request, sizeof request, 0) < 0) {
        perror("Cannot send dump request");
        return -1;
    }
    return 0;
}

int SendNeighDump(NetlinkHandle *handle) {
    handle->seq += 1;
    handle->dump = handle->seq;
    NeighDumpRequest request = NetlinkMakeNeighDumpRequest(handle->seq);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::array<iovec, 2> parts{};
    parts[0].iov_base = &request.header;
    parts[0].iov_len = sizeof request.header;
    parts[1].iov_base = &request.ndm;
    parts[1].iov_len = sizeof request.ndm;
    msghdr message{};
    message.msg_name = &kernel;
    message.msg_namelen = sizeof kernel;
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    if (sendmsg(handle->fd.get(), &message, 0) < 0) {
        perror("Cannot send dump request");
        return -1;
    }
    return 0;
}

// Returns 0 once the dump is complete, or a negative NETLINK_WALK_* value.
int ReadDump(const NetlinkHandle &handle, const NetlinkMessageHandler &handler) {
    alignas(nlmsghdr) std::array<std::byte, DATAGRAM_SIZE> buffer;
    for (;;) {
        sockaddr_nl sender{};
        iovec part{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        ssize_t received = recvmsg(handle.fd.get(), &message, 0);
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            int error = errno;
            fprintf(stderr, "netlink receive error %s (%d)\n", strerror(error), error);
            return NETLINK_WALK_FAILED;
        }
        if (received == 0) {
            fprintf(stderr, "EOF on netlink\n");
            return NETLINK_WALK_FAILED;
        }
        size_t size = std::min(static_cast<size_t>(received), buffer.size());
        bool truncated = (message.msg_flags & MSG_TRUNC) != 0;
        int rv = NetlinkWalkDatagram(std::span<const std::byte>(buffer.data(), size), sender.nl_pid,
                                     truncated, handle, handler);
        if (rv == NETLINK_WALK_DONE) {
            return 0;
        }
        if (rv < 0) {
            return rv;
        }
    }
}

// Fills slots as NetlinkParseAttributes does, silently; returns the bytes left over and the
// length field of the last attribute looked at.
std::span<const std::byte> FillAttributeSlots(std::span<const std::byte> bytes,
                                              std::span<NetlinkAttr> slots, uint16_t *lastLength) {
    for (NetlinkAttr &slot : slots) {
        slot = NetlinkAttr{};
    }
    while (bytes.size() >= sizeof(rtattr)) {
        auto header = ReadAt<rtattr>(bytes, 0);
        *lastLength = header.rta_len;
        if (header.rta_len < sizeof(rtattr) || header.rta_len > bytes.size()) {
            break;
        }
        if (header.rta_type < slots.size() && !slots[header.rta_type].present) {
            NetlinkAttr &slot = slots[header.rta_type];
            slot.present = true;
            slot.length = header.rta_len;
            slot.payload = bytes.subspan(sizeof(rtattr), header.rta_len - sizeof(rtattr));
        }
        bytes = bytes.subspan(std::min(Align4(header.rta_len), bytes.size()));
    }
    return bytes;
}

void AddInterface(std::vector<int> *ifindexes, int ifindex) {
    if (ifindex > 0) {
        ifindexes->push_back(ifindex);
    }
}

// The next hops of a multipath route: rtnexthop records, each followed by its attributes.
void AddNextHops(std::span<const std::byte> hops, std::vector<int> *ifindexes) {
    while (hops.size() >= sizeof(rtnexthop)) {
        auto hop = ReadAt<rtnexthop>(hops, 0);
        if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > hops.size()) {
            return;
        }
        AddInterface(ifindexes, hop.rtnh_ifindex);
        hops = hops.subspan(std::min(Align4(hop.rtnh_len), hops.size()));
    }
}

int ReceiveTimeout(int fd, int seconds) {
    timeval limit{};
    limit.tv_sec = seconds;
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

[[noreturn]] void EndDump(int rv) {
    if (rv != NETLINK_WALK_REMNANT) {
        fprintf(stderr, "Dump terminated\n");
    }
    exit(1);
}

} // namespace

LinkDumpRequest NetlinkMakeLinkDumpRequest(uint32_t seq) {
    LinkDumpRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = DUMP_FLAGS;
    request.header.nlmsg_seq = seq;
    request.header.nlmsg_pid = 0;
    request.family.rtgen_family = AF_UNSPEC;
    request.extMaskHeader.rta_len = RTA_LENGTH(sizeof request.extMask);
    request.extMaskHeader.rta_type = IFLA_EXT_MASK;
    request.extMask = RTEXT_FILTER_VF;
    return request;
}

NeighDumpRequest NetlinkMakeNeighDumpRequest(uint32_t seq) {
    NeighDumpRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETNEIGH;
    request.header.nlmsg_flags = DUMP_FLAGS;
    request.header.nlmsg_seq = seq;
    request.header.nlmsg_pid = 0;
    request.ndm.ndm_family = AF_INET6;
    request.ndm.ndm_ifindex = 0;
    request.ndm.ndm_state = 0;
    request.ndm.ndm_flags = 0;
    request.ndm.ndm_type = 0;
    return request;
}

RouteDumpRequest NetlinkMakeRouteDumpRequest(uint32_t seq) {
    RouteDumpRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = DUMP_FLAGS;
    request.header.nlmsg_seq = seq;
    request.header.nlmsg_pid = 0;
    request.rtm.rtm_family = AF_UNSPEC;
    return request;
}

int NetlinkLinkType(const NetlinkLinkMap &links, int ifindex) {
    if (ifindex == 0) {
        return -1;
    }
    auto found = links.find(ifindex);
    return found == links.end() ? -1 : found->second;
}

const NetlinkLinkMap &NetlinkProcessLinkMap() {
    return processLinkMap;
}

int NetlinkParseAttributes(std::span<const std::byte> bytes, std::span<NetlinkAttr> slots) {
    uint16_t lastLength = 0;
    bytes = FillAttributeSlots(bytes, slots, &lastLength);
    if (!bytes.empty()) {
        fprintf(stderr, "!!!Deficit %d, rta_len=%d\n", static_cast<int>(bytes.size()),
                static_cast<int>(lastLength));
    }
    return 0;
}

int NetlinkWalkDatagram(std::span<const std::byte> datagram, uint32_t senderPort, bool truncated,
                        const NetlinkHandle &handle, const NetlinkMessageHandler &handler) {
    while (datagram.size() >= sizeof(nlmsghdr)) {
        auto header = ReadAt<nlmsghdr>(datagram, 0);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size()) {
            break;
        }
        std::span<const std::byte> message = datagram.first(header.nlmsg_len);
        datagram = datagram.subspan(std::min(Align4(header.nlmsg_len), datagram.size()));

        if (senderPort != 0 || header.nlmsg_pid != handle.local.nl_pid ||
            header.nlmsg_seq != handle.dump) {
            continue;
        }
        if (header.nlmsg_type == NLMSG_DONE) {
            return NETLINK_WALK_DONE;
        }
        if (header.nlmsg_type == NLMSG_ERROR) {
            if (message.size() < ERROR_RECORD) {
                fprintf(stderr, "ERROR truncated\n");
            } else {
                auto record = ReadAt<nlmsgerr>(message, NLMSG_HDRLEN);
                // -INT_MIN does not exist; no errno is that large anyway.
                errno = record.error != INT_MIN ? -record.error : EPROTO;
                perror("RTNETLINK answers");
            }
            return NETLINK_WALK_FAILED;
        }
        if (handler(message) < 0) {
            return NETLINK_WALK_FAILED;
        }
    }
    if (truncated) {
        fprintf(stderr, "Message truncated\n");
        return NETLINK_WALK_MORE;
    }
    if (!datagram.empty()) {
        fprintf(stderr, "!!!Remnant of size %d\n", static_cast<int>(datagram.size()));
        return NETLINK_WALK_REMNANT;
    }
    return NETLINK_WALK_MORE;
}

int NetlinkHandleLink(std::span<const std::byte> message, NetlinkLinkMap *links) {
    message = MessageOfType(message, RTM_NEWLINK, LINK_HEADERS);
    if (message.empty()) {
        return 0;
    }
    auto info = ReadAt<ifinfomsg>(message, NLMSG_HDRLEN);
    std::array<NetlinkAttr, LINK_SLOTS> slots{};
    NetlinkParseAttributes(message.subspan(LINK_HEADERS), slots);
    if (!slots[IFLA_IFNAME].present) {
        return 0;
    }
    try {
        (*links)[info.ifi_index] = info.ifi_type;
    } catch (const std::bad_alloc &) {
        // An interface missing from the map only loses the tunnel forms of its addresses.
    }
    return 0;
}

int NetlinkHandleNeighbour(std::span<const std::byte> message, const NetlinkLinkMap &links,
                           apr_array_header_t *array) {
    if (message.size() < sizeof(nlmsghdr)) {
        fprintf(stderr, "BUG: wrong nlmsg len %d\n",
                static_cast<int>(message.size()) - static_cast<int>(NEIGH_HEADERS));
        return -1;
    }
    auto header = ReadAt<nlmsghdr>(message, 0);
    if (header.nlmsg_type != RTM_NEWNEIGH && header.nlmsg_type != RTM_DELNEIGH &&
        header.nlmsg_type != RTM_GETNEIGH) {
        fprintf(stderr, "Not RTM_NEWNEIGH: %08x %08x %08x\n", header.nlmsg_len,
                static_cast<unsigned>(header.nlmsg_type),
                static_cast<unsigned>(header.nlmsg_flags));
        return 0;
    }
    message = message.first(std::min<size_t>(header.nlmsg_len, message.size()));
    if (message.size() < NEIGH_HEADERS) {
        fprintf(stderr, "BUG: wrong nlmsg len %d\n",
                static_cast<int>(header.nlmsg_len) - static_cast<int>(NEIGH_HEADERS));
        return -1;
    }

    auto ndm = ReadAt<ndmsg>(message, NLMSG_HDRLEN);
    if (ndm.ndm_family != AF_INET6) {
        return 0;
    }
    if ((ndm.ndm_state & NEIGH_STATE_MASK) == 0 && (ndm.ndm_flags & NTF_PROXY) == 0) {
        return 0;
    }

    std::array<NetlinkAttr, NEIGH_SLOTS> slots{};
    NetlinkParseAttributes(message.subspan(NEIGH_HEADERS), slots);

    char ipv6[TEXT_SIZE] = "";
    const NetlinkAttr &dst = slots[NDA_DST];
    if (dst.present) {
        if (dst.payload.size() != sizeof(in6_addr)) {
            return 0;
        }
        in6_addr address{};
        std::memcpy(&address, dst.payload.data(), sizeof address);
        if (inet_ntop(AF_INET6, &address, ipv6, sizeof ipv6) == nullptr || ipv6[0] == 'f') {
            return 0;
        }
    }
    const NetlinkAttr &lladdr = slots[NDA_LLADDR];
    if (!lladdr.present) {
        return 0;
    }
    char mac[MAC_TEXT_SIZE];
    MakeMacText(lladdr.payload, NetlinkLinkType(links, ndm.ndm_ifindex), mac);

    auto *entry = static_cast<MacEntry *>(apr_array_push(array));
    if (entry == nullptr) {
        return 0;
    }
    *entry = MacEntry{};
    entry->mac = apr_pstrdup(array->pool, mac);
    entry->ipv6 = dst.present ? apr_pstrdup(array->pool, ipv6) : nullptr;
    return 0;
}

int UpdaterUtilsGetNeighbours(apr_array_header_t *array) {
    if (array == nullptr || array->elt_size != static_cast<int>(sizeof(MacEntry))) {
        return EINVAL;
    }
    NetlinkHandle handle;
    if (OpenHandle(&handle, 0, NETLINK_ROUTE) != 0) {
        exit(1);
    }

    if (!processLinkMapBuilt) {
        if (SendLinkDump(&handle) != 0) {
            exit(1);
        }
        int rv = ReadDump(handle, [](std::span<const std::byte> message) {
            return NetlinkHandleLink(message, &processLinkMap);
        });
        if (rv != 0) {
            EndDump(rv);
        }
        processLinkMapBuilt = true;
    }

    if (SendNeighDump(&handle) != 0) {
        exit(1);
    }
    int rv = ReadDump(handle, [array](std::span<const std::byte> message) {
        return NetlinkHandleNeighbour(message, processLinkMap, array);
    });
    if (rv != 0) {
        EndDump(rv);
    }
    handle.fd.reset();
    return 0;
}

int NetlinkHandleRoute(std::span<const std::byte> message, std::vector<int> *ifindexes) {
    message = MessageOfType(message, RTM_NEWROUTE, ROUTE_HEADERS);
    if (message.empty()) {
        return 0;
    }
    auto rtm = ReadAt<rtmsg>(message, NLMSG_HDRLEN);
    // A dump of every family also brings multicast and MPLS routes.
    if ((rtm.rtm_family != AF_INET && rtm.rtm_family != AF_INET6) || rtm.rtm_dst_len != 0 ||
        rtm.rtm_type != RTN_UNICAST) {
        return 0;
    }
    std::array<NetlinkAttr, ROUTE_SLOTS> slots{};
    uint16_t lastLength = 0;
    FillAttributeSlots(message.subspan(ROUTE_HEADERS), slots, &lastLength);
    uint32_t table = rtm.rtm_table;
    if (slots[RTA_TABLE].present && slots[RTA_TABLE].payload.size() == sizeof table) {
        table = ReadAt<uint32_t>(slots[RTA_TABLE].payload, 0);
    }
    if (table == RT_TABLE_LOCAL) {
        return 0;
    }
    try {
        if (slots[RTA_OIF].present && slots[RTA_OIF].payload.size() == sizeof(uint32_t)) {
            AddInterface(ifindexes, ReadAt<int>(slots[RTA_OIF].payload, 0));
        }
        if (slots[RTA_MULTIPATH].present) {
            AddNextHops(slots[RTA_MULTIPATH].payload, ifindexes);
        }
    } catch (const std::bad_alloc &) {
        // A list without this interface would let its frames in: fail the dump instead.
        return -1;
    }
    return 0;
}

int UpdaterNetlinkOpenRouteMonitor(int *fd) {
    if (fd == nullptr) {
        return EINVAL;
    }
    UpdComFd sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!sock.valid()) {
        return errno;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (bind(sock.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        return errno;
    }
    *fd = sock.release();
    return 0;
}

int UpdaterNetlinkDrainRouteMonitor(int fd, bool *changed) {
    if (changed == nullptr) {
        return EINVAL;
    }
    alignas(nlmsghdr) std::array<std::byte, DATAGRAM_SIZE> buffer;
    for (;;) {
        ssize_t received = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (received > 0) {
            *changed = true;
            continue;
        }
        if (received == 0) {
            return 0;
        }
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return 0;
        }
        if (error == EINTR) {
            continue;
        }
        if (error == ENOBUFS) {
            // Changes were lost: only a new dump tells what the tables hold now.
            *changed = true;
            continue;
        }
        return error;
    }
}

int UpdaterNetlinkGetDefaultRouteInterfaces(std::vector<int> *ifindexes) {
    if (ifindexes == nullptr) {
        return EINVAL;
    }
    NetlinkHandle handle;
    if (OpenHandle(&handle, 0, NETLINK_ROUTE) != 0) {
        return errno != 0 ? errno : EIO;
    }
    // The listener thread waits here; it must never wait for good.
    if (ReceiveTimeout(handle.fd.get(), 1) != 0) {
        return errno;
    }
    handle.seq += 1;
    handle.dump = handle.seq;
    RouteDumpRequest request = NetlinkMakeRouteDumpRequest(handle.seq);
    if (send(handle.fd.get(), &request, sizeof request, 0) < 0) {
        return errno;
    }
    std::vector<int> found;
    auto handler = [&found](std::span<const std::byte> message) {
        return NetlinkHandleRoute(message, &found);
    };
    alignas(nlmsghdr) std::array<std::byte, DATAGRAM_SIZE> buffer;
    for (;;) {
        sockaddr_nl sender{};
        iovec part{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        ssize_t received = recvmsg(handle.fd.get(), &message, 0);
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno;
        }
        if (received == 0) {
            return EPROTO;
        }
        size_t size = std::min(static_cast<size_t>(received), buffer.size());
        bool truncated = (message.msg_flags & MSG_TRUNC) != 0;
        int rv = NetlinkWalkDatagram(std::span<const std::byte>(buffer.data(), size), sender.nl_pid,
                                     truncated, handle, handler);
        if (rv == NETLINK_WALK_DONE) {
            break;
        }
        if (rv < 0) {
            return EPROTO;
        }
    }
    try {
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        *ifindexes = std::move(found);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    return 0;
}
