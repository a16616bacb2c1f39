// Process entry, start-up, the main loop and shutdown.
#include "Updater.h"

#include "UpdaterEvents.h"
#include "UpdaterLan.h"
#include "UpdaterProcess.h"
#include "UpdaterUpdate.h"

#include <apr_general.h>
#include <apr_strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <malloc.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

// Literal concatenation puts KIVO_VERSION right after the marker in one constant string, and the
// first out-of-memory message prints it.
const char *const UpdaterVersionMarker = "VeRsIoN=" KIVO_VERSION;

namespace {

// The format attribute lets the compiler check the arguments against the format string.
void Err(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Flushing at once makes the message appear before the process returns from a failed start or
// daemonizes.
void Err(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fflush(stderr);
}

// Steps run in order: pool, naPool, naTable, program name, paths, directories, lock. The first
// failure returns, and whatever was already made is left for UpdaterTerminate to release.
int InitContext(UpdaterHandle *handle, const char *programName) {
    UpdaterContext *ctx = &handle->context;
    *ctx = UpdaterContext{};
    // -1 marks both descriptors as absent, so UpdaterTerminate closes neither if a step below
    // fails.
    ctx->listener.naWakeFd = -1;
    ctx->listener.naEventFd = -1;
    if (apr_pool_create(&ctx->pool, nullptr) != APR_SUCCESS) {
        // Left null so UpdaterTerminate does not destroy a pool that was never made.
        ctx->pool = nullptr;
        Err("Not enough memory. %s\n", UpdaterVersionMarker);
        return UPDATER_ENOMEM;
    }
    // naTable grows on the listener thread: its bookkeeping comes from a pool that only the
    // listener allocates from.
    if (apr_pool_create(&ctx->listener.naPool, ctx->pool) != APR_SUCCESS) {
        Err("Not enough memory\n");
        return UPDATER_ENOMEM;
    }
    ctx->listener.naTable = apr_hash_make(ctx->listener.naPool);
    if (ctx->listener.naTable == nullptr) {
        Err("Not enough memory\n");
        return UPDATER_ENOMEM;
    }
    char *full = UpdcomUtilsGetFullProgramName(programName, ctx->pool);
    if (full == nullptr) {
        Err("UpdcomUtilsGetFullProgramName returned error\n");
        return UPDATER_ENOMEM;
    }
    ctx->fullProgramName = full;
    // These are defaults: UpdaterInit parses the command line after this, and logLevel is used
    // later when the log is created.
    ctx->aRecord = false;
    ctx->logLevel = UPDCOM_LOG_NOTICE;
    int rv = UpdaterInitPaths(ctx, ctx->pool);
    if (rv != 0) {
        return rv;
    }
    rv = UpdaterMakeDirs(ctx, ctx->pool);
    if (rv != 0) {
        return rv;
    }
    rv = UpdComRWLockCreate(&ctx->listener.naLock, ctx->pool);
    if (rv != 0) {
        // Left null so UpdaterTerminate skips UpdComRWLockDestroy.
        ctx->listener.naLock = nullptr;
        Err("UpdComRWLockCreate returned error %d\n", rv);
        return rv;
    }
    return 0;
}

void StopListener(UpdaterHandle *handle) {
    UpdaterContext *ctx = &handle->context;
    // Without a thread there is nothing to stop, so a second call returns here.
    if (handle->listenerThread == nullptr) {
        return;
    }
    // The listener waits in poll on its socket and this descriptor; nothing else wakes it.
    if (ctx->listener.naWakeFd >= 0) {
        uint64_t one = 1;
        // The 8-byte value 1 is added to the counter, and that makes the descriptor readable to
        // the listener's poll.
        if (write(ctx->listener.naWakeFd, &one, sizeof one) < 0) {
            // Only a full counter fails, and that already wakes the listener.
        }
    }
    UpdComThreadStop(handle->listenerThread);
    // Cleared so that a later call returns early.
    handle->listenerThread = nullptr;
}

} // namespace

// Always 0. The callback takes its context from updateData.callbackContext, which UpdaterInit
// sets.
int UpdaterSetCallbacks(UpdComLogCallback *callback) {
    *callback = UpdaterLogCallback;
    return 0;
}

// Returns UPDATER_EINVAL without a context or pool, and UPDATER_ENOMEM if a pool or masking fails.
// A message that cannot be formatted is dropped and returns 0.
int UpdaterLogCallback(void *callbackContext, unsigned level, const char *format, ...) {
    auto *ctx = static_cast<UpdaterContext *>(callbackContext);
    if (ctx == nullptr || ctx->pool == nullptr) {
        return UPDATER_EINVAL;
    }
    if (ctx->logCallbackPool == nullptr) {
        if (apr_pool_create(&ctx->logCallbackPool, ctx->pool) != APR_SUCCESS) {
            ctx->logCallbackPool = nullptr;
            return UPDATER_ENOMEM;
        }
    } else {
        // Clearing releases the previous message's text, so each message lives only until the next
        // call.
        apr_pool_clear(ctx->logCallbackPool);
    }
    va_list ap;
    va_start(ap, format);
    char *text = apr_pvsprintf(ctx->logCallbackPool, format, ap);
    va_end(ap);
    if (text == nullptr) {
        return 0;
    }
    // URLs of the device-list query carry the password digest; it never reaches a log.
    const char *masked = UpdaterMaskSecret(ctx->logCallbackPool, text, ctx->passwordDigest);
    if (masked == nullptr) {
        return UPDATER_ENOMEM;
    }
    if (ctx->log == nullptr) {
        // Before the log exists (the first start's account check) the console is the log.
        if (level >= UPDCOM_LOG_ERROR) {
            Err("%s\n", masked);
        }
        return 0;
    }
    UpdComLogWrite(ctx->log, level, "%s\n", masked);
    return 0;
}

void UpdaterLogStartInfo(UpdaterHandle *handle, const char *version) {
    UpdaterContext *ctx = &handle->context;
    // A raw blank line separates this start from the previous one in the same log file.
    UpdComLogWriteEx(ctx->log, UPDCOM_LOG_RAW, UPDCOM_LOG_INFO, "\r\n");
    UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO, "Kivo Client Version: %s\r\n", version);
    UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO, "KivoCfgFilePath: %s\r\n", ctx->cfgFilePath);
    UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO, "KivoCacheFilePath: %s\r\n", ctx->cacheFilePath);
    UpdComLogWrite(ctx->log, UPDCOM_LOG_INFO, "KivoLogFilePath: %s\r\n", ctx->logFilePath);
}

