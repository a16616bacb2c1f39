/*
 * Reads the kernel's routing tables over rtnetlink: IPv6 neighbours for the device list, and
 * links, unicast routes and next-hop objects for the LAN rule, plus a non-blocking socket that
 * only reports that something changed. Each query opens its own socket through OpenHandle, and
 * Dump sends one request with a fresh sequence number. ReadDump then receives datagrams until
 * NLMSG_DONE, and NetlinkWalkDatagram hands each reply of that sequence to a per-table handler.
 * The handlers decode fixed headers and attributes from byte spans with memcpy and append to the
 * caller's containers. The only state kept between calls is the process-wide map from interface
 * index to link type, which the neighbour query builds once.
 */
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

// Set on each dump socket before binding; a failed setsockopt fails the whole query.
constexpr int SEND_BUFFER_SIZE = 32768;
// One mebibyte asked for; the kernel doubles a requested SO_RCVBUF for its bookkeeping, which is
// why DATAGRAM_LIMIT allows twice this.
constexpr int RECEIVE_BUFFER_SIZE = 1048576;
// iproute2's least receive buffer; a larger datagram is read at the size the peek reports.
constexpr size_t DATAGRAM_SIZE = 32768;
// No datagram can be larger than the socket's receive buffer.
constexpr size_t DATAGRAM_LIMIT = 2 * static_cast<size_t>(RECEIVE_BUFFER_SIZE);
// Size of the stack buffer the route monitor drains into; the content is discarded, so a longer
// datagram only needs to be consumed, not read whole.
constexpr size_t MONITOR_DATAGRAM_SIZE = 16384;
// The kernel answers a dump at once; this bounds a receive should it not.
constexpr int RECEIVE_TIMEOUT_SECONDS = 2;

// NLM_F_ROOT together with NLM_F_MATCH is the value of NLM_F_DUMP, so this asks for the whole
// table.
constexpr uint16_t DUMP_FLAGS = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH;
// Each *_HEADERS value is the offset at which that message's attributes start: the 16-byte
// nlmsghdr plus the family header, 4-aligned.
constexpr size_t NEIGH_HEADERS = NLMSG_LENGTH(sizeof(ndmsg));    // 28
constexpr size_t LINK_HEADERS = NLMSG_LENGTH(sizeof(ifinfomsg)); // 32
constexpr size_t ERROR_RECORD = NLMSG_LENGTH(sizeof(nlmsgerr));  // 36
// Attribute types at or above a slot count are ignored by FillAttributeSlots rather than stored.
constexpr size_t LINK_SLOTS = 33;                                // IFLA types 0 to 32
constexpr size_t NEIGH_SLOTS = 5;                                // NDA types 0 to 4
constexpr size_t ROUTE_HEADERS = NLMSG_LENGTH(sizeof(rtmsg));    // 28
// Slot counts taken from the largest attribute each handler reads, so every index used below is in
// range.
constexpr size_t ROUTE_SLOTS = RTA_NH_ID + 1;
constexpr size_t NEXTHOP_HEADERS = NLMSG_LENGTH(sizeof(nhmsg)); // 24
constexpr size_t NEXTHOP_SLOTS = NHA_OIF + 1;
constexpr size_t LINKINFO_SLOTS = IFLA_INFO_KIND + 1;
// NLMSG_DONE carries an int after its header: a dump that stopped early puts its negative errno
// there.
constexpr size_t DONE_RECORD = NLMSG_LENGTH(sizeof(int)); // 20
// Neighbours in neither state are skipped unless they are proxy entries; stale, delayed or failed
// entries never reach the caller.
constexpr uint16_t NEIGH_STATE_MASK = NUD_REACHABLE | NUD_PERMANENT;

// Comfortably above INET6_ADDRSTRLEN (46), so inet_ntop of any IPv6 address fits.
constexpr size_t TEXT_SIZE = 256;
// Holds a tunnel's IPv4 or IPv6 address text as well as the hex form, which MAC_TEXT_MAX_BYTES
// bounds.
constexpr size_t MAC_TEXT_SIZE = 64;
// "xx" plus ":xx" per further byte, and the terminator: 21 bytes fit in 64.
constexpr size_t MAC_TEXT_MAX_BYTES = MAC_TEXT_SIZE / 3;

// Interface index to ARPHRD type, filled once by the first successful UpdaterUtilsGetNeighbours
// and read by later neighbour dumps; nothing shown here rebuilds it, so links added later keep
// type -1.
NetlinkLinkMap processLinkMap;
// Set only after a complete link dump, so a failed dump is retried on the next query instead of
// leaving a partial map.
bool processLinkMapBuilt = false;

// Callers may pass a null step when they do not want to know which stage failed.
void SetStep(const char **step, const char *text) {
    if (step != nullptr) {
        *step = text;
    }
}

// Guards against a failing call that left errno at 0, so a failure can never be reported as
// success (0).
int ErrnoOr(int fallback) {
    return errno != 0 ? errno : fallback;
}

