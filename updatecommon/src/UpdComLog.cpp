#include "UpdComLog.h"

#include "UpdComPool.h"
#include "UpdComStatus.h"
#include "UpdComUtils.h"

#include <apr_strings.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

// A 32-bit time_t ends in January 2038, within a router's life; 32-bit builds define
// _TIME_BITS=64 (CMakeLists.txt).
static_assert(sizeof(time_t) == 8, "time_t must be 64-bit");

namespace {

constexpr const char *kLevelNames[] = {"TRACE",   "DEBUG", "INFO", "NOTICE",
                                       "WARNING", "ERROR", "FATAL"};

// Unbuffered so that every line reaches the system at once and nothing waits for a flush.
constexpr apr_int32_t kOpenFlags = APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_APPEND;
constexpr apr_fileperms_t kOpenPerms = APR_FPROT_UREAD | APR_FPROT_UWRITE;

class MutexGuard {
  public:
    explicit MutexGuard(apr_thread_mutex_t *mutex) : mutex_(mutex) {
        apr_thread_mutex_lock(mutex_);
    }
    ~MutexGuard() { apr_thread_mutex_unlock(mutex_); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

  private:
    apr_thread_mutex_t *mutex_;
};

// Clears the scratch pool however the write ends.
class ScratchClear {
  public:
    explicit ScratchClear(apr_pool_t *pool) : pool_(pool) {}
    ~ScratchClear() { apr_pool_clear(pool_); }
    ScratchClear(const ScratchClear &) = delete;
    ScratchClear &operator=(const ScratchClear &) = delete;

