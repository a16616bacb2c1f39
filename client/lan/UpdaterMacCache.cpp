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

constexpr std::string_view kRecordSeparators = " \t\r\n";
constexpr std::string_view kFieldSeparators = "; \t";
constexpr const char *kNone = UPDATER_NO_ADDRESS;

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
    std::string_view view() const { return {text, std::strlen(text)}; }
    char text[18] = {};
};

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

bool DeviceAddress(const std::string &ip, const UpdaterRouterAddresses *router) {
    in6_addr address{};
    return router != nullptr && inet_pton(AF_INET6, ip.c_str(), &address) == 1 &&
           UpdaterIsDeviceAddress(address, *router, 0);
}

// The listener's latest advertisement of mac that can be the device's address; empty when
// none.
std::string Advertised(const UpdaterNeighbours &lan, const LowerMac &mac) {
    const std::string_view want = mac.view();
    for (const UpdaterNeighbour &n : lan.advertised) {
        if (!mac.empty() && n.mac == want &&
            DeviceAddress(n.ipv6, lan.router ? &*lan.router : nullptr)) {
            return n.ipv6;
        }
    }
    return {};
}

// What the neighbour table says of one device: whether it still holds the published address,
// and its first other plausible address.
struct NeighbourView {
    bool holdsPublished = false;
    bool holdsAdvertised = false;
    const std::string *first = nullptr;
};

NeighbourView ViewNeighbours(const UpdaterNeighbours &lan, const PublishedDevice &device,
                             const LowerMac &mac, const std::string &advertised) {
    NeighbourView view;
    if (mac.empty()) {
        return view;
    }
    const UpdaterRouterAddresses *router = lan.router ? &*lan.router : nullptr;
    const std::string_view want = mac.view();
    for (const UpdaterNeighbour &n : lan.table) {
        if (n.mac != want || !DeviceAddress(n.ipv6, router)) {
            continue;
        }
        if (n.ipv6 == device.ipv6) {
            view.holdsPublished = true;
        } else if (view.first == nullptr) {
            view.first = &n.ipv6;
        }
        if (!advertised.empty() && n.ipv6 == advertised) {
            view.holdsAdvertised = true;
        }
    }
    return view;
}

} // namespace

int UpdaterUtilsReadMacFile(UpdaterContext *ctx, std::vector<PublishedDevice> *devices,
                            apr_pool_t *pool) {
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
    rv = UpdaterUtilsParseMacFile(ctx, text, devices);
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

int UpdaterUtilsParseMacFile(UpdaterContext *ctx, const char *text,
                             std::vector<PublishedDevice> *devices) {
    if (ctx == nullptr || text == nullptr || devices == nullptr) {
        return UPDATER_EINVAL;
    }
    int rv = 0;
    try {
        Tokens records(text, kRecordSeparators);
        std::string_view record;
        while (records.Next(&record)) {
            std::string fields[3];
            Tokens parts(record, kFieldSeparators);
            bool whole = true;
            for (std::string &field : fields) {
                std::string_view part;
                if (!parts.Next(&part)) {
                    whole = false;
                    break;
                }
                field = part;
            }
            if (!whole || !ValidRecord(fields[0].c_str(), fields[1].c_str(), fields[2].c_str())) {
                // A person or a torn write can put anything here, and the MAC goes into the
                // update URL as it stands.
                UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR,
                               "%s holds a record that is no device: \"%s\"\n",
                               ctx->macFilePath != nullptr ? ctx->macFilePath : "kivo.mac",
                               UpdaterPrintable(record).c_str());
                rv = UPDATER_EINVAL;
                continue;
            }
            PublishedDevice device;
            device.mac = std::move(fields[0]);
            device.ipv6 = std::move(fields[1]);
            device.ipv4 = std::move(fields[2]);
            devices->push_back(std::move(device));
        }
    } catch (const std::bad_alloc &) {
        return UPDATER_ENOMEM;
    }
    return rv;
}

std::string UpdaterUtilsBuildMacFileText(const std::vector<PublishedDevice> &devices) {
    std::string text;
    for (const PublishedDevice &d : devices) {
        text += d.mac + ";" + d.ipv6 + ";" + d.ipv4 + "\n";
    }
    // An empty list is still a list: the file must exist so that the service is not asked
    // again.
    return text.empty() ? " " : text;
}