// The caller must make sure offset plus sizeof(T) lies inside bytes; memcpy keeps unaligned reads
// of datagram bytes defined.
template <typename T> T ReadAt(std::span<const std::byte> bytes, size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The message cut to the length its header gives, when it is of type and holds its fixed
// headers (headers bytes); empty otherwise.
std::span<const std::byte> MessageOfType(std::span<const std::byte> message, uint16_t type,
                                         size_t headers) {
    // Too short to hold even the message header: treated the same as a message of another type.
    if (message.size() < sizeof(nlmsghdr)) {
        return {};
    }
    auto header = ReadAt<nlmsghdr>(message, 0);
    if (header.nlmsg_type != type) {
        return {};
    }
    // A header length greater than the bytes present is clamped to the bytes present, so later
    // subspans stay in range.
    message = message.first(std::min<size_t>(header.nlmsg_len, message.size()));
    // Also rejects a header length smaller than the fixed headers, e.g. a link message of 20 bytes
    // against the 32 LINK_HEADERS needs.
    if (message.size() < headers) {
        return {};
    }
    return message;
}

// Rounds up to the 4-byte netlink alignment: 5 becomes 8, 8 stays 8.
size_t Align4(size_t length) {
    return (length + 3) & ~static_cast<size_t>(3);
}

// Writes the text form of a link-layer address; the link type is -1 when the interface is not in
// the map, which selects the hex form.
void MakeMacText(std::span<const std::byte> lladdr, int linkType, char (&text)[MAC_TEXT_SIZE]) {
    text[0] = '\0';
    // On these tunnel types the neighbour's link-layer address is the peer's IPv4 address, so it
    // is printed as a dotted quad.
    bool ipv4Tunnel =
        linkType == ARPHRD_TUNNEL || linkType == ARPHRD_SIT || linkType == ARPHRD_IPGRE;
    // Only exactly four bytes are read as IPv4; any other length falls through to hex.
    if (ipv4Tunnel && lladdr.size() == sizeof(in_addr)) {
        in_addr address{};
        std::memcpy(&address, lladdr.data(), sizeof address);
        // text is a reference to the array, so sizeof gives the full 64 bytes, not a pointer size.
        if (inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) {
            return;
        }
    }
    // An IPv6 tunnel's link-layer address is likewise the 16-byte IPv6 peer address.
    if (linkType == ARPHRD_TUNNEL6 && lladdr.size() == sizeof(in6_addr)) {
        in6_addr address{};
        std::memcpy(&address, lladdr.data(), sizeof address);
        if (inet_ntop(AF_INET6, &address, text, sizeof text) != nullptr) {
            return;
        }
    }
    // The kernel allows addresses longer than the text can hold: keep the whole bytes that fit.
    static constexpr char digits[] = "0123456789abcdef";
    // A 6-byte Ethernet address gives 17 characters ("xx" plus five ":xx"); 21 bytes give 62, plus
    // the terminator 63, which still fits in 64.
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
    // Also terminates the empty text for an address of length 0.
    text[pos] = '\0';
}

// Opens and binds a dump socket. Returns 0 or errno.
int OpenHandle(NetlinkHandle *handle) {
    *handle = NetlinkHandle{};
    // SOCK_CLOEXEC keeps the descriptor out of any child process; the handle owns it from the next
    // line, so each early return below releases it with the handle.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return ErrnoOr(EIO);
    }
    handle->fd.reset(fd);

    int sendBuffer = SEND_BUFFER_SIZE;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer) < 0) {
        return ErrnoOr(EIO);
    }
    int receiveBuffer = RECEIVE_BUFFER_SIZE;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) < 0) {
        return ErrnoOr(EIO);
    }
    // The main loop and the listener wait here; neither may wait for good.
    timeval limit{};
    // Bounds each receive, so a dump that never ends returns ETIMEDOUT through ReceiveDatagram
    // rather than blocking.
    limit.tv_sec = RECEIVE_TIMEOUT_SECONDS;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) < 0) {
        return ErrnoOr(EIO);
    }

    // A zero nl_pid lets the kernel choose the port; getsockname then reads it back, and
    // NetlinkWalkDatagram only accepts replies addressed to that port.
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0) {
        return ErrnoOr(EIO);
    }
    socklen_t length = sizeof handle->local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&handle->local), &length) < 0) {
        return ErrnoOr(EIO);
    }
    // The reply must be a full netlink address; anything else means the port read back cannot be
    // trusted to match replies.
    if (length != sizeof handle->local || handle->local.nl_family != AF_NETLINK) {
        return EPROTO;
    }
    // The starting sequence comes from the clock so that successive handles are unlikely to reuse
    // sequence numbers; NextDump advances it before each request.
    handle->seq = static_cast<uint32_t>(time(nullptr));
    return 0;
}

// Sends a dump request (its sequence already set to handle->dump). Returns 0 or errno.
int SendRequest(const NetlinkHandle &handle, const void *request, size_t size) {
    // A zero nl_pid in the destination addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        ssize_t sent = sendto(handle.fd.get(), request, size, 0,
                              reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel);
        if (sent >= 0) {
            // A datagram is sent whole or not at all; a short count is reported as EMSGSIZE rather
            // than retried.
            return static_cast<size_t>(sent) == size ? 0 : EMSGSIZE;
        }
        // Only an interrupted send is repeated; every other failure ends the query.
        if (errno != EINTR) {
            return ErrnoOr(EIO);
        }
    }
}

