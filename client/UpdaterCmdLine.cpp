// The command line and the control of a running instance.
#include "Updater.h"
#include "UpdaterEvents.h"

#include "UpdComFd.h"

#include <apr_getopt.h>
#include <apr_strings.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr apr_getopt_option_t kOptions[] = {
    {"start", 'b', 0, "start"},       {"stop", 'e', 0, "stop"},
    {"status", 's', 0, "status"},     {"run", 'r', 0, "run"},
    {"a-record", 'a', 0, "a record"}, {"log-level", 'l', 1, "log level"},
    {"version", 'v', 0, "version"},   {"help", 'h', 0, "show help"},
    {nullptr, 0, 0, nullptr},
};

struct LevelWord {
    const char *word;
    uint32_t level;
};
constexpr LevelWord kLevelWords[] = {
    {"error", UPDCOM_LOG_ERROR},
    {"notice", UPDCOM_LOG_NOTICE},
    {"info", UPDCOM_LOG_INFO},
    {"debug", UPDCOM_LOG_DEBUG},
};

constexpr const char *kUsage[] = {
    "Usage:",
    "-b --start               - start kivo daemon",
    "-e --stop                - stop kivo daemon",
    "-s --status              - show status",
    "-r --run                 - run in console",
    "-a --a-record            - update also ipv4 address for lan devices",
    "-l arg --log-level arg   - maximum level for log messages. Where",
    "                           'arg' can be error, notice, info or debug",
    "-v --version             - show version",
    "-h --help                - show help",
};

[[noreturn]] void Unreachable(const char *path, const char *reason) {
    fputs("Cannot even reach lock file\n", stdout);
    fprintf(stdout, "%s: %s\n", path, reason);
    fflush(stdout);
    exit(1);
}

// Only the first token counts; bytes of an older, longer pid may follow it.
bool ParsePid(const char *text, int *pid) {
    std::string_view s(text);
    size_t end = s.find_first_of(" \t\n");
    std::string_view token = s.substr(0, end);
    if (token.empty() || token.size() > 9) {
        return false;
    }
    int value = 0;
    for (char c : token) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    // kill(0, ...) would hit our own process group.
    if (value <= 0) {
        return false;
    }
    *pid = value;
    return true;
}

[[noreturn]] void SecondInstance() {
    fputs("Trying to run a second instance, no need, abort\n", stdout);
    fflush(stdout);
    exit(0);
}

// The lock's holder is in a pid namespace that this process cannot see into.
constexpr int kHolderUnknown = -2;

// How long -e waits for the killed instance to let go of its lock.
constexpr int kStopWaitMs = 5000;

// Still the holder of the pid file's lock?
bool HoldsLock(const char *path, pid_t pid) {
    const char *reason = nullptr;
    int fd = UpdComOpenPidFile(path, &reason);
    if (fd < 0) {
        return false;
    }
    pid_t holder = 0;
    bool holds = UpdComPidLockHolder(fd, &holder) == 0 && holder == pid;
    close(fd);
    return holds;
}

// Signals pid only while it holds the lock. Through a pidfd, so that a holder that ends
// between the check and the signal cannot pass its pid on to an unrelated process.
// 0, ESRCH when pid no longer holds the lock, or errno.
int SignalHolder(UpdaterContext *ctx, pid_t pid, int signo) {
#ifdef SYS_pidfd_open
    UpdComFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
    errno = ENOSYS;
    UpdComFd pidfd;
#endif
    if (!pidfd.valid()) {
        // ENOSYS: a kernel without pidfds; EPERM: a system-call filter that does not know
        // them (pidfd_open itself needs no privilege).
        if (errno != ENOSYS && errno != EPERM) {
            return errno;
        }
        // A kernel without pidfds: the check and the signal, as close together as can be.
        if (!HoldsLock(ctx->pidFilePath, pid)) {
            return ESRCH;
        }
        return kill(pid, signo) == 0 ? 0 : errno;
    }
    if (!HoldsLock(ctx->pidFilePath, pid)) {
        return ESRCH;
    }
#ifdef SYS_pidfd_send_signal
    if (syscall(SYS_pidfd_send_signal, pidfd.get(), signo, nullptr, 0) != 0) {
        return errno;
    }
    return 0;
#else
    return kill(pid, signo) == 0 ? 0 : errno;
#endif
}

} // namespace

void UpdaterPrintBanner() {
    fputs("K.I.V.O - Keeping IP Values Online\n", stdout);
    fflush(stdout);
}

void UpdaterPrintUsage() {
    UpdaterPrintBanner();
    for (const char *line : kUsage) {
        fprintf(stdout, "%s\n", line);
    }
    fflush(stdout);
    exit(0);
}

void UpdaterPrintVersion() {
    UpdaterPrintBanner();
    fprintf(stdout, "Version: %s\n", UPDATER_VERSION);
    fflush(stdout);
    exit(0);
}

void UpdaterSetLogLevel(UpdaterContext *ctx, const char *arg, apr_pool_t *pool) {
    char *copy = apr_pstrdup(pool, arg);
    if (copy == nullptr) {
        return;
    }
    char *state = nullptr;
    const char *word = apr_strtok(copy, " \t\n", &state);
    if (word == nullptr || word[0] == '\0') {
        return;
    }
    for (const LevelWord &w : kLevelWords) {
        if (strcmp(word, w.word) == 0) {
            ctx->logLevel = w.level;
            return;
        }
    }
    fprintf(stdout, "Invalid log level detected: %s\n\n", word);
    fflush(stdout);
    UpdaterPrintUsage();
}

