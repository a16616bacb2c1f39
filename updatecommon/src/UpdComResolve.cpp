#include "UpdComResolve.h"

#include "UpdComSession.h"
#include "UpdComStatus.h"

#include <apr_errno.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// How often a wait for the resolver looks at the stop flag (set from a signal handler, which
// cannot wake a condition variable).
constexpr auto kStopPoll = std::chrono::milliseconds(50);

// One lookup, shared by the waiting caller and the thread that resolves: whichever ends last
// frees it, so an abandoned lookup finishes on its own without touching the caller.
struct Lookup {
    std::string name;
    int family = AF_UNSPEC;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int status = 0;
    std::vector<UpdComResolved> addresses;
};

std::atomic<int> gLookupsRunning{0};

// The status apr_sockaddr_info_get gives for a getaddrinfo failure.
int ResolverStatus(int error, int savedErrno) {
    if (error == EAI_SYSTEM) {
        return savedErrno != 0 ? savedErrno : APR_EGENERAL;
    }
    return (error < 0 ? -error : error) + APR_OS_START_EAIERR;
}

void RunLookup(const std::shared_ptr<Lookup> &lookup) noexcept {
    addrinfo hints{};
    hints.ai_family = lookup->family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    errno = 0;
    int error = getaddrinfo(lookup->name.c_str(), nullptr, &hints, &list);
    int status = error == 0 ? 0 : ResolverStatus(error, errno);
    std::vector<UpdComResolved> found;
    try {
        for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_addr == nullptr) {
                continue;
            }
            UpdComResolved one{};
            one.family = ai->ai_family;
            if (ai->ai_family == AF_INET) {
                const auto *in = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
                std::memcpy(one.address, &in->sin_addr, 4);
            } else if (ai->ai_family == AF_INET6) {
                const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr);
                std::memcpy(one.address, &in6->sin6_addr, 16);
            } else {
                continue;
            }
            found.push_back(one);
        }
    } catch (...) {
        status = UPDATER_ENOMEM;
    }
    if (list != nullptr) {
        freeaddrinfo(list);
    }
    {
        std::lock_guard<std::mutex> guard(lookup->mutex);
        lookup->status = status;
        lookup->addresses.swap(found);
        lookup->finished = true;
        // Before the waiter can see the answer, so that the next lookup may start at once.
        gLookupsRunning.fetch_sub(1);
    }
    lookup->done.notify_all();
}

// The process's signals go to the main thread, whose waits they end; the resolver's thread
// takes none of them.
class AllSignalsBlocked {
  public:
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &saved_);
    }
    ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked &) = delete;
    AllSignalsBlocked &operator=(const AllSignalsBlocked &) = delete;

  private:
    sigset_t saved_;
};

} // namespace

int UpdComResolve(const char *name, int family, int timeoutMs,
                  std::vector<UpdComResolved> *addresses) {
    if (name == nullptr || addresses == nullptr) {
        return UPDATER_EINVAL;
    }
    if (UpdComStopRequested()) {
        return UPDCOM_ERR_TRANSFER;
    }
    int expected = 0;
    if (!gLookupsRunning.compare_exchange_strong(expected, 1)) {
        return APR_EBUSY;
    }
    std::shared_ptr<Lookup> lookup;
    try {
        lookup = std::make_shared<Lookup>();
        lookup->name = name;
        lookup->family = family;
        AllSignalsBlocked blocked;
        std::thread(RunLookup, lookup).detach();
    } catch (...) {
        gLookupsRunning.fetch_sub(1);
        return UPDATER_ENOMEM;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(lookup->mutex);
    while (!lookup->finished) {
        if (UpdComStopRequested()) {
            return UPDCOM_ERR_TRANSFER;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return APR_TIMEUP;
        }
        lookup->done.wait_for(
            lock, std::min<std::chrono::steady_clock::duration>(kStopPoll, deadline - now));
    }
    if (lookup->status != 0) {
        return lookup->status;
    }
    try {
        *addresses = std::move(lookup->addresses);
    } catch (...) {
        return UPDATER_ENOMEM;
    }
    return 0;
}

int UpdComResolvesRunning() {
    return gLookupsRunning.load();
}
