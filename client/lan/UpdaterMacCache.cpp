#include "UpdaterLan.h"
#include "UpdaterLanRule.h"
#include "UpdaterNetlink.h"
#include "UpdaterUpdate.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_hash.h>
#include <apr_strings.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace {

// Addresses in one /64 stay in one cache entry: a device's stable and temporary addresses
// share it, a move to another network does not.
constexpr size_t kPrefixBytes = 8;
// An entry is restarted when it already holds more than this many addresses.
constexpr int kMaxCachedIps = 100;

constexpr std::string_view kRecordSeparators = " \t\r\n";
constexpr std::string_view kFieldSeparators = "; \t";
constexpr const char *kNone = "none";

struct FreeDeleter {
    void operator()(char *text) const noexcept { std::free(text); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

MacEntry *Entries(apr_array_header_t *array) {
    return reinterpret_cast<MacEntry *>(array->elts);
}

bool SameText(const char *a, const char *b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

const char *OrNone(const char *text) {
    return text != nullptr ? text : kNone;
}

// Splits text at runs of separators; each call yields the next non-empty token.
class Tokens {
  public:
    Tokens(std::string_view text, std::string_view separators)
        : rest_(text), separators_(separators) {}

    bool Next(std::string_view *token) {
        apr_size_t start = rest_.find_first_not_of(separators_);
        if (start == std::string_view::npos) {
            rest_ = {};
            return false;
        }
        rest_.remove_prefix(start);
        apr_size_t end = rest_.find_first_of(separators_);
        if (end == std::string_view::npos) {
            end = rest_.size();
        }
        *token = rest_.substr(0, end);
        rest_.remove_prefix(end);
        return true;
    }

  private:
    std::string_view rest_;
    std::string_view separators_;
};

char *HeapCopy(std::string_view text) {
    return strndup(text.data(), text.size());
}

// The pool that macCache and every entry's parent pool live in.
apr_pool_t *MacCachePool(UpdaterContext *ctx) {
    return ctx->pool;
}

MacCacheEntry *FindMacCache(UpdaterContext *ctx, const char *mac) {
    return static_cast<MacCacheEntry *>(apr_hash_get(ctx->macCache, mac, APR_HASH_KEY_STRING));
}

// The first 64 bits of ip; false when ip is no IPv6 text.
bool PrefixOf(const char *ip, unsigned char (&prefix)[kPrefixBytes]) {
    in6_addr address{};
    if (inet_pton(AF_INET6, ip, &address) != 1) {
        return false;
    }
    std::memcpy(prefix, address.s6_addr, kPrefixBytes);
    return true;
}

bool SamePrefix(const MacCacheEntry *entry, const char *ip) {
    unsigned char prefix[kPrefixBytes];
    return entry->prefixKnown && PrefixOf(ip, prefix) &&
           std::memcmp(entry->prefix, prefix, kPrefixBytes) == 0;
}

bool HoldsIp(const MacCacheEntry *entry, const char *ip) {
    const auto *ips = reinterpret_cast<const char *const *>(entry->ips->elts);
    for (int i = 0; i < entry->ips->nelts; ++i) {
        if (SameText(ips[i], ip)) {
            return true;
        }
    }
    return false;
}

// Drops the entry and creates it anew with ip alone, reusing its pool.
bool RestartMacCache(UpdaterContext *ctx, const char *mac, const char *ip, MacCacheEntry *entry) {
    apr_pool_t *pool = entry->pool;
    UpdaterUtilsClearMacCache(ctx, mac, entry);
    return UpdaterUtilsCreateMacCache(ctx, mac, ip, pool) == 0;
}

// "none", or an address of family as inet_pton reads it.
bool AddressOrNone(const char *text, int family) {
    unsigned char address[sizeof(in6_addr)];
    return std::strcmp(text, kNone) == 0 || inet_pton(family, text, address) == 1;
}

bool ValidRecord(const char *mac, const char *ipv6, const char *ipv4) {
    return UpdaterIsMacText(mac) && AddressOrNone(ipv6, AF_INET6) && AddressOrNone(ipv4, AF_INET);
}

// A listed MAC as the neighbour dump and the listener write MACs: in lower case. A device
// list may name them in upper case; they stay as listed. Empty for anything but a MAC text.
struct LowerMac {
    explicit LowerMac(const char *mac) {
        if (mac == nullptr || std::strlen(mac) != sizeof text - 1) {
            return;
        }
        for (size_t i = 0; i < sizeof text - 1; ++i) {
            text[i] = static_cast<char>(tolower(static_cast<unsigned char>(mac[i])));
        }
    }
    bool empty() const { return text[0] == '\0'; }
    char text[18] = {};
};

// The advertised address of mac, copied while the listener is kept out of naTable.
HeapText AdvertisedIp(UpdaterContext *ctx, const LowerMac &mac) {
    if (ctx->naTable == nullptr || ctx->naLock == nullptr || mac.empty()) {
        return nullptr;
    }
    ReadGuard guard(ctx->naLock);
    const auto *value =
        static_cast<const char *>(apr_hash_get(ctx->naTable, mac.text, APR_HASH_KEY_STRING));
    return HeapText(value != nullptr ? strdup(value) : nullptr);
}

bool DeviceAddress(const char *ip, const UpdaterRouterAddresses *router) {
    in6_addr address{};
    return router != nullptr && ip != nullptr && inet_pton(AF_INET6, ip, &address) == 1 &&
           UpdaterIsDeviceAddress(address, *router, 0);
}

// What the neighbour table says of one device: whether it still holds the published address,
// and its first other plausible address.
struct NeighbourView {
    bool holdsPublished = false;
    bool holdsAdvertised = false;
    const char *first = nullptr;
};

NeighbourView ViewNeighbours(UpdaterContext *ctx, const MacEntry &device, const LowerMac &mac,
                             const char *advertised, const UpdaterRouterAddresses *router) {
    NeighbourView view;
    if (ctx->neighbourArray == nullptr || mac.empty()) {
        return view;
    }
    const MacEntry *neighbours = Entries(ctx->neighbourArray);
    for (int i = 0; i < ctx->neighbourArray->nelts; ++i) {
        const MacEntry &n = neighbours[i];
        if (n.mac == nullptr || n.ipv6 == nullptr || std::strcmp(n.mac, mac.text) != 0 ||
            !DeviceAddress(n.ipv6, router)) {
            continue;
        }
        if (SameText(n.ipv6, device.ipv6)) {
            view.holdsPublished = true;
        } else if (view.first == nullptr) {
            view.first = n.ipv6;
        }
        if (SameText(n.ipv6, advertised)) {
            view.holdsAdvertised = true;
        }
    }
    return view;
}

unsigned PrefixLength(const sockaddr *mask) {
    if (mask == nullptr || mask->sa_family != AF_INET6) {
        return 128;
    }
    const auto *bytes = reinterpret_cast<const sockaddr_in6 *>(mask)->sin6_addr.s6_addr;
    unsigned bits = 0;
    for (size_t i = 0; i < 16; ++i) {
        unsigned char b = bytes[i];
        while ((b & 0x80) != 0) {
            ++bits;
            b = static_cast<unsigned char>(b << 1);
        }
        if (bytes[i] != 0xff) {
            break;
        }
    }
    return bits;
}

bool InPrefix(const in6_addr &address, const UpdaterIfAddress &own) {
    unsigned bits = std::min(own.prefixLength, 128u);
    unsigned whole = bits / 8;
    if (std::memcmp(address.s6_addr, own.address.s6_addr, whole) != 0) {
        return false;
    }
    unsigned rest = bits % 8;
    if (rest == 0) {
        return true;
    }
    auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (address.s6_addr[whole] & mask) == (own.address.s6_addr[whole] & mask);
}

struct IfAddrsDeleter {
    void operator()(ifaddrs *list) const noexcept { freeifaddrs(list); }
};

const char *PoolCopyOrNull(apr_pool_t *pool, const char *text) {
    return text != nullptr ? apr_pstrdup(pool, text) : nullptr;
}

} // namespace

int UpdaterUtilsReadMacFile(UpdaterContext *ctx, apr_pool_t *pool) {
    apr_status_t rv = UpdaterStatFile(ctx->macFilePath);
    if (rv != APR_SUCCESS) {
        return rv;
    }
    char *text = nullptr;
    rv = UpdaterReadFile(ctx->macFilePath, &text, pool);
    if (rv != 0) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "Reading error. Removing %s\n\n",
                       ctx->macFilePath);
        apr_file_remove(ctx->macFilePath, pool);
        return rv;
    }
    rv = UpdaterUtilsParseMacFile(ctx, text);
    if (rv != 0) {
        // The good records stay in the list; without the file the first device step asks the
        // service for the whole list again.
        UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "Parsing error. Removing %s\n\n",
                       ctx->macFilePath);
        apr_file_remove(ctx->macFilePath, pool);
        return rv;
    }
    return 0;
}

