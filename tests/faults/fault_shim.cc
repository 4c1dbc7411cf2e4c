// SPDX-License-Identifier: MIT
// A library for LD_PRELOAD that stands between the program and the C
// library's system call wrappers. It counts the calls `main` makes and, at
// the one chosen, fails it, cuts it short or kills the process:
//
//   TOCRLF_FAULT=<index>:<kind>   index from 1, in the order of the calls
//     kind: an errno name from k_errnos (EIO, ENOSPC, EINTR...)
//           short       a read or write that moves half the bytes asked
//           kill        SIGKILL before the call
//           kill-after-part  a write of half the bytes, then SIGKILL
//   TOCRLF_FAULT=w<index>:<kind>  the same, the index counting only the
//     calls that write (write, pwrite, copy_file_range): with threads the
//     order of all calls changes from run to run, that of the writes,
//     made by one thread, does not
//   TOCRLF_FAULT_ALWAYS=<call>:<errno>  every call of that name fails, as
//     on a file system without it (fallocate:EOPNOTSUPP); not counted
//
// When `main` returns it writes one line to the error stream:
//   fault-shim: <count> calls: <name> <name> ...
// Calls made before `main` (the loader, static constructors) and after it
// are not counted, so the same run always counts the same calls.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/faults/errno_names.h"

