// Events that start an iteration: the kernel's rtnetlink notifications, read on the main
// thread, and the advertisement listener's wake-ups; the main loop's wait.
#include "UpdaterEvents.h"
#include "UpdaterEventsInternal.h"

#include "UpdaterLan.h"
#include "UpdaterLanRule.h"
#include "UpdaterNetlink.h"

#include "UpdComFd.h"

#include <apr_hash.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// A burst (a prefix change renumbers every device at once) is gathered into one iteration.
constexpr auto kSettle = std::chrono::seconds(1);
// A burst still going at the end of the settle time is waited for while its events come
// closer together than this, up to the longest settle time.
constexpr auto kQuiet = std::chrono::milliseconds(300);
constexpr auto kSettleLimit = std::chrono::seconds(2);
// Between two event-started iterations: no flood of events becomes a flood of requests.
constexpr auto kMinSpacing = std::chrono::seconds(3);
// Notifications wait here while an iteration runs; beyond rmem_max only with CAP_NET_ADMIN.
constexpr int kReceiveQueueBytes = 1024 * 1024;
constexpr size_t kReceiveBuffer = 32 * 1024;
// What is learned from notifications stays small whatever the kernel sends.
constexpr size_t kLearnedLimit = 256;
constexpr size_t kMacLength = 6;

// Copies sizeof(T) bytes with memcpy, so netlink data at any alignment can be read. The caller
// must make sure that offset plus sizeof(T) fits in bytes, because nothing here checks it.
template <typename T> T ReadAt(std::span<const std::byte> bytes, size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The attributes after a message's fixed header, by type; the first of a type wins.
struct Attributes {
    // Attribute types of 32 and above are skipped by Parse, so every type that Has, Get or a
    // lookup asks for must be below this.
    static constexpr size_t kSlots = 32;
    std::span<const std::byte> slot[kSlots];
    bool present[kSlots] = {};

    // Walks the rtattr chain. Each attribute's length must cover at least its own header and must
    // fit in what is left. A bad length ends the walk and keeps the attributes parsed so far.
    void Parse(std::span<const std::byte> bytes) {
        size_t at = 0;
        while (bytes.size() - at >= sizeof(rtattr)) {
            auto attr = ReadAt<rtattr>(bytes, at);
            // rta_len is checked against the bytes that remain before any payload is sliced, so a
            // subspan never reaches past the message.
            if (attr.rta_len < sizeof(rtattr) || attr.rta_len > bytes.size() - at) {
                return;
            }
            // NLA_TYPE_MASK drops the nested and byte-order flag bits. A flagged attribute
            // therefore lands in the same slot as a plain one.
            unsigned type = attr.rta_type & NLA_TYPE_MASK;
            if (type < kSlots && !present[type]) {
                present[type] = true;
                // The payload starts after the 4-byte attribute header, RTA_LENGTH(0), and is
                // rta_len minus that header long.
                slot[type] = bytes.subspan(at + RTA_LENGTH(0), attr.rta_len - RTA_LENGTH(0));
            }
            size_t step = RTA_ALIGN(attr.rta_len);
            // An aligned step that reaches or passes the end means this was the last attribute.
            // Stopping here keeps `at` at or below size(), so `bytes.size() - at` never wraps
            // around. Example: with 12 bytes left and rta_len 6, the step is 8, 4 bytes remain,
            // and another header is read.
            if (step >= bytes.size() - at) {
                return;
            }
            at += step;
        }
    }
    // Exact size match. A caller that reads a fixed-size value with Get calls this first, so a
    // short or long payload is treated as absent.
    bool Has(unsigned type, size_t size) const {
        return type < kSlots && present[type] && slot[type].size() == size;
    }
    bool HasAtLeast(unsigned type, size_t size) const {
        return type < kSlots && present[type] && slot[type].size() >= size;
    }
    // Reads from the start of the slot. It is valid only after Has has confirmed that the slot
    // holds at least sizeof(T) bytes.
    template <typename T> T Get(unsigned type) const { return ReadAt<T>(slot[type], 0); }
};

// binary_search needs state.wan sorted in ascending order.
bool OnWan(const UpdaterEventState &state, int ifindex) {
    return std::binary_search(state.wan.begin(), state.wan.end(), ifindex);
}

// Orders by MAC, then by the raw address bytes. UpdaterEventsSortKnown sorts `known` with this
// order, and IsKnown searches it with the same order, so the two must stay alike.
bool KnownLess(const UpdaterKnownAddress &a, const UpdaterKnownAddress &b) {
    if (a.mac != b.mac) {
        return a.mac < b.mac;
    }
    return std::memcmp(&a.address, &b.address, sizeof a.address) < 0;
}

// True when this MAC and address pair is already in the sorted `known` list, meaning the last
// merge saw it.
bool IsKnown(const UpdaterEventState &state, uint64_t mac, const in6_addr &address) {
    UpdaterKnownAddress key{mac, address};
    return std::binary_search(state.known.begin(), state.known.end(), key, KnownLess);
}

// A device address the merge would consider: not link-local, unique-local, multicast or
// anything else under f000::/4, not unspecified or loopback (the neighbour dump's rule).
bool GlobalDeviceAddress(const in6_addr &a) {
    // A first nibble of F covers fc00::/7 unique-local, fe80::/10 link-local and ff00::/8
    // multicast in a single test.
    return (a.s6_addr[0] & 0xF0) != 0xF0 && !IN6_IS_ADDR_UNSPECIFIED(&a) &&
           !IN6_IS_ADDR_LOOPBACK(&a);
}

// INET6_ADDRSTRLEN is large enough for both IPv4 and IPv6 text. The result is only used in log
// reasons.
std::string AddressText(int family, const void *bytes) {
    char text[INET6_ADDRSTRLEN] = "?";
    inet_ntop(family, bytes, text, sizeof text);
    return text;
}

// The MAC sits in the low 48 bits, most significant byte first. For example, 0x0011223344ff prints
// as "00:11:22:33:44:ff", which is 17 characters plus the NUL in a buffer of 20.
std::string MacText(uint64_t mac) {
    char text[20];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x",
             static_cast<unsigned>(mac >> 40) & 0xFF, static_cast<unsigned>(mac >> 32) & 0xFF,
             static_cast<unsigned>(mac >> 24) & 0xFF, static_cast<unsigned>(mac >> 16) & 0xFF,
             static_cast<unsigned>(mac >> 8) & 0xFF, static_cast<unsigned>(mac) & 0xFF);
    return text;
}