int UpdaterUtilsParseMacFile(UpdaterContext *ctx, char *text) {
    if (ctx == nullptr || ctx->modMacArray == nullptr || text == nullptr) {
        return UPDATER_EINVAL;
    }
    int rv = 0;
    Tokens records(text, kRecordSeparators);
    std::string_view record;
    while (records.Next(&record)) {
        HeapText fields[3];
        Tokens parts(record, kFieldSeparators);
        bool whole = true;
        for (HeapText &field : fields) {
            std::string_view part;
            if (!parts.Next(&part)) {
                whole = false;
                break;
            }
            field.reset(HeapCopy(part));
            if (field == nullptr) {
                return UPDATER_ENOMEM;
            }
        }
        if (!whole || !ValidRecord(fields[0].get(), fields[1].get(), fields[2].get())) {
            // A person or a torn write can put anything here, and the MAC goes into the
            // update URL as it stands.
            UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR,
                           "%s holds a record that is no device: \"%s\"\n",
                           ctx->macFilePath != nullptr ? ctx->macFilePath : "kivo.mac",
                           UpdaterPrintable(record).c_str());
            rv = UPDATER_EINVAL;
            continue;
        }
        auto *entry = static_cast<MacEntry *>(apr_array_push(ctx->modMacArray));
        if (entry == nullptr) {
            return UPDATER_ENOMEM;
        }
        *entry = MacEntry{};
        entry->mac = fields[0].release();
        entry->ipv6 = fields[1].release();
        entry->ipv4 = fields[2].release();
    }
    return rv;
}