// Each request gets a new sequence and handle->dump records it, so replies left over from an
// earlier dump on the same socket are skipped.
uint32_t NextDump(NetlinkHandle *handle) {
    handle->seq += 1;
    handle->dump = handle->seq;
    return handle->seq;
}

// One receive into buffer, sized first by a peek (iproute2's rtnl_recvmsg). Returns the
// datagram's length, or -errno.
ssize_t ReceiveDatagram(const NetlinkHandle &handle, std::vector<std::byte> *buffer,
                        sockaddr_nl *sender, bool *truncated) {
    for (;;) {
        // With MSG_TRUNC a zero-length peek returns the real size of the waiting datagram without
        // consuming it.
        ssize_t peeked = recv(handle.fd.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (peeked < 0) {
            int error = ErrnoOr(EIO);
            if (error == EINTR) {
                continue;
            }
            // The receive timeout shows up as EAGAIN; it is reported as ETIMEDOUT so the step text
            // names a timeout.
            return -(error == EAGAIN || error == EWOULDBLOCK ? ETIMEDOUT : error);
        }
        if (peeked == 0) {
            return -ENODATA; // end of file: the kernel never closes a socket it answers on
        }
        // The buffer never goes below 32768 bytes and only grows across calls, so one vector
        // serves a whole dump: a 40000-byte datagram grows it to 40000, and later smaller ones
        // reuse it.
        size_t wanted = std::max(static_cast<size_t>(peeked), DATAGRAM_SIZE);
        // Anything above twice the receive buffer cannot be real, so no allocation is attempted
        // for it.
        if (wanted > DATAGRAM_LIMIT) {
            return -EMSGSIZE;
        }
        try {
            if (buffer->size() < wanted) {
                buffer->resize(wanted);
            }
        } catch (const std::bad_alloc &) {
            return -ENOMEM;
        }
        *sender = sockaddr_nl{};
        // The whole buffer is offered, which may be larger than this datagram when an earlier one
        // grew it.
        iovec part{buffer->data(), buffer->size()};
        msghdr message{};
        message.msg_name = sender;
        message.msg_namelen = sizeof *sender;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        // If the datagram grew between the peek and this read, MSG_TRUNC in msg_flags reports it
        // and the walk rejects the dump.
        ssize_t received = recvmsg(handle.fd.get(), &message, 0);
        if (received < 0) {
            int error = ErrnoOr(EIO);
            if (error == EINTR) {
                continue;
            }
            return -(error == EAGAIN || error == EWOULDBLOCK ? ETIMEDOUT : error);
        }
        if (received == 0) {
            return -ENODATA;
        }
        *truncated = (message.msg_flags & MSG_TRUNC) != 0;
        // The length returned is never more than the buffer holds, so the caller's span stays
        // inside it.
        return std::min(received, static_cast<ssize_t>(buffer->size()));
    }
}

// Reads the replies to handle.dump until NLMSG_DONE. Returns 0 or errno; *step names a failure.
int ReadDump(const NetlinkHandle &handle, const NetlinkMessageHandler &handler, const char **step) {
    // One buffer per dump, reused by every receive.
    std::vector<std::byte> buffer;
    for (;;) {
        sockaddr_nl sender{};
        bool truncated = false;
        ssize_t received = ReceiveDatagram(handle, &buffer, &sender, &truncated);
        // ReceiveDatagram returns negated errno values; the sign is flipped back here.
        if (received < 0) {
            SetStep(step, "receive");
            return static_cast<int>(-received);
        }
        // The sender's port comes from the datagram's source address; the walk uses it to drop
        // anything not sent by the kernel.
        int rv = NetlinkWalkDatagram(
            std::span<const std::byte>(buffer.data(), static_cast<size_t>(received)), sender.nl_pid,
            truncated, handle, handler);
        // Other non-negative results mean more datagrams belong to this dump, so the loop reads
        // on.
        if (rv == NETLINK_WALK_DONE) {
            return 0;
        }
        if (rv < 0) {
            // A negative errno from an NLMSG_ERROR or NLMSG_DONE record, or from a handler, keeps
            // this default text.
            const char *what = "error reply";
            if (rv == -EINTR) {
                what = "interrupted dump";
            } else if (rv == -EPROTO || rv == -EMSGSIZE) {
                what = "malformed reply";
            } else if (rv == -ENOMEM) {
                what = "memory";
            }
            SetStep(step, what);
            // The walk has already replaced INT_MIN by -EPROTO, so this negation cannot overflow.
            return -rv;
        }
    }
}

// Sends request and reads its whole dump. Returns 0 or errno; *step names a failure.
template <typename Request>
int Dump(NetlinkHandle *handle, Request (*make)(uint32_t), const NetlinkMessageHandler &handler,
         const char **step) {
    // The make functions take the sequence and build a complete request; the whole struct is sent
    // as one datagram.
    Request request = make(NextDump(handle));
    int rv = SendRequest(*handle, &request, sizeof request);
    if (rv != 0) {
        SetStep(step, "send");
        return rv;
    }
    return ReadDump(*handle, handler, step);
}

// Fills slots as NetlinkParseAttributes does, silently; returns the bytes left over and the
// length field of the last attribute looked at.
std::span<const std::byte> FillAttributeSlots(std::span<const std::byte> bytes,
                                              std::span<NetlinkAttr> slots, uint16_t *lastLength) {
    // Every slot is cleared first, so a slot left over from an earlier message can never appear
    // present.
    for (NetlinkAttr &slot : slots) {
        slot = NetlinkAttr{};
    }
    while (bytes.size() >= sizeof(rtattr)) {
        auto header = ReadAt<rtattr>(bytes, 0);
        *lastLength = header.rta_len;
        // A length below the 4-byte rtattr header or past the end of the bytes ends the walk; the
        // rest is returned unread.
        if (header.rta_len < sizeof(rtattr) || header.rta_len > bytes.size()) {
            break;
        }
        // Only the first attribute of each type is kept; later duplicates and types without a slot
        // are stepped over.
        if (header.rta_type < slots.size() && !slots[header.rta_type].present) {
            NetlinkAttr &slot = slots[header.rta_type];
            slot.present = true;
            slot.length = header.rta_len;
            slot.payload = bytes.subspan(sizeof(rtattr), header.rta_len - sizeof(rtattr));
        }
        // The last attribute may lack its padding, so the step is clamped to the bytes left: a
        // 6-byte attribute at the end steps 6, not 8.
        bytes = bytes.subspan(std::min(Align4(header.rta_len), bytes.size()));
    }
    return bytes;
}

// Index 0 and negative values name no interface and are left out.
void AddInterface(std::vector<int> *ifindexes, int ifindex) {
    if (ifindex > 0) {
        ifindexes->push_back(ifindex);
    }
}

// The next hops of a multipath route: rtnexthop records, each followed by its attributes.
void AddNextHops(std::span<const std::byte> hops, std::vector<int> *ifindexes) {
    // Each record's rtnh_len covers its attributes as well, so stepping by it skips them; a bad
    // length ends the list with the hops already added.
    while (hops.size() >= sizeof(rtnexthop)) {
        auto hop = ReadAt<rtnexthop>(hops, 0);
        if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > hops.size()) {
            return;
        }
        AddInterface(ifindexes, hop.rtnh_ifindex);
        hops = hops.subspan(std::min(Align4(hop.rtnh_len), hops.size()));
    }
}

} // namespace