// A duplicate is ignored. When the list is full, the oldest entry at the front is dropped, so the
// list stays at most kLearnedLimit long and keeps the newest keys.
void Remember(std::vector<std::string> *list, const std::string &key) {
    if (std::find(list->begin(), list->end(), key) != list->end()) {
        return;
    }
    if (list->size() >= kLearnedLimit) {
        list->erase(list->begin());
    }
    list->push_back(key);
}

// Removes the first match and reports whether one existed. Remember never stores a key twice, so
// there is at most one match.
bool Forget(std::vector<std::string> *list, const std::string &key) {
    auto it = std::find(list->begin(), list->end(), key);
    if (it == list->end()) {
        return false;
    }
    list->erase(it);
    return true;
}

// The first reason in a datagram wins. Later triggers in the same verdict leave `why` unchanged,
// so the log names the earliest cause.
void Iterate(UpdaterEventVerdict *verdict, const std::string &why) {
    if (!verdict->iterate) {
        verdict->iterate = true;
        verdict->why = why;
    }
}

// Keeps runningLinks as a sorted set of interface indexes that are up and running. Only a WAN link
// that enters that state asks for an iteration; a link going down only updates the set.
void JudgeLink(const nlmsghdr &header, std::span<const std::byte> message, UpdaterEventState *state,
               UpdaterEventVerdict *verdict) {
    if (message.size() < NLMSG_LENGTH(sizeof(ifinfomsg))) {
        return;
    }
    auto info = ReadAt<ifinfomsg>(message, NLMSG_HDRLEN);
    auto &running = state->runningLinks;
    auto at = std::lower_bound(running.begin(), running.end(), info.ifi_index);
    bool was = at != running.end() && *at == info.ifi_index;
    // RTM_DELLINK always counts as not running, whatever its flags say. A link needs both IFF_UP
    // and IFF_RUNNING to count as running.
    bool now = header.nlmsg_type == RTM_NEWLINK && (info.ifi_flags & IFF_UP) != 0 &&
               (info.ifi_flags & IFF_RUNNING) != 0;
    if (now && !was) {
        // Once 256 links are held, a new one is not stored. Each further notification for it then
        // looks like a fresh transition to running.
        if (running.size() < kLearnedLimit) {
            running.insert(at, info.ifi_index);
        }
        if (OnWan(*state, info.ifi_index)) {
            Iterate(verdict, "WAN link " + std::to_string(info.ifi_index) + " is up");
        }
    } else if (!now && was) {
        running.erase(at);
    }
}

