// The daemon's sources of an iteration: the service through the iteration's update session,
// the kernel's neighbour table and the listener's advertisements.
#include "UpdaterUpdate.h"

#include "UpdaterLan.h"

#include <algorithm>
#include <cctype>
#include <new>
#include <string_view>

namespace {

class LiveSources final : public UpdaterSources {
  public:
    LiveSources(UpdaterContext *ctx, UpdComSession *session, apr_pool_t *pool)
        : ctx_(ctx), session_(session), pool_(pool) {}

    int HostAddresses(Observed *observed) override {
        return UpdaterUtilsGetHostAddresses(ctx_, session_, observed, pool_);
    }

    int DeviceListChanged(bool *changed) override {
        unsigned char flag = 0;
        int rv = UpdaterUtilsCheckIfModKivoMacArrayChanged(ctx_, pool_, &flag);
        *changed = rv == 0 && flag == 1;
        return rv;
    }

    int DeviceList(std::vector<std::string> *macs) override {
        return UpdaterUtilsGetModKivoMacArray(ctx_, session_, UPDATER_QUERY_CYCLE, macs, pool_);
    }

    int Neighbours(const std::vector<std::string> &macs, UpdaterNeighbours *lan) override {
        apr_array_header_t *dump = apr_array_make(pool_, 16, sizeof(MacEntry));
        if (dump == nullptr) {
            return UPDATER_ENOMEM;
        }
        int rv = UpdaterUtilsDiscoverNeighbours(ctx_, dump);
        if (rv != 0) {
            return rv;
        }
        try {
            // Only the listed devices' entries are kept: a router's table can hold thousands.
            // The dump writes MACs in lower case; a list may name them in upper case.
            std::vector<std::string> listed;
            for (const std::string &mac : macs) {
                std::string lower = mac;
                for (char &c : lower) {
                    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                }
                listed.push_back(std::move(lower));
            }
            std::sort(listed.begin(), listed.end());
            UpdaterNeighbours seen;
            const auto *entries = reinterpret_cast<const MacEntry *>(dump->elts);
            for (int i = 0; i < dump->nelts; ++i) {
                if (entries[i].mac != nullptr && entries[i].ipv6 != nullptr &&
                    std::binary_search(listed.begin(), listed.end(),
                                       std::string_view(entries[i].mac))) {
                    seen.table.push_back({entries[i].mac, entries[i].ipv6});
                }
            }
            rv = UpdaterUtilsAdvertisements(ctx_, macs, &seen.advertised);
            if (rv != 0) {
                return rv;
            }
            // Unreadable router addresses are logged and leave every device where it is.
            UpdaterUtilsRouterAddresses(ctx_, &seen);
            *lan = std::move(seen);
        } catch (const std::bad_alloc &) {
            return UPDATER_ENOMEM;
        }
        return 0;
    }

    int SendUpdate(const std::string &url) override {
        return UpdaterServiceFetch(ctx_, session_, url.c_str(), KIVO_IPV4_URL, nullptr, false);
    }

  private:
    UpdaterContext *ctx_;
    UpdComSession *session_;
    apr_pool_t *pool_;
};

} // namespace

std::unique_ptr<UpdaterSources> UpdaterMakeLiveSources(UpdaterContext *ctx, UpdComSession *session,
                                                       apr_pool_t *pool) {
    return std::unique_ptr<UpdaterSources>(new (std::nothrow) LiveSources(ctx, session, pool));
}
