// SPDX-License-Identifier: MIT
// The built program on a fixed small tree, once without a fault to count
// its system calls, then once for every call and every fault that call can
// meet: failed with an errno, interrupted, cut short, or the process killed
// before it (or part way through a write). After each run the files, the
// backups and the output are checked against what such a fault may leave;
// after each fault that is no kill, the same command runs again without it
// and must leave what a fault-free run leaves.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/faults/errno_names.h"
#include "tests/faults/fault_runs.h"

namespace {

using namespace faults;
using test_support::child_result;

// --- The faults each call can meet -----------------------------------------

struct call_faults {
  const char* call;
  std::vector<const char*> kinds;
};

// Errors a call can really return, interruption where the call can be
// interrupted, short counts for transfers; every call can be the point
// where the process is killed.
const std::vector<call_faults> k_fault_table = {
    {"open", {"EACCES", "EMFILE", "ENOMEM", "EIO", "EINTR"}},
    {"openat", {"EACCES", "EMFILE", "ENOMEM", "EIO", "EINTR"}},
    {"openat2", {"EACCES", "EMFILE", "ENOMEM", "EIO", "EINTR", "ENOSYS", "EPERM", "EINVAL"}},
    {"readlink", {"EACCES", "EIO", "ENOMEM"}},
    {"fcntl", {"EMFILE"}},
    {"fcntl-getlease", {"EBADF"}},
    {"read", {"EIO", "EINTR", "short"}},
    {"pread", {"EIO", "EINTR", "short"}},
    {"getdents64", {"EIO", "ENOMEM", "short"}},
    {"write", {"EIO", "ENOSPC", "EINTR", "short", "kill-after-part"}},
    {"write-err", {"EIO", "EINTR", "short", "kill-after-part"}},
    {"pwrite", {"EIO", "ENOSPC", "EDQUOT", "EINTR", "short", "kill-after-part"}},
    {"copy_file_range", {"EIO", "ENOSPC", "EINTR", "short", "kill-after-part"}},
    {"fallocate", {"EIO", "ENOSPC", "EDQUOT", "EINTR", "EOPNOTSUPP"}},
    {"ftruncate", {"EIO", "EINTR", "EPERM"}},
    {"fsync", {"EIO", "ENOSPC"}},
    {"fdatasync", {"EIO", "ENOSPC"}},
    {"fstat", {"EIO", "ENOMEM"}},
    {"fstatat", {"EACCES", "EIO", "ENOMEM"}},
    {"statx", {"EIO", "ENOMEM"}},
    {"stat", {"EACCES", "EIO", "ENOMEM"}},
    {"lseek", {"EIO"}},
    {"renameat", {"EACCES", "ENOSPC", "EIO"}},
    {"unlinkat", {"EACCES", "EIO"}},
    {"mmap", {"ENOMEM", "EACCES"}},
    {"munmap", {"EINVAL"}},
    {"fchmod", {"EPERM", "EIO"}},
    {"fchown", {"EPERM", "EIO"}},
    {"fchownat", {"EPERM", "EIO"}},
    {"flock", {"EINTR", "ENOLCK", "EWOULDBLOCK"}},
    {"mkdir", {"EACCES", "ENOSPC", "EROFS", "EIO"}},
    {"mkdirat", {"EACCES", "ENOSPC", "EROFS", "EIO"}},
    {"flistxattr", {"EOPNOTSUPP", "ERANGE", "EIO"}},
    {"fgetxattr", {"EOPNOTSUPP", "ERANGE", "EIO"}},
    {"fsetxattr", {"EOPNOTSUPP", "ENOSPC", "EDQUOT", "EPERM", "EIO"}},
    {"fremovexattr", {"EOPNOTSUPP", "EPERM", "EIO"}},
    {"fstatfs", {"EIO", "ENOSYS"}},
    {"futimens", {"EPERM", "EIO"}},
    {"close", {"EIO", "EINTR"}},
    {"close-written", {"EIO", "EINTR"}},
    {"getrlimit", {"EINVAL"}},
    {"sched_getaffinity", {"EINVAL", "EPERM"}},
    {"getpid", {}},
    {"getuid", {}},
    {"geteuid", {}},
    {"nanosleep", {"EINTR"}},
    {"poll", {"EINTR", "ENOMEM"}},
    {"signal", {"EINVAL"}},
    {"sigaction", {"EINVAL"}},
    {"isatty", {"EINVAL"}},
    {"ioctl", {"EIO"}},
};

std::vector<std::string> kinds_for(const std::string& call) {
  for (const call_faults& row : k_fault_table)
    if (call == row.call) {
      std::vector<std::string> kinds(row.kinds.begin(), row.kinds.end());
      kinds.push_back("kill");
      return kinds;
    }
  ADD_FAILURE() << "no faults listed for the call " << call;
  return {};
}

bool is_retried(const std::string& kind) { return kind == "EINTR" || kind == "short"; }

int errno_of(const std::string& kind) {
  for (const fault_names::errno_name& e : fault_names::k_errnos)
    if (kind == e.name) return e.value;
  throw std::logic_error("no errno named " + kind);
}

// Faults after which the run must end exactly as without them: retried
// calls; failures that change nothing (closing a descriptor that was only
// read; the file-size limit, unknown when it cannot be asked; ignoring
// SIGPIPE, which matters only once a reader has gone; a lease that cannot be
// confirmed, which counts as none, so that the rewrite goes on as one
// without it (the file unchanged, its comparisons find it so); the handlers of the
// interrupts, which matter only once one comes; the questions about a
// terminal, which only the progress line needs, and the error stream is a
// pipe here; what the standard streams are, asked only so as to leave the
// run's own output alone, and no file of the tree here; the processors the
// default job count comes from, which --jobs sets here; the unmapping of a
// record file, closed at once after); a kernel that
// refuses openat2, for which links are checked by their resolved path; and
// a file system without reservations or extended attributes, which only
// changes how the rewrite goes.
bool must_match_baseline(const std::string& call, const std::string& kind) {
  if (is_retried(kind)) return true;
  if (call == "close" || call == "getrlimit" || call == "signal" || call == "sigaction" ||
      call == "fcntl-getlease" || call == "isatty" || call == "ioctl" || call == "statx" ||
      call == "sched_getaffinity" || call == "munmap")
    return true;
  if (kind == "EOPNOTSUPP") return true;
  return call == "openat2" && (kind == "ENOSYS" || kind == "EPERM" || kind == "EINVAL");
}

// Faults after which the run may either end as without them or report
// them: what it asks only to keep more than the bytes (an owner, extended
// attributes), to know the file system, or to keep another run out, which
// it may do without; and a removal of what is no longer needed (a record
// file, a copy left), which a later run makes again.
bool may_match_baseline(const std::string& call) {
  return call == "fchown" || call == "fchownat" || call == "flistxattr" || call == "fgetxattr" ||
         call == "fsetxattr" || call == "fremovexattr" || call == "fstatfs" || call == "flock" ||
         call == "unlinkat";
}

// Faults after which the run may pass over files silently: a directory
// that cannot be opened for lack of permission, with all below it; a link
// whose resolved path the system refuses to tell, as where /proc is missing.
bool may_pass_over(const std::string& call, const std::string& kind) {
  const bool opens = call == "open" || call == "openat" || call == "openat2";
  return (opens || call == "readlink") && (kind == "EACCES" || kind == "EPERM");
}

const std::vector<std::string> k_reports = {
    "lecture impossible de", "sauvegarde impossible vers", "écriture impossible de",
    "examen impossible de",  "parcours impossible de",     "conversion impossible de",
};

// Whether `path` is where a `.git` would be in the tree's folder `root` or
// in a folder above it: what the run asks to know whether the tree lies in
// a git work tree.
bool is_git_above(const std::string& path, const std::string& root) {
  if (!path.ends_with("/.git")) return false;
  const std::string folder = path.substr(0, path.size() - 5);
  return folder.empty() || root == folder || root.starts_with(folder + "/");
}

// The note that follows the report of a rewrite stopped part way, where
// its record stays for the next run; `err` without it.
std::string without_record_note(const std::string& err) {
  const std::size_t note = err.find("\ntocrlf: la conversion de ");
  if (note == std::string::npos || !err.ends_with(".record\n") ||
      err.find(" est restée en cours ; la prochaine exécution la finira d'après ", note) ==
          std::string::npos)
    return err;
  return err.substr(0, note + 1);
}

// One line naming the operation, the path and the system's reason, with
// the note of a record kept after it where it has one; a file of the tree
// named must be the one in hand.
void check_report(const baseline& base, const run_outcome& run, int error, std::size_t in_hand) {
  const std::string err = without_record_note(run.result.err);
  const std::string reason = std::string(" : ") + std::strerror(error) + "\n";
  ASSERT_TRUE(err.starts_with("tocrlf: ") && err.ends_with(reason) &&
              std::count(err.begin(), err.end(), '\n') == 1)
      << err;
  const std::string what = err.substr(8, err.size() - 8 - reason.size());
  if (what == "écriture impossible sur la sortie standard") return;
  // What the run keeps in the user's folders (its records) is named by its
  // path there, after whatever the operation was.
  if (what.find(" " + run.user_folder + "/") != std::string::npos) return;
  const auto phrase = std::find_if(k_reports.begin(), k_reports.end(),
                                   [&](const std::string& p) { return what.starts_with(p + " "); });
  ASSERT_NE(phrase, k_reports.end()) << err;
  std::string path = what.substr(phrase->size() + 1);
  if (*phrase == "sauvegarde impossible vers") {
    ASSERT_TRUE(path.ends_with(".bak")) << err;
    path.resize(path.size() - 4);
  }
  const std::vector<std::string>& order = base.order;
  if (std::find(order.begin(), order.end(), path) != order.end()) {
    ASSERT_LT(in_hand, order.size()) << err;
    EXPECT_EQ(path, order[in_hand]) << "the report names another file than the one in hand";
  } else {
    EXPECT_TRUE(path == "." || run.tree.contains(path) || is_git_above(path, run.root))
        << "the report names no path of the tree: " << err;
  }
}

// The run passed over some files silently and went on: its output is the
// fault-free one without their lines (and with the count it then makes),
// they are untouched, and the others end as without the fault. What may be
// passed over: a directory with everything below it, or the link checked
// by its resolved path.
void check_passed_over(const baseline& base, const run_outcome& run, const std::string& call) {
  const bool real = base.setup.mode != run_mode::dry_run;
  const bool ends_as_baseline = real && run.result.exit_status != 0;
  std::vector<std::string> printed;
  for (const std::string& line : split_lines(run.result.out, nullptr))
    if (line.starts_with(line_prefix(base.setup.mode)))
      printed.push_back(line.substr(line_prefix(base.setup.mode).size()));
  std::vector<std::string> skipped;
  std::string expected_out;
  for (const std::string& shown : base.order) {
    const bool was_printed = std::find(printed.begin(), printed.end(), shown) != printed.end();
    if (ends_as_baseline && shown == k_locked) continue;
    if (!was_printed) {
      skipped.push_back(shown);
      EXPECT_EQ(state_of_file(run.tree, content_path(shown)), file_state::pristine) << shown;
      // A link that cannot be checked when it is to be written keeps the
      // backup just made of what was read inside the tree.
      const backup_state b = state_of_backup(run.tree, shown);
      EXPECT_TRUE(b == backup_before_run(shown) ||
                  (call == "readlink" && base.setup.mode == run_mode::backup &&
                   b == backup_state::complete))
          << shown << ".bak is " << name_of(b);
      continue;
    }
    expected_out += line_prefix(base.setup.mode) + shown + "\n";
    EXPECT_EQ(state_of_file(run.tree, content_path(shown)),
              real ? file_state::converted : file_state::pristine)
        << shown;
    EXPECT_EQ(state_of_backup(run.tree, shown), state_of_backup(base.run.tree, shown)) << shown;
  }
  if (ends_as_baseline) {
    EXPECT_EQ(run.result.err, base.run.result.err);
    EXPECT_EQ(state_of_backup(run.tree, k_locked), state_of_backup(base.run.tree, k_locked));
  } else {
    EXPECT_EQ(run.result.exit_status, 0);
    EXPECT_EQ(run.result.err, "");
    expected_out += "Total: " + std::to_string(printed.size()) + " fichier(s) " +
                    (real ? "converti(s)" : "à convertir") + ".\n";
  }
  EXPECT_EQ(run.result.out, expected_out);
  check_entries(base, run, nullptr);
  if (call == "readlink") {
    for (const std::string& shown : skipped)
      EXPECT_EQ(shown, "absolute.txt") << "passed over, though no link checked by its path";
    return;
  }
  if (skipped.empty()) return;  // the open that failed ended the run as it would
  // What was skipped is one directory's subtree: the files whose path
  // begins with the deepest directory all of them share.
  std::string dir = std::filesystem::path(skipped.front()).parent_path().string();
  for (const std::string& skip : skipped)
    while (!dir.empty() && !skip.starts_with(dir + "/"))
      dir = std::filesystem::path(dir).parent_path().string();
  for (const std::string& shown : base.order) {
    if (dir.empty() || shown.starts_with(dir + "/")) {
      EXPECT_NE(std::find(skipped.begin(), skipped.end(), shown), skipped.end())
          << shown << " below " << (dir.empty() ? "." : dir) << " was processed";
    }
  }
}

// Checks one run under fault `f`; returns how it ended, for the tally.
std::string check_fault_run(const baseline& base, const fault& f, const run_outcome& run) {
  const child_result& r = run.result;
  const child_result& expected = base.run.result;
  if (is_kill(f.kind)) {
    EXPECT_EQ(r.signal, SIGKILL) << r.err;
    EXPECT_EQ(expected.err.substr(0, r.err.size()), r.err);
    check_tree_and_lines(base, run, true);
    return "killed";
  }
  EXPECT_TRUE(run.shim_reported) << r.err;
  EXPECT_EQ(r.signal, 0);
  // A report that could not be written is lost; the run ends as it would.
  const bool report_lost = f.call == "write-err" && !is_retried(f.kind);
  const bool as_without_it = may_match_baseline(f.call) && r.exit_status == expected.exit_status &&
                             r.out == expected.out && r.err == expected.err;
  if (report_lost || must_match_baseline(f.call, f.kind) || as_without_it) {
    EXPECT_EQ(r.exit_status, expected.exit_status);
    EXPECT_EQ(r.out, expected.out);
    EXPECT_EQ(r.err, report_lost ? "" : expected.err);
    check_tree_and_lines(base, run, false);
    for (const std::string& shown : base.order) {
      EXPECT_EQ(state_of_file(run.tree, content_path(shown)),
                state_of_file(base.run.tree, content_path(shown)))
          << shown;
      EXPECT_EQ(state_of_backup(run.tree, shown), state_of_backup(base.run.tree, shown)) << shown;
    }
    return report_lost ? "report lost" : is_retried(f.kind) ? "retried" : "ended as without it";
  }
  if (may_pass_over(f.call, f.kind) && (r.exit_status == 0 || r.err == expected.err)) {
    check_passed_over(base, run, f.call);
    return "passed over";
  }
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find("Total:"), std::string::npos) << "summary after a failure";
  const std::size_t in_hand = check_tree_and_lines(base, run, false);
  check_report(base, run, errno_of(f.kind), in_hand);
  return "reported";
}

