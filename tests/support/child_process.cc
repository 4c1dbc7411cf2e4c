// SPDX-License-Identifier: MIT
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace test_support {
namespace {

// Words to run the tool under, from TOCRLF_TEST_WRAPPER (for instance
// "valgrind -q --error-exitcode=99"), split at spaces.
std::vector<std::string> wrapper_words() {
  const char* env = std::getenv("TOCRLF_TEST_WRAPPER");
  std::istringstream in(env ? env : "");
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Read once at start-up; an empty vector means that the tool is run directly, through its
// descriptor.
const std::vector<std::string> wrapper = wrapper_words();
std::string wrapped_copy;

// Ends with _exit, not exit: the fork copied the parent's exit handlers and stdio buffers, and
// running them here could remove the tool's copy that the parent still uses, or write buffered
// text twice.
[[noreturn]] void child_fail(const char* what) {
  const std::string message = std::string("child setup failed: ") + what + "\n";
  (void)!::write(STDERR_FILENO, message.data(), message.size());
  ::_exit(127);
}

// In the forked child: wire the streams, limits and identity, then run the
// tool. Executing through a descriptor opened before the switch lets the
// unprivileged child run a binary whose directories it may not search.
[[noreturn]] void exec_child(const std::vector<std::string>& args, const child_options& options,
                             char** envp, int out_fd, int err_fd) {
  const char* input = options.stdin_path.empty() ? "/dev/null" : options.stdin_path.c_str();
  const int in_fd = ::open(input, O_RDONLY);
  if (in_fd < 0 || ::dup2(in_fd, STDIN_FILENO) < 0) child_fail("stdin");
  if (!options.stdout_path.empty()) {
    // Opened before the chdir and the switch of user, so a relative path starts from the tests'
    // own directory. Without O_CREAT, the file has to exist already.
    out_fd = ::open(options.stdout_path.c_str(), O_WRONLY | O_APPEND);
    if (out_fd < 0) child_fail("stdout file");
  }
  // dup2 leaves the standard descriptors without close-on-exec, so they survive the exec, while
  // the O_CLOEXEC pipe ends they were copied from are closed by it.
  if (::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) child_fail("dup2");
  if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0)
    child_fail("chdir");
  if (options.file_size_limit >= 0) {
    const rlim_t limit = static_cast<rlim_t>(options.file_size_limit);
    // Soft and hard limit are both set, so the child cannot raise its limit once unprivileged. An
    // ignored signal stays ignored across exec, so a write past the limit fails with EFBIG instead
    // of ending the process.
    const struct rlimit rl = {limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) child_fail("setrlimit");
    ::signal(SIGXFSZ, SIG_IGN);
  }
  if (options.address_space_limit >= 0) {
    const rlim_t limit = static_cast<rlim_t>(options.address_space_limit);
    const struct rlimit rl = {limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) child_fail("setrlimit");
  }
  const int exe = ::open(TOCRLF_EXE, O_RDONLY | O_CLOEXEC);
  if (exe < 0) child_fail("open " TOCRLF_EXE);
  if (options.drop_privileges && ::geteuid() == 0) {
    // The user id goes last: after setuid the process no longer has the privilege to change its
    // groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(k_unprivileged_gid) != 0 ||
        ::setuid(k_unprivileged_uid) != 0)
      child_fail("dropping privileges");
  }
  std::vector<char*> argv;
  for (const std::string& word : wrapper) argv.push_back(const_cast<char*>(word.c_str()));
  static char program[] = "tocrlf";
  // A wrapper gets the tool as a path among its arguments. With the words "valgrind -q" and the
  // argument a.txt, argv is valgrind, -q, the copy's path, a.txt and the closing null.
  argv.push_back(wrapper.empty() ? program : const_cast<char*>(wrapped_copy.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (wrapper.empty()) {
    ::fexecve(exe, argv.data(), envp);
  } else {
    ::execvpe(argv[0], argv.data(), envp);
  }
  child_fail("exec");
}

// A copy of the tool that any user can run, named tocrlf like the original,
// for a wrapper that needs a path to it. Made once per test process.
std::string make_wrapped_copy() {
  std::string dir = "/tmp/tocrlf-exe-XXXXXX";
  // mkdtemp fills in the X's in place and makes the directory for its owner alone; the chmod lets
  // the unprivileged child reach the copy inside.
  if (::mkdtemp(dir.data()) == nullptr || ::chmod(dir.c_str(), 0755) != 0)
    throw std::runtime_error("cannot make a directory for the tool's copy");
  const std::string copy = dir + "/tocrlf";
  std::filesystem::copy_file(TOCRLF_EXE, copy);
  // The handler looks up wrapped_copy when it runs, so the caller has to store the returned path
  // there. Errors go into ec, as nothing could catch an exception at exit.
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(wrapped_copy).parent_path(), ec);
  });
  return copy;
}