  private:
    apr_pool_t *pool_;
};

void ReportOpenFailure(const char *path, apr_status_t status, apr_pool_t *pool) {
    char *text = nullptr;
    UpdcomUtilsGetErrorText(&text, status, pool);
    std::fprintf(stderr, "Open file %s failed. Error: %s\n", path, text != nullptr ? text : "");
}

apr_status_t OpenLogFile(UpdComLog *log, bool truncate) {
    apr_int32_t flags = kOpenFlags;
    if (truncate) {
        flags |= APR_FOPEN_TRUNCATE;
    }
    // Each open allocates its file record: from a pool of its own, emptied at every close,
    // or every rotation would leave one behind for the process's life.
    apr_pool_clear(log->filePool);
    apr_file_t *file = nullptr;
    apr_status_t rv = apr_file_open(&file, log->path, flags, kOpenPerms, log->filePool);
    if (rv == APR_SUCCESS) {
        log->file = file;
    }
    return rv;
}

void CloseLogFile(UpdComLog *log) {
    if (log->file != nullptr) {
        apr_file_close(log->file);
        log->file = nullptr;
        apr_pool_clear(log->filePool);
    }
}

const char *RotatedName(const UpdComLog *log, int32_t index) {
    if (index == 0) {
        return log->path;
    }
    return apr_psprintf(log->scratchPool, "%s.%d", log->path, index);
}

const char *StampedLine(const UpdComLog *log, uint32_t level, const char *message);

// The old file stays open until the new one is: a log that cannot start a new file (a full
// or read-only file system, no descriptor left) keeps writing to the old one instead of
// going silent.
apr_status_t Rotate(UpdComLog *log) {
    const char *fresh = apr_pstrcat(log->scratchPool, log->path, ".new", nullptr);
    apr_pool_clear(log->spareFilePool);
    apr_file_t *next = nullptr;
    apr_status_t rv = apr_file_open(&next, fresh, kOpenFlags | APR_FOPEN_TRUNCATE, kOpenPerms,
                                    log->spareFilePool);
    if (rv != APR_SUCCESS) {
        if (!log->rotationFailing) {
            log->rotationFailing = true;
            ReportOpenFailure(fresh, rv, log->scratchPool);
            char *text = nullptr;
            UpdcomUtilsGetErrorText(&text, rv, log->scratchPool);
            const char *message = apr_psprintf(
                log->scratchPool, "Cannot start a new log file (%s): writing on in this one\n",
                text != nullptr ? text : "");
            const char *line =
                message != nullptr ? StampedLine(log, UPDCOM_LOG_ERROR, message) : nullptr;
            if (line != nullptr) {
                apr_file_write_full(log->file, line, std::strlen(line), nullptr);
            }
        }
        return APR_SUCCESS;
    }
    for (int32_t i = log->oldFiles; i >= 1; --i) {
        if (i == log->oldFiles) {
            apr_file_remove(RotatedName(log, i), log->scratchPool);
        }
        apr_file_rename(RotatedName(log, i - 1), RotatedName(log, i), log->scratchPool);
    }
    if (apr_file_rename(fresh, log->path, log->scratchPool) != APR_SUCCESS) {
        // The name cannot be replaced (a bind-mounted file refuses with EBUSY): the old file
        // is emptied in place so that the log never grows past its limit.
        apr_file_close(next);
        apr_file_remove(fresh, log->scratchPool);
        apr_pool_clear(log->spareFilePool);
        apr_off_t start = 0;
        if (apr_file_trunc(log->file, 0) == APR_SUCCESS &&
            apr_file_seek(log->file, APR_SET, &start) == APR_SUCCESS) {
            log->rotationFailing = false;
        }
        return APR_SUCCESS;
    }
    CloseLogFile(log);
    log->file = next;
    apr_pool_t *used = log->filePool;
    log->filePool = log->spareFilePool;
    log->spareFilePool = used;
    log->rotationFailing = false;
    return APR_SUCCESS;
}

bool ShouldRotate(const UpdComLog *log) {
    apr_off_t position = 0;
    if (apr_file_seek(log->file, APR_CUR, &position) != APR_SUCCESS) {
        return false;
    }
    return position >= log->sizeLimit;
}

const char *StampedLine(const UpdComLog *log, uint32_t level, const char *message) {
    // libc's clock, not APR's: a 32-bit APR built with a 32-bit time_t reads no time at all
    // after 2038.
    time_t seconds = time(nullptr);
    struct tm now {};
    localtime_r(&seconds, &now);
    return apr_psprintf(log->scratchPool, "%d:%.2d:%.2d %d/%d/%d %s %s", now.tm_hour, now.tm_min,
                        now.tm_sec, now.tm_mday, now.tm_mon + 1, now.tm_year + 1900,
                        UpdComLogLevelName(level), message);
}

// Under systemd the journal reads a "<priority>" at the start of each line: without it every
// line would be INFO and "journalctl -p err" would never show kivo's errors. A message can
// span lines or end mid-line, so the prefix goes wherever a line starts.
void Echo(UpdComLog *log, uint32_t level, const char *message) {
    if (!log->journal) {
        std::fwrite(message, 1, std::strlen(message), stdout);
        std::fflush(stdout);
        return;
    }
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "<%d>", UpdComLogSyslogPriority(level));
    const char *p = message;
    while (*p != '\0') {
        if (!log->echoMidLine) {
            std::fputs(prefix, stdout);
        }
        const char *end = std::strchr(p, '\n');
        size_t length = end != nullptr ? static_cast<size_t>(end - p) + 1 : std::strlen(p);
        std::fwrite(p, 1, length, stdout);
        log->echoMidLine = end == nullptr;
        p += length;
    }
    std::fflush(stdout);
}

__attribute__((format(printf, 4, 0))) int
WriteMessage(UpdComLog *log, uint32_t flags, uint32_t level, const char *format, va_list args) {
    if (log == nullptr || level < log->threshold) {
        return UPDATER_EINVAL;
    }
    MutexGuard guard(log->mutex);
    ScratchClear clear(log->scratchPool);

    // A log left without a file by a failed reopen tries again quietly at every write; the
    // failure was reported when it happened.
    apr_status_t fileStatus = APR_SUCCESS;
    if (log->file == nullptr) {
        fileStatus = OpenLogFile(log, false);
    } else if (ShouldRotate(log)) {
        fileStatus = Rotate(log);
    }

    const char *message = apr_pvsprintf(log->scratchPool, format, args);
    if (message == nullptr) {
        return 0;
    }
    Echo(log, level, message);

    if (log->file == nullptr) {
        return fileStatus;
    }
    const char *line = (flags & UPDCOM_LOG_RAW) != 0 ? message : StampedLine(log, level, message);
    return apr_file_write_full(log->file, line, std::strlen(line), nullptr);
}

} // namespace