void run_every_fault(const run_setup& setup) {
  const baseline base = run_baseline(setup);
  ASSERT_FALSE(testing::Test::HasFailure()) << "the fault-free run is wrong";
  const bool real = setup.mode != run_mode::dry_run;
  const std::vector<std::string>& calls = base.run.calls;
  long runs = 0;
  std::map<std::string, long> tally;
  wrong_ends reruns("runs after a fault");
  for (std::size_t i = 0; i < calls.size(); ++i) {
    for (const std::string& kind : kinds_for(calls[i])) {
      const fault f{static_cast<long>(i + 1), calls[i], kind};
      const std::string trace = "call " + std::to_string(f.index) + " of " +
                                std::to_string(calls.size()) + ", " + f.call + ": " + f.kind;
      SCOPED_TRACE(trace);
      const scene s;
      const run_outcome run = run_in(s, setup, f);
      ++tally[check_fault_run(base, f, run)];
      for (const std::string& shown : base.order)
        if (state_of_file(run.tree, content_path(shown)) == file_state::interrupted)
          ++tally["with a file left interrupted"];
      ++runs;
      // A run that stopped part way must leave what the next one can finish;
      // the kill loop does the same after every kill.
      if (real && !is_kill(kind))
        reruns.check(trace, problems_at_the_end(base, s, run_in(s, setup, {})));
      if (failures() >= 20) {
        FAIL() << "stopped after 20 failed checks";
      }
    }
  }
  std::string counts;
  for (const auto& [outcome, count] : tally) counts += ", " + std::to_string(count) + " " + outcome;
  std::printf("%zu calls, %ld fault runs%s\n", calls.size(), runs, counts.c_str());
  reruns.expect_none();
}