// The folder of the tool's records for a child of this test process, one
// for each user a child runs as, unless the test names one: no run reads
// the records the runs of another test left, nor the user's own.
std::string records_home(bool is_unprivileged) {
  static const std::string base = [] {
    std::string dir = "/tmp/tocrlf-state-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr || ::chmod(dir.c_str(), 0755) != 0)
      throw std::runtime_error("cannot make a directory for the tool's records");
    for (const char* user : {"/root", "/user"})
      if (::mkdir((dir + user).c_str(), 0700) != 0)
        throw std::runtime_error("cannot make a directory for the tool's records");
    if (::geteuid() == 0 &&
        ::chown((dir + "/user").c_str(), k_unprivileged_uid, k_unprivileged_gid) != 0)
      throw std::runtime_error("cannot hand the records' directory to the child");
    return dir;
  }();
  static const bool removed_at_exit = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(base, ec);
    });
    return true;
  }();
  (void)removed_at_exit;
  return base + (is_unprivileged ? "/user" : "/root");
}

// This process's environment with options.environment added (replacing any
// variable of the same name), options.environment_removed taken out, and
// the records' folder of the child's user unless the test names one or
// takes it out, built before the fork.
class child_environment {
 public:
  explicit child_environment(const child_options& options) {
    std::vector<std::string> extra = options.environment;
    const auto names = [&](std::string_view name) {
      return std::any_of(extra.begin(), extra.end(),
                         [&](const std::string& e) {
                           return name == std::string_view(e).substr(0, e.find('='));
                         }) ||
             std::find(options.environment_removed.begin(), options.environment_removed.end(),
                       name) != options.environment_removed.end();
    };
    if (!names("XDG_STATE_HOME"))
      extra.push_back("XDG_STATE_HOME=" +
                      records_home(options.drop_privileges && ::geteuid() == 0));
    const auto is_replaced = [&](std::string_view entry) {
      return names(entry.substr(0, entry.find('=')));
    };
    for (char** e = environ; *e != nullptr; ++e)
      if (!is_replaced(*e)) m_entries.emplace_back(*e);
    m_entries.insert(m_entries.end(), extra.begin(), extra.end());
    for (std::string& entry : m_entries) m_pointers.push_back(entry.data());
    m_pointers.push_back(nullptr);
  }
  char** get() { return m_pointers.data(); }

 private:
  std::vector<std::string> m_entries;
  std::vector<char*> m_pointers;
};

// Whether process `pid` holds the file at `path` open, as its descriptors
// in /proc tell.
bool holds_open(pid_t pid, const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code unread;
    // A descriptor closed since the listing gives an empty path, which does not match. The links
    // show resolved paths, which is why open_trigger makes its path canonical first.
    if (std::filesystem::read_symlink(it->path(), unread) == path) return true;
  }
  return false;
}

// Sends the child its signal once it holds options.signal_once_open; a
// child that has not opened it within a minute is stuck, and is killed so
// that the test fails instead of hanging.
class open_trigger {
 public:
  open_trigger(pid_t pid, const child_options& options)
      : m_pid(pid), m_signal(options.signal_to_send), m_pending(!options.signal_once_open.empty()) {
    if (m_pending) m_path = std::filesystem::canonical(options.signal_once_open);
  }
  // How long a wait for output may last before the next look.
  int poll_timeout_ms() const { return m_pending ? 10 : -1; }
  void look() {
    if (!m_pending) return;
    if (holds_open(m_pid, m_path)) {
      ::kill(m_pid, m_signal);
      m_pending = false;
    } else if (std::chrono::steady_clock::now() > m_deadline) {
      ADD_FAILURE() << "tocrlf did not open " << m_path << " within a minute";
      ::kill(m_pid, SIGKILL);
      m_pending = false;
    }
  }

 private:
  pid_t m_pid;
  int m_signal;
  bool m_pending;
  std::filesystem::path m_path;
  std::chrono::steady_clock::time_point m_deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(1);
};

// Kills the child with SIGKILL once options.kill_after has passed since it
// was started.
class kill_timer {
 public:
  kill_timer(pid_t pid, const child_options& options)
      : m_pid(pid),
        m_pending(options.kill_after.count() >= 0),
        m_deadline(std::chrono::steady_clock::now() + options.kill_after) {}
  // How long a wait for output may last before the next look, negative for
  // as long as it takes.
  std::chrono::nanoseconds wait_limit() const {
    if (!m_pending) return std::chrono::nanoseconds(-1);
    return std::max(std::chrono::nanoseconds(0), m_deadline - std::chrono::steady_clock::now());
  }
  void look() {
    if (!m_pending || std::chrono::steady_clock::now() < m_deadline) return;
    ::kill(m_pid, SIGKILL);
    m_pending = false;
    m_sent = true;
  }
  bool sent() const { return m_sent; }