int UpdaterUtilsBuildMacFileText(UpdaterContext *ctx, char **text, apr_pool_t *pool) {
    if (ctx == nullptr || text == nullptr || pool == nullptr) {
        return UPDATER_EINVAL;
    }
    apr_array_header_t *array = ctx->modMacArray;
    if (array == nullptr || array->nelts == 0) {
        *text = nullptr;
        return 0;
    }
    const MacEntry *entries = Entries(array);
    apr_size_t length = 0;
    for (int i = 0; i < array->nelts; ++i) {
        const MacEntry &e = entries[i];
        length += std::strlen(OrNone(e.mac)) + std::strlen(OrNone(e.ipv6)) +
                  std::strlen(OrNone(e.ipv4)) + 3;
    }
    auto *result = static_cast<char *>(apr_palloc(pool, length + 1));
    if (result == nullptr) {
        return UPDATER_ENOMEM;
    }
    char *out = result;
    auto append = [&out](std::string_view part) {
        std::memcpy(out, part.data(), part.size());
        out += part.size();
    };
    for (int i = 0; i < array->nelts; ++i) {
        const MacEntry &e = entries[i];
        append(OrNone(e.mac));
        append(";");
        append(OrNone(e.ipv6));
        append(";");
        append(OrNone(e.ipv4));
        append("\n");
    }
    *out = '\0';
    *text = result;
    return 0;
}

void UpdaterUtilsLogCachedMacs(UpdaterContext *ctx) {
    apr_array_header_t *array = ctx->modMacArray;
    if (array == nullptr || array->nelts == 0) {
        return;
    }
    UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO, "Cached macs and ips:\n");
    const MacEntry *entries = Entries(array);
    for (int i = 0; i < array->nelts; ++i) {
        UpdComLogWriteEx(ctx->log, UPDCOM_LOG_RAW, UPDCOM_LOG_INFO, "    %s  %s  %s\n",
                         OrNone(entries[i].mac), OrNone(entries[i].ipv6), OrNone(entries[i].ipv4));
    }
}