void UpdaterFindInstance(UpdaterContext *ctx, int *pid) {
    const char *reason = nullptr;
    int fd = UpdComOpenPidFile(ctx->pidFilePath, &reason);
    if (fd < 0) {
        if (errno == ENOENT) {
            // A start must not go on only because a tmp cleaner removed the pid file.
            if (pid == nullptr && UpdComInstanceSocketHeld(ctx->pidFilePath)) {
                SecondInstance();
            }
            return;
        }
        const char *dirReason = nullptr;
        if (UpdComCheckPidDir(ctx->pidFilePath, &dirReason) != 0) {
            Unreachable(UPDATER_PID_DIR, dirReason);
        }
        Unreachable(ctx->pidFilePath, reason != nullptr ? reason : strerror(errno));
    }
    // Only asked, never taken: taking the lock to test it would make an instance that starts
    // at this moment find it held and abort.
    pid_t holder = 0;
    if (UpdComPidLockHolder(fd, &holder) != 0) {
        int err = errno;
        close(fd);
        Unreachable(ctx->pidFilePath, strerror(err));
    }
    if (holder == 0) {
        close(fd);
        return;
    }
    if (pid == nullptr) {
        close(fd);
        SecondInstance();
    }
    if (holder < 0) {
        close(fd);
        *pid = kHolderUnknown;
        return;
    }
    // The kernel names the holder; the file's text is believed only when it names the same
    // process. It does not while a starting instance has locked a stale file but not yet
    // written its own pid: the stale pid must never be reported, let alone signalled.
    char buffer[256] = {};
    ssize_t n = pread(fd, buffer, 255, 0);
    int written = 0;
    if (n > 0 && ParsePid(buffer, &written) && written == holder) {
        *pid = written;
    }
    close(fd);
}

void UpdaterStopInstance(UpdaterContext *ctx) {
    int pid = -1;
    UpdaterFindInstance(ctx, &pid);
    if (pid == -1) {
        UpdaterPrintBanner();
        fputs("No other instance was found\n", stdout);
        fflush(stdout);
        exit(0);
    }
    if (pid == kHolderUnknown) {
        UpdaterPrintBanner();
        fputs("Cannot stop the instance: its pid is not visible from here\n", stdout);
        fflush(stdout);
        exit(1);
    }
    int rv = SignalHolder(ctx, pid, SIGKILL);
    if (rv == ESRCH) {
        UpdaterPrintBanner();
        fputs("No other instance was found\n", stdout);
        fflush(stdout);
        exit(0);
    }
    if (rv != 0) {
        UpdaterPrintBanner();
        fprintf(stdout, "Cannot kill instance with pid: %d (%s)\n", pid, strerror(rv));
        fflush(stdout);
        exit(1);
    }
    // Gone means its lock is free: whoever starts an instance right after this (a service
    // manager taking over) must not find it held.
    for (int waited = 0; waited < kStopWaitMs && HoldsLock(ctx->pidFilePath, pid); waited += 10) {
        usleep(10000);
    }
    UpdaterPrintBanner();
    fprintf(stdout, "Killed instance with pid: %d\n", pid);
    fflush(stdout);
    exit(0);
}

void UpdaterShowStatus(UpdaterContext *ctx) {
    int pid = -1;
    UpdaterFindInstance(ctx, &pid);
    UpdaterPrintBanner();
    if (pid == -1) {
        fputs("Daemon: NOT RUNNING\n", stdout);
    } else if (pid == kHolderUnknown) {
        fputs("Daemon: RUNNING, pid not visible from here\n", stdout);
    } else {
        fprintf(stdout, "Daemon: RUNNING, pid: %d\n", pid);
        UpdaterShowStatusFile(ctx, pid);
    }
    fflush(stdout);
    exit(0);
}

int UpdaterParseCommandLine(UpdaterContext *ctx, int argc, const char *const *argv,
                            apr_pool_t *pool) {
    apr_getopt_t *opt = nullptr;
    if (apr_getopt_init(&opt, pool, argc, argv) != APR_SUCCESS) {
        return UPDATER_ENOMEM;
    }
    bool action = false;
    int optch = 0;
    const char *optArg = nullptr;
    apr_status_t rv = APR_SUCCESS;
    for (;;) {
        rv = apr_getopt_long(opt, kOptions, &optch, &optArg);
        if (rv != APR_SUCCESS) {
            break;
        }
        switch (optch) {
        case 'a':
            ctx->aRecord = true;
            break;
        case 'b':
            ctx->daemonize = true;
            UpdaterFindInstance(ctx, nullptr);
            action = true;
            break;
        case 'e':
            UpdaterStopInstance(ctx);
        case 'l':
            UpdaterSetLogLevel(ctx, optArg, pool);
            break;
        case 'r':
            ctx->daemonize = false;
            UpdComLockPidFile(ctx->pidFilePath);
            action = true;
            break;
        case 's':
            UpdaterShowStatus(ctx);
        case 'v':
            UpdaterPrintVersion();
        default:
            UpdaterPrintUsage();
        }
    }
    if (argc <= 1 || !APR_STATUS_IS_EOF(rv) || !action || opt->ind < argc) {
        UpdaterPrintUsage();
    }
    return 0;
}
