// A file descriptor that closes itself when it goes: the one owner of an
// open file for the Linux code that works on descriptors directly.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace launcher::platform::linux_files {

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() { (void)close(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      (void)close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  // Hands the descriptor over; this object owns nothing afterwards.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes now: 0, or the system's error number of a failed close. Linux
  // frees the descriptor even when close reports an error: never retried.
  int close() {
    if (fd_ < 0) return 0;
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace launcher::platform::linux_files