void UpdaterUtilsFreeMacArray(apr_array_header_t *array) {
    if (array == nullptr) {
        return;
    }
    MacEntry *entries = Entries(array);
    for (int i = 0; i < array->nelts; ++i) {
        UpdaterUtilsFreeString(&entries[i].mac);
        UpdaterUtilsFreeString(&entries[i].ipv6);
        UpdaterUtilsFreeString(&entries[i].ipv4);
    }
    array->nelts = 0;
}

namespace {

// The main thread's own LAN rule (the listener keeps another), dumped again at every
// iteration's device step: nothing tells this thread of a change in between. It outlives a
// handle so that interfaces stay WAN while no default route exists.
UpdaterLanRule gLanRule;

} // namespace

int UpdaterUtilsDiscoverNeighbours(UpdaterContext *ctx) {
    UpdaterLanRule &rule = gLanRule;
    struct Filter {
        UpdaterContext *ctx;
        const UpdaterLanRule *rule;
    };
    auto report = [ctx](const char *what, const char *step, int error) {
        char text[128];
        UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "Device step: %s failed (%s): %s (errno %d)\n",
                       what, step, strerror_r(error, text, sizeof text), error);
        // 2 is "nothing to update" to the iteration: a failure must not read as one.
        return error == UPDATER_NOTHING_TO_UPDATE ? EIO : error;
    };
    rule.stale = true;
    const char *step = "";
    int rv = UpdaterLanRuleRefresh(&rule, ctx->log, &step);
    if (rv != 0) {
        return report("interface dump", step, rv);
    }
    Filter filter{ctx, &rule};
    UpdaterNeighbourFilter keep = [](void *data, int ifindex, const char *mac, const char *ipv6) {
        const auto *f = static_cast<const Filter *>(data);
        if (UpdaterLanRuleIsLan(*f->rule, ifindex)) {
            return true;
        }
        UpdComLogWrite(f->ctx->log, UPDCOM_LOG_DEBUG,
                       "Neighbour %s %s ignored: interface %d is not on the LAN\n", mac,
                       ipv6 != nullptr ? ipv6 : "-", ifindex);
        return false;
    };
    step = "";
    rv = UpdaterUtilsGetNeighbours(ctx->neighbourArray, keep, &filter, &step);
    if (rv != 0) {
        return report("neighbour dump", step, rv);
    }
    apr_array_header_t *array = ctx->neighbourArray;
    if (array == nullptr || array->nelts == 0) {
        return rv;
    }
    UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO,
                   "Discovered the following macs and ips neighbours:\n");
    const MacEntry *entries = Entries(array);
    for (int i = 0; i < array->nelts; ++i) {
        const char *mac = entries[i].mac != nullptr ? entries[i].mac : " ";
        const char *ipv6 = entries[i].ipv6 != nullptr ? entries[i].ipv6 : " ";
        UpdComLogWriteEx(ctx->log, UPDCOM_LOG_RAW, UPDCOM_LOG_INFO, "    %s  %s\n", mac, ipv6);
    }
    return rv;
}

int UpdaterGetRouterAddresses(UpdaterRouterAddresses *addresses, const UpdaterLanRule &rule) {
    if (addresses == nullptr) {
        return UPDATER_EINVAL;
    }
    ifaddrs *raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        return errno;
    }
    std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);
    try {
        UpdaterRouterAddresses found;
        for (const ifaddrs *ifa = list.get(); ifa != nullptr; ifa = ifa->ifa_next) {
            if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6) {
                continue;
            }
            UpdaterIfAddress own{};
            own.address = reinterpret_cast<const sockaddr_in6 *>(ifa->ifa_addr)->sin6_addr;
            own.prefixLength = PrefixLength(ifa->ifa_netmask);
            own.ifindex = static_cast<int>(if_nametoindex(ifa->ifa_name));
            own.lan = own.ifindex != 0 && UpdaterLanRuleIsLan(rule, own.ifindex);
            found.push_back(own);
        }
        *addresses = std::move(found);
    } catch (const std::bad_alloc &) {
        return UPDATER_ENOMEM;
    }
    return 0;
}

