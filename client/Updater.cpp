// Process entry, start-up, the main loop and shutdown.
#include "Updater.h"

#include "UpdaterLan.h"
#include "UpdaterUpdate.h"

#include <apr_general.h>
#include <apr_strings.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <string_view>
#include <unistd.h>

const char *const UpdaterVersionMarker = "VeRsIoN=2.1.0.1";

namespace {

bool gAprInitialized = false;
apr_pool_t *gIterationPool = nullptr;
apr_pool_t *gLogCallbackPool = nullptr;

void Err(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Err(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fflush(stderr);
}

int InitContext(UpdaterHandle *handle, const char *programName) {
    UpdaterContext *ctx = &handle->context;
    *ctx = UpdaterContext{};
    ctx->naWakeFd = -1;
    if (apr_pool_create(&ctx->pool, nullptr) != APR_SUCCESS) {
        ctx->pool = nullptr;
        Err("Not enough memory. %s\n", UpdaterVersionMarker);
        return UPDATER_ENOMEM;
    }
    // naTable grows on the listener thread: its bookkeeping comes from a pool that only the
    // listener allocates from.
    if (apr_pool_create(&ctx->naPool, ctx->pool) != APR_SUCCESS) {
        Err("Not enough memory\n");
        return UPDATER_ENOMEM;
    }
    ctx->naTable = apr_hash_make(ctx->naPool);
    ctx->macCache = apr_hash_make(ctx->pool);
    ctx->modMacArray = apr_array_make(ctx->pool, 8, sizeof(MacEntry));
    if (ctx->naTable == nullptr || ctx->macCache == nullptr || ctx->modMacArray == nullptr) {
        Err("Not enough memory\n");
        return UPDATER_ENOMEM;
    }
    char *full = UpdcomUtilsGetFullProgramName(programName, ctx->pool);
    if (full == nullptr) {
        Err("UpdcomUtilsGetFullProgramName returned error\n");
        return UPDATER_ENOMEM;
    }
    ctx->fullProgramName = full;
    ctx->aRecord = false;
    ctx->hostChanged = true;
    ctx->devicesChanged = true;
    ctx->logLevel = UPDCOM_LOG_NOTICE;
    int rv = UpdaterInitPaths(ctx, ctx->pool);
    if (rv != 0) {
        return rv;
    }
    rv = UpdaterMakeDirs(ctx, ctx->pool);
    if (rv != 0) {
        return rv;
    }
    rv = UpdComRWLockCreate(&ctx->naLock, ctx->pool);
    if (rv != 0) {
        ctx->naLock = nullptr;
        Err("UpdComRWLockCreate returned error %d\n", rv);
        return rv;
    }
    return 0;
}

// text with every occurrence of secret replaced by "********", as a pool text.
const char *MaskText(apr_pool_t *pool, const char *text, const char *secret) {
    if (secret == nullptr || secret[0] == '\0') {
        return text;
    }
    const std::string_view needle(secret);
    std::string_view rest(text);
    size_t count = 0;
    for (size_t at = rest.find(needle); at != std::string_view::npos;
         at = rest.find(needle, at + needle.size())) {
        ++count;
    }
    if (count == 0) {
        return text;
    }
    static constexpr std::string_view kMask = "********";
    size_t size = rest.size() - count * needle.size() + count * kMask.size() + 1;
    auto *out = static_cast<char *>(apr_palloc(pool, size));
    if (out == nullptr) {
        return nullptr;
    }
    char *w = out;
    for (size_t at = rest.find(needle); at != std::string_view::npos; at = rest.find(needle)) {
        w = std::copy_n(rest.data(), at, w);
        w = std::copy(kMask.begin(), kMask.end(), w);
        rest.remove_prefix(at + needle.size());
    }
    w = std::copy(rest.begin(), rest.end(), w);
    *w = '\0';
    return out;
}

void StopListener(UpdaterHandle *handle) {
    UpdaterContext *ctx = &handle->context;
    if (handle->listenerThread == nullptr) {
        return;
    }
    // The listener waits in poll on its socket and this descriptor; nothing else wakes it.
    if (ctx->naWakeFd >= 0) {
        uint64_t one = 1;
        if (write(ctx->naWakeFd, &one, sizeof one) < 0) {
            // Only a full counter fails, and that already wakes the listener.
        }
    }
    UpdComThreadStop(handle->listenerThread);
    handle->listenerThread = nullptr;
}

volatile sig_atomic_t gStopSignal = 0;

// SIGTERM (a service manager's stop) and SIGINT (Ctrl-C) end the loop and run the shutdown;
// a second one ends the process at once, for an iteration stuck in a transfer.
void OnStopSignal(int signo) {
    if (gStopSignal != 0) {
        signal(signo, SIG_DFL);
        raise(signo);
        return;
    }
    gStopSignal = signo;
}

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// The listener must not take the stop signals: they are to interrupt the main thread's sleep.
class StopSignalsBlocked {
  public:
    StopSignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    StopSignalsBlocked(const StopSignalsBlocked &) = delete;
    StopSignalsBlocked &operator=(const StopSignalsBlocked &) = delete;

  private:
    sigset_t saved_;
};

} // namespace

void UpdaterSleep(unsigned seconds) {
    struct timespec left {
        static_cast<time_t>(seconds), 0
    };
    while (nanosleep(&left, &left) != 0 && errno == EINTR && gStopSignal == 0) {
    }
}

int UpdaterSetCallbacks(UpdComLogCallback *callback) {
    *callback = UpdaterLogCallback;
    return 0;
}

int UpdaterLogCallback(void *callbackContext, unsigned level, const char *format, ...) {
    (void)level;
    auto *ctx = static_cast<UpdaterContext *>(callbackContext);
    if (ctx == nullptr) {
        return UPDATER_EINVAL;
    }
    if (gLogCallbackPool == nullptr) {
        if (apr_pool_create(&gLogCallbackPool, ctx->pool) != APR_SUCCESS) {
            gLogCallbackPool = nullptr;
            return UPDATER_ENOMEM;
        }
    } else {
        apr_pool_clear(gLogCallbackPool);
    }
    va_list ap;
    va_start(ap, format);
    char *text = apr_pvsprintf(gLogCallbackPool, format, ap);
    va_end(ap);
    if (text == nullptr) {
        return 0;
    }
    // URLs of the device-list query carry the password digest; it never reaches a log.
    const char *masked = MaskText(gLogCallbackPool, text, ctx->passwordDigest);
    if (masked == nullptr) {
        return UPDATER_ENOMEM;
    }
    if (ctx->log == nullptr) {
        // Before the log exists (the first start's account check) the console is the log.
        Err("%s\n", masked);
        return 0;
    }
    UpdComLogWrite(ctx->log, UPDCOM_LOG_ERROR, "%s\n", masked);
    return 0;
}

void UpdaterLogStartInfo(UpdaterHandle *handle, const char *version) {
    UpdaterContext *ctx = &handle->context;
    UpdComLogWriteEx(ctx->log, UPDCOM_LOG_RAW, UPDCOM_LOG_INFO, "\r\n");
    UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO, "Kivo Client Version: %s\r\n", version);
    UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO, "KivoCfgFilePath: %s\r\n", ctx->cfgFilePath);
    UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO, "KivoCacheFilePath: %s\r\n", ctx->cacheFilePath);
    UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO, "KivoLogFilePath: %s\r\n", ctx->logFilePath);
}

