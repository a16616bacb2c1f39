// The client's top-level record, its context, and the client core's operations.
#pragma once

#include "UpdComLog.h"
#include "UpdComSession.h"
#include "UpdComStatus.h"
#include "UpdComThread.h"
#include "UpdComUtils.h"
#include "UpdaterRecord.h"

#include <apr_hash.h>
#include <apr_pools.h>
#include <apr_tables.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Build-time constants (CMake cache variables of the same names).
#ifndef KIVO_IPV4_URL
#define KIVO_IPV4_URL "http://ipv4.kivo.example"
#endif
#ifndef KIVO_IPV6_URL
#define KIVO_IPV6_URL "http://ipv6.kivo.example"
#endif
#ifndef KIVO_UPDATE_ZONE
#define KIVO_UPDATE_ZONE "dyn.kivo.example"
#endif

// The project's version in CMakeLists.txt is the only one: the program, its marker, the
// manual page and the package all take it from there.
#ifndef KIVO_VERSION
#error "KIVO_VERSION comes from the build (the CMake project version)"
#endif
inline constexpr const char *UPDATER_VERSION = KIVO_VERSION;
inline constexpr const char *UPDATER_BUILD_NAME = "kivo.r.tomato.k26.arm";
extern const char *const UpdaterVersionMarker; // "VeRsIoN=" followed by the version

// Where the files live, chosen when building (cmake -DKIVO_DATA_DIR=... -DKIVO_PID_DIR=...).
// An empty data directory keeps the files beside the executable, as on a router; a
// distribution's build names /var/lib/kivo and /run/kivo.
#ifndef KIVO_DATA_DIR
#define KIVO_DATA_DIR ""
#endif
#ifndef KIVO_PID_DIR
#define KIVO_PID_DIR "/tmp/kivonet/"
#endif
inline constexpr const char *UPDATER_DATA_DIR = KIVO_DATA_DIR;
inline constexpr const char *UPDATER_PID_DIR = KIVO_PID_DIR;
inline constexpr int32_t UPDATER_LOG_SIZE_LIMIT = 0x40000;

// One neighbour of the kernel's table as the rtnetlink dump gives it (texts in the dump's
// pool).
struct MacEntry {
    char *mac;
    char *ipv6;
};

// What the advertisement listener shares with the main thread. naTable and naListed are
// written by the listener and by the hand-over of the device list, under naLock; the
// descriptors are made before the listener starts and closed after it ended.
struct UpdaterListenerState {
    apr_hash_t *naTable; // MAC text -> IPv6 text, heap copies (listener)
    UpdComRWLock *naLock;
    int naWakeFd;       // eventfd that stops the listener's wait; -1 when none
    int naEventFd;      // eventfd: a listed device's advertised address changed
    apr_pool_t *naPool; // naTable's pool: only the listener allocates from it
    uint64_t *naListed; // sorted MACs naTable may hold (heap; under naLock)
    size_t naListedCount;
};

// What the process is configured with, where its files are, its log, and the listener's
// shared state (the listener thread is given the context).
struct UpdaterContext {
    apr_pool_t *pool;            // made by UpdaterInit, destroyed by UpdaterTerminate
    apr_pool_t *logCallbackPool; // child of pool: the download manager's messages (main thread)
    const char *hostId;
    const char *password;
    const char *hostName;
    const char *passwordDigest;
    const char *programDir;
    const char *fullProgramName;
    const char *dataDir;
    const char *cfgFilePath;
    const char *cacheFilePath;
    const char *macFilePath;
    const char *logFilePath;
    const char *pidFilePath;
    UpdComLog *log;
    uint32_t logLevel;
    bool aRecord;
    bool daemonize;
    UpdaterListenerState listener;
};

struct UpdaterHandle {
    UpdateData updateData;
    UpdComLogCallback logCallback;
    UpdaterContext context;
    UpdComSession *session;
    UpdComThread *listenerThread;
    apr_pool_t *iterationPool; // child of context.pool, emptied at each iteration
    bool aprInitialized;       // UpdaterInit's own apr_app_initialize, undone by UpdaterTerminate
    bool commonInitialized;    // UpdaterInit's own UpdComInit, undone by UpdaterTerminate

    Published published;    // what the service accepted
    Observed observed;      // the last iteration's detection
    UpdaterRequest request; // the last iteration's update request (empty url: none)
    // What kivo.cache and kivo.mac hold as this process last read or wrote them: a commit
    // that leaves them as they are writes nothing, one whose write failed is written again.
    std::string cacheFileText;
    std::string macFileText;
};