// IFLA_EXT_MASK with RTEXT_FILTER_VF is placed after the family byte, which the request struct
// must lay out with rtattr alignment.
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
    // Asking for AF_INET6 limits the dump to IPv6 neighbours; the handler still checks the family
    // of each reply.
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
    // AF_UNSPEC brings routes of every family; NetlinkHandleRoute keeps only IPv4 and IPv6
    // unicast.
    request.rtm.rtm_family = AF_UNSPEC;
    return request;
}

// Returns -1 for index 0 and for indexes not in the map, which makes MakeMacText use the hex form.
int NetlinkLinkType(const NetlinkLinkMap &links, int ifindex) {
    if (ifindex == 0) {
        return -1;
    }
    auto found = links.find(ifindex);
    return found == links.end() ? -1 : found->second;
}

// Valid only after UpdaterUtilsGetNeighbours has built it; empty before that.
const NetlinkLinkMap &NetlinkProcessLinkMap() {
    return processLinkMap;
}

// Always returns 0; bytes left after the walk are only reported on stderr with the last length
// seen, and the slots filled before that point are still used.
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
    // Part of the datagram is lost: whatever follows would be an incomplete dump.
    if (truncated) {
        // A truncated datagram fails the whole dump; no part of it is handed to the handler.
        return -EMSGSIZE;
    }
    while (datagram.size() >= sizeof(nlmsghdr)) {
        auto header = ReadAt<nlmsghdr>(datagram, 0);
        // A message whose length does not fit ends the loop, and the bytes left make the result
        // -EPROTO below.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size()) {
            break;
        }
        std::span<const std::byte> message = datagram.first(header.nlmsg_len);
        // The step is clamped so a final message without padding does not step past the end.
        datagram = datagram.subspan(std::min(Align4(header.nlmsg_len), datagram.size()));

        // Multicast notifications, messages from other senders and replies to an earlier sequence
        // are skipped, not treated as errors.
        if (senderPort != 0 || header.nlmsg_pid != handle.local.nl_pid ||
            header.nlmsg_seq != handle.dump) {
            continue;
        }
        if (header.nlmsg_type == NLMSG_ERROR) {
            if (message.size() < ERROR_RECORD) {
                return -EPROTO;
            }
            // The error is a negative errno; an INT_MIN could not be negated by the caller, and a
            // zero acknowledgement ends nothing, so both become -EPROTO.
            auto record = ReadAt<nlmsgerr>(message, NLMSG_HDRLEN);
            // An acknowledgement (error 0) is no answer to a dump either.
            return record.error < 0 && record.error != INT_MIN ? record.error : -EPROTO;
        }
        // The tables changed while the kernel walked them: entries may be missing or doubled.
        if ((header.nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
            // Any message of the dump flagged this way fails it; the caller dumps again on a later
            // call.
            return -EINTR;
        }
        if (header.nlmsg_type == NLMSG_DONE) {
            // A dump that failed part-way ends in NLMSG_DONE carrying the error.
            if (message.size() >= DONE_RECORD) {
                int error = ReadAt<int>(message, NLMSG_HDRLEN);
                if (error < 0) {
                    return error != INT_MIN ? error : -EPROTO;
                }
            }
            // NLMSG_DONE without an error record, or with a non-negative value, ends the dump
            // successfully.
            return NETLINK_WALK_DONE;
        }
        // A negative handler result stops the walk; 0 lets it go on to the next message.
        int rv = handler(message);
        if (rv < 0) {
            return rv;
        }
    }
    // Reached only after a malformed message; a datagram that ended cleanly leaves nothing.
    if (!datagram.empty()) {
        return -EPROTO;
    }
    return NETLINK_WALK_MORE;
}

