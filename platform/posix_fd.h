#pragma once

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace platform {

// The system's error for the errno of the call that just failed.
inline std::error_code last_posix_error() { return {errno, std::system_category()}; }

// Takes an exclusive lock on `fd` without waiting, an interruption tried
// again: 0, or the errno of the refusal (EWOULDBLOCK where another holds
// it).
inline int try_lock_exclusive(int fd) {
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

// Owns a file descriptor and closes it on scope exit; the close of a written
// file is checked explicitly.
class unique_fd {
 public:
  explicit unique_fd(int fd = -1) : m_fd(fd) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd& operator=(unique_fd&& other) noexcept {
    std::swap(m_fd, other.m_fd);
    return *this;
  }
  ~unique_fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }
  bool is_open() const { return m_fd >= 0; }
  int release() { return std::exchange(m_fd, -1); }
  // Closes now and tells whether the system accepted it: some file systems
  // report write errors only here. An interruption is no failure and is
  // not retried: Linux releases the descriptor either way.
  std::error_code close() {
    const int fd = m_fd;
    m_fd = -1;
    return ::close(fd) == 0 || errno == EINTR ? std::error_code{} : last_posix_error();
  }

 private:
  int m_fd;
};

}  // namespace platform
