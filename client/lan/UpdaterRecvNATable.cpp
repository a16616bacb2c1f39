// The listener's table: naTable and the device list the main thread hands over.
#include "UpdaterEvents.h"
#include "UpdaterLan.h"
#include "UpdaterRecvNAParts.h"

#include "UpdComUtils.h"

#include <apr_hash.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr size_t kMacLength = 6;

// Entries beyond this are refused even for listed MACs: the table must stay small whatever
// the device list holds.
constexpr unsigned kNaTableLimit = 1024;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

// The value of a MAC text ("xx:" x 5, "xx", either letter case): the service may list a
// device in upper case, and the listener writes MACs in lower case.
bool ParseMacText(const char *text, uint64_t *value) {
    if (text == nullptr || std::strlen(text) != kMacLength * 3 - 1) {
        return false;
    }
    uint64_t result = 0;
    for (size_t i = 0; i < kMacLength; ++i) {
        const char *pair = text + i * 3;
        int high = UpdcomUtilsHexValue(pair[0]);
        int low = UpdcomUtilsHexValue(pair[1]);
        if (high < 0 || low < 0 || (i + 1 < kMacLength && pair[2] != ':')) {
            return false;
        }
        result = (result << 8) | static_cast<uint64_t>(high << 4 | low);
    }
    *value = result;
    return true;
}

bool Listed(const UpdaterContext *ctx, uint64_t mac) {
    return ctx->listener.naListed != nullptr &&
           std::binary_search(ctx->listener.naListed,
                              ctx->listener.naListed + ctx->listener.naListedCount, mac);
}

} // namespace

void UpdaterNaStore(UpdaterContext *ctx, uint64_t macValue, const char *mac, const char *target) {
    bool listed = false;
    bool known = false;
    {
        ReadGuard guard(ctx->listener.naLock);
        listed = Listed(ctx, macValue);
        const auto *current = listed ? static_cast<const char *>(apr_hash_get(
                                           ctx->listener.naTable, mac, APR_HASH_KEY_STRING))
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
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: %s is not a listed device\n", kNaThreadName,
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
        WriteGuard guard(ctx->listener.naLock);
        // The list may have been replaced since the look-up.
        if (!Listed(ctx, macValue)) {
            return;
        }
        auto *previous =
            static_cast<char *>(apr_hash_get(ctx->listener.naTable, mac, APR_HASH_KEY_STRING));
        if (previous != nullptr) {
            // An existing entry keeps its stored key.
            apr_hash_set(ctx->listener.naTable, mac, APR_HASH_KEY_STRING, value.release());
            std::free(previous);
            changed = true;
        } else if (!key) {
            // Removed with its device since the look-up; it comes back with the next one.
        } else if (apr_hash_count(ctx->listener.naTable) >= kNaTableLimit) {
            full = true;
        } else {
            const char *stored = key.release();
            apr_hash_set(ctx->listener.naTable, stored, APR_HASH_KEY_STRING, value.release());
            changed = true;
        }
    }
    if (changed) {
        UpdaterEventsNaChanged(ctx);
    }
    if (full) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_DEBUG, "%s: table full (%u), %s not stored\n",
                       kNaThreadName, kNaTableLimit, mac);
    }
}

int UpdaterUtilsAdvertisements(UpdaterContext *ctx, const std::vector<std::string> &macs,
                               std::vector<UpdaterNeighbour> *advertised) {
    if (ctx == nullptr || advertised == nullptr) {
        return UPDATER_EINVAL;
    }
    try {
        std::vector<UpdaterNeighbour> found;
        if (ctx->listener.naTable != nullptr && ctx->listener.naLock != nullptr) {
            ReadGuard guard(ctx->listener.naLock);
            for (const std::string &listed : macs) {
                // The listener writes MACs in lower case; a list may name them in upper case.
                std::string mac = listed;
                for (char &c : mac) {
                    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                }
                const auto *value = static_cast<const char *>(
                    apr_hash_get(ctx->listener.naTable, mac.c_str(), APR_HASH_KEY_STRING));
                if (value != nullptr) {
                    found.push_back({mac, value});
                }
            }
        }
        advertised->swap(found);
    } catch (const std::bad_alloc &) {
        return UPDATER_ENOMEM;
    }
    return 0;
}

int UpdaterUtilsHandMacsToListener(UpdaterContext *ctx, const std::vector<std::string> &listed) {
    if (ctx == nullptr || ctx->listener.naTable == nullptr || ctx->listener.naLock == nullptr) {
        return UPDATER_EINVAL;
    }
    std::vector<uint64_t> macs;
    try {
        for (const std::string &mac : listed) {
            uint64_t value = 0;
            if (ParseMacText(mac.c_str(), &value)) {
                macs.push_back(value);
            }
        }
    } catch (const std::bad_alloc &) {
        return UPDATER_ENOMEM;
    }
    std::sort(macs.begin(), macs.end());
    macs.erase(std::unique(macs.begin(), macs.end()), macs.end());

    // Only this thread writes the list, so it may read it without the lock.
    if (ctx->listener.naListed != nullptr && ctx->listener.naListedCount == macs.size() &&
        std::equal(macs.begin(), macs.end(), ctx->listener.naListed)) {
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
        WriteGuard guard(ctx->listener.naLock);
        previous = ctx->listener.naListed;
        ctx->listener.naListed = fresh;
        ctx->listener.naListedCount = macs.size();
        // Devices that left the list leave the table with it, in one pass.
        for (apr_hash_index_t *hi = apr_hash_first(nullptr, ctx->listener.naTable); hi != nullptr;
             hi = apr_hash_next(hi)) {
            const void *key = nullptr;
            void *value = nullptr;
            apr_hash_this(hi, &key, nullptr, &value);
            uint64_t mac = 0;
            if (ParseMacText(static_cast<const char *>(key), &mac) && Listed(ctx, mac)) {
                continue;
            }
            apr_hash_set(ctx->listener.naTable, key, APR_HASH_KEY_STRING, nullptr);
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
    if (ctx->listener.naTable != nullptr) {
        // apr_hash_next has already stepped past the entry whose key and value are freed; the
        // table itself is not touched again, its pool takes it.
        for (apr_hash_index_t *hi = apr_hash_first(nullptr, ctx->listener.naTable); hi != nullptr;
             hi = apr_hash_next(hi)) {
            const void *key = nullptr;
            void *value = nullptr;
            apr_hash_this(hi, &key, nullptr, &value);
            std::free(const_cast<void *>(key));
            std::free(value);
        }
        ctx->listener.naTable = nullptr;
    }
    std::free(ctx->listener.naListed);
    ctx->listener.naListed = nullptr;
    ctx->listener.naListedCount = 0;
}
