// SPDX-License-Identifier: MIT
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/backup_copy.h"
#include "platform/file_system.h"
#include "platform/input_wait.h"
#include "platform/listing_cache.h"
#include "platform/offset_reader.h"
#include "platform/path_lies_below.h"
#include "platform/posix_fd.h"
#include "platform/rewriter_base.h"
#include "platform/system_file_system.h"

// The POSIX file system, for Linux: directories are listed with getdents64,
// space is reserved with fallocate, backups are copied with copy_file_range,
// and symbolic links are resolved beneath the root with openat2.
namespace platform {
namespace {

// The most a directory listing takes from the kernel at once.
constexpr std::size_t k_listing_batch = 256 * 1024;

file_kind kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return file_kind::regular;
  if (S_ISDIR(st.st_mode)) return file_kind::directory;
  return file_kind::other;
}

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

file_state state_of(const struct stat& st) {
  return {
      {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
      {static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)}};
}

// The status of `fd` in `st`, and the state it tells in `out`.
std::error_code take_state_of(int fd, struct stat& st, file_state& out) {
  if (::fstat(fd, &st) != 0) return last_posix_error();
  out = state_of(st);
  return {};
}

std::error_code state_of(int fd, file_state& out) {
  struct stat st;
  return take_state_of(fd, st, out);
}

// Reads the next bytes of `fd` at `offset`, as many as one call gives; 0 at
// the end.
std::error_code read_some_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out,
                             std::size_t& read) {
  for (;;) {
    const ssize_t n =
        ::pread(fd, out.data(), std::min(out.size(), k_max_transfer), static_cast<off_t>(offset));
    if (n >= 0) {
      read = static_cast<std::size_t>(n);
      return {};
    }
    if (errno != EINTR) return last_posix_error();
  }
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
// the reservation is the dearest call of a rewrite. The length is kept:
// until the writes reach the end, the file holds its old bytes and no zeros
// after them, whether the reservation fails or the writes are cut off. File
// systems without the call (some network ones, ext2) leave `has_room` false.
// `reserved` tells whether the call was made, which changes the file's times.
std::error_code reserve_space(int fd, const struct stat& st, off_t size, bool& reserved,
                              bool& has_room) {
  has_room = true;
  if (size <= st.st_size) return {};
  if (!fits_file_size_limit(size)) return std::make_error_code(std::errc::file_too_large);
  if (static_cast<off_t>(st.st_blocks) * 512 >= size) return {};
  int result;
  do {
    result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size);
  } while (result != 0 && errno == EINTR);
  reserved = result == 0;
  if (result == 0) return {};
  if (errno != EOPNOTSUPP && errno != ENOSYS) return last_posix_error();
  has_room = false;
  return {};
}

// The tree a walk started from: its root, held open, and the root's path
// with every link resolved. A file reached through a symbolic link is taken
// only if it lies inside.
struct tree_root {
  unique_fd fd;
  std::string resolved_path;
};

// Where a directory lies in the tree: its parent's place and its name; the
// root's place has neither. The path from the root is built only for a
// symbolic link, the one case that needs it, so a deep tree costs one name
// per directory. A directory opened by its own path has no path from the
// root: its links are checked by the path they resolve to.
struct tree_place {
  std::shared_ptr<const tree_root> root;
  std::shared_ptr<const tree_place> parent;
  std::string name;
  bool reached_from_root = true;
};

std::string path_from_root(const tree_place& place, const std::string& name) {
  std::vector<const std::string*> names;
  for (const tree_place* p = &place; p->parent; p = p->parent.get()) names.push_back(&p->name);
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += **it + "/";
  return path + name;
}

std::string descriptor_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Sets `out` to the path the kernel resolved for what `fd` stands for, or
// to nothing when it cannot say (no /proc, one that refuses the question,
// or a path longer than it gives): then no file checked by its path lies
// inside. Any other failure is the system's and is reported.
std::error_code resolved_path_of(int fd, std::string& out) {
  out.clear();
  char path[PATH_MAX];
  const ssize_t n = ::readlink(descriptor_link(fd).c_str(), path, sizeof path);
  if (n < 0) return errno == ENOENT || errno == EACCES ? std::error_code{} : last_posix_error();
  if (n == 0 || static_cast<std::size_t>(n) == sizeof path || path[0] != '/') return {};
  out.assign(path, static_cast<std::size_t>(n));
  return {};
}

std::error_code outside_tree() { return make_error_code(file_error::outside_tree); }

// Failures of the resolution beneath the root after which the link is
// followed plainly and the opened file checked by its path: an absolute
// link, even one back into the tree (EXDEV); a kernel without openat2 or a
// sandbox that refuses it (ENOSYS, EPERM, EINVAL); a path from the root
// longer than the kernel takes.
bool needs_checked_open(int error) {
  return error == EXDEV || error == ENOSYS || error == EPERM || error == EINVAL || error == E2BIG ||
         error == ENAMETOOLONG || error == EAGAIN;
}

