// The size-rotated log file with an echo to standard output.
#pragma once

#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_thread_mutex.h>

#include <cstdint>

enum : uint32_t {
    UPDCOM_LOG_TRACE = 0,
    UPDCOM_LOG_DEBUG = 1,
    UPDCOM_LOG_INFO = 2,
    UPDCOM_LOG_NOTICE = 3,
    UPDCOM_LOG_WARNING = 4,
    UPDCOM_LOG_ERROR = 5,
    UPDCOM_LOG_FATAL = 6,
};

enum : uint32_t { UPDCOM_LOG_RAW = 1u }; // write the message alone, no stamp

struct UpdComLog {
    apr_file_t *file; // null after a failed reopen
    apr_pool_t *pool;
    apr_pool_t *scratchPool;
    const char *path;
    int32_t sizeLimit;
    int32_t oldFiles;
    uint32_t threshold;
    apr_thread_mutex_t *mutex; // serialises whole writes between threads
};

// Level name as it appears in a stamped line ("UNDEFINED" for 7 and above).
const char *UpdComLogLevelName(uint32_t level);

int UpdComLogCreate(UpdComLog **log, const char *path, apr_pool_t *pool, int32_t sizeLimit,
                    int32_t oldFiles, uint32_t threshold);
int UpdComLogWrite(UpdComLog *log, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int UpdComLogWriteEx(UpdComLog *log, uint32_t flags, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int UpdComLogClose(UpdComLog *log);