// Skips any message that is not RTM_NEWLINK or lacks the ifinfomsg header, without failing the
// dump.
int NetlinkHandleLink(std::span<const std::byte> message, NetlinkLinkMap *links) {
    message = MessageOfType(message, RTM_NEWLINK, LINK_HEADERS);
    if (message.empty()) {
        return 0;
    }
    auto info = ReadAt<ifinfomsg>(message, NLMSG_HDRLEN);
    std::array<NetlinkAttr, LINK_SLOTS> slots{};
    NetlinkParseAttributes(message.subspan(LINK_HEADERS), slots);
    // Links without a name are not recorded, so their neighbours get the hex address form.
    if (!slots[IFLA_IFNAME].present) {
        return 0;
    }
    // A later message for the same index overwrites the earlier type.
    try {
        (*links)[info.ifi_index] = info.ifi_type;
    } catch (const std::bad_alloc &) {
        // An interface missing from the map only loses the tunnel forms of its addresses.
    }
    return 0;
}

int NetlinkHandleNeighbour(std::span<const std::byte> message, const NetlinkLinkMap &links,
                           apr_array_header_t *array, UpdaterNeighbourFilter keep, void *keepData) {
    // Messages too short for a header, or cut below NEIGH_HEADERS, fail the dump with -EPROTO;
    // messages of another type are only reported.
    if (message.size() < sizeof(nlmsghdr)) {
        fprintf(stderr, "BUG: wrong nlmsg len %d\n",
                static_cast<int>(message.size()) - static_cast<int>(NEIGH_HEADERS));
        return -EPROTO;
    }
    auto header = ReadAt<nlmsghdr>(message, 0);
    if (header.nlmsg_type != RTM_NEWNEIGH && header.nlmsg_type != RTM_DELNEIGH &&
        header.nlmsg_type != RTM_GETNEIGH) {
        fprintf(stderr, "Not RTM_NEWNEIGH: %08x %08x %08x\n", header.nlmsg_len,
                static_cast<unsigned>(header.nlmsg_type),
                static_cast<unsigned>(header.nlmsg_flags));
        return 0;
    }
    // The message is cut to its header's length before the ndmsg read, as MessageOfType does.
    message = message.first(std::min<size_t>(header.nlmsg_len, message.size()));
    if (message.size() < NEIGH_HEADERS) {
        fprintf(stderr, "BUG: wrong nlmsg len %d\n",
                static_cast<int>(header.nlmsg_len) - static_cast<int>(NEIGH_HEADERS));
        return -EPROTO;
    }

    auto ndm = ReadAt<ndmsg>(message, NLMSG_HDRLEN);
    if (ndm.ndm_family != AF_INET6) {
        return 0;
    }
    // Keeps reachable or permanent entries, and proxy entries whatever their state.
    if ((ndm.ndm_state & NEIGH_STATE_MASK) == 0 && (ndm.ndm_flags & NTF_PROXY) == 0) {
        return 0;
    }

    std::array<NetlinkAttr, NEIGH_SLOTS> slots{};
    NetlinkParseAttributes(message.subspan(NEIGH_HEADERS), slots);

    char ipv6[TEXT_SIZE] = "";
    const NetlinkAttr &dst = slots[NDA_DST];
    // The neighbour's address is optional; without it the entry is still kept, with a null ipv6.
    if (dst.present) {
        // Anything but a 16-byte IPv6 address drops the entry.
        if (dst.payload.size() != sizeof(in6_addr)) {
            return 0;
        }
        in6_addr address{};
        std::memcpy(&address, dst.payload.data(), sizeof address);
        // Drops addresses whose text starts with 'f': link-local (fe80::), unique-local (fc and
        // fd) and multicast (ff) addresses all do.
        if (inet_ntop(AF_INET6, &address, ipv6, sizeof ipv6) == nullptr || ipv6[0] == 'f') {
            return 0;
        }
    }
    const NetlinkAttr &lladdr = slots[NDA_LLADDR];
    // An entry with no link-layer address has no MAC to report and is skipped.
    if (!lladdr.present) {
        return 0;
    }
    char mac[MAC_TEXT_SIZE];
    MakeMacText(lladdr.payload, NetlinkLinkType(links, ndm.ndm_ifindex), mac);
    // The caller's filter sees the interface, the MAC text and the address text (or null) and
    // returns false to drop the entry.
    if (keep != nullptr && !keep(keepData, ndm.ndm_ifindex, mac, dst.present ? ipv6 : nullptr)) {
        return 0;
    }

    // apr_array_push grows the array in its own pool; the strings below are copied into that same
    // pool, so they live as long as the array.
    auto *entry = static_cast<MacEntry *>(apr_array_push(array));
    if (entry == nullptr) {
        return 0;
    }
    *entry = MacEntry{};
    entry->mac = apr_pstrdup(array->pool, mac);
    entry->ipv6 = dst.present ? apr_pstrdup(array->pool, ipv6) : nullptr;
    return 0;
}