// Tracks the global addresses on WAN interfaces as keys. An added address iterates once; a removed
// one always iterates.
void JudgeAddress(const nlmsghdr &header, std::span<const std::byte> message,
                  UpdaterEventState *state, UpdaterEventVerdict *verdict) {
    if (message.size() < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
        return;
    }
    auto ifa = ReadAt<ifaddrmsg>(message, NLMSG_HDRLEN);
    const int ifindex = static_cast<int>(ifa.ifa_index);
    // Only addresses on WAN interfaces with universe scope are considered. Link-local and
    // host-scope addresses never start anything.
    if (!OnWan(*state, ifindex) || ifa.ifa_scope != RT_SCOPE_UNIVERSE) {
        return;
    }
    size_t size = 0;
    if (ifa.ifa_family == AF_INET) {
        size = sizeof(in_addr);
    } else if (ifa.ifa_family == AF_INET6) {
        size = sizeof(in6_addr);
    } else {
        return;
    }
    Attributes attrs;
    attrs.Parse(message.subspan(NLMSG_LENGTH(sizeof(ifaddrmsg))));
    // On a point-to-point link IFA_ADDRESS is the peer's; IFA_LOCAL is always our own.
    unsigned type = attrs.Has(IFA_LOCAL, size) ? IFA_LOCAL : IFA_ADDRESS;
    if (!attrs.Has(type, size)) {
        return;
    }
    uint32_t flags = ifa.ifa_flags;
    // IFA_FLAGS carries the full 32-bit flags, while ifa_flags has only 8 bits. The attribute
    // therefore wins when it is present.
    if (attrs.Has(IFA_FLAGS, sizeof(uint32_t))) {
        flags = attrs.Get<uint32_t>(IFA_FLAGS);
    }
    const std::byte *bytes = attrs.slot[type].data();
    // The key is the interface index, the family and the raw binary address bytes. For example,
    // "3/10/" is followed by 16 bytes for an IPv6 address on interface 3.
    std::string key = std::to_string(ifindex) + "/" + std::to_string(ifa.ifa_family) + "/" +
                      std::string(reinterpret_cast<const char *>(bytes), size);
    std::string text = AddressText(ifa.ifa_family, bytes);
    // A removal iterates even when the key was never remembered, because an address that is lost
    // always changes what can be reached.
    if (header.nlmsg_type == RTM_DELADDR) {
        Forget(&state->wanAddresses, key);
        Iterate(verdict,
                "address " + text + " removed from WAN interface " + std::to_string(ifindex));
        return;
    }
    // Not usable before duplicate address detection has passed: the notification that
    // follows it counts.
    if ((flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) != 0) {
        return;
    }
    // A key already remembered has been acted on. Repeated RTM_NEWADDR messages for the same
    // address, for example lifetime refreshes, start nothing.
    if (std::find(state->wanAddresses.begin(), state->wanAddresses.end(), key) !=
        state->wanAddresses.end()) {
        return;
    }
    Remember(&state->wanAddresses, key);
    Iterate(verdict, "address " + text + " added to WAN interface " + std::to_string(ifindex));
}

// Tracks IPv4 and IPv6 unicast default routes, those with a destination length of 0, outside the
// local table. It asks for an iteration when a new one appears.
void JudgeRoute(const nlmsghdr &header, std::span<const std::byte> message,
                UpdaterEventState *state, UpdaterEventVerdict *verdict) {
    if (message.size() < NLMSG_LENGTH(sizeof(rtmsg))) {
        return;
    }
    auto rtm = ReadAt<rtmsg>(message, NLMSG_HDRLEN);
    // Any route with a nonzero prefix length, a non-unicast type or another family is ignored
    // entirely, and routesChanged stays false for it.
    if ((rtm.rtm_family != AF_INET && rtm.rtm_family != AF_INET6) || rtm.rtm_dst_len != 0 ||
        rtm.rtm_type != RTN_UNICAST) {
        return;
    }
    Attributes attrs;
    attrs.Parse(message.subspan(NLMSG_LENGTH(sizeof(rtmsg))));
    // rtm_table is only 8 bits wide. RTA_TABLE holds the full 32-bit table id, which tables above
    // 255 need.
    uint32_t table = rtm.rtm_table;
    if (attrs.Has(RTA_TABLE, sizeof(uint32_t))) {
        table = attrs.Get<uint32_t>(RTA_TABLE);
    }
    if (table == RT_TABLE_LOCAL) {
        return;
    }
    // Set for every default-route notification, including deletions and routes already known. This
    // makes Drain re-read the WAN set even when no iteration follows.
    verdict->routesChanged = true;
    // A route is the same route when its family, table, metric and where it leads are.
    const std::string prefix = std::to_string(rtm.rtm_family) + "/" + std::to_string(table);
    std::string key = prefix;
    // Each present attribute appends "/type:" and its raw payload. For example, an IPv6 main-table
    // route with a metric gives a key starting "10/254/6:" followed by the metric's bytes.
    for (unsigned type : {RTA_PRIORITY, RTA_OIF, RTA_GATEWAY, RTA_MULTIPATH, RTA_VIA, RTA_NH_ID}) {
        if (type < Attributes::kSlots && attrs.present[type]) {
            key += "/" + std::to_string(type) + ":";
            key.append(reinterpret_cast<const char *>(attrs.slot[type].data()),
                       attrs.slot[type].size());
        }
    }
    // Deletions only forget the key. A default route going away does not start an iteration here.
    if (header.nlmsg_type == RTM_DELROUTE) {
        Forget(&state->defaultRoutes, key);
        return;
    }
    if ((header.nlmsg_flags & NLM_F_REPLACE) != 0) {
        // The replaced route goes without a notification of its own: a later return of
        // it is a change again.
        std::erase_if(state->defaultRoutes, [&prefix](const std::string &known) {
            // Matching `prefix` exactly or `prefix + "/"` stops "2/25" from also removing the keys
            // of table 254, "2/254/...".
            return known == prefix || known.rfind(prefix + "/", 0) == 0;
        });
    } else if (std::find(state->defaultRoutes.begin(), state->defaultRoutes.end(), key) !=
               state->defaultRoutes.end()) {
        return;
    }
    // Reached for a route that is new or that replaces another. Either way it is remembered, and
    // the iteration is asked for.
    Remember(&state->defaultRoutes, key);
    std::string why =
        rtm.rtm_family == AF_INET ? "new IPv4 default route" : "new IPv6 default route";
    if (attrs.Has(RTA_OIF, sizeof(uint32_t))) {
        why += " on interface " + std::to_string(attrs.Get<uint32_t>(RTA_OIF));
    }
    Iterate(verdict, why);
}

