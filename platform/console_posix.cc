// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"

namespace platform {
namespace {

std::error_code write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

class posix_console final : public console {
 public:
  std::error_code write_out(std::string_view text) override {
    return write_all(STDOUT_FILENO, text);
  }
  void write_err(std::string_view text) override { (void)write_all(STDERR_FILENO, text); }
  bool output_is_terminal() override { return ::isatty(STDOUT_FILENO) == 1; }
  bool error_is_terminal() override { return ::isatty(STDERR_FILENO) == 1; }
  // Two descriptors on one terminal name the same device, whether they
  // were inherited from one opening or opened apart.
  bool output_is_error_terminal() override {
    struct stat out {};
    struct stat err {};
    return ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1 &&
           ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
           out.st_rdev == err.st_rdev;
  }
  std::size_t error_terminal_width() override {
    struct winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
  }
};

}  // namespace

console& real_console() {
  static posix_console c;
  return c;
}

void prepare_process_streams() { ::signal(SIGPIPE, SIG_IGN); }

std::vector<file_identity> output_stream_files() {
  // Asked with statx, which nothing else asks: a stream that cannot be told
  // is taken for no file, as before it could be.
  std::vector<file_identity> files;
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct statx st;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO, &st) == 0 && S_ISREG(st.stx_mode))
      files.push_back(
          {static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)), st.stx_ino});
  }
  return files;
}

}  // namespace platform
