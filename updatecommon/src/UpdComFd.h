// A descriptor that closes itself; -1 while it holds none.
#pragma once

#include <unistd.h>

#include <utility>

// Owns one file descriptor and closes it when destroyed or when reset replaces it. A move hands
// the descriptor over and sets the source to -1, and copies are deleted, so exactly one object
// closes it. release gives the descriptor up without closing it.
class UpdComFd {
  public:
    UpdComFd() = default;
    explicit UpdComFd(int fd) noexcept : fd_(fd) {}
    ~UpdComFd() { reset(); }
    UpdComFd(UpdComFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UpdComFd &operator=(UpdComFd &&other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UpdComFd(const UpdComFd &) = delete;
    UpdComFd &operator=(const UpdComFd &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};