// Only new, reachable or permanent IPv6 neighbours on non-WAN interfaces are considered. They are
// passed to the same test that advertisements use.
void JudgeNeighbour(const nlmsghdr &header, std::span<const std::byte> message,
                    UpdaterEventState *state, UpdaterEventVerdict *verdict) {
    if (header.nlmsg_type != RTM_NEWNEIGH || message.size() < NLMSG_LENGTH(sizeof(ndmsg))) {
        return;
    }
    auto ndm = ReadAt<ndmsg>(message, NLMSG_HDRLEN);
    // The states the neighbour dump takes; a STALE, DELAY or FAILED entry changes nothing.
    if (ndm.ndm_family != AF_INET6 || (ndm.ndm_state & (NUD_REACHABLE | NUD_PERMANENT)) == 0) {
        return;
    }
    // Neighbours on the WAN side are not LAN devices, so they are skipped before their attributes
    // are parsed.
    if (OnWan(*state, ndm.ndm_ifindex)) {
        return;
    }
    Attributes attrs;
    attrs.Parse(message.subspan(NLMSG_LENGTH(sizeof(ndmsg))));
    if (!attrs.Has(NDA_LLADDR, kMacLength) || !attrs.Has(NDA_DST, sizeof(in6_addr))) {
        return;
    }
    uint64_t mac = 0;
    for (size_t i = 0; i < kMacLength; ++i) {
        // Packs the 6 link-layer bytes big-endian into the low 48 bits, the same layout that
        // UpdaterEventsMacValue produces.
        mac = (mac << 8) | static_cast<uint8_t>(attrs.slot[NDA_LLADDR][i]);
    }
    auto address = attrs.Get<in6_addr>(NDA_DST);
    if (!UpdaterEventsAdvertisementMatters(*state, mac, address)) {
        return;
    }
    Iterate(verdict, "neighbour entry " + AddressText(AF_INET6, &address) + " of " + MacText(mac));
}

} // namespace

// The MAC must be in the sorted `listed` list, the address must be global, and the pair must not
// be in `known`. Both lists must be sorted, as LearnPublished leaves them.
bool UpdaterEventsAdvertisementMatters(const UpdaterEventState &state, uint64_t mac,
                                       const in6_addr &address) {
    return std::binary_search(state.listed.begin(), state.listed.end(), mac) &&
           GlobalDeviceAddress(address) && !IsKnown(state, mac, address);
}

// Walks every netlink message in one datagram and dispatches by type. All judges share one
// verdict, so a single datagram yields at most one reason and one routesChanged flag.
UpdaterEventVerdict UpdaterEventsJudge(std::span<const std::byte> datagram,
                                       UpdaterEventState *state) {
    UpdaterEventVerdict verdict;
    size_t at = 0;
    while (datagram.size() - at >= sizeof(nlmsghdr)) {
        auto header = ReadAt<nlmsghdr>(datagram, at);
        // A length shorter than a header, or longer than what remains, ends the walk. The messages
        // judged before it still count.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size() - at) {
            break;
        }
        std::span<const std::byte> message = datagram.subspan(at, header.nlmsg_len);
        switch (header.nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
            JudgeLink(header, message, state, &verdict);
            break;
        case RTM_NEWADDR:
        case RTM_DELADDR:
            JudgeAddress(header, message, state, &verdict);
            break;
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
            JudgeRoute(header, message, state, &verdict);
            break;
        case RTM_NEWNEIGH:
        case RTM_DELNEIGH:
            JudgeNeighbour(header, message, state, &verdict);
            break;
        default:
            break;
        }
        size_t step = NLMSG_ALIGN(header.nlmsg_len);
        // The same end-of-buffer rule as in Attributes::Parse: `at` never passes size(), so the
        // subtraction in the loop test cannot wrap around.
        if (step >= datagram.size() - at) {
            break;
        }
        at += step;
    }
    return verdict;
}

