// Common library start-up, session settings and small utilities.
#pragma once

#include <apr_pools.h>

#include <cstdint>
#include <sys/types.h>

// Settings that an update session reads when it is opened (borrowed, never changed by it).
struct UpdateData {
    const char *proxyHost; // null: no proxy
    int32_t proxyPort;
    const char *userAgent; // null: option not set
    void *callbackContext; // first argument of every log-callback call
};

// Log callback of the download manager: printf-style, always called with level 5.
using UpdComLogCallback = int (*)(void *callbackContext, unsigned level, const char *format, ...);

// Counted initialisation of APR and libcurl. 0, APR's status, or 500.
int UpdComInit();
// Decrements the count; at 0 cleans up libcurl and APR. Always 0.
int UpdComTerminate();
bool UpdComIsInitialized();
// 504 for null, otherwise clears all four fields and returns 0.
int UpdComSetDefaultUpdateData(UpdateData *data);

// Absolute path of the running executable as a text in pool; null when out of memory.
// Follows symbolic links (at most 40) and searches PATH for a bare name.
char *UpdcomUtilsGetFullProgramName(const char *programName, apr_pool_t *pool);

// Stores apr_strerror's text of status as a pool text in *text (nothing when text is null).
void UpdcomUtilsGetErrorText(char **text, apr_status_t status, apr_pool_t *pool);

// The single-instance lock: opens (creating, 0640) and lockf-locks path, writes "%d\n" with
// our pid at its start and returns the descriptor, kept open for the process's life. A
// second lock, an abstract socket named after path, outlives the removal of the file; a
// name that another user holds is no instance's (see UpdComInstanceNameSquatter). -1 for a
// null path. Ends the process when an instance holds either lock (exit 0) or the file
// cannot be reached or is unsafe (exit 1).
int UpdComLockPidFile(const char *path);

// Gives up both locks that UpdComLockPidFile took (the pid file itself stays), so that a
// later start in the same process takes them afresh. Nothing when none is held.
void UpdComUnlockPidFile();

// True when an instance (root's or our user's) holds the second lock of path, also after
// its pid file was removed; the holder is asked through the socket, not through /proc.
bool UpdComInstanceSocketHeld(const char *path);

// After UpdComLockPidFile: the uid of the other user who held the instance's name (LONG_MAX
// when the holder could not be asked), or -1 when the name was ours.
long UpdComInstanceNameSquatter();

// Once the lock is held, at each iteration: empties the second lock's queue of the checks
// that others made, and when the file at path is no longer the locked one (a tmp cleaner
// removed it), creates, locks and fills it again. 0 when nothing was to do, 1 when it was
// made again, -1 when it could not be.
int UpdComRelockPidFile(const char *path);

// Checks that the pid file's directory is safe to use: a real directory (not a link) owned
// by root or by us, not writable by group or others. 0 when safe; otherwise stores a
// static reason text in *reason and returns -1.
int UpdComCheckPidDir(const char *pidFilePath, const char **reason);

// Checks an open pid file: a regular file owned by root or by us. 0 when safe; otherwise
// stores a reason text in *reason and returns -1.
int UpdComCheckPidFile(int fd, const char **reason);

// Opens the pid file read-only without creating it, refusing links, unsafe directories and
// files owned by another user; close-on-exec. Returns the descriptor, or -1 with errno set
// (ENOENT: no such file) and a reason text in *reason.
int UpdComOpenPidFile(const char *pidFilePath, const char **reason);

// Asks the kernel who holds the lock on the open pid file, without taking it: stores 0 when
// nobody does, the holder's pid, or -1 when the holder is not visible from this pid
// namespace. 0, or -1 with errno set.
int UpdComPidLockHolder(int fd, pid_t *holder);

// Forks, detaches and takes the pid file lock; returns only in the detached child. The
// parent stays until the child calls UpdComDaemonReady, passing on what the child writes to
// its standard output and error, then exits 0; when the child ends before that, the parent
// exits with the child's status (1 when a signal ended it).
void UpdComDaemonize(const char *pidFilePath);

// In a daemon made by UpdComDaemonize: start-up is complete, the parent may exit 0; standard
// output and error lead to /dev/null from now on. Does nothing in any other process.
void UpdComDaemonReady();

// In-place string helpers (zero-terminated text).
int UpdcomUtilsCutAtLastChar(char *text, char c);
void UpdcomUtilsReplaceChar(char *text, char c, char replacement);
void UpdcomUtilsUnifySeparators(char *text, char separator);
char *UpdcomUtilsSkipUntilAny(char *text, const char *set);
char *UpdcomUtilsSkipWhileAny(char *text, const char *set);
// Last character of text that is in set; null when none is.
char *UpdcomUtilsFindLastOfAny(char *text, const char *set);
int UpdcomUtilsHexToBytes(const char *hex, unsigned char out[16]);
// The value of one hexadecimal digit of either case, or -1.
int UpdcomUtilsHexValue(char c);

// Digest of text's bytes as lower-case hexadecimal, stored as a pool text in *result.
// 0, 504, 505 or 506.
int UpdcomUtilsGetHexDigest(const char *text, char **result, int algorithm, apr_pool_t *pool);