int UpdaterInit(UpdaterHandle *handle, int *argc, const char *const **argv) {
    *handle = UpdaterHandle{};
    handle->context.naWakeFd = -1;
    apr_status_t status = apr_app_initialize(argc, argv, nullptr);
    if (status != APR_SUCCESS) {
        Err("Can not init application\n");
        return status;
    }
    gAprInitialized = true;
    int rv = UpdComInit();
    if (rv != 0) {
        Err("Can not init update library\n");
        return rv;
    }
    rv = UpdComSetDefaultUpdateData(&handle->updateData);
    if (rv != 0) {
        Err("Can not set default update data\n");
        return rv;
    }
    rv = InitContext(handle, (*argv)[0]);
    if (rv != 0) {
        Err("Can not init updater handle\n");
        return rv;
    }
    UpdaterContext *ctx = &handle->context;
    handle->updateData.callbackContext = ctx;
    rv = UpdaterSetCallbacks(&handle->logCallback);
    if (rv != 0) {
        Err("Can not set updater callbacks\n");
        return rv;
    }
    handle->updateData.userAgent =
        apr_psprintf(ctx->pool, "%s-%s", UPDATER_BUILD_NAME, UPDATER_VERSION);
    if (handle->updateData.userAgent == nullptr) {
        Err("Not enough memory\n");
        return UPDATER_ENOMEM;
    }
    rv = UpdaterParseCommandLine(ctx, *argc, *argv, ctx->pool);
    if (rv != 0) {
        Err("Terminating update. Error %d reported when parsing command line\n", rv);
        return 1;
    }
    rv = UpdaterCheckConfig(handle, ctx->pool);
    if (rv != 0) {
        // Only content that can never work is removed; a service or disk that is away for a
        // moment must not cost the owner the credentials.
        if (rv == UPDATER_EINVAL) {
            apr_file_remove(ctx->cfgFilePath, ctx->pool);
        }
        Err("Terminating update. Error %d reported when checking configuration file\n", rv);
        return 1;
    }
    if (ctx->daemonize) {
        fprintf(stdout, "Daemonizing. Please check %s\n", ctx->logFilePath);
        fflush(stdout);
        UpdComDaemonize(ctx->pidFilePath);
    }
    rv = UpdaterCreateNaWakeFd(&ctx->naWakeFd);
    if (rv == 0) {
        StopSignalsBlocked blocked;
        rv = UpdComThreadCreate(&handle->listenerThread, UpdaterRecvNA, ctx, ctx->pool);
    }
    if (rv != 0) {
        handle->listenerThread = nullptr;
        Err("Terminating update. Error %d reported when creating UpdaterRecvNA thread\n", rv);
        return 1;
    }
    rv = UpdComLogCreate(&ctx->log, ctx->logFilePath, ctx->pool, UPDATER_LOG_SIZE_LIMIT, 0,
                         ctx->logLevel);
    if (rv != 0) {
        ctx->log = nullptr;
        Err("Terminating update. Error %d reported when initializing logger\n", rv);
        return 1;
    }
    UpdaterLogStartInfo(handle, UPDATER_VERSION);
    UpdaterRemoveStaleTemporaries(ctx);
    UpdaterUtilsLoadUpdateCache(ctx, ctx->pool);
    UpdaterUtilsReadMacFile(ctx, ctx->pool);
    UpdComThreadResume(handle->listenerThread);
    return 0;
}

