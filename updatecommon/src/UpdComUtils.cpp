// Program-name lookup, error texts, the pid-file lock and daemonising.
#include "UpdComUtils.h"

#include "UpdComFd.h"

#include <apr_strings.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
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

int UpdComCheckPidFile(int fd, const char **reason) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *reason = strerror(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *reason = "not a regular file";
        return -1;
    }
    // Whoever owns the file chooses the pid that -s reports and -e would signal.
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        *reason = "the pid file is owned by another user";
        return -1;
    }
    return 0;
}

int UpdComOpenPidFile(const char *pidFilePath, const char **reason) {
    *reason = nullptr;
    if (UpdComCheckPidDir(pidFilePath, reason) != 0) {
        errno = EPERM;
        return -1;
    }
    int fd = open(pidFilePath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        *reason = strerror(err);
        errno = err;
        return -1;
    }
    if (UpdComCheckPidFile(fd, reason) != 0) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

int UpdComPidLockHolder(int fd, pid_t *holder) {
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    query.l_start = 0;
    query.l_len = 0;
    if (fcntl(fd, F_GETLK, &query) != 0) {
        return -1;
    }
    if (query.l_type == F_UNLCK) {
        *holder = 0;
    } else {
        // 0 when the holder lives in a pid namespace that we cannot see into.
        *holder = query.l_pid > 0 ? query.l_pid : -1;
    }
    return 0;
}

namespace {

// The pid file's lock and the second lock beside it, held for the process's life.
int gPidFd = -1;
int gInstanceSocket = -1;
// The uid of a stranger who held the instance name when we took the pid file's lock; -1
// when nobody did.
long gNameSquatter = -1;

[[noreturn]] void SecondInstance() {
    fputs("Trying to run a second instance, no need, abort\n", stdout);
    fflush(stdout);
    exit(0);
}

// A tmp cleaner can remove the pid file, and with it every sign of the lock: a second
// instance would then start beside the first. An abstract socket's name cannot be removed
// from outside; it names the pid file, so builds with other pid files do not meet. Any
// local user can bind such a name too, so its holder counts only once the kernel vouches
// for it: a listening stream socket gives its owner's credentials to whoever connects.
std::string InstanceSocketName(const char *path) {
    std::string name = std::string("kivo-instance:") + path;
    constexpr size_t kRoom = sizeof(sockaddr_un::sun_path) - 1;
    if (name.size() > kRoom) {
        name.resize(kRoom);
    }
    return name;
}

socklen_t InstanceAddress(const char *path, sockaddr_un *address) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    std::string name = InstanceSocketName(path);
    memcpy(address->sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Enough for the checks of a few callers between two drains.
constexpr int kNameBacklog = 16;

int BindInstanceSocket(const char *path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address{};
    socklen_t length = InstanceAddress(path, &address);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0 ||
        listen(fd, kNameBacklog) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

enum class NameHolder { Nobody, Instance, Stranger };

// Who holds path's instance name. Only a listening socket of root's or of our own user is
// an instance; a name bound any other way, by another user, or whose holder cannot be
// asked (its queue is full) is a stranger's, and *uid says whose when the kernel told.
NameHolder AskNameHolder(const char *path, long *uid) {
    *uid = -1;
    UpdComFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return NameHolder::Stranger;
    }
    sockaddr_un address{};
    socklen_t length = InstanceAddress(path, &address);
    const auto *named = reinterpret_cast<const sockaddr *>(&address);
    if (connect(fd.get(), named, length) == 0) {
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
            return NameHolder::Stranger;
        }
        *uid = static_cast<long>(peer.uid);
        return peer.uid == 0 || peer.uid == geteuid() ? NameHolder::Instance : NameHolder::Stranger;
    }
    if (errno != ECONNREFUSED) {
        return NameHolder::Stranger;
    }
    // Refused for a name nobody holds, and for one held but not listening: binding it tells
    // the two apart. Never listening, so that an instance starting meanwhile cannot take the
    // probe for an instance.
    UpdComFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.valid() && bind(probe.get(), named, length) == 0) {
        return NameHolder::Nobody;
    }
    return NameHolder::Stranger;
}

// The instance's end of the checks: connections that AskNameHolder left in the queue.
void DrainInstanceSocket() {
    for (int i = 0; gInstanceSocket >= 0 && i < 4 * kNameBacklog; ++i) {
        UpdComFd fd(accept4(gInstanceSocket, nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd.valid()) {
            return;
        }
    }
}

void WritePid(int fd) {
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    if (pwrite(fd, text, static_cast<size_t>(n), 0) != n) {
        // The lock is what counts; a pid that could not be written only weakens -s and -e.
    }
}

// Opens (creating) and checks the pid file; -1 with *reason set when it cannot be used.
int OpenForLock(const char *path, const char **reason) {
    if (UpdComCheckPidDir(path, reason) != 0) {
        return -1;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
    if (fd < 0) {
        *reason = strerror(errno);
        return -1;
    }
    if (UpdComCheckPidFile(fd, reason) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool UpdComInstanceSocketHeld(const char *path) {
    long uid = -1;
    return AskNameHolder(path, &uid) == NameHolder::Instance;
}

long UpdComInstanceNameSquatter() {
    return gNameSquatter;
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
    int sock = BindInstanceSocket(path);
    if (sock < 0 && errno == EADDRINUSE) {
        long uid = -1;
        NameHolder holder = AskNameHolder(path, &uid);
        if (holder == NameHolder::Instance) {
            SecondInstance();
        }
        if (holder == NameHolder::Nobody) {
            sock = BindInstanceSocket(path);
        }
        // A stranger's name proves nothing: the pid file's lock alone decides, and the
        // start-up logs whose name it was.
        if (sock < 0) {
            gNameSquatter = uid < 0 ? LONG_MAX : uid;
        }
    }
    int fd = OpenForLock(path, &reason);
    if (fd < 0) {
        PrintUnreachable(path, reason);
        exit(1);
    }
    if (lockf(fd, F_TLOCK, 0) != 0) {
        SecondInstance();
    }
    WritePid(fd);
    gPidFd = fd;
    gInstanceSocket = sock;
    return fd;
}

void UpdComUnlockPidFile() {
    if (gInstanceSocket >= 0) {
        close(gInstanceSocket);
        gInstanceSocket = -1;
    }
    if (gPidFd >= 0) {
        // Closing the descriptor releases its lockf lock.
        close(gPidFd);
        gPidFd = -1;
    }
    gNameSquatter = -1;
}

int UpdComRelockPidFile(const char *path) {
    if (path == nullptr || gPidFd < 0) {
        return -1;
    }
    DrainInstanceSocket();
    struct stat held {};
    struct stat named {};
    if (fstat(gPidFd, &held) == 0 && lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
        return 0;
    }
    // The file was removed or replaced under us: make the lock visible again.
    std::string dir(path);
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        dir.resize(slash);
        mkdir(dir.c_str(), 0755);
    }
    const char *reason = nullptr;
    int fd = OpenForLock(path, &reason);
    if (fd < 0) {
        return -1;
    }
    if (lockf(fd, F_TLOCK, 0) != 0) {
        close(fd);
        return -1;
    }
    WritePid(fd);
    close(gPidFd);
    gPidFd = fd;
    return 1;
}

namespace {

// In the daemon until it is ready: its standard output and error lead to the shell that ran
// -b, which waits for this byte on the output.
bool gAwaitedReady = false;
constexpr char kReadyByte = '\0';

// Copies what came on from into to; true once the ready byte came (nothing after it is
// copied: the daemon's streams go to /dev/null then).
bool Forward(int from, FILE *to, bool *open) {
    char buffer[4096];
    ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
        return false;
    }
    if (n <= 0) {
        *open = false;
        return false;
    }
    auto length = static_cast<size_t>(n);
    const void *ready = memchr(buffer, kReadyByte, length);
    if (ready != nullptr) {
        length = static_cast<size_t>(static_cast<const char *>(ready) - buffer);
    }
    fwrite(buffer, 1, length, to);
    fflush(to);
    return ready != nullptr;
}

// The parent's side of -b: passes on what the daemon says until it is ready or has ended.
// 0 once it is ready; otherwise the daemon's own exit status (0 only for its "second
// instance" answer), 1 when a signal ended it.
int AwaitReady(pid_t child, int out, int err) {
    bool outOpen = true;
    bool errOpen = true;
    bool ready = false;
    while (outOpen || errOpen) {
        pollfd fds[2] = {{outOpen ? out : -1, POLLIN, 0}, {errOpen ? err : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // The error stream first: a reason written just before the ready byte must not be
        // lost to it.
        if (fds[1].revents != 0) {
            Forward(err, stderr, &errOpen);
        }
        if (fds[0].revents != 0 && Forward(out, stdout, &outOpen)) {
            ready = true;
            outOpen = false;
        }
    }
    if (ready) {
        return 0;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return 1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    fprintf(stderr, "kivo ended at start-up on signal %d\n", WTERMSIG(status));
    return 1;
}

} // namespace

void UpdComDaemonize(const char *pidFilePath) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        fprintf(stderr, "Cannot start the daemon: %s\n", strerror(errno));
        exit(1);
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "Cannot start the daemon: %s\n", strerror(errno));
        exit(1);
    }
    if (pid > 0) {
        close(out[1]);
        close(err[1]);
        exit(AwaitReady(pid, out[0], err[0]));
    }
    setsid();
    int devnull = open("/dev/null", O_RDWR);
    if (devnull < 0 || dup2(devnull, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
        dup2(err[1], STDERR_FILENO) < 0) {
        fprintf(stderr, "Cannot start the daemon: %s\n", strerror(errno));
        exit(1);
    }
    for (int fd = getdtablesize(); fd > STDERR_FILENO; --fd) {
        close(fd);
    }
    gAwaitedReady = true;
    umask(027);
    UpdComLockPidFile(pidFilePath);
    signal(SIGCHLD, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    // A daemon has no terminal to lose; until the main loop takes SIGHUP over (and logs
    // it), a stray one must not end it.
    signal(SIGHUP, SIG_IGN);
}

void UpdComDaemonReady() {
    if (!gAwaitedReady) {
        return;
    }
    gAwaitedReady = false;
    fflush(stdout);
    fflush(stderr);
    if (write(STDOUT_FILENO, &kReadyByte, 1) != 1) {
        // The shell that waited has gone; there is nobody left to tell.
    }
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) {
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        close(devnull);
    }
}