// Accepts exactly 17 characters in the form "xx:xx:xx:xx:xx:xx", with hex digits in either case.
// On success the result goes to the low 48 bits; on failure *value is left alone.
bool UpdaterEventsMacValue(const char *text, uint64_t *value) {
    if (text == nullptr || std::strlen(text) != kMacLength * 3 - 1) {
        return false;
    }
    uint64_t result = 0;
    for (size_t i = 0; i < kMacLength; ++i) {
        const char *pair = text + i * 3;
        unsigned byte = 0;
        for (int j = 0; j < 2; ++j) {
            char c = pair[j];
            unsigned digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return false;
            }
            byte = byte << 4 | digit;
        }
        // Only the separators between pairs are checked. After the sixth pair the length check
        // already guarantees the string ends.
        if (i + 1 < kMacLength && pair[2] != ':') {
            return false;
        }
        result = (result << 8) | byte;
    }
    *value = result;
    return true;
}

// Sorts by KnownLess and removes entries equal under that order, so the list suits binary_search
// in IsKnown.
void UpdaterEventsSortKnown(std::vector<UpdaterKnownAddress> *known) {
    std::sort(known->begin(), known->end(), KnownLess);
    known->erase(std::unique(known->begin(), known->end(),
                             [](const UpdaterKnownAddress &a, const UpdaterKnownAddress &b) {
                                 return !KnownLess(a, b) && !KnownLess(b, a);
                             }),
                 known->end());
}

// --- The monitor ---------------------------------------------------------------------------

struct UpdaterEventMonitorImpl {
    UpdComFd monitor;
    UpdaterEventState state;
    UpdaterLanRule rule; // the WAN set, by the one LAN rule
    // Becomes true after the first successful refresh.
    bool wanKnown = false;
    // True after a refresh failed. AfterIteration then retries, and repeated failures are logged
    // at debug level instead of as errors.
    bool wanStale = false;
    // True while an event-started iteration is waiting to become due. Schedule sets it; Wait
    // clears it when it returns Event, and AfterIteration clears it once any iteration has run.
    bool pending = false;
    Clock::time_point fireAt{};     // not before: the settle time and the spacing
    Clock::time_point firstEvent{}; // of the burst being gathered
    // Each event moves this forward, which pushes Due out by up to kQuiet.
    Clock::time_point lastEvent{};
    // Used only once anyEventIteration is true, to keep event-started iterations kMinSpacing
    // apart.
    Clock::time_point lastEventIteration{};
    bool anyEventIteration = false;
    // The cause handed to the status after each iteration. Wait sets "event" or "timer".
    // AfterIteration resets it to "signal", so a Signal wake, which does not set it, is reported
    // correctly.
    const char *cause = "start";
    UpdaterStatusState status;
    // One recvmsg reads into this buffer. A datagram larger than kReceiveBuffer arrives with
    // MSG_TRUNC set.
    std::vector<std::byte> buffer = std::vector<std::byte>(kReceiveBuffer);
};

