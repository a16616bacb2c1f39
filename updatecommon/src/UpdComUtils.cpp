// Program-name lookup, error texts, the pid-file lock and daemonising.
#include "UpdComUtils.h"

#include <apr_strings.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The kernel gives up after 40 links too; a cycle must not hang start-up.
constexpr int kMaxLinks = 40;

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

bool ReadLink(const std::string &path, std::string &target) {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) {
            return false;
        }
        if (static_cast<size_t>(n) < buf.size()) {
            target.assign(buf.data(), static_cast<size_t>(n));
            return true;
        }
        buf.resize(buf.size() * 2);
    }
}

// Follows symbolic links from path to an executable regular file.
bool FollowLinks(std::string path, std::string &result) {
    for (int links = 0; links <= kMaxLinks; ++links) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            return false;
        }
        if (S_ISREG(st.st_mode)) {
            if (stat(path.c_str(), &st) != 0 || (st.st_mode & 0111) == 0) {
                return false;
            }
            result = path;
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            return false;
        }
        std::string target;
        if (!ReadLink(path, target)) {
            return false;
        }
        if (!target.empty() && target[0] == '/') {
            path = target;
        } else {
            size_t slash = path.rfind('/');
            path =
                (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
        }
    }
    return false;
}

bool SearchPath(const char *name, std::string &result) {
    const char *env = getenv("PATH");
    if (env == nullptr) {
        return false;
    }
    std::string value(env);
    for (char &c : value) {
        if (c == ':' || static_cast<unsigned char>(c) <= 0x20) {
            c = '\0';
        }
    }
    size_t pos = 0;
    while (pos < value.size()) {
        std::string entry(value.c_str() + pos);
        pos += entry.size() + 1;
        if (entry.empty()) {
            continue;
        }
        std::string candidate = entry + "/" + name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) != 0) {
            continue;
        }
        if (FollowLinks(candidate, result)) {
            return true;
        }
    }
    return false;
}

void PrintUnreachable(const char *what, const char *reason) {
    fputs("Cannot even reach lock file\n", stdout);
    fprintf(stdout, "%s: %s\n", what, reason);
    fflush(stdout);
}

} // namespace

char *UpdcomUtilsGetFullProgramName(const char *programName, apr_pool_t *pool) {
    std::string found;
    bool ok = false;
    try {
        ok = strchr(programName, '/') != nullptr ? FollowLinks(programName, found)
                                                 : SearchPath(programName, found);
        if (!ok) {
            found = programName;
        }
        HeapText real(realpath(found.c_str(), nullptr));
        if (real) {
            found = real.get();
        }
        size_t cut = found.find_last_of("/\\:");
        std::string dir;
        if (cut != std::string::npos) {
            dir = found.substr(0, cut + 1);
        } else {
            char cwd[260];
            if (getcwd(cwd, sizeof cwd) == nullptr) {
                cwd[0] = '\0';
            }
            dir = cwd;
            if (dir.empty() || dir.back() != '/') {
                dir += '/';
            }
        }
        const char *base = strrchr(programName, '/');
        base = base != nullptr ? base + 1 : programName;
        // The directory already ends in its separator; a doubled "/" would still name the
        // same file, but the joined text should read as one clean path.
        if (!dir.empty() && dir.back() == '/') {
            dir.pop_back();
        }
        return apr_pstrcat(pool, dir.c_str(), "/", base, nullptr);
    } catch (...) {
        return nullptr;
    }
}

void UpdcomUtilsGetErrorText(char **text, apr_status_t status, apr_pool_t *pool) {
    char buffer[255] = {};
    if (text == nullptr) {
        return;
    }
    apr_strerror(status, buffer, sizeof buffer);
    *text = apr_pstrdup(pool, buffer);
}

int UpdComCheckPidDir(const char *pidFilePath, const char **reason) {
    std::string dir(pidFilePath);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        *reason = strerror(errno);
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        *reason = "the directory is a symbolic link";
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        *reason = "not a directory";
        return -1;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        *reason = "the directory is owned by another user";
        return -1;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *reason = "the directory is writable by group or others";
        return -1;
    }
    return 0;
}

int UpdComOpenPidFile(const char *pidFilePath) {
    const char *reason = nullptr;
    if (UpdComCheckPidDir(pidFilePath, &reason) != 0) {
        errno = EPERM;
        return -1;
    }
    int fd = open(pidFilePath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int UpdComLockPidFile(const char *path) {
    if (path == nullptr) {
        return -1;
    }
    const char *reason = nullptr;
    if (UpdComCheckPidDir(path, &reason) != 0) {
        std::string dir(path);
        dir = dir.substr(0, dir.find_last_of('/'));
        PrintUnreachable(dir.c_str(), reason);
        exit(1);
    }
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        PrintUnreachable(path, fd < 0 ? strerror(errno) : "not a regular file");
        exit(1);
    }
    if (lockf(fd, F_TLOCK, 0) != 0) {
        fputs("Trying to run a second instance, no need, abort\n", stdout);
        fflush(stdout);
        exit(0);
    }
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (pwrite(fd, text, static_cast<size_t>(n), 0) != n) {
        // The lock is what counts; a pid that could not be written only weakens -s and -e.
    }
    return fd;
}

void UpdComDaemonize(const char *pidFilePath) {
    pid_t pid = fork();
    if (pid < 0) {
        exit(1);
    }
    if (pid > 0) {
        exit(0);
    }
    setsid();
    for (int fd = getdtablesize(); fd >= 0; --fd) {
        close(fd);
    }
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        if (dup(devnull) < 0 || dup(devnull) < 0) {
            // Streams that cannot lead to /dev/null stay closed; writes to them fail quietly.
        }
    }
    umask(027);
    UpdComLockPidFile(pidFilePath);
    signal(SIGCHLD, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
}