// The aprInitialized and commonInitialized flags record how far the start got, so UpdaterTerminate
// undoes only those steps. Failures after the context is made return 1 rather than the error code.
int UpdaterInit(UpdaterHandle *handle, int *argc, const char *const **argv) {
    *handle = UpdaterHandle{};
    // Set before the first early return, so UpdaterTerminate never closes descriptor 0.
    handle->context.listener.naWakeFd = -1;
    handle->context.listener.naEventFd = -1;
    apr_status_t status = apr_app_initialize(argc, argv, nullptr);
    if (status != APR_SUCCESS) {
        Err("Can not init application\n");
        return status;
    }
    handle->aprInitialized = true;
    int rv = UpdComInit();
    if (rv != 0) {
        Err("Can not init update library\n");
        return rv;
    }
    handle->commonInitialized = true;
    rv = UpdComSetDefaultUpdateData(&handle->updateData);
    if (rv != 0) {
        Err("Can not set default update data\n");
        return rv;
    }
    // argv[0] is the source of the program's full name.
    rv = InitContext(handle, (*argv)[0]);
    if (rv != 0) {
        Err("Can not init updater handle\n");
        return rv;
    }
    UpdaterContext *ctx = &handle->context;
    // UpdaterLogCallback casts this pointer back to UpdaterContext, so it must point at the
    // context.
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
            // Only UPDATER_EINVAL removes the configuration file; any other error keeps it.
            apr_file_remove(ctx->cfgFilePath, ctx->pool);
        }
        Err("Terminating update. Error %d reported when checking configuration file\n", rv);
        return 1;
    }
    if (ctx->daemonize) {
        fprintf(stdout, "Daemonizing. Please check %s\n", ctx->logFilePath);
        fflush(stdout);
        // Runs before the listener thread and the log are created, so both belong to the process
        // that goes on.
        UpdComDaemonize(ctx->pidFilePath);
    }
    UpdaterLimitLaterThreads();
    // rv is checked only below; the event descriptor is created either way.
    rv = UpdaterCreateNaWakeFd(&ctx->listener.naWakeFd);
    // Before the listener exists: it reads the descriptor without a lock.
    UpdaterEventsCreateNaEventFd(ctx);
    if (rv == 0) {
        UpdaterLoopSignalsBlocked blocked;
        // The thread is only created here: it is resumed near the end, after the log exists and
        // the device list has been handed over.
        rv = UpdComThreadCreate(&handle->listenerThread, UpdaterListenerMain, ctx, ctx->pool);
    }
    if (rv != 0) {
        handle->listenerThread = nullptr;
        Err("Terminating update. Error %d reported when creating UpdaterRecvNA thread\n", rv);
        return 1;
    }
    // Until this succeeds, UpdaterLogCallback writes errors to stderr instead.
    rv = UpdComLogCreate(&ctx->log, ctx->logFilePath, ctx->pool, UPDATER_LOG_SIZE_LIMIT, 0,
                         ctx->logLevel);
    if (rv != 0) {
        ctx->log = nullptr;
        Err("Terminating update. Error %d reported when initializing logger\n", rv);
        return 1;
    }
    // Nothing from here on can fail the start: the shell that ran -b is told it runs.
    UpdComDaemonReady();
    UpdaterLogStartInfo(handle, UPDATER_VERSION);
    // LONG_MAX means the name is held by a socket that is not a kivo instance, and a value of 0 or
    // more is the holder's uid. Anything else is not logged.
    long squatter = UpdComInstanceNameSquatter();
    if (squatter == LONG_MAX) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_NOTICE,
                       "The instance name beside %s is held by a socket that is no kivo "
                       "instance: only the pid file's lock keeps a second instance out\n",
                       ctx->pidFilePath);
    } else if (squatter >= 0) {
        UpdComLogWrite(ctx->log, UPDCOM_LOG_NOTICE,
                       "The instance name beside %s is held by another user (uid %ld): only "
                       "the pid file's lock keeps a second instance out\n",
                       ctx->pidFilePath, squatter);
    }
    UpdaterRemoveStaleTemporaries(ctx);
    UpdaterLoadPublished(handle);
    // Resumed only after UpdaterLoadPublished has given the listener its MAC list.
    UpdComThreadResume(handle->listenerThread);
    UpdaterDropMainCapabilities(ctx->log);
    return 0;
}