namespace {

// A kind travels from parse_plan into g_plan, and on_call hands it back to the one wrapper whose
// call has the chosen index; every other call gets `none` and goes through untouched. `kill` never
// reaches a wrapper, since on_call ends the process itself. The wrapper carries out the others,
// because only it knows the arguments and what failure looks like in its return type.
enum class fault_kind { none, fail, shorten, kill, kill_after_part };

struct fault_plan {
  long index = 0;
  bool counts_writes = false;  // the index counts only the calls that write
  fault_kind kind = fault_kind::none;
  int error = 0;
};

// A call that always fails, whatever its index.
struct standing_fault {
  std::string call;
  int error = 0;
};

using fault_names::errno_name;
using fault_names::k_errnos;

constexpr long k_max_names = 1 << 16;
const char* g_names[k_max_names];
// Atomic: with workers, calls come from several threads at once.
std::atomic<long> g_count = 0;
std::atomic<long> g_writes = 0;
bool g_armed = false;
fault_plan g_plan;
standing_fault g_standing;
// The error of the call being failed on this thread.
thread_local int t_error = 0;

// The C library's own functions, looked up once.
template <class F>
F next(const char* name) {
  // RTLD_NEXT searches the libraries loaded after this one. Calling the plain name instead would
  // come back to the wrapper here and recurse without end. F must match the real function's
  // signature exactly, as the cast checks nothing.
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The shim's own output, past its wrapper.
void write_raw(const std::string& text) {
  // Fetched through next(), so the shim's own messages are neither counted nor faulted, even when
  // they are written from inside on_call.
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  (void)real(STDERR_FILENO, text.data(), text.size());
}

// For a plan that can't be carried out. _exit skips the exit handlers and static destructors, so
// none of the program's cleanup runs, and status 125 sets a bad plan apart from a result of the
// program.
[[noreturn]] void give_up(const std::string& why) {
  write_raw("fault-shim: " + why + "\n");
  ::_exit(125);
}

int errno_named(const std::string& name) {
  for (const errno_name& e : k_errnos)
    if (name == e.name) return e.value;
  give_up("unknown fault kind: " + name);
}

fault_plan parse_plan(const char* text) {
  fault_plan plan;
  if (text == nullptr || *text == '\0') return plan;
  char* end = nullptr;
  plan.counts_writes = *text == 'w';
  plan.index = std::strtol(text + (plan.counts_writes ? 1 : 0), &end, 10);
  if (plan.index <= 0 || *end != ':') give_up(std::string("bad TOCRLF_FAULT: ") + text);
  const std::string kind = end + 1;
  if (kind == "short") {
    plan.kind = fault_kind::shorten;
  } else if (kind == "kill") {
    plan.kind = fault_kind::kill;
  } else if (kind == "kill-after-part") {
    plan.kind = fault_kind::kill_after_part;
  } else {
    plan.error = errno_named(kind);
    plan.kind = fault_kind::fail;
  }
  return plan;
}

standing_fault parse_standing(const char* text) {
  standing_fault fault;
  if (text == nullptr || *text == '\0') return fault;
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) give_up(std::string("bad TOCRLF_FAULT_ALWAYS: ") + text);
  fault.call.assign(text, colon);
  fault.error = errno_named(colon + 1);
  return fault;
}

[[noreturn]] void kill_self() {
  // The real getpid, because the wrapper below would count this call as one of the program's.
  static const auto real_getpid = next<pid_t (*)()>("getpid");
  ::kill(real_getpid(), SIGKILL);
  ::_exit(126);
}

// Counts one call of `name` and says what to do with it.
fault_kind on_call(const char* name, bool can_shorten, bool writes) {
  if (!g_armed) return fault_kind::none;
  if (!g_standing.call.empty() && g_standing.call == name) {
    t_error = g_standing.error;
    return fault_kind::fail;
  }
  const long index = ++g_count;
  if (index <= k_max_names) g_names[index - 1] = name;
  const long counted = g_plan.counts_writes ? (writes ? ++g_writes : 0) : index;
  if (counted != g_plan.index) return fault_kind::none;
  switch (g_plan.kind) {
    case fault_kind::kill: kill_self(); break;
    case fault_kind::shorten:
      if (!can_shorten) give_up(std::string("no short count for ") + name);
      break;
    case fault_kind::kill_after_part:
      if (!writes) give_up(std::string("nothing to write part of in ") + name);
      break;
    case fault_kind::fail: t_error = g_plan.error; break;
    default: break;
  }
  return g_plan.kind;
}

// Fails the call: sets errno, returns -1.
long fail() {
  errno = t_error;
  return -1;
}

// Half of `n`, at least 1: a count of 1 cannot be cut.
size_t half(size_t n) { return n > 1 ? n / 2 : n; }

// Descriptors opened for writing, so that their close is told apart: a
// failed close there may mean lost data, elsewhere it means nothing.
bool g_written[4096];
// Called on every open, before `main` as well, so a reused descriptor number gets a fresh mark.
// O_ACCMODE masks out the access mode, so O_WRONLY and O_RDWR both count as writing. A failed open
// gives -1 and is ignored, as are descriptors from 4096 up.
void note_open(int fd, int flags) {
  if (fd >= 0 && fd < 4096) g_written[fd] = (flags & O_ACCMODE) != O_RDONLY;
}

// For calls that move a number of bytes. `call` takes the count as a parameter, so the same lambda
// serves the full and the shortened transfer. With n = 4096, `short` moves 2048 bytes and returns
// what the real call reports for them; `fail` never makes the real call, so no bytes move.
template <class F>
ssize_t transfer(const char* name, F call, size_t n, bool writes) {
  switch (on_call(name, true, writes)) {
    case fault_kind::fail: return fail();
    case fault_kind::shorten: return call(half(n));
    case fault_kind::kill_after_part:
      // A transfer of 1 byte has no proper half; making it would be the whole write, so the
      // process is killed with nothing written.
      if (n > 1) call(half(n));
      kill_self();
      return -1;
    default: return call(n);
  }
}

// For calls that either happen whole or not at all. On `fail` the real call is skipped, so a
// faulted rename or unlink leaves the file system as it was. Passing false twice to on_call makes
// `short` and `kill-after-part` stop the run.
template <class F>
auto plain(const char* name, F call) -> decltype(call()) {
  if (on_call(name, false, false) == fault_kind::fail) return fail();
  return call();
}

int open_with(const char* name, int (*real)(int, const char*, int, ...), int dir, const char* path,
              int flags, mode_t mode) {
  // `mode` is always passed on; without a creating flag it is 0 and the kernel ignores it.
  const int fd = plain(name, [&] { return real(dir, path, flags, mode); });
  note_open(fd, flags);
  return fd;
}

// The caller passes a mode only when the flags can create a file, so it is read only then.
// O_TMPFILE shares a bit with O_DIRECTORY, hence the comparison with the whole mask: a plain
// directory open must not pass for one.
mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

using openat_fn = int (*)(int, const char*, int, ...);
using main_fn = int (*)(int, char**, char**);
// The program's own `main`, kept by __libc_start_main for counted_main to call.
main_fn g_main;

std::string report() {
  const long count = g_count;
  std::string text = "fault-shim: " + std::to_string(count) + " calls:";
  for (long i = 0; i < count && i < k_max_names; ++i) {
    text += ' ';
    text += g_names[i];
  }
  return text + "\n";
}

int counted_main(int argc, char** argv, char** envp) {
  g_plan = parse_plan(std::getenv("TOCRLF_FAULT"));
  g_standing = parse_standing(std::getenv("TOCRLF_FAULT_ALWAYS"));
  g_armed = true;
  const int status = g_main(argc, argv, envp);
  g_armed = false;
  write_raw(report());
  return status;
}

}  // namespace