int UpdaterResetIteration(UpdaterHandle *handle, apr_pool_t **iterationPool) {
    if (iterationPool == nullptr) {
        return UPDATER_EINVAL;
    }
    UpdaterContext *ctx = &handle->context;
    if (*iterationPool == nullptr) {
        if (apr_pool_create(iterationPool, ctx->pool) != APR_SUCCESS) {
            *iterationPool = nullptr;
            Err("Not enough memory\n");
            return UPDATER_ENOMEM;
        }
    } else {
        apr_pool_clear(*iterationPool);
    }
    ctx->macSnapshot = nullptr;
    ctx->macFileDue = false;
    ctx->macListFailed = false;
    ctx->neighbourArray = apr_array_make(*iterationPool, 16, sizeof(MacEntry));
    if (ctx->neighbourArray == nullptr) {
        Err("Not enough memory\n");
        return UPDATER_ENOMEM;
    }
    ctx->hostChanged = true;
    ctx->devicesChanged = true;
    ctx->hostIpv4 = nullptr;
    ctx->hostIpv6 = nullptr;
    ctx->hostIpv4Changed = false;
    ctx->hostIpv6Changed = false;
    return 0;
}

int UpdaterRunIteration(UpdaterHandle *handle) {
    UpdaterContext *ctx = &handle->context;
    int rv = UpdaterResetIteration(handle, &gIterationPool);
    if (rv != 0) {
        return rv;
    }
    rv = UpdaterUtilsCheckHostAddresses(ctx, handle->session, gIterationPool);
    if (rv == 0) {
        rv = UpdaterUpdateMacs(ctx, handle->session, gIterationPool);
    }
    if (rv == 0) {
        rv = UpdaterSendUpdate(ctx, handle->session, gIterationPool);
    }
    // What was published is recorded only once the service accepted it (or there was
    // nothing to send); otherwise the next iteration sends the same changes again.
    if (rv == 0 || rv == UPDATER_NOTHING_TO_UPDATE) {
        int commit = UpdaterUtilsCommitHostAddresses(ctx, gIterationPool);
        int macs = UpdaterUtilsCommitMacs(ctx, gIterationPool);
        if (commit == 0) {
            commit = macs;
        }
        return commit != 0 ? commit : rv;
    }
    UpdaterUtilsRollbackMacs(ctx);
    return rv;
}