namespace {

void Log(UpdaterContext *ctx, unsigned level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Formats into 512 bytes, so a longer message is cut off. A missing context or log makes this do
// nothing.
void Log(UpdaterContext *ctx, unsigned level, const char *format, ...) {
    if (ctx == nullptr || ctx->log == nullptr) {
        return;
    }
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    UpdComLogWrite(ctx->log, level, "%s\n", text);
}

// Re-reads the WAN interface set through the LAN rule. On success state.wan is replaced; on any
// failure the previous set stays and wanStale marks it for a retry.
void RefreshWan(UpdaterContext *ctx, UpdaterEventMonitorImpl *m) {
    m->rule.owner = "Events: ";
    m->rule.stale = true;
    const char *step = "";
    // The rule logs the WAN interfaces itself when they change.
    int rv = UpdaterLanRuleRefresh(&m->rule, ctx != nullptr ? ctx->log : nullptr, &step);
    if (rv != 0) {
        // The previous set stays; the next route notification or iteration tries again.
        Log(ctx, m->wanStale ? UPDCOM_LOG_DEBUG : UPDCOM_LOG_ERROR,
            "Events: interface dump failed (%s): %s (errno %d)", step, strerror(rv), rv);
        m->wanStale = true;
        return;
    }
    m->wanStale = false;
    try {
        m->state.wan = m->rule.decision.wan;
    } catch (const std::bad_alloc &) {
        m->wanStale = true;
        return;
    }
    m->wanKnown = true;
}

// The first event of a burst sets the earliest firing time. Later events only move lastEvent. For
// example, if the last event iteration ran at t=10 s and an event arrives at 11 s, fireAt becomes
// max(12, 13), which is 13 s.
void Schedule(UpdaterContext *ctx, UpdaterEventMonitorImpl *m, const std::string &why) {
    Clock::time_point now = Clock::now();
    m->lastEvent = now;
    if (m->pending) {
        Log(ctx, UPDCOM_LOG_DEBUG, "Events: %s (iteration already due)", why.c_str());
        return;
    }
    m->firstEvent = now;
    m->fireAt = now + kSettle;
    if (m->anyEventIteration) {
        m->fireAt = std::max(m->fireAt, m->lastEventIteration + kMinSpacing);
    }
    m->pending = true;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(m->fireAt - now).count();
    Log(ctx, UPDCOM_LOG_INFO, "Events: %s: iteration in %lld ms", why.c_str(),
        static_cast<long long>(ms));
}

// When the gathered burst's iteration is due.
Clock::time_point Due(const UpdaterEventMonitorImpl *m) {
    // For example, with the first event at 0 s and the last at 0.9 s, Due is max(1, min(1.2, 2)),
    // which is 1.2 s. If events keep arriving until 1.9 s, min(2.2, 2) caps it at 2 s, unless the
    // spacing has pushed fireAt later.
    return std::max(m->fireAt, std::min(m->lastEvent + kQuiet, m->firstEvent + kSettleLimit));
}

// Reads every queued notification without blocking and schedules an iteration for those that
// matter. A read error other than interruption, would-block or overflow closes the socket for
// good.
void Drain(UpdaterContext *ctx, UpdaterEventMonitorImpl *m) {
    // Bounded: a kernel that never stops sending cannot keep the loop here.
    for (int round = 0; round < 4096; ++round) {
        sockaddr_nl from{};
        iovec iov{m->buffer.data(), m->buffer.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = recvmsg(m->monitor.get(), &msg, MSG_DONTWAIT);
        if (n < 0) {
            int error = errno;
            if (error == EINTR) {
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return;
            }
            if (error == ENOBUFS) {
                // Notifications were dropped: what they said is unknown.
                RefreshWan(ctx, m);
                Schedule(ctx, m, "notifications were lost");
                continue;
            }
            Log(ctx, UPDCOM_LOG_ERROR,
                "Events: reading notifications failed: %s; events no "
                "longer start iterations",
                strerror(error));
            m->monitor.reset();
            return;
        }
        // A nonzero nl_pid means the sender was not the kernel, and such messages are skipped. A
        // truncated datagram cannot be judged, so it schedules an iteration without being read.
        if (from.nl_pid != 0 || (msg.msg_flags & MSG_TRUNC) != 0) {
            if ((msg.msg_flags & MSG_TRUNC) != 0) {
                Schedule(ctx, m, "a notification was cut");
            }
            continue;
        }
        UpdaterEventVerdict verdict;
        try {
            verdict = UpdaterEventsJudge(
                std::span<const std::byte>(m->buffer.data(), static_cast<size_t>(n)), &m->state);
        } catch (const std::bad_alloc &) {
            verdict.iterate = true;
            verdict.why = "out of memory judging a notification";
        }
        // The WAN set is refreshed before Schedule, so the messages judged after this datagram
        // already use the new set.
        if (verdict.routesChanged) {
            RefreshWan(ctx, m);
        }
        if (verdict.iterate) {
            Schedule(ctx, m, verdict.why);
        }
    }
}

// The listener stored a new address for a listed device: does any advertised address now
// differ from what the last merge saw?
void CheckAdvertisements(UpdaterContext *ctx, UpdaterEventMonitorImpl *m) {
    // Copies the parseable MAC and address pairs while holding the read lock, then judges them
    // after releasing it, so Schedule's logging runs without the lock held.
    if (ctx->listener.naTable == nullptr || ctx->listener.naLock == nullptr) {
        return;
    }
    std::vector<std::pair<uint64_t, in6_addr>> found;
    {
        ReadGuard guard(ctx->listener.naLock);
        for (apr_hash_index_t *hi = apr_hash_first(nullptr, ctx->listener.naTable); hi != nullptr;
             hi = apr_hash_next(hi)) {
            const void *key = nullptr;
            void *value = nullptr;
            apr_hash_this(hi, &key, nullptr, &value);
            uint64_t mac = 0;
            in6_addr address{};
            if (UpdaterEventsMacValue(static_cast<const char *>(key), &mac) &&
                inet_pton(AF_INET6, static_cast<const char *>(value), &address) == 1) {
                found.emplace_back(mac, address);
            }
        }
    }
    for (const auto &[mac, address] : found) {
        if (UpdaterEventsAdvertisementMatters(m->state, mac, address)) {
            Schedule(ctx, m,
                     "advertisement of " + AddressText(AF_INET6, &address) + " for " +
                         MacText(mac));
            // One matching advertisement is enough, because Schedule gathers any further ones into
            // the same pending iteration.
            return;
        }
    }
}

// Text that is not a valid IPv6 address is skipped without an error.
void AddKnown(std::vector<UpdaterKnownAddress> *known, uint64_t mac, const char *text) {
    in6_addr address{};
    if (text != nullptr && inet_pton(AF_INET6, text, &address) == 1) {
        known->push_back({mac, address});
    }
}

// What the merge saw and published: an event that brings nothing else changes nothing.
void LearnPublished(const UpdaterHandle *handle, UpdaterEventMonitorImpl *m) {
    // Builds `listed` from the published devices' MACs. `known` collects their published address
    // and accepted addresses, the observed LAN neighbours of listed devices, and every listener
    // entry. Each list is swapped in whole once it is complete.
    const UpdaterContext *ctx = &handle->context;
    std::vector<uint64_t> listed;
    std::vector<UpdaterKnownAddress> known;
    for (const PublishedDevice &device : handle->published.devices) {
        uint64_t mac = 0;
        if (!UpdaterEventsMacValue(device.mac.c_str(), &mac)) {
            continue;
        }
        listed.push_back(mac);
        AddKnown(&known, mac, device.ipv6.c_str());
        for (const UpdaterIpv6 &ip : device.accepted) {
            in6_addr address{};
            std::memcpy(address.s6_addr, ip.bytes, sizeof ip.bytes);
            known.push_back({mac, address});
        }
    }
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    // Neighbours are filtered by the sorted `listed` list, so only listed devices' observed
    // addresses become known.
    for (const UpdaterNeighbour &n : handle->observed.lan.table) {
        uint64_t mac = 0;
        if (UpdaterEventsMacValue(n.mac.c_str(), &mac) &&
            std::binary_search(listed.begin(), listed.end(), mac)) {
            AddKnown(&known, mac, n.ipv6.c_str());
        }
    }
    if (ctx->listener.naTable != nullptr && ctx->listener.naLock != nullptr) {
        ReadGuard guard(ctx->listener.naLock);
        for (apr_hash_index_t *hi = apr_hash_first(nullptr, ctx->listener.naTable); hi != nullptr;
             hi = apr_hash_next(hi)) {
            const void *key = nullptr;
            void *value = nullptr;
            apr_hash_this(hi, &key, nullptr, &value);
            uint64_t mac = 0;
            // Listener entries are added for any parseable MAC, not only listed ones. Addresses
            // that do not belong to a listed device never matter, because AdvertisementMatters
            // checks `listed` first.
            if (UpdaterEventsMacValue(static_cast<const char *>(key), &mac)) {
                AddKnown(&known, mac, static_cast<const char *>(value));
            }
        }
    }
    UpdaterEventsSortKnown(&known);
    // The swaps happen only after every step that can throw, so a bad_alloc in AfterIteration
    // leaves the previous lists whole.
    m->state.listed.swap(listed);
    m->state.known.swap(known);
}

} // namespace

UpdaterEventMonitor::UpdaterEventMonitor() : impl_(std::make_unique<UpdaterEventMonitorImpl>()) {}
UpdaterEventMonitor::~UpdaterEventMonitor() = default;

void UpdaterEventMonitor::Open(UpdaterContext *ctx) {
    if (ctx->listener.naEventFd < 0) {
        Log(ctx, UPDCOM_LOG_ERROR, "Events: no eventfd; advertisements wait for the timer");
    }
    // The socket is non-blocking, which lets Drain's MSG_DONTWAIT loop end on EAGAIN once the
    // queue is empty.
    UpdComFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!fd.valid()) {
        Log(ctx, UPDCOM_LOG_ERROR, "Events: netlink socket: %s; only the timer starts iterations",
            strerror(errno));
        return;
    }
    int size = kReceiveQueueBytes;
    // SO_RCVBUFFORCE is refused without CAP_NET_ADMIN, in which case SO_RCVBUF is tried and its
    // result is ignored.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // These are the link, IPv4 and IPv6 address, IPv4 and IPv6 route, and neighbour groups that
    // JudgeLink, JudgeAddress, JudgeRoute and JudgeNeighbour handle.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                      RTMGRP_IPV6_ROUTE | RTMGRP_NEIGH;
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        Log(ctx, UPDCOM_LOG_ERROR, "Events: netlink bind: %s; only the timer starts iterations",
            strerror(errno));
        return;
    }
    // The socket is stored only after bind succeeds. On any failure `monitor` stays invalid, and
    // Wait polls only the eventfd.
    impl_->monitor = std::move(fd);
    RefreshWan(ctx, impl_.get());
}