int UpdaterUtilsGetNeighbours(apr_array_header_t *array, UpdaterNeighbourFilter keep,
                              void *keepData, const char **step) {
    // The element size must match MacEntry because entries are written through that type.
    if (array == nullptr || array->elt_size != static_cast<int>(sizeof(MacEntry))) {
        return EINVAL;
    }
    NetlinkHandle handle;
    int rv = OpenHandle(&handle);
    if (rv != 0) {
        SetStep(step, "socket");
        return rv;
    }

    // The link dump runs only until it has once succeeded; after that only the neighbour dump is
    // sent.
    if (!processLinkMapBuilt) {
        NetlinkLinkMap links;
        rv = Dump(
            &handle, NetlinkMakeLinkDumpRequest,
            [&links](std::span<const std::byte> message) {
                return NetlinkHandleLink(message, &links);
            },
            step);
        if (rv != 0) {
            return rv;
        }
        // swap installs the new map only after the whole link dump succeeded.
        processLinkMap.swap(links);
        processLinkMapBuilt = true;
    }

    // The same socket serves both dumps; NextDump gives the neighbour request a new sequence, so
    // leftover link replies are skipped.
    return Dump(
        &handle, NetlinkMakeNeighDumpRequest,
        [array, keep, keepData](std::span<const std::byte> message) {
            return NetlinkHandleNeighbour(message, processLinkMap, array, keep, keepData);
        },
        step);
}

NexthopDumpRequest NetlinkMakeNexthopDumpRequest(uint32_t seq) {
    NexthopDumpRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETNEXTHOP;
    // A next-hop dump takes NLM_F_DUMP, the same value as DUMP_FLAGS.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    request.header.nlmsg_pid = 0;
    request.nh.nh_family = AF_UNSPEC;
    return request;
}

