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
    apr_pool_t *filePool;      // child of pool: the open file's record, emptied at each close
    apr_pool_t *spareFilePool; // child of pool: the next file's record during a rotation
    bool rotationFailing;      // the last rotation kept the old file; said once until one works
    bool journal;              // standard output is the journal: lines carry "<priority>"
    bool echoMidLine;          // the last echo ended without a line end
};

// True when JOURNAL_STREAM ("device:inode") names what standard output is connected to.
bool UpdComLogStdoutIsJournal();
// The syslog priority of a level: 7 for TRACE and DEBUG, 6 INFO, 5 NOTICE, 4 WARNING,
// 3 ERROR, 2 FATAL and above.
int UpdComLogSyslogPriority(uint32_t level);

// Level name as it appears in a stamped line ("UNDEFINED" for 7 and above).
const char *UpdComLogLevelName(uint32_t level);

// The log and its own pool are made as a child of pool. 504 for a null place or path, 505
// out of memory, 12 when the path cannot be copied, else the status of opening the file
// (reported on standard error); *log is set only on 0.
int UpdComLogCreate(UpdComLog **log, const char *path, apr_pool_t *pool, int32_t sizeLimit,
                    int32_t oldFiles, uint32_t threshold);
// 22 for a null log or a level below the threshold (nothing written anywhere); otherwise the
// status of the file write (0 when the message cannot be formatted). The message is echoed
// to standard output. A file that has reached the size limit is rotated before the write:
// the new file is opened first and the old one given up only then; when the new one cannot
// be opened, the log says so once (in the old file and on standard error) and goes on
// writing to the old file, trying again at each later write.
int UpdComLogWrite(UpdComLog *log, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int UpdComLogWriteEx(UpdComLog *log, uint32_t flags, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// Closes the file and releases the object with its pool. 22 for a null log, else 0.
int UpdComLogClose(UpdComLog *log);