// The results of the cache load and of the hand-over are not checked. Only std::bad_alloc turns
// into UPDATER_ENOMEM, and it leaves the handle's fields as they were before the throw.
int UpdaterLoadPublished(UpdaterHandle *handle) {
    UpdaterContext *ctx = &handle->context;
    try {
        Published published;
        std::string cacheText;
        UpdaterUtilsLoadUpdateCache(ctx, &published, &cacheText, ctx->pool);
        int rv = UpdaterUtilsReadMacFile(ctx, &published.devices, ctx->pool);
        std::vector<std::string> macs;
        for (const PublishedDevice &d : published.devices) {
            macs.push_back(d.mac);
        }
        // A file that did not read whole was removed: it is to be written again.
        handle->macFileText = rv == 0 ? UpdaterUtilsBuildMacFileText(published.devices) : "";
        handle->cacheFileText = std::move(cacheText);
        handle->published = std::move(published);
        UpdaterUtilsHandMacsToListener(ctx, macs);
    } catch (const std::bad_alloc &) {
        return UPDATER_ENOMEM;
    }
    return 0;
}

// The pool is created on the first call and cleared on later ones, so every iteration reuses one
// child of the context's pool.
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
    return 0;
}

int UpdaterRunIteration(UpdaterHandle *handle) {
    int rv = UpdaterResetIteration(handle, &handle->iterationPool);
    if (rv != 0) {
        return rv;
    }
    // The sources allocate from the freshly cleared pool, and unique_ptr destroys them once the
    // iteration returns.
    std::unique_ptr<UpdaterSources> sources =
        UpdaterMakeLiveSources(&handle->context, handle->session, handle->iterationPool);
    if (sources == nullptr) {
        return UPDATER_ENOMEM;
    }
    return UpdaterRunIterationWith(handle, sources.get());
}