int UpdaterUtilsCommitMacs(UpdaterContext *ctx, const Published &published, UpdaterListState list,
                           std::string *written, apr_pool_t *pool) {
    // A list that stands in for a failed query is not the account's: kivo.mac stays away.
    if (list == UpdaterListState::Unknown) {
        return 0;
    }
    std::string text;
    try {
        text = UpdaterUtilsBuildMacFileText(published.devices);
    } catch (const std::bad_alloc &) {
        return UPDATER_ENOMEM;
    }
    if (text == *written && UpdaterFileExists(ctx->macFilePath, pool)) {
        return 0;
    }
    // A failed write (a full disk) leaves the old content whole and *written as it was: the
    // next commit writes again.
    int rv = UpdaterWriteFile(ctx->macFilePath, text.data(), text.size(), pool);
    if (rv == 0) {
        written->swap(text);
    }
    return rv;
}

void UpdaterUtilsLogCachedMacs(UpdaterContext *ctx, const std::vector<PublishedDevice> &devices) {
    if (devices.empty()) {
        return;
    }
    UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO, "Cached macs and ips:\n");
    for (const PublishedDevice &d : devices) {
        UpdComLogWriteEx(ctx->log, UPDCOM_LOG_RAW, UPDCOM_LOG_INFO, "    %s  %s  %s\n",
                         d.mac.c_str(), d.ipv6.c_str(), d.ipv4.c_str());
    }
}

namespace {

// The main thread's own LAN rule (the listener keeps another), dumped again at every
// iteration's device step: nothing tells this thread of a change in between. It outlives a
// handle so that interfaces stay WAN while no default route exists.
UpdaterLanRule gLanRule;

} // namespace

int UpdaterUtilsDiscoverNeighbours(UpdaterContext *ctx, apr_array_header_t *neighbours) {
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
    rv = UpdaterUtilsGetNeighbours(neighbours, keep, &filter, &step);
    if (rv != 0) {
        return report("neighbour dump", step, rv);
    }
    apr_array_header_t *array = neighbours;
    if (array == nullptr || array->nelts == 0) {
        return rv;
    }
    UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO,
                   "Discovered the following macs and ips neighbours:\n");
    const auto *entries = reinterpret_cast<const MacEntry *>(array->elts);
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

int UpdaterUtilsRouterAddresses(UpdaterContext *ctx, UpdaterNeighbours *lan) {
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
        lan->router.reset();
        return rv;
    }
    lan->router = std::move(router);
    return 0;
}

int UpdaterUtilsResolveMacAddresses(UpdComLog *log, const std::vector<PublishedDevice> &devices,
                                    const UpdaterNeighbours &lan,
                                    std::vector<ObservedDevice> *observed) {
    try {
        std::vector<ObservedDevice> chosen;
        chosen.reserve(devices.size());
        bool advertisementsLogged = false;
        for (const PublishedDevice &device : devices) {
            const LowerMac mac(device.mac.c_str());
            const std::string advertised = Advertised(lan, mac);
            const NeighbourView view = ViewNeighbours(lan, device, mac, advertised);

            // A device with addresses in two prefixes (or during a renumbering) keeps the one
            // published while the kernel still holds it as reachable, or while it is the
            // device's latest advertisement: taking the table's other address would alternate
            // for ever.
            ObservedDevice seen;
            seen.mac = device.mac;
            if (!advertised.empty() && advertised != device.ipv6 &&
                !(view.holdsPublished && view.holdsAdvertised)) {
                if (!advertisementsLogged) {
                    UpdComLogWrite(log, UPDCOM_LOG_INFO,
                                   "Received neighbours advertisements for:\n");
                    advertisementsLogged = true;
                }
                UpdComLogWriteEx(log, UPDCOM_LOG_RAW, UPDCOM_LOG_INFO, "    %s  %s\n",
                                 device.mac.c_str(), advertised.c_str());
                seen.ipv6 = advertised;
                seen.learned = UpdaterLearned::Advertisement;
            } else if (!view.holdsPublished && advertised != device.ipv6 && view.first != nullptr) {
                seen.ipv6 = *view.first;
                seen.learned = UpdaterLearned::NeighbourTable;
            } else {
                UpdComLogWrite(log, UPDCOM_LOG_DEBUG, "No new address for mac %s\n",
                               device.mac.c_str());
            }
            chosen.push_back(std::move(seen));
        }
        observed->swap(chosen);
    } catch (const std::bad_alloc &) {
        return UPDATER_ENOMEM;
    }
    return 0;
}