const char *UpdComLogLevelName(uint32_t level) {
    if (level < std::size(kLevelNames)) {
        return kLevelNames[level];
    }
    return "UNDEFINED";
}

bool UpdComLogStdoutIsJournal() {
    const char *stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    uintmax_t device = 0;
    uintmax_t inode = 0;
    if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX, &device, &inode) != 2) {
        return false;
    }
    // Inherited by something that is no longer the journal (a redirection, a pipe): the
    // variable stays, the descriptor changed.
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0) {
        return false;
    }
    return static_cast<uintmax_t>(st.st_dev) == device &&
           static_cast<uintmax_t>(st.st_ino) == inode;
}

int UpdComLogSyslogPriority(uint32_t level) {
    switch (level) {
    case UPDCOM_LOG_TRACE:
    case UPDCOM_LOG_DEBUG:
        return 7;
    case UPDCOM_LOG_INFO:
        return 6;
    case UPDCOM_LOG_NOTICE:
        return 5;
    case UPDCOM_LOG_WARNING:
        return 4;
    case UPDCOM_LOG_ERROR:
        return 3;
    default:
        return 2;
    }
}

int UpdComLogCreate(UpdComLog **log, const char *path, apr_pool_t *pool, int32_t sizeLimit,
                    int32_t oldFiles, uint32_t threshold) {
    if (log == nullptr || path == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    apr_pool_t *rawPool = nullptr;
    if (apr_pool_create(&rawPool, pool) != APR_SUCCESS) {
        return UPDCOM_ERR_NOMEM;
    }
    UpdComPoolPtr ownPool(rawPool);
    apr_pool_t *scratchPool = nullptr;
    if (apr_pool_create(&scratchPool, ownPool.get()) != APR_SUCCESS) {
        return UPDCOM_ERR_NOMEM;
    }
    apr_pool_t *filePool = nullptr;
    apr_pool_t *spareFilePool = nullptr;
    if (apr_pool_create(&filePool, ownPool.get()) != APR_SUCCESS ||
        apr_pool_create(&spareFilePool, ownPool.get()) != APR_SUCCESS) {
        return UPDCOM_ERR_NOMEM;
    }
    auto *made = static_cast<UpdComLog *>(apr_pcalloc(ownPool.get(), sizeof(UpdComLog)));
    if (made == nullptr) {
        return UPDCOM_ERR_NOMEM;
    }
    made->pool = ownPool.get();
    made->filePool = filePool;
    made->spareFilePool = spareFilePool;
    made->scratchPool = scratchPool;
    made->sizeLimit = sizeLimit;
    made->oldFiles = oldFiles;
    made->threshold = threshold;
    made->journal = UpdComLogStdoutIsJournal();
    made->path = apr_pstrdup(ownPool.get(), path);
    if (made->path == nullptr) {
        std::fputs("Not enough memory\n", stderr);
        return UPDATER_ENOMEM;
    }
    apr_status_t rv =
        apr_thread_mutex_create(&made->mutex, APR_THREAD_MUTEX_DEFAULT, ownPool.get());
    if (rv != APR_SUCCESS) {
        return rv;
    }
    rv = OpenLogFile(made, false);
    if (rv != APR_SUCCESS) {
        ReportOpenFailure(path, rv, ownPool.get());
        return rv;
    }
    ownPool.release();
    *log = made;
    return 0;
}

int UpdComLogWrite(UpdComLog *log, uint32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int rv = WriteMessage(log, 0, level, format, args);
    va_end(args);
    return rv;
}

int UpdComLogWriteEx(UpdComLog *log, uint32_t flags, uint32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int rv = WriteMessage(log, flags, level, format, args);
    va_end(args);
    return rv;
}

int UpdComLogClose(UpdComLog *log) {
    if (log == nullptr) {
        return UPDATER_EINVAL;
    }
    {
        MutexGuard guard(log->mutex);
        CloseLogFile(log);
    }
    apr_pool_destroy(log->pool);
    return 0;
}