bool UpdaterIsDeviceAddress(const in6_addr &address, const UpdaterRouterAddresses &router,
                            int ifindex) {
    if (!UpdaterIsPublicAddress(&address, AF_INET6)) {
        return false;
    }
    bool onLink = false;
    for (const UpdaterIfAddress &own : router) {
        if (std::memcmp(&own.address, &address, sizeof address) == 0) {
            return false;
        }
        if (own.lan && (ifindex == 0 || own.ifindex == ifindex) && InPrefix(address, own)) {
            onLink = true;
        }
    }
    return onLink;
}

int UpdaterUtilsResolveMacAddresses(UpdaterContext *ctx) {
    UpdaterRouterAddresses router;
    // The device step refreshed the rule; only a merge without one dumps it here.
    int rv = gLanRule.known ? 0 : UpdaterLanRuleRefresh(&gLanRule, ctx->log);
    if (rv == 0) {
        rv = UpdaterGetRouterAddresses(&router, gLanRule);
    }
    if (rv != 0) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_WARNING,
                       "The router's addresses could not be read (error %d): no device moves\n",
                       rv);
    }
    return UpdaterResolveMacAddressesWith(ctx, rv == 0 ? &router : nullptr);
}

int UpdaterResolveMacAddressesWith(UpdaterContext *ctx, const UpdaterRouterAddresses *router) {
    apr_array_header_t *array = ctx->modMacArray;
    bool anyChanged = false;
    bool advertisementsLogged = false;
    int count = array != nullptr ? array->nelts : 0;
    for (int i = 0; i < count; ++i) {
        MacEntry &device = Entries(array)[i];
        const LowerMac mac(device.mac);
        HeapText advertised = AdvertisedIp(ctx, mac);
        if (advertised != nullptr && !DeviceAddress(advertised.get(), router)) {
            advertised.reset();
        }
        const NeighbourView view = ViewNeighbours(ctx, device, mac, advertised.get(), router);

        // A device with addresses in two prefixes (or during a renumbering) keeps the one
        // published while the kernel still holds it as reachable, or while it is the device's
        // latest advertisement: taking the table's other address would alternate for ever.
        const char *candidate = nullptr;
        if (advertised != nullptr && !SameText(advertised.get(), device.ipv6) &&
            !(view.holdsPublished && view.holdsAdvertised)) {
            if (!advertisementsLogged) {
                UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO,
                               "Received neighbours advertisements for:\n");
                advertisementsLogged = true;
            }
            UpdComLogWriteEx(ctx->log, UPDCOM_LOG_RAW, UPDCOM_LOG_INFO, "    %s  %s\n", device.mac,
                             advertised.get());
            candidate = advertised.get();
        } else if (!view.holdsPublished && !SameText(advertised.get(), device.ipv6)) {
            candidate = view.first;
        }

        // macCache only learns the address once the service has accepted it (commit).
        if (device.mac == nullptr || candidate == nullptr) {
            UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "Invalid mac or ip\n");
            device.ipv6Changed = 0;
        } else if (UpdaterUtilsMacIpIsNew(ctx, device.mac, candidate) == 1) {
            UpdaterUtilsSetString(&device.ipv6, candidate);
            device.ipv6Changed = 1;
        } else {
            device.ipv6Changed = 0;
        }

        if (UpdaterUtilsIpv4Changed(ctx, device.ipv4, ctx->hostIpv4) == 1) {
            UpdaterUtilsSetString(&device.ipv4, ctx->hostIpv4);
            device.ipv4Changed = 1;
        } else {
            device.ipv4Changed = 0;
        }
        if (device.ipv6Changed != 0 || device.ipv4Changed != 0) {
            anyChanged = true;
        }
    }
    if (!anyChanged) {
        ctx->devicesChanged = false;
    }
    return 0;
}

