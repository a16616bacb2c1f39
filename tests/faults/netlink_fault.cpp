// LD_PRELOAD shim that makes the process's rtnetlink dumps fail, for the system tests.
//
// KIVO_NLFAULT names a control file holding "<mode> <count> [<skip>]": after skip operations
// of that mode pass, the next count fail; the file is rewritten with what is left. Modes:
//   socket  socket(AF_NETLINK, ...) fails with ENOBUFS
//   recv    a dump's receive (recvmsg, or recv with MSG_PEEK) fails with ENOBUFS
//   reply   a dump's received datagram becomes an NLMSG_ERROR reply carrying EBUSY
// The monitor socket's plain recv() is left alone: it reads notifications, not dumps.
#include <dlfcn.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex controlLock;

// Takes one fault of mode from the control file; true when one was due.
bool TakeFault(const char *mode) {
    const char *path = getenv("KIVO_NLFAULT");
    if (path == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(controlLock);
    FILE *file = fopen(path, "r");
    if (file == nullptr) {
        return false;
    }
    char word[16] = "";
    long count = 0;
    long skip = 0;
    int fields = fscanf(file, "%15s %ld %ld", word, &count, &skip);
    fclose(file);
    if (fields < 2 || strcmp(word, mode) != 0 || count <= 0) {
        return false;
    }
    bool fault = skip <= 0;
    file = fopen(path, "w");
    if (file != nullptr) {
        fprintf(file, "%s %ld %ld\n", word, fault ? count - 1 : count, fault ? 0 : skip - 1);
        fclose(file);
    }
    return fault;
}

bool IsNetlink(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    return getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
           address.ss_family == AF_NETLINK;
}

template <typename F> F Next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int socket(int domain, int type, int protocol) {
    static auto real = Next<int (*)(int, int, int)>("socket");
    if (domain == AF_NETLINK && TakeFault("socket")) {
        errno = ENOBUFS;
        return -1;
    }
    return real(domain, type, protocol);
}

extern "C" ssize_t recv(int fd, void *buffer, size_t length, int flags) {
    static auto real = Next<ssize_t (*)(int, void *, size_t, int)>("recv");
    if ((flags & MSG_PEEK) != 0 && IsNetlink(fd) && TakeFault("recv")) {
        errno = ENOBUFS;
        return -1;
    }
    return real(fd, buffer, length, flags);
}

extern "C" ssize_t recvmsg(int fd, msghdr *message, int flags) {
    static auto real = Next<ssize_t (*)(int, msghdr *, int)>("recvmsg");
    if (!IsNetlink(fd)) {
        return real(fd, message, flags);
    }
    if (TakeFault("recv")) {
        errno = ENOBUFS;
        return -1;
    }
    ssize_t received = real(fd, message, flags);
    constexpr size_t errorSize = NLMSG_LENGTH(sizeof(nlmsgerr));
    if (received < static_cast<ssize_t>(sizeof(nlmsghdr)) || (flags & MSG_PEEK) != 0 ||
        message->msg_iovlen < 1 || message->msg_iov[0].iov_len < errorSize || !TakeFault("reply")) {
        return received;
    }
    // The first message's own header keeps its sequence and port, so the reader takes the
    // error as the answer to its request.
    auto *bytes = static_cast<unsigned char *>(message->msg_iov[0].iov_base);
    nlmsghdr header{};
    memcpy(&header, bytes, sizeof header);
    nlmsgerr record{};
    record.error = -EBUSY;
    record.msg = header;
    header.nlmsg_len = errorSize;
    header.nlmsg_type = NLMSG_ERROR;
    header.nlmsg_flags = 0;
    memcpy(bytes, &header, sizeof header);
    memcpy(bytes + NLMSG_HDRLEN, &record, sizeof record);
    message->msg_flags &= ~MSG_TRUNC;
    return static_cast<ssize_t>(errorSize);
}