int UpdaterTerminate(UpdaterHandle *handle) {
    UpdaterContext *ctx = &handle->context;
    StopListener(handle);
    if (ctx->naLock != nullptr) {
        UpdComRWLockDestroy(ctx->naLock);
        ctx->naLock = nullptr;
    }
    if (ctx->naTable != nullptr) {
        for (apr_hash_index_t *hi = apr_hash_first(nullptr, ctx->naTable); hi != nullptr;
             hi = apr_hash_first(nullptr, ctx->naTable)) {
            const void *key = nullptr;
            void *value = nullptr;
            apr_hash_this(hi, &key, nullptr, &value);
            apr_hash_set(ctx->naTable, key, APR_HASH_KEY_STRING, nullptr);
            free(const_cast<void *>(key));
            free(value);
        }
    }
    if (ctx->naWakeFd >= 0) {
        close(ctx->naWakeFd);
        ctx->naWakeFd = -1;
    }
    UpdaterUtilsFreeString(&ctx->prevHostIpv4);
    UpdaterUtilsFreeString(&ctx->prevHostIpv6);
    if (ctx->modMacArray != nullptr) {
        UpdaterUtilsFreeMacArray(ctx->modMacArray);
    }
    UpdComTerminate();
    if (gAprInitialized) {
        gAprInitialized = false;
        apr_terminate();
    }
    return 0;
}

int UpdaterMain(int argc, const char *const *argv, unsigned intervalSeconds) {
    UpdaterHandle handle{};
    int rv = UpdaterInit(&handle, &argc, &argv);
    if (rv == 0) {
        InstallStopHandlers();
    }
    while (rv == 0 && gStopSignal == 0) {
        rv = UpdComSessionCreate(&handle.session, &handle.logCallback, &handle.updateData);
        if (rv != 0) {
            UpdComLogWrite(
                handle.context.log, UPDCOM_LOG_ERROR,
                "Terminating update. Error %d reported when initializing the update session\n", rv);
            break;
        }
        UpdaterRunIteration(&handle);
        UpdComSessionDestroy(&handle.session);
        if (intervalSeconds > 0 && gStopSignal == 0) {
            UpdaterSleep(intervalSeconds);
        }
    }
    if (gStopSignal != 0) {
        UpdComLogWrite(handle.context.log, UPDCOM_LOG_INFO, "Stopping on signal %d\n",
                       static_cast<int>(gStopSignal));
    }
    UpdaterTerminate(&handle);
    return rv;
}