// Every step checks its own state, so this is also safe after a start that failed partway. The
// listener stops first because it uses the lock, the table and both descriptors that are released
// below.
int UpdaterTerminate(UpdaterHandle *handle) {
    UpdaterContext *ctx = &handle->context;
    StopListener(handle);
    if (handle->session != nullptr) {
        UpdComSessionDestroy(&handle->session);
    }
    if (ctx->listener.naLock != nullptr) {
        UpdComRWLockDestroy(ctx->listener.naLock);
        ctx->listener.naLock = nullptr;
    }
    // Only after StopListener, since the listener thread writes into this table.
    UpdaterFreeNaTable(ctx);
    if (ctx->listener.naWakeFd >= 0) {
        close(ctx->listener.naWakeFd);
        ctx->listener.naWakeFd = -1;
    }
    if (ctx->listener.naEventFd >= 0) {
        close(ctx->listener.naEventFd);
        ctx->listener.naEventFd = -1;
    }
    handle->published = Published{};
    handle->observed = Observed{};
    handle->request = UpdaterRequest{};
    handle->cacheFileText.clear();
    handle->macFileText.clear();
    UpdComUnlockPidFile();
    if (ctx->log != nullptr) {
        UpdComLogClose(ctx->log);
        ctx->log = nullptr;
    }
    // The context's pool holds the iteration's, the log callback's and the listener's pools.
    if (ctx->pool != nullptr) {
        // Destroyed after the log is closed; the log was created in this pool.
        apr_pool_destroy(ctx->pool);
    }
    *ctx = UpdaterContext{};
    // The reset zeroes naWakeFd, so -1 has to be set again to keep it marked as closed.
    ctx->listener.naWakeFd = -1;
    handle->iterationPool = nullptr;
    handle->updateData.callbackContext = nullptr;
    if (handle->commonInitialized) {
        handle->commonInitialized = false;
        UpdComTerminate();
    }
    if (handle->aprInitialized) {
        handle->aprInitialized = false;
        apr_terminate();
    }
    return 0;
}

int UpdaterMain(int argc, const char *const *argv, unsigned intervalSeconds) {
    UpdaterIgnoreHarmlessSignals();
    UpdaterHandle handle{};
    int rv = UpdaterInit(&handle, &argc, &argv);
    if (rv == 0) {
        // Handlers are installed only after a good start. The argument is true when the process
        // stays in the foreground.
        UpdaterInstallLoopHandlers(!handle.context.daemonize);
    }
    // Null when the start failed before the log was created.
    UpdComLog *log = handle.context.log;
    UpdaterEventMonitor events;
    if (rv == 0) {
        events.Open(&handle.context);
    }
    // Each pass creates a session, runs one iteration, destroys the session and trims the heap. A
    // refused account ends the loop; otherwise the event step runs and the process sleeps for the
    // interval.
    while (rv == 0 && UpdaterStopSignal() == 0) {
        UpdaterReportIgnoredSignals(log);
        if (UpdaterTakeRunNow()) {
            UpdComLogWrite(log, UPDCOM_LOG_INFO, "SIGUSR1: running an iteration now\n");
        }
        if (UpdComRelockPidFile(handle.context.pidFilePath) > 0) {
            UpdComLogWrite(log, UPDCOM_LOG_NOTICE, "The pid file was removed; made it again: %s\n",
                           handle.context.pidFilePath);
        }
        rv = UpdComSessionCreate(&handle.session, &handle.logCallback, &handle.updateData);
        if (rv != 0) {
            UpdComLogWrite(
                log, UPDCOM_LOG_ERROR,
                "Terminating update. Error %d reported when initializing the update session\n", rv);
            break;
        }
        int iteration = UpdaterRunIteration(&handle);
        UpdComSessionDestroy(&handle.session);
        // What the iteration freed goes back to the system before the sleep: what it keeps is
        // a few hundred KiB at most, and what it freed otherwise lies scattered between.
        malloc_trim(0);
        // On 401 or 404 the loop ends with rv = 1.
        if (iteration == UPDCOM_ERR_HTTP_401 || iteration == UPDCOM_ERR_HTTP_404) {
            // The service refused the account: the next start asks for it again.
            rv = 1;
            break;
        }
        // Skipped when a stop signal arrived during the iteration.
        if (UpdaterStopSignal() == 0) {
            events.AfterIteration(&handle, iteration, intervalSeconds);
        }
        UpdaterReportIgnoredSignals(log);
        // With an interval of 0 there is no sleep, and iterations run back to back.
        if (intervalSeconds > 0) {
            UpdaterSleepFor(&handle.context, intervalSeconds, &events);
        }
    }
    int stopSignal = UpdaterStopSignal();
    if (stopSignal != 0) {
        UpdComLogWrite(log, UPDCOM_LOG_INFO, "Stopping on signal %d\n", stopSignal);
    }
    // Reached even after a failed start, so whatever UpdaterInit did make is released.
    UpdaterTerminate(&handle);
    return rv;
}