// Builds a NetlinkLink for each named link with a positive index; unlike NetlinkHandleLink,
// running out of memory fails the dump.
int NetlinkHandleLinkInfo(std::span<const std::byte> message, std::vector<NetlinkLink> *links) {
    message = MessageOfType(message, RTM_NEWLINK, LINK_HEADERS);
    if (message.empty()) {
        return 0;
    }
    auto info = ReadAt<ifinfomsg>(message, NLMSG_HDRLEN);
    std::array<NetlinkAttr, IFLA_LINK_NETNSID + 1> slots{};
    uint16_t lastLength = 0;
    // The leftover bytes are not checked here; the filled slots are used as they stand.
    FillAttributeSlots(message.subspan(LINK_HEADERS), slots, &lastLength);
    const NetlinkAttr &name = slots[IFLA_IFNAME];
    if (!name.present || name.payload.empty() || info.ifi_index <= 0) {
        return 0;
    }
    NetlinkLink link;
    link.ifindex = info.ifi_index;
    link.type = info.ifi_type;
    const auto *text = reinterpret_cast<const char *>(name.payload.data());
    try {
        // The name is taken up to its first NUL or the payload's end, so a missing terminator
        // cannot run past the attribute.
        link.name.assign(text, strnlen(text, name.payload.size()));
        if (link.name.empty()) {
            return 0;
        }
        // IFLA_MASTER is read only when exactly four bytes long; otherwise master keeps its
        // default.
        if (slots[IFLA_MASTER].present && slots[IFLA_MASTER].payload.size() == sizeof(uint32_t)) {
            link.master = ReadAt<int>(slots[IFLA_MASTER].payload, 0);
        }
        if (slots[IFLA_LINKINFO].present) {
            std::array<NetlinkAttr, LINKINFO_SLOTS> nested{};
            // IFLA_LINKINFO nests attributes of its own; only IFLA_INFO_KIND is read from it.
            FillAttributeSlots(slots[IFLA_LINKINFO].payload, nested, &lastLength);
            const NetlinkAttr &kind = nested[IFLA_INFO_KIND];
            if (kind.present) {
                const auto *kindText = reinterpret_cast<const char *>(kind.payload.data());
                link.kind.assign(kindText, strnlen(kindText, kind.payload.size()));
            }
        }
        // A veth's (and its kin's) IFLA_LINK names its peer, which is no lower device; and a
        // link in another namespace has an index of that namespace.
        bool peer = link.kind == "veth" || link.kind == "vxcan" || link.kind == "netkit";
        // The lower device is recorded only for links whose IFLA_LINK refers to this namespace and
        // is not a peer.
        if (!peer && !slots[IFLA_LINK_NETNSID].present && slots[IFLA_LINK].present &&
            slots[IFLA_LINK].payload.size() == sizeof(uint32_t)) {
            int lower = ReadAt<int>(slots[IFLA_LINK].payload, 0);
            // An index equal to the link's own, or zero or negative, leaves lower at 0.
            link.lower = lower != link.ifindex && lower > 0 ? lower : 0;
        }
        // These link types carry no link-layer header on their frames, whatever address they
        // report.
        bool headerless = info.ifi_type == ARPHRD_LOOPBACK || info.ifi_type == ARPHRD_NONE ||
                          info.ifi_type == ARPHRD_VOID || info.ifi_type == ARPHRD_PPP ||
                          info.ifi_type == ARPHRD_TUNNEL || info.ifi_type == ARPHRD_TUNNEL6 ||
                          info.ifi_type == ARPHRD_SIT || info.ifi_type == ARPHRD_IPGRE ||
                          info.ifi_type == ARPHRD_IP6GRE || info.ifi_type == ARPHRD_RAWIP;
        // True only for link types with a link-layer header that also report a non-empty address.
        link.linkLayer =
            !headerless && slots[IFLA_ADDRESS].present && !slots[IFLA_ADDRESS].payload.empty();
        links->push_back(std::move(link));
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
    return 0;
}

int NetlinkHandleRoute(std::span<const std::byte> message, std::vector<NetlinkRoute> *routes) {
    message = MessageOfType(message, RTM_NEWROUTE, ROUTE_HEADERS);
    if (message.empty()) {
        return 0;
    }
    auto rtm = ReadAt<rtmsg>(message, NLMSG_HDRLEN);
    // A dump of every family also brings multicast and MPLS routes.
    if ((rtm.rtm_family != AF_INET && rtm.rtm_family != AF_INET6) || rtm.rtm_type != RTN_UNICAST) {
        return 0;
    }
    size_t addressSize = rtm.rtm_family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr);
    // A prefix longer than the address, e.g. 33 bits for IPv4, marks a malformed route, which is
    // skipped.
    if (rtm.rtm_dst_len > addressSize * 8) {
        return 0;
    }
    std::array<NetlinkAttr, ROUTE_SLOTS> slots{};
    uint16_t lastLength = 0;
    FillAttributeSlots(message.subspan(ROUTE_HEADERS), slots, &lastLength);
    // rtm_table holds only 8 bits; RTA_TABLE carries the full 32-bit table number and wins when
    // present.
    uint32_t table = rtm.rtm_table;
    if (slots[RTA_TABLE].present && slots[RTA_TABLE].payload.size() == sizeof table) {
        table = ReadAt<uint32_t>(slots[RTA_TABLE].payload, 0);
    }
    // The local table holds the host's own addresses, which are no routes towards the LAN or the
    // WAN.
    if (table == RT_TABLE_LOCAL) {
        return 0;
    }
    NetlinkRoute route;
    route.family = rtm.rtm_family;
    route.prefixLength = rtm.rtm_dst_len;
    const NetlinkAttr &dst = slots[RTA_DST];
    // The destination must be exactly one address of the route's family; a route without RTA_DST
    // is kept only as a default route (prefix 0).
    if (dst.present) {
        if (dst.payload.size() != addressSize) {
            return 0;
        }
        std::memcpy(route.destination.data(), dst.payload.data(), addressSize);
    } else if (rtm.rtm_dst_len != 0) {
        return 0;
    }
    // A route using a next-hop object names it by id; its interfaces then come from the next-hop
    // dump rather than from RTA_OIF.
    if (slots[RTA_NH_ID].present && slots[RTA_NH_ID].payload.size() == sizeof(uint32_t)) {
        route.nexthop = ReadAt<uint32_t>(slots[RTA_NH_ID].payload, 0);
    }
    try {
        if (slots[RTA_OIF].present && slots[RTA_OIF].payload.size() == sizeof(uint32_t)) {
            AddInterface(&route.interfaces, ReadAt<int>(slots[RTA_OIF].payload, 0));
        }
        // A multipath route lists its interfaces in the rtnexthop records; they are added after
        // RTA_OIF, if any.
        if (slots[RTA_MULTIPATH].present) {
            AddNextHops(slots[RTA_MULTIPATH].payload, &route.interfaces);
        }
        routes->push_back(std::move(route));
    } catch (const std::bad_alloc &) {
        // A list without this route would let a WAN's frames in: fail the dump instead.
        return -ENOMEM;
    }
    return 0;
}