 private:
  pid_t m_pid;
  bool m_pending;
  bool m_sent = false;
  std::chrono::steady_clock::time_point m_deadline;
};

// Waits for output on `fds` up to the shorter of two limits, negative ones
// standing for none; the kill timer's is kept to the nanosecond.
int wait_for_output(struct pollfd (&fds)[2], int limit_ms, std::chrono::nanoseconds limit) {
  if (limit_ms >= 0 && (limit.count() < 0 || std::chrono::milliseconds(limit_ms) < limit))
    limit = std::chrono::milliseconds(limit_ms);
  if (limit.count() < 0) return ::ppoll(fds, 2, nullptr, nullptr);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  const struct timespec wait = {static_cast<time_t>(seconds.count()),
                                static_cast<long>((limit - seconds).count())};
  return ::ppoll(fds, 2, &wait, nullptr);
}

// Reads both pipes to their end, so that neither can fill and stall the
// child; tells whether the kill timer killed it.
bool collect_output(pid_t pid, int out_fd, int err_fd, const child_options& options,
                    child_result& result) {
  int lines_left = options.stdout_lines_before_close;
  bool signal_sent = options.signal_after_lines < 0;
  open_trigger once_open(pid, options);
  kill_timer timer(pid, options);
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    once_open.look();
    timer.look();
    if (wait_for_output(fds, once_open.poll_timeout_ms(), timer.wait_limit()) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      sinks[i]->append(buf, static_cast<std::size_t>(n));
      if (i == 0 && !signal_sent &&
          std::count(result.out.begin(), result.out.end(), '\n') >= options.signal_after_lines) {
        ::kill(pid, options.signal_to_send);
        signal_sent = true;
      }
      if (i == 0 && lines_left >= 0 &&
          std::count(result.out.begin(), result.out.end(), '\n') >= lines_left) {
        ::close(fds[0].fd);
        fds[0].fd = -1;
      }
    }
  }
  return timer.sent();
}

void wait_for(pid_t pid, child_result& result) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only the field that applies is set: after a signal exit_status stays -1, after a normal exit
  // signal stays 0.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

}  // namespace

bool is_root() { return ::geteuid() == 0; }

void give_to_child(const std::string& path) {
  if (!is_root()) return;
  ::lchown(path.c_str(), k_unprivileged_uid, k_unprivileged_gid);
  std::error_code ec;
  // The iterator yields only what lies below the path, hence the separate lchown before it. For a
  // plain file it sets ec and the loop does not run. Symbolic links are changed themselves, not
  // followed.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    ::lchown(it->path().c_str(), k_unprivileged_uid, k_unprivileged_gid);
}

void give_to_child_at(int dir_fd, const char* name) {
  if (is_root())
    ::fchownat(dir_fd, name, k_unprivileged_uid, k_unprivileged_gid, AT_SYMLINK_NOFOLLOW);
}

child_result run_tocrlf_on_terminal(const std::vector<std::string>& args,
                                    const child_options& options,
                                    const terminal_options& terminal) {
  int master = -1;
  int slave = -1;
  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = terminal.columns;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0)
    throw std::runtime_error("openpty failed");
  int piped[2];
  if (::pipe2(piped, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  child_environment env(options);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(master);
    exec_child(args, options, env.get(), terminal.stdout_to_pipe ? piped[1] : slave,
               terminal.stderr_to_pipe ? piped[1] : slave);
  }
  ::close(slave);
  ::close(piped[1]);
  std::this_thread::sleep_for(terminal.unread_for);
  child_result result;
  if (terminal.stdout_to_pipe) {
    const int capacity = ::fcntl(piped[0], F_GETPIPE_SZ);
    if (capacity < 0) throw std::runtime_error("F_GETPIPE_SZ failed");
    char buf[4096];
    while (result.out.size() < static_cast<std::size_t>(capacity)) {
      const ssize_t n = ::read(piped[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.out.append(buf, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(terminal.unread_for);
  }
  // Once the child is gone, the master reads what is left, then fails with
  // EIO, which ends the collection like an end of file.
  if (terminal.stdout_to_pipe) {
    collect_output(pid, piped[0], master, options, result);
  } else {
    collect_output(pid, master, piped[0], options, result);
  }
  wait_for(pid, result);
  return result;
}

child_result run_tocrlf(const std::vector<std::string>& args, const child_options& options) {
  if (!wrapper.empty() && wrapped_copy.empty()) wrapped_copy = make_wrapped_copy();
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  child_environment env(options);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) exec_child(args, options, env.get(), out_pipe[1], err_pipe[1]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  child_result result;
  const bool kill_sent = collect_output(pid, out_pipe[0], err_pipe[0], options, result);
  wait_for(pid, result);
  result.killed = kill_sent && result.signal == SIGKILL;
  return result;
}

}  // namespace test_support
