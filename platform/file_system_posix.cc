#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>

#include "platform/file_system.h"

// The POSIX file system, for Linux: directories are listed with getdents64
// and space is reserved with fallocate.
namespace platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Linux transfers at most about 2 GiB per call; asking for no more than
// 1 GiB keeps every count well inside ssize_t on all systems.
constexpr std::size_t k_max_transfer = std::size_t{1} << 30;
// Growth step for a file that is longer than its size said.
constexpr std::size_t k_min_growth = 64 * 1024;

// Closes on scope exit; the close of a written file is checked explicitly.
class unique_fd {
 public:
  explicit unique_fd(int fd) : m_fd(fd) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }
  bool is_open() const { return m_fd >= 0; }
  // Closes now and tells whether the system accepted it: some file systems
  // report write errors only here. Not retried on EINTR: the descriptor is
  // released either way on Linux.
  std::error_code close() {
    const int fd = m_fd;
    m_fd = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int m_fd;
};

file_kind kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return file_kind::regular;
  if (S_ISDIR(st.st_mode)) return file_kind::directory;
  return file_kind::other;
}

std::error_code write_all_at(int fd, std::span<const std::uint8_t> data, off_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t chunk = std::min(data.size() - done, k_max_transfer);
    const ssize_t n = ::pwrite(fd, data.data() + done, chunk, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Whether `size` bytes pass the file-size limit, which a write past it
// would hit part way. Asked each time: the limit belongs to the process and
// may be changed while it runs.
bool fits_file_size_limit(off_t size) {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return true;
  return static_cast<rlim_t>(size) <= rl.rlim_cur;
}

// Makes sure that writing `size` bytes over the file described by `st`
// cannot run out of space or exceed the file-size limit part way. Blocks the
// file already holds are written over where they are, so only a file that
// grows past them needs a reservation; most small text files do not, and
// the reservation is the dearest call of a rewrite. File systems without
// the call (some network ones) fall back to plain writes.
std::error_code reserve_space(int fd, const struct stat& st, off_t size) {
  if (size <= st.st_size) return {};
  if (!fits_file_size_limit(size)) return std::make_error_code(std::errc::file_too_large);
  if (static_cast<off_t>(st.st_blocks) * 512 >= size) return {};
  if (::fallocate(fd, 0, 0, size) == 0) return {};
  if (errno == EOPNOTSUPP || errno == ENOSYS) return {};
  const std::error_code failure = last_error();
  // A reservation that failed part way may have grown the file: put its
  // length back so not even trailing zeros are added.
  (void)::ftruncate(fd, st.st_size);
  return failure;
}

std::error_code read_whole(int dir_fd, const char* name, byte_buffer& out) {
  out.clear();
  // O_NONBLOCK: should the file have been replaced by a FIFO since its
  // status was taken, opening it must not wait for a writer.
  unique_fd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.is_open()) return last_error();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return last_error();
  // The size is only a hint: the file is read until the end, wherever that
  // is. One byte beyond it lets the read that sees the end come back at once.
  const std::size_t expected = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1;
  // Room to spare for the conversion, which adds a byte per lone line
  // break, so it can usually grow the buffer where it is. Pages that are
  // never used are never touched and cost no memory.
  out.reserve(expected + expected / 8);
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size())
      out.resize(filled < expected ? expected : filled + std::max(filled / 2, k_min_growth));
    const std::size_t chunk = std::min(out.size() - filled, k_max_transfer);
    const ssize_t n = ::read(fd.get(), out.data() + filled, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return {};
}

// Creates a new file in `dir_fd` under a name of its own, for a copy that is
// then renamed into place.
int create_temporary(int dir_fd, std::string& name) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = ".tocrlf-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
    const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

class posix_directory final : public directory {
 public:
  explicit posix_directory(int fd) : m_fd(fd) {}

  std::error_code list(std::vector<dir_entry>& out) override {
    out.clear();
    // Straight from the kernel in large batches: no stream to set up, and
    // the descriptor stays ours for the entries.
    alignas(dirent64) static char batch[256 * 1024];
    if (::lseek(m_fd.get(), 0, SEEK_SET) < 0) return last_error();
    for (;;) {
      const ssize_t n = ::getdents64(m_fd.get(), batch, sizeof batch);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (n == 0) return {};
      for (ssize_t pos = 0; pos < n;) {
        const auto* e = reinterpret_cast<const dirent64*>(batch + pos);
        pos += e->d_reclen;
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        out.push_back({std::string(name), is_directory(*e)});
      }
    }
  }

  std::error_code status(const std::string& name, file_kind& kind) override {
    struct stat st;
    if (::fstatat(m_fd.get(), name.c_str(), &st, 0) != 0) return last_error();
    kind = kind_of(st);
    return {};
  }

  std::error_code open_subdirectory(const std::string& name,
                                    std::unique_ptr<directory>& out) override {
    const int fd = ::openat(m_fd.get(), name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return last_error();
    out = std::make_unique<posix_directory>(fd);
    return {};
  }

  std::error_code read_file(const std::string& name, byte_buffer& out) override {
    try {
      return read_whole(m_fd.get(), name.c_str(), out);
    } catch (const std::bad_alloc&) {
      return std::make_error_code(std::errc::not_enough_memory);
    }
  }

  std::error_code write_in_place(const std::string& name,
                                 std::span<const std::uint8_t> data) override {
    // No O_CREAT: a file that vanished is not made anew. No O_TRUNC: the old
    // bytes stay until the new ones, never fewer, are written over them.
    unique_fd fd(::openat(m_fd.get(), name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.is_open()) return last_error();
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return last_error();
    const off_t size = static_cast<off_t>(data.size());
    if (std::error_code ec = reserve_space(fd.get(), st, size)) return ec;
    if (std::error_code ec = write_all_at(fd.get(), data, 0)) return ec;
    // Only a file that grew behind our back is longer than the new content.
    if (st.st_size > size && ::ftruncate(fd.get(), size) != 0) return last_error();
    return fd.close();
  }

  std::error_code write_backup(const std::string& name, const std::string& backup_name,
                               std::span<const std::uint8_t> content) override {
    struct stat st;
    if (::fstatat(m_fd.get(), name.c_str(), &st, 0) != 0) return last_error();
    // The copy is made under a temporary name and renamed over the backup
    // name: whatever is there (a file, or a link that must not be written
    // through) is replaced whole, or not at all.
    std::string temp;
    unique_fd fd(create_temporary(m_fd.get(), temp));
    if (!fd.is_open()) return last_error();
    std::error_code ec = write_all_at(fd.get(), content, 0);
    // Permission bits only: set-user-ID and the like are not carried to a
    // copy that may belong to another user.
    if (!ec && ::fchmod(fd.get(), st.st_mode & 0777) != 0) ec = last_error();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (!ec && ::futimens(fd.get(), times) != 0) ec = last_error();
    if (std::error_code close_ec = fd.close(); !ec) ec = close_ec;
    if (!ec && ::renameat(m_fd.get(), temp.c_str(), m_fd.get(), backup_name.c_str()) != 0)
      ec = last_error();
    if (ec) ::unlinkat(m_fd.get(), temp.c_str(), 0);
    return ec;
  }

 private:
  bool is_directory(const dirent64& e) const {
    if (e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
    // Some file systems leave the type out of the listing.
    struct stat st;
    return ::fstatat(m_fd.get(), e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  }

  unique_fd m_fd;
};

class posix_file_system final : public file_system {
 public:
  std::error_code status(const std::string& path, file_kind& kind) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return last_error();
    kind = kind_of(st);
    return {};
  }

  std::error_code open_directory(const std::string& path,
                                 std::unique_ptr<directory>& out) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    out = std::make_unique<posix_directory>(fd);
    return {};
  }
};

}  // namespace

file_system& real_file_system() {
  static posix_file_system fs;
  return fs;
}

}  // namespace platform