// Process entry: returns the exit status. intervalSeconds is the main loop's sleep.
int UpdaterMain(int argc, const char *const *argv, unsigned intervalSeconds);
// The main loop's sleep between iterations, on the monotonic clock; a stop signal or SIGUSR1
// ends it early.
void UpdaterSleep(unsigned seconds);

// Everything UpdaterInit makes lives in the handle; UpdaterTerminate frees it all, also after
// a failed UpdaterInit, so that Init and Terminate can follow each other in one process.
int UpdaterInit(UpdaterHandle *handle, int *argc, const char *const **argv);
// One iteration against the service and the kernel.
int UpdaterRunIteration(UpdaterHandle *handle);
// One iteration: observe (sources), decide (UpdaterBuildUpdateUrl), send (sources), commit
// (handle->published, then kivo.cache and kivo.mac). The iteration pool must have been
// reset. 0 when the service accepted an update; 2 when there was nothing to send; the failed
// step's status otherwise, with handle->published as it was (UPDCOM_ERR_HTTP_401 or 404 when
// the service refused the account).
int UpdaterRunIterationWith(UpdaterHandle *handle, UpdaterSources *sources);
int UpdaterResetIteration(UpdaterHandle *handle, apr_pool_t **iterationPool);
// Loads what was published from kivo.cache and kivo.mac into handle->published and hands the
// device list to the listener. 0 or 12.
int UpdaterLoadPublished(UpdaterHandle *handle);
int UpdaterTerminate(UpdaterHandle *handle);
void UpdaterLogStartInfo(UpdaterHandle *handle, const char *version);
int UpdaterLogCallback(void *callbackContext, unsigned level, const char *format, ...);
int UpdaterSetCallbacks(UpdComLogCallback *callback);

// Command line and daemon control.
int UpdaterParseCommandLine(UpdaterContext *ctx, int argc, const char *const *argv,
                            apr_pool_t *pool);
void UpdaterPrintBanner();
[[noreturn]] void UpdaterPrintUsage();
[[noreturn]] void UpdaterPrintVersion();
void UpdaterSetLogLevel(UpdaterContext *ctx, const char *arg, apr_pool_t *pool);
void UpdaterFindInstance(UpdaterContext *ctx, int *pid);
[[noreturn]] void UpdaterStopInstance(UpdaterContext *ctx);
[[noreturn]] void UpdaterShowStatus(UpdaterContext *ctx);

// Paths and file helpers.
int UpdaterInitPaths(UpdaterContext *ctx, apr_pool_t *pool);
int UpdaterMakeDirs(UpdaterContext *ctx, apr_pool_t *pool);
// Appends the whole file to *text (a pool text, null counts as empty). 0 or an APR status.
int UpdaterReadFile(const char *path, char **text, apr_pool_t *pool);
// Replaces the file atomically (temporary file, fsync, rename), mode 0600. 0 or APR status.
int UpdaterWriteFile(const char *path, const char *data, apr_size_t length, apr_pool_t *pool);
// True when path can be examined (stat); any failure counts as missing.
bool UpdaterFileExists(const char *path, apr_pool_t *pool);
// 0 when path can be examined, else the errno of stat.
int UpdaterStatFile(const char *path);
// Removes the temporary files that an interrupted UpdaterWriteFile left beside kivo.cfg,
// kivo.cache and kivo.mac. Called once the single-instance lock is held and the log is open;
// a directory that cannot be read is logged. 0 or the errno.
int UpdaterRemoveStaleTemporaries(UpdaterContext *ctx);
void UpdaterUtilsFreeString(char **text);
void UpdaterUtilsSetString(char **place, const char *text);

// Account and kivo.cfg.
int UpdaterCheckConfig(UpdaterHandle *handle, apr_pool_t *pool);
int UpdaterLoadConfig(UpdaterContext *ctx, UpdComSession *session, apr_pool_t *pool);
int UpdaterReadCredentials(UpdaterContext *ctx, apr_pool_t *pool);
int UpdaterSetPasswordDigest(UpdaterContext *ctx, apr_pool_t *pool);
int UpdaterParseConfig(UpdaterContext *ctx, char *text);
// True when name is a host name kivo.cfg and the URLs can carry.
bool UpdaterIsValidHostName(const char *name);