int UpdaterUtilsMacIpIsNew(UpdaterContext *ctx, const char *mac, const char *ip) {
    if (mac == nullptr || ip == nullptr || ctx->macCache == nullptr ||
        MacCachePool(ctx) == nullptr) {
        return 0;
    }
    const MacCacheEntry *entry = FindMacCache(ctx, mac);
    if (entry == nullptr || !SamePrefix(entry, ip) || entry->ips->nelts > kMaxCachedIps) {
        return 1;
    }
    return HoldsIp(entry, ip) ? 0 : 1;
}

int UpdaterUtilsAddMacIp(UpdaterContext *ctx, const char *mac, const char *ip) {
    if (mac == nullptr || ip == nullptr || ctx->macCache == nullptr ||
        MacCachePool(ctx) == nullptr) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "Invalid mac or ip\n");
        return 0;
    }
    MacCacheEntry *entry = FindMacCache(ctx, mac);
    if (entry == nullptr) {
        apr_pool_t *pool = nullptr;
        if (apr_pool_create(&pool, MacCachePool(ctx)) != APR_SUCCESS) {
            return 0;
        }
        if (UpdaterUtilsCreateMacCache(ctx, mac, ip, pool) != 0) {
            apr_pool_destroy(pool);
            return 0;
        }
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG,
                       "Created new cache for mac: %s with the ip: %s\n", mac, ip);
        return 1;
    }
    if (!SamePrefix(entry, ip)) {
        if (!RestartMacCache(ctx, mac, ip, entry)) {
            return 0;
        }
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG,
                       "The ip: %s has different prefix. The cache for mac %s was cleared\n", ip,
                       mac);
        return 1;
    }
    // Checked before the search: a full entry restarts even for an address it holds.
    if (entry->ips->nelts > kMaxCachedIps) {
        if (!RestartMacCache(ctx, mac, ip, entry)) {
            return 0;
        }
        UpdComLogWrite(ctx->log, UPDCOM_LOG_WARNING,
                       "The cache for mac %s reached max limit (100) and it was cleared. Created "
                       "new cache with the ip: %s\n",
                       mac, ip);
        return 1;
    }
    if (HoldsIp(entry, ip)) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG,
                       "The ip: %s was already present in the cache for mac: %s\n", ip, mac);
        return 0;
    }
    const char *copy = apr_pstrdup(entry->pool, ip);
    if (copy == nullptr) {
        return 0;
    }
    *static_cast<const char **>(apr_array_push(entry->ips)) = copy;
    UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG,
                   "The ip: %s was not found in cache for mac: %s and it was added\n", ip, mac);
    return 1;
}

int UpdaterUtilsCreateMacCache(UpdaterContext *ctx, const char *mac, const char *ip,
                               apr_pool_t *pool) {
    if (ctx == nullptr || ctx->macCache == nullptr || mac == nullptr || ip == nullptr ||
        pool == nullptr) {
        return -1;
    }
    auto *entry = static_cast<MacCacheEntry *>(apr_pcalloc(pool, sizeof(MacCacheEntry)));
    apr_array_header_t *ips = apr_array_make(pool, 4, sizeof(const char *));
    const char *ipCopy = apr_pstrdup(pool, ip);
    const char *key = apr_pstrdup(pool, mac);
    if (entry == nullptr || ips == nullptr || ipCopy == nullptr || key == nullptr) {
        return -1;
    }
    *static_cast<const char **>(apr_array_push(ips)) = ipCopy;
    entry->pool = pool;
    entry->prefixKnown = PrefixOf(ip, entry->prefix);
    entry->ips = ips;
    apr_hash_set(ctx->macCache, key, APR_HASH_KEY_STRING, entry);
    return 0;
}

void UpdaterUtilsClearMacCache(UpdaterContext *ctx, const char *mac, MacCacheEntry *entry) {
    if (ctx->macCache != nullptr && mac != nullptr) {
        apr_hash_set(ctx->macCache, mac, APR_HASH_KEY_STRING, nullptr);
    }
    if (entry != nullptr) {
        apr_pool_clear(entry->pool);
    }
}