void UpdaterEventMonitor::AfterIteration(UpdaterHandle *handle, int rv, unsigned intervalSeconds) {
    UpdaterContext *ctx = &handle->context;
    UpdaterEventMonitorImpl *m = impl_.get();
    // The iteration covered whatever was pending.
    m->pending = false;
    // A failed WAN refresh is retried here only while the netlink socket is open.
    if (m->wanStale && m->monitor.valid()) {
        RefreshWan(ctx, m);
    }
    // Learning runs before the status is written, so the status and the next judgments use the
    // newly published state.
    try {
        LearnPublished(handle, m);
        UpdaterStatusAfterIteration(handle, &m->status, rv, intervalSeconds, m->state.wan,
                                    m->cause);
    } catch (const std::bad_alloc &) {
        Log(ctx, UPDCOM_LOG_ERROR, "Events: out of memory after the iteration");
    }
    m->cause = "signal";
}

UpdaterWake UpdaterEventMonitor::Wait(UpdaterContext *ctx, Clock::time_point deadline,
                                      const sigset_t *signals, bool (*interrupted)()) {
    UpdaterEventMonitorImpl *m = impl_.get();
    const int naEventFd = ctx != nullptr ? ctx->listener.naEventFd : -1;
    for (;;) {
        Clock::time_point now = Clock::now();
        // A due event wins over the deadline when both have passed, and it records the time used
        // for kMinSpacing.
        if (m->pending && now >= Due(m)) {
            m->pending = false;
            m->anyEventIteration = true;
            m->lastEventIteration = now;
            m->cause = "event";
            return UpdaterWake::Event;
        }
        if (now >= deadline) {
            m->cause = "timer";
            return UpdaterWake::Timer;
        }
        // The wait ends at the deadline, or earlier when a pending burst falls due first.
        Clock::time_point until = m->pending ? std::min(deadline, Due(m)) : deadline;
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
        // The nanosecond count is split into seconds and a remainder. For example, 1500000000 ns
        // becomes {1, 500000000}.
        timespec timeout{static_cast<time_t>(left / 1000000000),
                         static_cast<long>(left % 1000000000)};

        pollfd fds[2]{};
        nfds_t count = 0;
        if (m->monitor.valid()) {
            fds[count].fd = m->monitor.get();
            fds[count].events = POLLIN;
            ++count;
        }
        if (naEventFd >= 0) {
            fds[count].fd = naEventFd;
            fds[count].events = POLLIN;
            ++count;
        }
        sigset_t saved;
        // Blocking the signals before asking interrupted() and passing the old mask to ppoll means
        // that a signal arriving between the two still interrupts the wait.
        pthread_sigmask(SIG_BLOCK, signals, &saved);
        if (interrupted != nullptr && interrupted()) {
            pthread_sigmask(SIG_SETMASK, &saved, nullptr);
            return UpdaterWake::Signal;
        }
        int ready = ppoll(fds, count, &timeout, &saved);
        // errno is saved before pthread_sigmask, which could change it.
        int error = errno;
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        if (ready < 0) {
            if (error == EINTR) {
                return UpdaterWake::Signal;
            }
            Log(ctx, UPDCOM_LOG_ERROR, "Events: poll failed: %s", strerror(error));
            // Any poll error other than EINTR closes the netlink socket, and the loop goes on
            // waiting with the eventfd and the deadline only.
            m->monitor.reset();
            continue;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (fds[i].fd == naEventFd) {
                uint64_t counter = 0;
                // Reading resets the eventfd counter, so the descriptor stops polling readable
                // until the listener writes again.
                if (read(naEventFd, &counter, sizeof counter) < 0) {
                    // Only an empty counter fails: nothing to do.
                }
                CheckAdvertisements(ctx, m);
            } else {
                // Every other ready descriptor is the netlink socket.
                Drain(ctx, m);
            }
        }
    }
}

int UpdaterEventsCreateNaEventFd(UpdaterContext *ctx) {
    // Creates the eventfd and stores it in ctx->listener.naEventFd.
    return UpdaterCreateNaWakeFd(&ctx->listener.naEventFd);
}

void UpdaterEventsNaChanged(const UpdaterContext *ctx) {
    if (ctx->listener.naEventFd >= 0) {
        uint64_t one = 1;
        // Adding 1 to the counter makes the main thread's ppoll return on the eventfd, which leads
        // to CheckAdvertisements.
        if (write(ctx->listener.naEventFd, &one, sizeof one) < 0) {
            // A full counter already says that something changed.
        }
    }
}