TEST(EveryFault, RealRun) { run_every_fault({run_mode::plain}); }
TEST(EveryFault, RealRunWithBackups) { run_every_fault({run_mode::backup}); }
TEST(EveryFault, DryRun) { run_every_fault({run_mode::dry_run}); }

// The loop is worth only what the shim sees: every C library function the
// program imports is either wrapped by the shim or makes no system call.
TEST(EveryFault, ShimWrapsEveryImportedSystemCall) {
  const std::set<std::string> no_system_call = {
      "__libc_start_main", "__cxa_atexit", "__cxa_finalize", "__errno_location", "__stack_chk_fail",
      "exit", "memchr", "memcmp", "memcpy", "memmove", "memset", "strcmp", "strlen", "abort",
      "sigemptyset", "_ITM_deregisterTMCloneTable", "_ITM_registerTMCloneTable", "__gmon_start__",
      "__sched_cpucount", "getenv",
      // Between threads only: the loop runs the tool on one, where a lock
      // is never contended and nothing waits or yields.
      "pthread_mutex_lock", "pthread_mutex_unlock", "pthread_self", "sched_yield"};
  void* shim = ::dlopen(TOCRLF_FAULT_SHIM, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(shim, nullptr) << ::dlerror();
  FILE* nm = ::popen("nm -D --undefined-only '" TOCRLF_EXE "'", "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> imported;
  char line[512];
  while (std::fgets(line, sizeof line, nm)) {
    std::string symbol = split_lines(line, nullptr).front();
    symbol = symbol.substr(symbol.find_last_of(' ') + 1);
    const std::size_t at = symbol.find('@');
    if (at == std::string::npos || !symbol.substr(at).starts_with("@GLIBC_")) continue;
    imported.insert(symbol.substr(0, at));
  }
  ASSERT_EQ(::pclose(nm), 0);
  EXPECT_TRUE(imported.contains("openat")) << "nm listed nothing useful";
  for (const std::string& name : imported) {
    if (no_system_call.contains(name)) continue;
    Dl_info where{};
    void* wrapper = ::dlsym(shim, name.c_str());
    EXPECT_TRUE(wrapper && ::dladdr(wrapper, &where) &&
                std::string(where.dli_fname) == TOCRLF_FAULT_SHIM)
        << name << " is called by tocrlf and not wrapped by the fault shim";
  }
  ::dlclose(shim);
}

}  // namespace
