// SPDX-License-Identifier: MIT
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "platform/file_errors.h"
#include "platform/posix_fd.h"
#include "platform/record_place.h"

// The records' place on Linux: files mapped shared, locked with flock,
// which the kernel lets go when the process ends, however it ends.
namespace platform {
namespace {

constexpr std::string_view k_record_suffix = ".record";

// The folder of the user's state files: $XDG_STATE_HOME where it is an
// absolute path, else ~/.local/state. "~" stays in the path where HOME is
// not an absolute path: such a place is never made (see make_folders).
std::string state_home() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr && home[0] == '/' ? home : "~") + "/.local/state";
}

// Makes every missing folder of `path`, the last ones for the user alone;
// none of a path that is not absolute, which no home gave.
std::error_code make_folders(const std::string& path) {
  if (path.empty() || path[0] != '/')
    return std::make_error_code(std::errc::no_such_file_or_directory);
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string folder = path.substr(0, at);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return last_posix_error();
  }
  return {};
}

// A folder whose files the run may trust: its user's own, which no one
// else may write to.
std::error_code check_private(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return last_posix_error();
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return make_error_code(file_error::not_private);
  return {};
}

// Gives the new file `fd` its `size` bytes, every block of them allocated.
std::error_code allocate(int fd, std::size_t size) {
  int result;
  do {
    result = ::fallocate(fd, 0, 0, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  if (result == 0) return {};
  if (errno != EOPNOTSUPP && errno != ENOSYS) return last_posix_error();
  // Zeros written where the file system cannot reserve.
  static const std::vector<std::uint8_t> zeros(64 * 1024);
  for (std::size_t done = 0; done < size; done += zeros.size()) {
    const auto piece = std::span(zeros).first(std::min(zeros.size(), size - done));
    if (std::error_code ec = write_all_at(fd, piece, static_cast<off_t>(done))) return ec;
  }
  return {};
}

std::error_code lock(int fd) {
  const int refused = try_lock_exclusive(fd);
  if (refused == 0) return {};
  return refused == EWOULDBLOCK ? make_error_code(file_error::busy)
                                : std::error_code(refused, std::system_category());
}

class posix_record_file final : public record_file {
 public:
  posix_record_file(int dir_fd, std::string name, std::string path, int fd, void* memory,
                    std::size_t size)
      : m_dir_fd(dir_fd),
        m_name(std::move(name)),
        m_path(std::move(path)),
        m_fd(fd),
        m_memory(static_cast<std::uint8_t*>(memory)),
        m_size(size) {}
  ~posix_record_file() override {
    if (m_size != 0) ::munmap(m_memory, m_size);
  }

  const std::string& path() const override { return m_path; }
  std::span<std::uint8_t> memory() override { return {m_memory, m_size}; }

  std::error_code remove() override {
    return ::unlinkat(m_dir_fd, m_name.c_str(), 0) == 0 ? std::error_code{} : last_posix_error();
  }

 private:
  int m_dir_fd;
  std::string m_name;
  std::string m_path;
  unique_fd m_fd;
  std::uint8_t* m_memory;
  std::size_t m_size;
};

class posix_record_place final : public record_place {
 public:
  explicit posix_record_place(std::string path) : m_path(std::move(path)) {}

  const std::string& path() const override { return m_path; }

  std::error_code create(std::size_t size, std::unique_ptr<record_file>& out) override {
    if (std::error_code ec = open_folder(true)) return ec;
    static std::atomic<unsigned> counter = 0;
    for (;;) {
      const std::string name = std::to_string(::getpid()) + "-" + std::to_string(counter++) +
                               std::string(k_record_suffix);
      unique_fd fd(open_at(m_fd.get(), name.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd.is_open() && errno == EEXIST) continue;
      if (!fd.is_open()) return last_posix_error();
      // A file just made is no other run's to hold.
      const int refused = try_lock_exclusive(fd.get());
      std::error_code ec(refused, std::system_category());
      if (!ec) ec = allocate(fd.get(), size);
      if (!ec) ec = map(name, fd, size, out);
      if (ec) ::unlinkat(m_fd.get(), name.c_str(), 0);
      return ec;
    }
  }

  std::error_code list(std::vector<std::string>& names) override {
    names.clear();
    if (std::error_code ec = open_folder(false)) return ec;
    if (!m_fd.is_open()) return {};
    // A file listing of a few names: one batch is enough for most.
    std::vector<char> batch(16 * 1024);
    if (::lseek(m_fd.get(), 0, SEEK_SET) < 0) return last_posix_error();
    for (;;) {
      const ssize_t n = ::getdents64(m_fd.get(), batch.data(), batch.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return last_posix_error();
      if (n == 0) return {};
      for (ssize_t pos = 0; pos < n;) {
        const auto* e = reinterpret_cast<const dirent64*>(batch.data() + pos);
        pos += e->d_reclen;
        const std::string_view name = e->d_name;
        const bool may_be_file = e->d_type == DT_REG || e->d_type == DT_UNKNOWN;
        if (may_be_file && name.size() > k_record_suffix.size() && name.ends_with(k_record_suffix))
          names.emplace_back(name);
      }
    }
  }

  std::error_code take(const std::string& name, std::unique_ptr<record_file>& out) override {
    return open_record(name, true, out);
  }

  std::error_code look(const std::string& name, std::unique_ptr<record_file>& out) override {
    return open_record(name, false, out);
  }

 private:
  std::error_code open_record(const std::string& name, bool locks,
                              std::unique_ptr<record_file>& out) {
    if (std::error_code ec = open_folder(false)) return ec;
    if (!m_fd.is_open()) return std::make_error_code(std::errc::no_such_file_or_directory);
    unique_fd fd(open_at(m_fd.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.is_open()) return last_posix_error();
    if (locks)
      if (std::error_code ec = lock(fd.get())) return ec;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return last_posix_error();
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      return make_error_code(file_error::not_private);
    return map(name, fd, static_cast<std::size_t>(st.st_size), out);
  }

  // Opens the folder once; where it is missing, makes it if `make`, and
  // otherwise leaves it closed.
  std::error_code open_folder(bool make) {
    if (m_fd.is_open()) return {};
    if (make)
      if (std::error_code ec = make_folders(m_path)) return ec;
    m_fd = unique_fd(open_at(AT_FDCWD, m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_fd.is_open()) return errno == ENOENT && !make ? std::error_code{} : last_posix_error();
    if (std::error_code ec = check_private(m_fd.get())) {
      m_fd = unique_fd();
      return ec;
    }
    return {};
  }

  // Maps `fd` whole; a file left empty by a run killed as it made it has
  // nothing to map.
  std::error_code map(const std::string& name, unique_fd& fd, std::size_t size,
                      std::unique_ptr<record_file>& out) {
    void* memory = size == 0
                       ? nullptr
                       : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (memory == MAP_FAILED) return last_posix_error();
    // The mapping holds the file open, and its lock with it, until it is
    // unmapped: the descriptor is closed now. An empty file, with no
    // mapping, keeps its descriptor for the lock.
    if (size != 0)
      if (std::error_code ec = fd.close()) {
        ::munmap(memory, size);
        return ec;
      }
    out = std::make_unique<posix_record_file>(m_fd.get(), name, m_path + "/" + name, fd.release(),
                                              memory, size);
    return {};
  }

  std::string m_path;
  unique_fd m_fd;
};

}  // namespace

std::error_code open_user_record_place(std::unique_ptr<record_place>& out) {
  out = std::make_unique<posix_record_place>(state_home() + "/tocrlf");
  return {};
}

}  // namespace platform