extern "C" {

// The startup code of a dynamically linked program calls this with the address of its `main`.
// Handing counted_main to the real one is what puts the counting around `main` without any change
// to the program.
int __libc_start_main(main_fn main, int argc, char** argv, void (*init)(), void (*fini)(),
                      void (*rtld_fini)(), void* stack_end) {
  using start_fn = int (*)(main_fn, int, char**, void (*)(), void (*)(), void (*)(), void*);
  g_main = main;
  return next<start_fn>("__libc_start_main")(counted_main, argc, argv, init, fini, rtld_fini,
                                             stack_end);
}

// Forwards to the real openat with AT_FDCWD, which resolves relative paths from the working
// directory just as open does. That lets open_with serve both with one function type, while the
// report still says "open".
int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  static const openat_fn real = next<openat_fn>("openat");
  return open_with("open", real, AT_FDCWD, path, flags, mode);
}
// An alias is the same function under a second name, so a program built with either name is
// counted once, under the same label.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  static const openat_fn real = next<openat_fn>("openat");
  return open_with("openat", real, dir, path, flags, mode);
}
int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));

int close(int fd) {
  static const auto real = next<int (*)(int)>("close");
  // Read before the real close, since the mark is cleared right after it. Descriptors outside the
  // table are reported as plain "close".
  const bool written = fd >= 0 && fd < 4096 && g_written[fd];
  // Cleared so that the number, if reused by a pipe or a socket that never passes through
  // note_open, isn't taken for a written file.
  if (written) g_written[fd] = false;
  // Linux releases the descriptor whatever close reports, so a failed close
  // still closes.
  const int result = real(fd);
  // Counted after the real close, so fail() has the last word on errno. The label shows in the
  // report which indices are closes of written files.
  if (on_call(written ? "close-written" : "close", false, false) == fault_kind::fail) return fail();
  return result;
}

ssize_t read(int fd, void* buf, size_t n) {
  static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  return transfer(
      "read", [&](size_t k) { return real(fd, buf, k); }, n, false);
}

ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  return transfer(
      "pread", [&](size_t k) { return real(fd, buf, k, offset); }, n, false);
}
ssize_t pread64(int fd, void* buf, size_t n, off_t offset) __attribute__((alias("pread")));

ssize_t write(int fd, const void* buf, size_t n) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  // The error stream apart: a report lost there leaves the run's outcome.
  return transfer(
      fd == STDERR_FILENO ? "write-err" : "write", [&](size_t k) { return real(fd, buf, k); }, n,
      true);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return transfer(
      "pwrite", [&](size_t k) { return real(fd, buf, k, offset); }, n, true);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) __attribute__((alias("pwrite")));

ssize_t copy_file_range(int in, off_t* in_off, int out, off_t* out_off, size_t n, unsigned flags) {
  // Treated as a write: `kill-after-part` leaves half of the range copied in the output file.
  static const auto real =
      next<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range");
  return transfer(
      "copy_file_range", [&](size_t k) { return real(in, in_off, out, out_off, k, flags); }, n,
      true);
}