// Follows link `name` in `dir_fd` plainly, then takes what it opened only if
// its resolved path lies below the root's, and only then opens it for
// `flags`: through the descriptor, so that nothing is resolved by name again
// and nothing outside is opened for reading or writing.
std::error_code open_checked_by_path(const tree_root& root, int dir_fd, const std::string& name,
                                     int flags, unique_fd& out) {
  unique_fd found(open_at(dir_fd, name.c_str(), O_PATH | O_CLOEXEC));
  if (!found.is_open()) return last_posix_error();
  std::string resolved;
  if (std::error_code ec = resolved_path_of(found.get(), resolved)) return ec;
  if (!path_lies_below<char>(resolved, root.resolved_path, '/', std::equal_to<>{}))
    return outside_tree();
  if (flags & O_PATH) {
    out = std::move(found);
    return {};
  }
  out = unique_fd(open_at(AT_FDCWD, descriptor_link(found.get()).c_str(), flags | O_CLOEXEC));
  return out.is_open() ? std::error_code{} : last_posix_error();
}

// Opens the target of link `name` of the directory at `place` (whose
// descriptor is `dir_fd`) for `flags`, if it lies inside the tree; EXDEV if
// it does not.
std::error_code open_link_in_tree(const tree_place& place, int dir_fd, const std::string& name,
                                  int flags, unique_fd& out) {
  if (!place.reached_from_root) return open_checked_by_path(*place.root, dir_fd, name, flags, out);
  struct open_how how = {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const std::string path = path_from_root(place, name);
  int fd;
  do {
    fd = static_cast<int>(
        ::syscall(SYS_openat2, place.root->fd.get(), path.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  out = unique_fd(fd);
  if (out.is_open()) return {};
  if (!needs_checked_open(errno)) return last_posix_error();
  return open_checked_by_path(*place.root, dir_fd, name, flags, out);
}

// Opens entry `name` of the directory at `place` for `flags`. A file that is
// no link is opened as it is; a symbolic link only where its final target
// lies inside the tree, EXDEV otherwise. The test is made on the descriptor
// returned, so swapping a file for a link at any moment cannot lead out.
std::error_code open_in_tree(const tree_place& place, int dir_fd, const std::string& name,
                             int flags, unique_fd& out) {
  out = unique_fd(open_at(dir_fd, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
  if (out.is_open()) return {};
  // With O_NOFOLLOW, ELOOP says that the entry is a symbolic link.
  if (errno != ELOOP) return last_posix_error();
  return open_link_in_tree(place, dir_fd, name, flags, out);
}

// The status of entry `name` of the directory at `place`, a symbolic link
// followed only where it stays inside the tree; EXDEV where it leads out.
// `found` is set once the entry itself has answered: the directory can be
// searched.
std::error_code status_in_tree(const tree_place& place, int dir_fd, const std::string& name,
                               struct stat& st, bool& found) {
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_posix_error();
  found = true;
  if (!S_ISLNK(st.st_mode)) return {};
  unique_fd target;
  if (std::error_code ec = open_link_in_tree(place, dir_fd, name, O_PATH, target)) return ec;
  return ::fstat(target.get(), &st) == 0 ? std::error_code{} : last_posix_error();
}

// O_NONBLOCK: should the file have been replaced by a FIFO since its status
// was taken, opening it must not wait for a writer. No O_CREAT: a file that
// vanished is not made anew.
constexpr int k_candidate_flags = O_NOCTTY | O_NONBLOCK;

// With O_NONBLOCK, an open that would wait for another process's lease to
// be let go fails with EWOULDBLOCK: that process is rewriting the file.
std::error_code as_busy_where_leased(std::error_code ec) {
  return ec == std::errc::operation_would_block ? make_error_code(file_error::busy) : ec;
}

class posix_reader final : public file_reader {
 public:
  explicit posix_reader(int fd) : m_fd(fd) {}

  std::error_code state(file_state& out) override { return state_of(m_fd.get(), out); }

  std::error_code read(std::span<std::uint8_t> out, std::size_t& read) override {
    for (;;) {
      const ssize_t n = ::read(m_fd.get(), out.data(), std::min(out.size(), k_max_transfer));
      if (n >= 0) {
        read = static_cast<std::size_t>(n);
        return {};
      }
      if (errno != EINTR) return last_posix_error();
    }
  }

 private:
  unique_fd m_fd;
};

// A list of paths, read from a file, a pipe or a terminal, whose input is
// waited for only until `interrupted` tells of an interrupt.
class list_reader final : public file_reader {
 public:
  list_reader(int fd, interrupt_query interrupted)
      : m_fd(fd), m_reader(fd), m_interrupted(std::move(interrupted)) {}

  std::error_code state(file_state& out) override { return m_reader.state(out); }

  std::error_code read(std::span<std::uint8_t> out, std::size_t& read) override {
    if (std::error_code ec = wait_for_input()) return ec;
    return m_reader.read(out, read);
  }

 private:
  std::error_code wait_for_input() {
    return platform::wait_for_input(m_interrupted, [this](bool& ready) {
      struct pollfd input = {m_fd, POLLIN, 0};
      const int n = ::poll(&input, 1, k_interrupt_check_ms);
      ready = n > 0;
      return n < 0 && errno != EINTR ? last_posix_error() : std::error_code{};
    });
  }

  static constexpr int k_interrupt_check_ms = 100;
  int m_fd;  // owned by m_reader
  posix_reader m_reader;
  interrupt_query m_interrupted;
};

// Copies all of `from` to `to`, both at offset 0, in the kernel: no byte
// passes through this process, and file systems that can share blocks
// (Btrfs, XFS, NFS 4.2) do. Returns false, with nothing copied, when the
// kernel refuses the pair of files, for the caller to copy another way.
bool copy_in_kernel(int from, int to, std::error_code& ec) {
  bool copied_any = false;
  // At explicit offsets: `from` may be a rewrite's descriptor, whose own
  // position says nothing.
  loff_t from_offset = 0;
  loff_t to_offset = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(from, &from_offset, to, &to_offset, k_max_transfer, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    const bool refused = errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                         errno == EOPNOTSUPP || errno == EBADF || errno == EPERM;
    if (refused && !copied_any) return false;
    ec = last_posix_error();
    return true;
  }
}

std::error_code copy_through(int from, int to, std::span<std::uint8_t> scratch) {
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(from, scratch.data(), std::min(scratch.size(), k_max_transfer), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_posix_error();
    }
    if (n == 0) return {};
    const std::size_t got = static_cast<std::size_t>(n);
    if (std::error_code ec = write_all_at(to, scratch.first(got), at)) return ec;
    at += n;
  }
}

// Whether `a` and `b` describe the same file.
bool is_same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Holds `fd`, the file at `name` in `dir_fd`, as a live run's copy: under
// an exclusive lock, which a run that tidies the directory takes before it
// removes a copy. That run may have taken it between the creation and the
// lock, or taken and removed the file: `taken` is then set. Where the file
// system has no locks, the copy goes unheld, and no run removes it either.
std::error_code hold_as_live_copy(int dir_fd, const std::string& name, int fd, bool& taken) {
  if (const int refused = try_lock_exclusive(fd)) {
    if (refused == EWOULDBLOCK) {
      // The tidying run removes it, if it still can; if not, this one does.
      struct stat held;
      struct stat named;
      if (::fstat(fd, &held) == 0 &&
          ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          is_same_file(held, named))
        ::unlinkat(dir_fd, name.c_str(), 0);
      taken = true;
      return {};
    }
    return refused == ENOLCK || refused == EINVAL || refused == EOPNOTSUPP
               ? std::error_code{}
               : std::error_code(refused, std::system_category());
  }
  struct stat held;
  struct stat named;
  if (::fstat(fd, &held) != 0) return last_posix_error();
  if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return last_posix_error();
    taken = true;
    return {};
  }
  taken = !is_same_file(held, named);
  return {};
}

// An owner, a group or an attribute that the system will not give this
// user, or gives none of here: EPERM for another's owner or a protected
// attribute, EACCES where a security module refuses, EINVAL for an id that
// the user namespace does not map, EOPNOTSUPP where the file system keeps
// no such attribute.
bool is_refused_to_this_user(int error) {
  return error == EPERM || error == EACCES || error == EINVAL || error == EOPNOTSUPP;
}

constexpr const char* k_access_acl = "system.posix_acl_access";

// Reads into `out` what `read(buffer, size)` gives: its size first, asked
// with an empty buffer, then the bytes, asked again where they grew
// meanwhile (ERANGE).
template <class read_call>
std::error_code read_sized(std::vector<char>& out, const read_call& read) {
  for (;;) {
    const ssize_t size = read(nullptr, 0);
    if (size < 0) return last_posix_error();
    out.resize(static_cast<std::size_t>(size));
    if (size == 0) return {};
    const ssize_t n = read(out.data(), out.size());
    if (n >= 0) {
      out.resize(static_cast<std::size_t>(n));
      return {};
    }
    if (errno != ERANGE) return last_posix_error();
  }
}

// The names of the extended attributes of `fd`, each ended by a NUL; none
// where its file system keeps none.
std::error_code attribute_names(int fd, std::vector<char>& out) {
  const std::error_code ec = read_sized(
      out, [fd](char* buffer, std::size_t size) { return ::flistxattr(fd, buffer, size); });
  if (ec != std::errc::operation_not_supported) return ec;
  out.clear();
  return {};
}

// Gives `to` the attribute `name` of `from`, where the system lets it.
// `value` is the buffer that carries it. One removed meanwhile is none.
std::error_code copy_attribute(int from, int to, const char* name, std::vector<char>& value) {
  if (std::error_code ec = read_sized(value, [from, name](char* buffer, std::size_t size) {
        return ::fgetxattr(from, name, buffer, size);
      }))
    return ec == std::errc::no_message_available ? std::error_code{} : ec;
  if (::fsetxattr(to, name, value.data(), value.size(), 0) == 0 || is_refused_to_this_user(errno))
    return {};
  return last_posix_error();
}

// The calls of a backup of `from`, whose status is `st`, in `dir_fd`.
class posix_backup final : public backup_system {
 public:
  posix_backup(int dir_fd, int from, const struct stat& st)
      : m_dir_fd(dir_fd), m_from(from), m_st(st) {}

  std::uint64_t process_id() override { return static_cast<std::uint64_t>(::getpid()); }

  std::error_code create_copy(const std::string& name, bool& taken) override {
    unique_fd copy(open_at(m_dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!copy.is_open()) {
      taken = errno == EEXIST;
      return last_posix_error();
    }
    if (std::error_code ec = hold_as_live_copy(m_dir_fd, name, copy.get(), taken)) {
      // Made by this run, and not to be left behind.
      ::unlinkat(m_dir_fd, name.c_str(), 0);
      return ec;
    }
    // A copy taken by a run that tidies the directory is its to remove.
    if (taken) return make_error_code(file_error::in_use);
    m_copy = std::move(copy);
    return {};
  }

  std::error_code copy_content(std::span<std::uint8_t> scratch) override {
    std::error_code ec;
    // A file whose size says 0 may still have content, which some kernels'
    // copy leaves out.
    if (m_st.st_size == 0 || !copy_in_kernel(m_from, m_copy.get(), ec))
      ec = copy_through(m_from, m_copy.get(), scratch);
    return ec;
  }

  // Root gives any owner; another user its own files' group, where it
  // belongs to that group.
  std::error_code copy_owner() override {
    if (::fchown(m_copy.get(), m_st.st_uid, m_st.st_gid) == 0) {
      m_keeps_owner_and_group = true;
      return {};
    }
    if (!is_refused_to_this_user(errno)) return last_posix_error();
    if (::fchown(m_copy.get(), static_cast<uid_t>(-1), m_st.st_gid) == 0 ||
        is_refused_to_this_user(errno))
      return {};
    return last_posix_error();
  }

  std::error_code copy_extended_attributes() override {
    if (std::error_code ec = attribute_names(m_from, m_names)) return ec;
    std::vector<char> value;
    for (const char* name = m_names.data(); name < m_names.data() + m_names.size();
         name += std::strlen(name) + 1) {
      if (std::strcmp(name, k_access_acl) == 0) {
        m_has_access_acl = true;
        continue;
      }
      if (std::error_code ec = copy_attribute(m_from, m_copy.get(), name, value)) return ec;
    }
    return {};
  }

  // Set-user-ID and set-group-ID on a copy that belongs to another owner
  // or group than the original would give them a power the original never
  // had. The access control list comes after the bits: a change of the
  // bits would set its mask from the group's. With such a list the group's
  // bits are its mask, which may give more than its entry for the group:
  // the group gets nothing until the list, which sets them, is there.
  std::error_code copy_permissions() override {
    mode_t bits = m_st.st_mode & (S_ISVTX | 0777);
    if (m_keeps_owner_and_group) bits |= m_st.st_mode & (S_ISUID | S_ISGID);
    if (m_has_access_acl) bits &= ~mode_t{S_IRWXG};
    if (::fchmod(m_copy.get(), bits) != 0) return last_posix_error();
    if (!m_has_access_acl) return {};
    std::vector<char> value;
    return copy_attribute(m_from, m_copy.get(), k_access_acl, value);
  }

  std::error_code copy_times() override {
    const struct timespec times[2] = {m_st.st_atim, m_st.st_mtim};
    return ::futimens(m_copy.get(), times) == 0 ? std::error_code{} : last_posix_error();
  }

  // The lock holds while any descriptor of the copy is open: a second one
  // holds it through the rename, once the first is closed and its close
  // checked.
  std::error_code close_and_rename(const std::string& from, const std::string& to) override {
    m_held = unique_fd(::fcntl(m_copy.get(), F_DUPFD_CLOEXEC, 0));
    if (!m_held.is_open()) return last_posix_error();
    if (std::error_code ec = m_copy.close()) return ec;
    return ::renameat(m_dir_fd, from.c_str(), m_dir_fd, to.c_str()) == 0 ? std::error_code{}
                                                                         : last_posix_error();
  }

  // Removed while still held: no other run removes it meanwhile.
  void remove(const std::string& name) override { ::unlinkat(m_dir_fd, name.c_str(), 0); }

 private:
  int m_dir_fd;
  int m_from;
  const struct stat& m_st;
  unique_fd m_copy;
  unique_fd m_held;
  bool m_keeps_owner_and_group = false;
  std::vector<char> m_names;
  bool m_has_access_acl = false;
};

std::error_code copy_to_backup_in(int dir_fd, int from, const struct stat& st,
                                  const std::string& backup_name, std::span<std::uint8_t> scratch) {
  posix_backup backup(dir_fd, from, st);
  return copy_to_backup(backup, backup_name, scratch);
}

// A lease break is told by a signal whose default ends the process. The
// rewrite that holds the lease lets it go soon by itself, so the signal
// only counts the breaks told, once handled for the process; no lease is
// taken where that fails. While none was told since a lease was taken, the
// lease holds, and confirming it asks nothing of the system.
std::atomic<unsigned long> g_lease_breaks_told{0};
static_assert(std::atomic<unsigned long>::is_always_lock_free);

void count_lease_break(int) { g_lease_breaks_told.fetch_add(1); }

unsigned long lease_breaks_told() { return g_lease_breaks_told.load(); }

bool lease_signal_is_counted() {
  static const bool counted = [] {
    struct sigaction action {};
    action.sa_handler = count_lease_break;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGIO, &action, nullptr) == 0;
  }();
  return counted;
}

// The calls a rewriter's common part makes on Linux.
struct posix_rewrite_system {
  using handle = int;
  using description = struct stat;
  static file_state state_of(const struct stat& st) { return platform::state_of(st); }
  static std::error_code take_state_of(int fd, struct stat& st, file_state& out) {
    return platform::take_state_of(fd, st, out);
  }
  static std::error_code state_of_file(int fd, file_state& out) {
    return platform::state_of(fd, out);
  }
  static std::error_code read_some_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out,
                                      std::size_t& read) {
    return platform::read_some_at(fd, offset, out, read);
  }
};

class posix_rewriter final : public rewriter_base<posix_rewrite_system> {
 public:
  // `breaks_told` is lease_breaks_told() from before the lease was asked
  // for, under exclusion.
  posix_rewriter(int fd, int dir_fd, const struct stat& st, writer_exclusion exclusion,
                 unsigned long breaks_told)
      : rewriter_base(fd, st),
        m_fd(fd),
        m_dir_fd(dir_fd),
        m_exclusion(exclusion),
        m_breaks_told(breaks_told),
        m_new_size(st.st_size) {}

  writer_exclusion exclusion() const override { return m_exclusion; }

  // While a break is pending, the lease already reads as the one it is
  // broken to; none is while no break was told since the lease was taken.
  bool still_keeps_writers_out() override {
    if (m_exclusion != writer_exclusion::excluded) return false;
    if (lease_breaks_told() == m_breaks_told) return true;
    return ::fcntl(m_fd.get(), F_GETLEASE) == F_WRLCK;
  }

  std::error_code copy_to_backup(const std::string& backup_name,
                                 std::span<std::uint8_t> scratch) override {
    return copy_to_backup_in(m_dir_fd, m_fd.get(), m_description, backup_name, scratch);
  }

  std::error_code reserve(std::uint64_t new_size) override {
    m_new_size = static_cast<off_t>(new_size);
    bool reserved = false;
    if (std::error_code ec =
            reserve_space(m_fd.get(), m_description, m_new_size, reserved, m_has_room))
      return ec;
    // The reservation changes the file's times: its state is taken again.
    return reserved ? take_state() : std::error_code{};
  }

  bool has_room() const override { return m_has_room; }

  std::error_code cut_back(std::uint64_t size) override {
    int result;
    do {
      result = ::ftruncate(m_fd.get(), static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    return result == 0 ? std::error_code{} : last_posix_error();
  }

  std::error_code restore_modified(std::int64_t modified) override {
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {static_cast<time_t>(modified / 1'000'000'000),
                                       static_cast<long>(modified % 1'000'000'000)}};
    return ::futimens(m_fd.get(), times) == 0 ? std::error_code{} : last_posix_error();
  }

  std::error_code read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const std::size_t chunk = std::min(out.size() - done, k_max_transfer);
      const ssize_t n =
          ::pread(m_fd.get(), out.data() + done, chunk, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_posix_error();
      }
      if (n == 0) return make_error_code(file_error::changed_since_read);
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  std::error_code write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return write_all_at(m_fd.get(), data, static_cast<off_t>(offset));
  }

  // Closing lets the lease go, if there was one.
  std::error_code finish() override { return m_fd.close(); }

 private:
  unique_fd m_fd;
  int m_dir_fd;  // the directory's, for the backup beside the file
  writer_exclusion m_exclusion;
  unsigned long m_breaks_told;
  off_t m_new_size;
  bool m_has_room = true;
};

enum class lease_answer { granted, refused_for_other_opens, unavailable };

// Whether a lease refused with `error` is one the system does not give
// here: to anyone but the file's owner without CAP_LEASE, and on file
// systems without leases.
bool is_lease_unavailable(int error) {
  return error == EACCES || error == EPERM || error == EINVAL || error == ENOSYS ||
         error == EOPNOTSUPP;
}

// A write lease on `fd`: granted only while no other descriptor has the
// file open, and from then on any other open waits until the lease is let
// go (or, past the system's lease break time, breaks it).
std::error_code take_write_lease(int fd, lease_answer& answer) {
  answer = lease_answer::unavailable;
  if (!lease_signal_is_counted()) return {};
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    answer = lease_answer::granted;
    return {};
  }
  if (errno == EAGAIN) {
    answer = lease_answer::refused_for_other_opens;
    return {};
  }
  return is_lease_unavailable(errno) ? std::error_code{} : last_posix_error();
}

// Whether another descriptor has the file of `read_fd` (open for reading
// only) open for writing: a read lease is refused just then. Where no
// lease can be had, nothing tells, and the answer is no.
std::error_code ask_if_open_for_writing(int read_fd, bool& open_for_writing) {
  open_for_writing = false;
  if (::fcntl(read_fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(read_fd, F_SETLEASE, F_UNLCK);
    return {};
  }
  open_for_writing = errno == EAGAIN;
  return open_for_writing || is_lease_unavailable(errno) ? std::error_code{} : last_posix_error();
}

class posix_directory final : public directory {
 public:
  posix_directory(int fd, std::shared_ptr<const tree_place> place)
      : m_fd(fd), m_place(std::move(place)) {}

  std::error_code list(std::vector<dir_entry>& out) override {
    out.clear();
    return m_listed.relist(
        [&](listing_cache<unsigned char>& listed) { return list_into(listed, out); });
  }

  std::error_code status(const std::string& name, file_kind& kind,
                         std::optional<file_state>* state) override {
    struct stat st;
    bool found = false;
    std::error_code ec = status_in_tree(*m_place, m_fd.get(), name, st, found);
    if (found) m_is_searchable.store(true, std::memory_order_relaxed);
    if (ec) return ec;
    kind = kind_of(st);
    if (state != nullptr) *state = state_of(st);
    return {};
  }

  // For a regular file, a directory or a special file, the listing's type
  // is already the answer, and asking the system again would cost a call
  // per entry; links, and entries the file system gives no type, are
  // asked. The listing's type says nothing of whether the entries can be
  // examined: until one entry of the directory has answered a status
  // query, each is asked, so that a directory that can be read but not
  // searched fails at its first entry, as it would if every entry were
  // asked. The listing has no state to give.
  std::error_code listed_status(const dir_entry& entry, file_kind& kind,
                                std::optional<file_state>* state) override {
    const std::optional<file_kind> listed = take_listed_kind(entry);
    if (listed && m_is_searchable.load(std::memory_order_relaxed)) {
      kind = *listed;
      if (state != nullptr) state->reset();
      return {};
    }
    return status(entry.name, kind, state);
  }

  std::error_code is_subdirectory(const std::string& name, bool& out) override {
    struct stat st;
    if (::fstatat(m_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return last_posix_error();
    out = S_ISDIR(st.st_mode);
    return {};
  }

  std::error_code open_subdirectory(const std::string& name,
                                    std::unique_ptr<directory>& out) override {
    const int fd =
        open_at(m_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return last_posix_error();
    out = std::make_unique<posix_directory>(
        fd, std::make_shared<const tree_place>(
                tree_place{m_place->root, m_place, name, m_place->reached_from_root}));
    return {};
  }

  const std::shared_ptr<const tree_place>& place() const { return m_place; }

  std::error_code open_for_reading(const std::string& name,
                                   std::unique_ptr<file_reader>& out) override {
    unique_fd fd;
    if (std::error_code ec = open_candidate(name, O_RDONLY, fd)) return ec;
    out = std::make_unique<posix_reader>(fd.release());
    return {};
  }

  std::error_code open_for_rewrite(const std::string& name,
                                   std::unique_ptr<file_rewriter>& out) override {
    unique_fd fd;
    lease_answer lease;
    const unsigned long breaks_told = lease_breaks_told();
    if (std::error_code ec = open_under_lease(name, fd, lease)) return ec;
    const writer_exclusion exclusion = lease == lease_answer::granted
                                           ? writer_exclusion::excluded
                                           : writer_exclusion::not_excluded;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return last_posix_error();
    out = std::make_unique<posix_rewriter>(fd.release(), m_fd.get(), st, exclusion, breaks_told);
    return {};
  }

  std::unique_ptr<file_rewriter> open_for_rewrite_ahead(const std::string& name) override {
    unique_fd fd;
    if (open_candidate(name, O_RDWR, fd)) return nullptr;
    lease_answer lease;
    const unsigned long breaks_told = lease_breaks_told();
    if (take_write_lease(fd.get(), lease) || lease != lease_answer::granted) return nullptr;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return nullptr;
    return std::make_unique<posix_rewriter>(fd.release(), m_fd.get(), st,
                                            writer_exclusion::excluded, breaks_told);
  }

  std::error_code copy_to_backup(const std::string& name, const std::string& backup_name,
                                 std::span<std::uint8_t> scratch) override {
    // Opened like the read: no backup is made of a file that has left the
    // tree since.
    unique_fd from;
    if (std::error_code ec = open_candidate(name, O_RDONLY, from)) return ec;
    struct stat st;
    if (::fstat(from.get(), &st) != 0) return last_posix_error();
    return copy_to_backup_in(m_fd.get(), from.get(), st, backup_name, scratch);
  }

  // A live run holds its copy under a lock until it is renamed: the copy
  // is removed only under that lock, taken here, and only while its name
  // still leads to the file locked.
  std::error_code remove_left_copy(const std::string& name) override {
    unique_fd copy(open_at(m_fd.get(), name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!copy.is_open()) return last_posix_error();
    struct stat held;
    if (::fstat(copy.get(), &held) != 0) return last_posix_error();
    if (!S_ISREG(held.st_mode)) return std::make_error_code(std::errc::invalid_argument);
    if (const int refused = try_lock_exclusive(copy.get()))
      return refused == EWOULDBLOCK ? make_error_code(file_error::in_use)
                                    : std::error_code(refused, std::system_category());
    struct stat named;
    if (::fstatat(m_fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
      return last_posix_error();
    if (!is_same_file(held, named))
      return std::make_error_code(std::errc::no_such_file_or_directory);
    return ::unlinkat(m_fd.get(), name.c_str(), 0) == 0 ? std::error_code{} : last_posix_error();
  }

 private:
  // Opens candidate `name` with `access`. Another process's lease on it
  // makes the open fail at once, rather than wait. Its reads leave its
  // access time as it was, where the system lets them: for the file's
  // owner (or CAP_FOWNER); it refuses others with EPERM, and they open the
  // file plainly.
  std::error_code open_candidate(const std::string& name, int access, unique_fd& out) {
    const int flags = access | k_candidate_flags;
    std::error_code ec = open_in_tree(*m_place, m_fd.get(), name, flags | O_NOATIME, out);
    if (ec == std::errc::operation_not_permitted)
      ec = open_in_tree(*m_place, m_fd.get(), name, flags, out);
    return as_busy_where_leased(ec);
  }

  // Opens `name` for a rewrite, under a write lease where one is had. No
  // O_TRUNC: the old bytes stay until the new ones are written over them,
  // and they are read back, chunk by chunk, as the rewrite goes. A lease
  // refused for the file's other opens is asked again where none of them
  // writes: readers do no harm; a writer would, and makes the file busy.
  std::error_code open_under_lease(const std::string& name, unique_fd& fd, lease_answer& lease) {
    if (std::error_code ec = open_candidate(name, O_RDWR, fd)) return ec;
    if (std::error_code ec = take_write_lease(fd.get(), lease)) return ec;
    if (lease != lease_answer::refused_for_other_opens) return {};
    // Asking means holding the file for reading alone meanwhile.
    fd = unique_fd();
    unique_fd reading;
    if (std::error_code ec = open_candidate(name, O_RDONLY, reading)) return ec;
    bool open_for_writing;
    if (std::error_code ec = ask_if_open_for_writing(reading.get(), open_for_writing)) return ec;
    if (open_for_writing) return make_error_code(file_error::busy);
    reading = unique_fd();
    if (std::error_code ec = open_candidate(name, O_RDWR, fd)) return ec;
    // The other descriptors may have been closed meanwhile: a writer that
    // opens the file for each line it appends.
    return take_write_lease(fd.get(), lease);
  }

  // Adds this directory's entries to `out` and `listed`.
  std::error_code list_into(listing_cache<unsigned char>& listed, std::vector<dir_entry>& out) {
    // Straight from the kernel in large batches: no stream to set up, and
    // the descriptor stays ours for the entries. One batch per thread, as
    // several list directories at once, made at its first listing and left
    // unfilled: only the pages listings reach are ever touched, where a
    // thread's own storage would be cleared whole as each thread starts.
    thread_local const std::unique_ptr<char[]> batch(new char[k_listing_batch]);
    // A directory just opened is at its start already: only one listed
    // before goes back there, a call saved per directory of the walk.
    if (std::exchange(m_was_listed, true) && ::lseek(m_fd.get(), 0, SEEK_SET) < 0)
      return last_posix_error();
    for (;;) {
      const ssize_t n = ::getdents64(m_fd.get(), batch.get(), k_listing_batch);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_posix_error();
      }
      if (n == 0) return {};
      // Room for the whole batch at once rather than growing entry by entry.
      std::size_t records = 0;
      for (ssize_t pos = 0; pos < n;
           pos += reinterpret_cast<const dirent64*>(batch.get() + pos)->d_reclen)
        ++records;
      out.reserve(out.size() + records);
      listed.reserve(records);
      for (ssize_t pos = 0; pos < n;) {
        const auto* e = reinterpret_cast<const dirent64*>(batch.get() + pos);
        pos += e->d_reclen;
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        const unsigned char type = listed_type(*e);
        out.push_back({std::string(name), type == DT_DIR, listed.add(name, type)});
      }
    }
  }

  // The type of entry `e`, a symbolic link not followed.
  unsigned char listed_type(const dirent64& e) {
    if (e.d_type != DT_UNKNOWN) return e.d_type;
    // Some file systems leave the type out of the listing.
    struct stat st;
    if (::fstatat(m_fd.get(), e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    m_is_searchable.store(true, std::memory_order_relaxed);
    return IFTODT(st.st_mode);
  }

  // The kind the last listing gave `entry`, the first time it is asked for
  // and where its type needs no link followed; nothing otherwise.
  std::optional<file_kind> take_listed_kind(const dir_entry& entry) {
    const std::optional<unsigned char> type = m_listed.take(entry);
    if (!type) return {};
    switch (*type) {
      case DT_REG: return file_kind::regular;
      case DT_DIR: return file_kind::directory;
      case DT_FIFO:
      case DT_SOCK:
      case DT_CHR:
      case DT_BLK: return file_kind::other;
      default: return {};
    }
  }

  unique_fd m_fd;
  std::shared_ptr<const tree_place> m_place;
  // Set once an entry has answered a status query.
  std::atomic<bool> m_is_searchable = false;
  // The last listing's types, each entry's.
  listing_cache<unsigned char> m_listed;
  bool m_was_listed = false;  // set while m_listed relists
};

class posix_file_system final : public system_file_system {
 public:
  using system_file_system::system_file_system;

  std::error_code status(const std::string& path, file_kind& kind) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return last_posix_error();
    kind = kind_of(st);
    return {};
  }

  std::error_code open_directory(const std::string& path,
                                 std::unique_ptr<directory>& out) override {
    unique_fd fd(open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open()) return last_posix_error();
    // A descriptor of its own: the walk lets the root's directory go once it
    // is done with it, while links below are still resolved from the root.
    auto root = std::make_shared<tree_root>();
    root->fd = unique_fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!root->fd.is_open()) return last_posix_error();
    if (std::error_code ec = resolved_path_of(fd.get(), root->resolved_path)) return ec;
    auto place = std::make_shared<const tree_place>(tree_place{std::move(root), nullptr, {}});
    out = std::make_unique<posix_directory>(fd.release(), std::move(place));
    return {};
  }

  std::error_code open_directory_in(const std::string& path, directory& tree,
                                    std::unique_ptr<directory>& out) override {
    // Every directory here is this file system's own.
    const std::shared_ptr<const tree_root>& root =
        static_cast<posix_directory&>(tree).place()->root;
    // Only its entries are looked up, never listed: searching it is all it
    // takes, as it is to open a file by its path.
    unique_fd fd(open_at(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open()) return last_posix_error();
    auto place = std::make_shared<const tree_place>(tree_place{root, nullptr, {}, false});
    out = std::make_unique<posix_directory>(fd.release(), std::move(place));
    return {};
  }

  std::error_code open_file(const std::string& path, std::unique_ptr<file_reader>& out) override {
    // The open of a FIFO waits for a writer, and no interrupt ends that
    // wait: it is opened without waiting, and its first read waits instead,
    // as any read of a list does. Until a writer comes, Linux reports no
    // end of the FIFO to poll.
    unique_fd fd(open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.is_open()) return last_posix_error();
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
      return last_posix_error();
    out = std::make_unique<list_reader>(fd.release(), interrupted());
    return {};
  }

  std::error_code open_standard_input(std::unique_ptr<file_reader>& out) override {
    // A descriptor of its own, which the reader may close.
    const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return last_posix_error();
    out = std::make_unique<list_reader>(fd, interrupted());
    return {};
  }

  std::error_code resolved_directory_path(const std::string& path, std::string& out) override {
    unique_fd fd(open_at(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open()) return last_posix_error();
    if (std::error_code ec = resolved_path_of(fd.get(), out)) return ec;
    // No /proc to ask.
    if (out.empty()) return std::make_error_code(std::errc::function_not_supported);
    return {};
  }

  std::error_code open_record_place(std::unique_ptr<record_place>& out) override {
    return open_user_record_place(out);
  }
};

}  // namespace

std::unique_ptr<file_system> make_real_file_system(std::function<int()> interrupt_signal) {
  return std::make_unique<posix_file_system>(std::move(interrupt_signal));
}

}  // namespace platform
