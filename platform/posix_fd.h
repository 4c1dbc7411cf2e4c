// SPDX-License-Identifier: MIT
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include <cerrno>
#include <system_error>
#include <utility>

namespace platform {

// The system's error for the errno of the call that just failed.
inline std::error_code last_posix_error() { return {errno, std::system_category()}; }

// Linux transfers at most about 2 GiB per call; asking for no more than
// 1 GiB keeps every count well inside ssize_t on all systems.
inline constexpr std::size_t k_max_transfer = std::size_t{1} << 30;

// Opening may wait (a FIFO, a network file system) and a signal can then
// interrupt it; that says nothing about the file, so it is tried again.
inline int open_at(int dir_fd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of `data` at `offset`, short writes and interruptions
// carried on.
inline std::error_code write_all_at(int fd, std::span<const std::uint8_t> data, off_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t chunk = std::min(data.size() - done, k_max_transfer);
    const ssize_t n = ::pwrite(fd, data.data() + done, chunk, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_posix_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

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