ssize_t getdents64(int fd, void* buf, size_t n) {
  static const auto real = next<ssize_t (*)(int, void*, size_t)>("getdents64");
  // A short listing: a buffer with room for about one entry, so the rest
  // comes in later calls.
  return transfer(
      "getdents64",
      [&](size_t k) {
        // k differs from n only when transfer has halved it, so this is the normal path.
        if (k == n) return real(fd, buf, n);
        const ssize_t got = real(fd, buf, 64);
        // The kernel answers EINVAL when the next entry doesn't fit, as with a long file name in
        // 64 bytes. The full buffer is then used, so that `short` never shows up as an error.
        return got < 0 && errno == EINVAL ? real(fd, buf, n) : got;
      },
      n, false);
}

off_t lseek(int fd, off_t offset, int whence) {
  static const auto real = next<off_t (*)(int, off_t, int)>("lseek");
  return plain("lseek", [&] { return real(fd, offset, whence); });
}
off_t lseek64(int fd, off_t offset, int whence) __attribute__((alias("lseek")));

int fstat(int fd, struct stat* st) {
  static const auto real = next<int (*)(int, struct stat*)>("fstat");
  return plain("fstat", [&] { return real(fd, st); });
}
// Goes through the fstat wrapper, so it is counted there, once, as "fstat". The cast relies on
// both structs having the same layout, as they do on 64-bit Linux; the other stat64 and rlimit64
// forms below do likewise.
int fstat64(int fd, struct stat64* st) { return fstat(fd, reinterpret_cast<struct stat*>(st)); }

int fstatat(int dir, const char* path, struct stat* st, int flags) {
  static const auto real = next<int (*)(int, const char*, struct stat*, int)>("fstatat");
  return plain("fstatat", [&] { return real(dir, path, st, flags); });
}
int fstatat64(int dir, const char* path, struct stat64* st, int flags) {
  return fstatat(dir, path, reinterpret_cast<struct stat*>(st), flags);
}

int stat(const char* path, struct stat* st) {
  static const auto real = next<int (*)(const char*, struct stat*)>("stat");
  return plain("stat", [&] { return real(path, st); });
}
int stat64(const char* path, struct stat64* st) {
  return stat(path, reinterpret_cast<struct stat*>(st));
}

int lstat(const char* path, struct stat* st) {
  static const auto real = next<int (*)(const char*, struct stat*)>("lstat");
  return plain("lstat", [&] { return real(path, st); });
}
int lstat64(const char* path, struct stat64* st) {
  return lstat(path, reinterpret_cast<struct stat*>(st));
}

int statx(int dir, const char* path, int flags, unsigned mask, struct statx* st) {
  static const auto real = next<int (*)(int, const char*, int, unsigned, struct statx*)>("statx");
  return plain("statx", [&] { return real(dir, path, flags, mask, st); });
}

int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  const long argument = va_arg(args, long);
  va_end(args);
  static const auto real = next<int (*)(int, int, ...)>("fcntl");
  // Asking which lease is held stands apart: it fails otherwise than the
  // other commands, and means otherwise when it does.
  return plain(command == F_GETLEASE ? "fcntl-getlease" : "fcntl",
               [&] { return real(fd, command, argument); });
}
int fcntl64(int fd, int command, ...) __attribute__((alias("fcntl")));

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  static const auto real = next<int (*)(int, unsigned long, ...)>("ioctl");
  return plain("ioctl", [&] { return real(fd, request, argument); });
}

// isatty asks the terminal with an ioctl inside the C library, where no
// wrapper sees it: counted here in its place.
int isatty(int fd) {
  static const auto real = next<int (*)(int)>("isatty");
  if (on_call("isatty", false, false) == fault_kind::fail) {
    errno = t_error;
    return 0;
  }
  return real(fd);
}

ssize_t readlink(const char* path, char* buf, size_t n) {
  static const auto real = next<ssize_t (*)(const char*, char*, size_t)>("readlink");
  // Uses plain(), not transfer(), so `short` is refused here even though the call fills a buffer.
  return plain("readlink", [&] { return real(path, buf, n); });
}

ssize_t readlinkat(int dir, const char* path, char* buf, size_t n) {
  static const auto real = next<ssize_t (*)(int, const char*, char*, size_t)>("readlinkat");
  return plain("readlinkat", [&] { return real(dir, path, buf, n); });
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  static const auto real = next<int (*)(int, int, off_t, off_t)>("fallocate");
  return plain("fallocate", [&] { return real(fd, mode, offset, length); });
}
int fallocate64(int fd, int mode, off_t offset, off_t length) __attribute__((alias("fallocate")));