void UpdaterUtilsClearAllMacCaches(UpdaterContext *ctx) {
    if (ctx->macCache == nullptr) {
        return;
    }
    // Removing the current element while iterating is allowed by apr_hash_next.
    for (apr_hash_index_t *hi = apr_hash_first(nullptr, ctx->macCache); hi != nullptr;
         hi = apr_hash_next(hi)) {
        const void *key = nullptr;
        apr_ssize_t keyLength = 0;
        void *value = nullptr;
        apr_hash_this(hi, &key, &keyLength, &value);
        auto *entry = static_cast<MacCacheEntry *>(value);
        apr_hash_set(ctx->macCache, key, keyLength, nullptr);
        apr_pool_destroy(entry->pool);
    }
}

int UpdaterUtilsIpv4Changed(UpdaterContext *ctx, const char *deviceIpv4, const char *hostIpv4) {
    if (!ctx->aRecord || deviceIpv4 == nullptr || hostIpv4 == nullptr) {
        return 0;
    }
    return std::strcmp(deviceIpv4, hostIpv4) != 0 ? 1 : 0;
}

void UpdaterUtilsSnapshotMacs(UpdaterContext *ctx, apr_pool_t *pool) {
    apr_array_header_t *array = ctx->modMacArray;
    int count = array != nullptr ? array->nelts : 0;
    apr_array_header_t *snapshot = apr_array_make(pool, count > 0 ? count : 1, sizeof(MacSnapshot));
    for (int i = 0; i < count; ++i) {
        const MacEntry &e = Entries(array)[i];
        auto *saved = static_cast<MacSnapshot *>(apr_array_push(snapshot));
        saved->ipv6 = PoolCopyOrNull(pool, e.ipv6);
        saved->ipv4 = PoolCopyOrNull(pool, e.ipv4);
    }
    ctx->macSnapshot = snapshot;
}

void UpdaterUtilsRollbackMacs(UpdaterContext *ctx) {
    apr_array_header_t *snapshot = ctx->macSnapshot;
    if (snapshot == nullptr) {
        return;
    }
    apr_array_header_t *array = ctx->modMacArray;
    int count = array != nullptr ? array->nelts : 0;
    const auto *saved = reinterpret_cast<const MacSnapshot *>(snapshot->elts);
    for (int i = 0; i < count && i < snapshot->nelts; ++i) {
        MacEntry &e = Entries(array)[i];
        if (saved[i].ipv6 != nullptr) {
            UpdaterUtilsSetString(&e.ipv6, saved[i].ipv6);
        } else {
            UpdaterUtilsFreeString(&e.ipv6);
        }
        if (saved[i].ipv4 != nullptr) {
            UpdaterUtilsSetString(&e.ipv4, saved[i].ipv4);
        } else {
            UpdaterUtilsFreeString(&e.ipv4);
        }
        e.ipv6Changed = 0;
        e.ipv4Changed = 0;
    }
    ctx->macSnapshot = nullptr;
}

int UpdaterUtilsCommitMacs(UpdaterContext *ctx, apr_pool_t *pool) {
    apr_array_header_t *array = ctx->modMacArray;
    int count = array != nullptr ? array->nelts : 0;
    for (int i = 0; i < count; ++i) {
        const MacEntry &e = Entries(array)[i];
        if (e.ipv6Changed != 0) {
            UpdaterUtilsAddMacIp(ctx, e.mac, e.ipv6);
        }
    }
    int rv = 0;
    // A write that failed (a full disk) left the old content behind: it is retried at each
    // later commit, unless this iteration's list is the stand-in for a failed query.
    if (ctx->macFileDue || (ctx->macFileStale && !ctx->macListFailed)) {
        char *text = nullptr;
        rv = UpdaterUtilsBuildMacFileText(ctx, &text, pool);
        if (rv == 0) {
            const char *data = text != nullptr ? text : " ";
            rv = UpdaterWriteFile(ctx->macFilePath, data, std::strlen(data), pool);
        }
        ctx->macFileStale = rv != 0;
    }
    ctx->macSnapshot = nullptr;
    ctx->macFileDue = false;
    return rv;
}