int NetlinkHandleNexthop(std::span<const std::byte> message,
                         std::vector<NetlinkNexthop> *nexthops) {
    message = MessageOfType(message, RTM_NEWNEXTHOP, NEXTHOP_HEADERS);
    if (message.empty()) {
        return 0;
    }
    // nhmsg ends at NEXTHOP_HEADERS; its own fields are not read, only the attributes.
    std::array<NetlinkAttr, NEXTHOP_SLOTS> slots{};
    uint16_t lastLength = 0;
    FillAttributeSlots(message.subspan(NEXTHOP_HEADERS), slots, &lastLength);
    // A next-hop message without a 4-byte id cannot be matched by any route and is skipped.
    if (!slots[NHA_ID].present || slots[NHA_ID].payload.size() != sizeof(uint32_t)) {
        return 0;
    }
    NetlinkNexthop nexthop;
    nexthop.id = ReadAt<uint32_t>(slots[NHA_ID].payload, 0);
    // A group object has no NHA_OIF; its interface is left at its default.
    if (slots[NHA_OIF].present && slots[NHA_OIF].payload.size() == sizeof(uint32_t)) {
        nexthop.interface = ReadAt<int>(slots[NHA_OIF].payload, 0);
    }
    try {
        // An absent NHA_GROUP gives an empty payload, so group stays empty; a trailing partial
        // record is ignored.
        std::span<const std::byte> group = slots[NHA_GROUP].payload;
        while (group.size() >= sizeof(nexthop_grp)) {
            nexthop.group.push_back(ReadAt<nexthop_grp>(group, 0).id);
            group = group.subspan(sizeof(nexthop_grp));
        }
        nexthops->push_back(std::move(nexthop));
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
    return 0;
}

// Fills topology with links, routes and, when routes use them, next-hop objects; on any failure
// topology is left as it was and step names the stage.
int UpdaterNetlinkGetTopology(NetlinkTopology *topology, const char **step) {
    if (topology == nullptr) {
        return EINVAL;
    }
    NetlinkHandle handle;
    int rv = OpenHandle(&handle);
    if (rv != 0) {
        SetStep(step, "socket");
        return rv;
    }
    // Results gather in a local and are moved out only after every dump succeeded.
    NetlinkTopology found;
    rv = Dump(
        &handle, NetlinkMakeLinkDumpRequest,
        [&found](std::span<const std::byte> message) {
            return NetlinkHandleLinkInfo(message, &found.links);
        },
        step);
    if (rv != 0) {
        return rv;
    }
    // The route dump runs on the same socket, after the link dump has ended.
    rv = Dump(
        &handle, NetlinkMakeRouteDumpRequest,
        [&found](std::span<const std::byte> message) {
            return NetlinkHandleRoute(message, &found.routes);
        },
        step);
    if (rv != 0) {
        return rv;
    }
    // Only a kernel with next-hop objects makes routes that use them.
    bool objects = std::any_of(found.routes.begin(), found.routes.end(),
                               [](const NetlinkRoute &route) { return route.nexthop != 0; });
    // With no route naming a next-hop id, the next-hop dump is not sent, so a kernel without
    // next-hop objects is never asked for them.
    if (objects) {
        rv = Dump(
            &handle, NetlinkMakeNexthopDumpRequest,
            [&found](std::span<const std::byte> message) {
                return NetlinkHandleNexthop(message, &found.nexthops);
            },
            step);
        if (rv != 0) {
            return rv;
        }
    }
    *topology = std::move(found);
    return 0;
}

int UpdaterNetlinkOpenRouteMonitor(int *fd) {
    if (fd == nullptr) {
        return EINVAL;
    }
    // Non-blocking, so the drain below returns as soon as the queue is empty.
    UpdComFd sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!sock.valid()) {
        return errno;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // Subscribes to link changes and to IPv4 and IPv6 route changes through the legacy group bits.
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (bind(sock.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        return errno;
    }
    // Groups above 32 have no bit in nl_groups. A kernel without next-hop objects has no such
    // group and makes no routes that use them.
    int group = RTNLGRP_NEXTHOP;
    // EINVAL from a kernel without the next-hop group is not a failure; the monitor then only
    // misses events that cannot happen.
    if (setsockopt(sock.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0 &&
        errno != EINVAL) {
        return errno;
    }
    *fd = sock.release();
    return 0;
}

// Empties the monitor's queue and sets *changed when anything arrived; *changed is never cleared
// here, so the caller resets it.
int UpdaterNetlinkDrainRouteMonitor(int fd, bool *changed) {
    if (changed == nullptr) {
        return EINVAL;
    }
    // Messages are not parsed: any notification only marks the tables as changed.
    alignas(nlmsghdr) std::array<std::byte, MONITOR_DATAGRAM_SIZE> buffer;
    for (;;) {
        // MSG_DONTWAIT keeps the drain from blocking even on a descriptor opened without
        // SOCK_NONBLOCK.
        ssize_t received = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (received > 0) {
            *changed = true;
            continue;
        }
        // A zero-length read ends the drain without error.
        if (received == 0) {
            return 0;
        }
        int error = errno;
        // The queue is empty: everything waiting has been consumed.
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return 0;
        }
        if (error == EINTR) {
            continue;
        }
        // ENOBUFS means the kernel dropped notifications because the queue overflowed; the socket
        // stays usable, so draining goes on.
        if (error == ENOBUFS) {
            // Changes were lost: only a new dump tells what the tables hold now.
            *changed = true;
            continue;
        }
        // Any other error is returned to the caller as an errno value.
        return error;
    }
}