int ftruncate(int fd, off_t length) {
  static const auto real = next<int (*)(int, off_t)>("ftruncate");
  return plain("ftruncate", [&] { return real(fd, length); });
}
int ftruncate64(int fd, off_t length) __attribute__((alias("ftruncate")));

int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  return plain("fsync", [&] { return real(fd); });
}

int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  return plain("fdatasync", [&] { return real(fd); });
}

int fchown(int fd, uid_t owner, gid_t group) {
  static const auto real = next<int (*)(int, uid_t, gid_t)>("fchown");
  return plain("fchown", [&] { return real(fd, owner, group); });
}

int fchownat(int dir, const char* path, uid_t owner, gid_t group, int flags) {
  static const auto real = next<int (*)(int, const char*, uid_t, gid_t, int)>("fchownat");
  return plain("fchownat", [&] { return real(dir, path, owner, group, flags); });
}

int flock(int fd, int operation) {
  static const auto real = next<int (*)(int, int)>("flock");
  return plain("flock", [&] { return real(fd, operation); });
}

int mkdir(const char* path, mode_t mode) {
  static const auto real = next<int (*)(const char*, mode_t)>("mkdir");
  return plain("mkdir", [&] { return real(path, mode); });
}

int mkdirat(int dir, const char* path, mode_t mode) {
  static const auto real = next<int (*)(int, const char*, mode_t)>("mkdirat");
  return plain("mkdirat", [&] { return real(dir, path, mode); });
}

ssize_t flistxattr(int fd, char* list, size_t size) {
  static const auto real = next<ssize_t (*)(int, char*, size_t)>("flistxattr");
  return plain("flistxattr", [&] { return real(fd, list, size); });
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  static const auto real = next<ssize_t (*)(int, const char*, void*, size_t)>("fgetxattr");
  return plain("fgetxattr", [&] { return real(fd, name, value, size); });
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  static const auto real = next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
  return plain("fsetxattr", [&] { return real(fd, name, value, size, flags); });
}

int fremovexattr(int fd, const char* name) {
  static const auto real = next<int (*)(int, const char*)>("fremovexattr");
  return plain("fremovexattr", [&] { return real(fd, name); });
}

int fstatfs(int fd, struct statfs* st) {
  static const auto real = next<int (*)(int, struct statfs*)>("fstatfs");
  return plain("fstatfs", [&] { return real(fd, st); });
}
int fstatfs64(int fd, struct statfs64* st) {
  return fstatfs(fd, reinterpret_cast<struct statfs*>(st));
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  static const auto real = next<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
  if (on_call("mmap", false, false) == fault_kind::fail) {
    errno = t_error;
    return MAP_FAILED;
  }
  return real(address, length, protection, flags, fd, offset);
}

int munmap(void* address, size_t length) {
  static const auto real = next<int (*)(void*, size_t)>("munmap");
  return plain("munmap", [&] { return real(address, length); });
}

int fchmod(int fd, mode_t mode) {
  static const auto real = next<int (*)(int, mode_t)>("fchmod");
  return plain("fchmod", [&] { return real(fd, mode); });
}

int fchmodat(int dir, const char* path, mode_t mode, int flags) {
  static const auto real = next<int (*)(int, const char*, mode_t, int)>("fchmodat");
  return plain("fchmodat", [&] { return real(dir, path, mode, flags); });
}

int futimens(int fd, const struct timespec times[2]) {
  static const auto real = next<int (*)(int, const struct timespec*)>("futimens");
  return plain("futimens", [&] { return real(fd, times); });
}

int utimensat(int dir, const char* path, const struct timespec times[2], int flags) {
  static const auto real =
      next<int (*)(int, const char*, const struct timespec*, int)>("utimensat");
  return plain("utimensat", [&] { return real(dir, path, times, flags); });
}

int rename(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  return plain("rename", [&] { return real(from, to); });
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  return plain("renameat", [&] { return real(from_dir, from, to_dir, to); });
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static const auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return plain("renameat2", [&] { return real(from_dir, from, to_dir, to, flags); });
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  return plain("linkat", [&] { return real(from_dir, from, to_dir, to, flags); });
}

int unlinkat(int dir, const char* path, int flags) {
  static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
  return plain("unlinkat", [&] { return real(dir, path, flags); });
}

int unlink(const char* path) {
  static const auto real = next<int (*)(const char*)>("unlink");
  return plain("unlink", [&] { return real(path); });
}

int getrlimit(__rlimit_resource_t resource, struct rlimit* limit) {
  static const auto real = next<int (*)(__rlimit_resource_t, struct rlimit*)>("getrlimit");
  return plain("getrlimit", [&] { return real(resource, limit); });
}
int getrlimit64(__rlimit_resource_t resource, struct rlimit64* limit) {
  return getrlimit(resource, reinterpret_cast<struct rlimit*>(limit));
}

// The processors a default job count is taken from.
int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* set) {
  static const auto real = next<int (*)(pid_t, size_t, cpu_set_t*)>("sched_getaffinity");
  return plain("sched_getaffinity", [&] { return real(pid, size, set); });
}

// Cannot fail, but each is a call the kill loop stops before.
uid_t getuid() {
  static const auto real = next<uid_t (*)()>("getuid");
  return plain("getuid", [&] { return real(); });
}

uid_t geteuid() {
  static const auto real = next<uid_t (*)()>("geteuid");
  return plain("geteuid", [&] { return real(); });
}

pid_t getpid() {
  static const auto real = next<pid_t (*)()>("getpid");
  return plain("getpid", [&] { return real(); });
}

// The pause before a file another program holds open is tried again.
int poll(struct pollfd* fds, nfds_t count, int timeout) {
  static const auto real = next<int (*)(struct pollfd*, nfds_t, int)>("poll");
  // A faulted poll returns at once, without waiting for the timeout.
  return plain("poll", [&] { return real(fds, count, timeout); });
}

int nanosleep(const struct timespec* duration, struct timespec* left) {
  static const auto real = next<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
  return plain("nanosleep", [&] { return real(duration, left); });
}

sighandler_t signal(int number, sighandler_t handler) {
  static const auto real = next<sighandler_t (*)(int, sighandler_t)>("signal");
  if (on_call("signal", false, false) == fault_kind::fail) {
    errno = t_error;
    return SIG_ERR;
  }
  return real(number, handler);
}

int sigaction(int number, const struct sigaction* action, struct sigaction* old) {
  static const auto real =
      next<int (*)(int, const struct sigaction*, struct sigaction*)>("sigaction");
  if (on_call("sigaction", false, false) == fault_kind::fail) return static_cast<int>(fail());
  return real(number, action, old);
}

// Calls without a wrapper of their own, such as openat2, go through
// syscall(); each is counted under its number, openat2 by name.
long syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  long a[6];
  // System calls take at most six arguments, each a machine word, so six are collected and passed
  // on whatever the number; the kernel ignores those a call doesn't use.
  for (long& word : a) word = va_arg(args, long);
  va_end(args);
  static const auto real = next<long (*)(long, ...)>("syscall");
  // Static because g_names keeps the c_str() pointers until the report.
  static std::string names[512];
  const char* name = "syscall";
  if (number == SYS_openat2) {
    name = "openat2";
  } else if (number >= 0 && number < 512) {
    // Built on first use and never changed afterwards, so pointers already recorded stay valid.
    // Number 39, for instance, is reported as "syscall-39"; a number outside 0 to 511 is just
    // "syscall".
    if (names[number].empty()) names[number] = "syscall-" + std::to_string(number);
    name = names[number].c_str();
  }
  const long result = plain(name, [&] { return real(number, a[0], a[1], a[2], a[3], a[4], a[5]); });
  if (number == SYS_openat2) {
    // The flags are the first field of struct open_how.
    const auto* flags = reinterpret_cast<const unsigned long long*>(a[2]);
    // Without this, closing a file opened for writing through openat2 would be counted as plain
    // "close". A faulted or failed call gives -1, which note_open ignores.
    note_open(static_cast<int>(result), static_cast<int>(*flags));
  }
  return result;
}

}  // extern "C"
