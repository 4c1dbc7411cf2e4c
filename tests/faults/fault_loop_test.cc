// The built program on a fixed small tree, once without a fault to count
// its system calls, then once for every call and every fault that call can
// meet: failed with an errno, interrupted, cut short, or the process killed
// before it (or part way through a write). After each run the files, the
// backups and the output are checked against what such a fault may leave.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::child_options;
using test_support::child_result;
using test_support::temp_dir;

// --- The tree -------------------------------------------------------------

struct tree_file {
  std::string path;
  std::string content;
  mode_t mode;
};

// Lines of every length up to 80, most ending in LF, some in CR LF or a
// lone CR, to some 10 MiB: larger than any buffer a rewrite streams through.
std::string big_text() {
  std::string text;
  text.reserve(11 << 20);
  for (unsigned i = 0; text.size() < (10u << 20); ++i) {
    text += "line " + std::to_string(i) + ' ' + std::string(i % 80, 'a' + i % 26);
    text += i % 7 == 0 ? "\r\n" : i % 11 == 0 ? "\r" : "\n";
  }
  return text;
}

// `text` in UTF-16LE behind its byte order mark, a file converted in its
// own two-byte units.
std::string utf16le(const std::string& text) {
  std::string out = "\xff\xfe";
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}
const std::string k_utf16_text = "one\ntwo\rthree\r\n";

const std::string k_previous_backup = "an older backup\n";
constexpr mode_t k_previous_backup_mode = 0600;

// Regular files in creation order. The walk takes a directory's files
// before its subdirectories, so sub/ro/locked.txt, alone in the deepest
// directory, comes last; being read-only, it ends every real run.
const std::vector<tree_file>& tree_files() {
  static const std::vector<tree_file> files = {
      {"big.txt", big_text(), 0644},
      {"lf.txt", "one\ntwo\nthree\n", 0644},
      {"utf16.txt", utf16le(k_utf16_text), 0644},
      {"mixed.txt", "a\r\nb\rc\nd", 0640},
      {"mixed.txt.bak", k_previous_backup, k_previous_backup_mode},
      {"clean.txt", "a\r\nb\r\n", 0644},
      {"target.dat", "through\na link\n", 0644},
      {"abs-target.dat", "through\nan absolute link\n", 0644},
      {"notes.csv", "not\nselected\n", 0644},
      {"sub/cr.txt", "x\ry\r", 0644},
      {"sub/ro/locked.txt", "locked\n", 0444},
  };
  return files;
}

struct tree_link {
  std::string path;
  std::string target;
  bool is_absolute;  // the target is then the tree's root followed by `target`
};

// A link to a file in the tree; one by its absolute path, which the kernel
// will not resolve beneath the root, so it is checked by its resolved path;
// one out of the tree, passed over.
const std::vector<tree_link> k_links = {
    {"link.txt", "target.dat", false},
    {"absolute.txt", "/abs-target.dat", true},
    {"outside.txt", "/dev/null", false},
};

const std::string k_locked = "sub/ro/locked.txt";

// The candidates that need converting.
const std::set<std::string> k_to_convert = {"big.txt",    "lf.txt",           "utf16.txt",
                                            "mixed.txt",  "link.txt",         "absolute.txt",
                                            "sub/cr.txt", "sub/ro/locked.txt"};

// Where the content of a candidate lives.
std::string content_path(const std::string& shown) {
  if (shown == "link.txt") return "target.dat";
  if (shown == "absolute.txt") return "abs-target.dat";
  return shown;
}

bool is_link_target(const std::string& path) {
  return path == "target.dat" || path == "abs-target.dat";
}

std::string link_text(const tree_link& link, const std::string& root) {
  return link.is_absolute ? root + link.target : link.target;
}

timespec original_mtime(std::size_t index) {
  return {1300000000 + static_cast<time_t>(index), 123};
}

const tree_file& tree_file_at(const std::string& path) {
  for (const tree_file& f : tree_files())
    if (f.path == path) return f;
  throw std::logic_error("no such file in the tree: " + path);
}

std::size_t index_of(const std::string& path) {
  const auto& files = tree_files();
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i].path == path) return i;
  throw std::logic_error("no such file in the tree: " + path);
}

std::string convert(const std::string& in) {
  std::string out;
  out.reserve(in.size() + in.size() / 8);
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out += "\r\n";
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else if (in[i] == '\n') {
      out += "\r\n";
    } else {
      out += in[i];
    }
  }
  return out;
}

// Whole files in one call each way: the tree is made and read back over a
// thousand times.
std::string read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  struct stat st;
  std::string out;
  if (::fstat(fd, &st) == 0) out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (filled != out.size()) throw std::runtime_error("cannot read " + path);
  return out;
}

void write_whole(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || done != content.size()) throw std::runtime_error("cannot write " + path);
}

// What the files of the tree become, each converted once.
const std::string& to_crlf(const std::string& path) {
  static std::map<std::string, std::string> converted;
  auto it = converted.find(path);
  if (it == converted.end()) {
    std::string after =
        path == "utf16.txt" ? utf16le(convert(k_utf16_text)) : convert(tree_file_at(path).content);
    it = converted.emplace(path, std::move(after)).first;
  }
  return it->second;
}

void build_tree(const std::string& root) {
  const auto& files = tree_files();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string path = root + "/" + files[i].path;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_whole(path, files[i].content);
    ASSERT_EQ(::chmod(path.c_str(), files[i].mode), 0) << path;
    const timespec times[2] = {{1200000000, 0}, original_mtime(i)};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  for (const tree_link& link : k_links)
    ASSERT_EQ(::symlink(link_text(link, root).c_str(), (root + "/" + link.path).c_str()), 0);
  test_support::give_to_child(root);
}

// --- What a run left ------------------------------------------------------

struct entry_status {
  bool is_link = false;
  bool is_directory = false;
  std::string content;  // a link's target text
  mode_t mode = 0;
  timespec mtime{};
};
using tree_snapshot = std::map<std::string, entry_status>;

tree_snapshot snapshot(const std::string& root) {
  tree_snapshot out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
    entry_status s;
    s.is_link = S_ISLNK(st.st_mode);
    s.is_directory = S_ISDIR(st.st_mode);
    s.mode = st.st_mode & 07777;
    s.mtime = st.st_mtim;
    if (s.is_link)
      s.content = std::filesystem::read_symlink(entry.path()).string();
    else if (!s.is_directory)
      s.content = read_whole(path);
    out[entry.path().lexically_relative(root).string()] = std::move(s);
  }
  return out;
}

bool same_time(timespec a, timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether `now` is a rewrite of `before` into `after` stopped part way: the
// bytes are written from the start, so some first bytes of `after`, then
// the rest of `before` from there on.
bool is_interrupted_rewrite(const std::string& now, const std::string& before,
                            const std::string& after) {
  if (now.size() > after.size()) return false;
  const std::size_t common = static_cast<std::size_t>(
      std::mismatch(now.begin(), now.end(), after.begin()).first - now.begin());
  if (now.size() > before.size()) return common == now.size();
  if (now.size() != before.size()) return false;
  // The old bytes must run unchanged from the end of the new ones.
  std::size_t old_from = now.size();
  while (old_from > 0 && now[old_from - 1] == before[old_from - 1]) --old_from;
  return old_from <= common;
}

// The most a write torn inside a chunk of a rewrite from the end can lose:
// the conversion of one chunk of 1 MiB.
constexpr std::size_t k_torn_chunk = std::size_t{2} << 20;

// Whether `now` is a rewrite of `before` into `after` from the end, chunk by
// chunk, stopped part way: a start of `before`, then anything, then (once
// the first write, at the end, is complete) an end of `after`, which between
// them hold all the text of `after` but for what one torn chunk write can
// lose.
bool is_interrupted_backward_rewrite(const std::string& now, const std::string& before,
                                     const std::string& after) {
  if (now.size() < before.size() || now.size() > after.size()) return false;
  std::size_t start = static_cast<std::size_t>(
      std::mismatch(before.begin(), before.end(), now.begin(), now.end()).first - before.begin());
  // A CR at the end of the old start may pair with the byte after it.
  while (start > 0 && before[start - 1] == '\r') --start;
  const std::size_t end =
      now.size() < after.size()
          ? 0
          : static_cast<std::size_t>(
                std::mismatch(now.rbegin(), now.rend(), after.rbegin(), after.rend()).first -
                now.rbegin());
  return convert(before.substr(0, start)).size() + end + k_torn_chunk >= after.size();
}

enum class file_state { pristine, rewritten_unchanged, interrupted, converted, damaged };
enum class backup_state { absent, previous, complete, damaged };

const char* name_of(file_state s) {
  switch (s) {
    case file_state::pristine: return "untouched";
    case file_state::rewritten_unchanged: return "original bytes, new time";
    case file_state::interrupted: return "interrupted";
    case file_state::converted: return "converted";
    default: return "damaged";
  }
}
const char* name_of(backup_state s) {
  switch (s) {
    case backup_state::absent: return "absent";
    case backup_state::previous: return "previous";
    case backup_state::complete: return "complete";
    default: return "damaged";
  }
}

file_state state_of_file(const tree_snapshot& tree, const std::string& path) {
  const tree_file& planned = tree_file_at(path);
  const auto it = tree.find(path);
  if (it == tree.end() || it->second.is_link || it->second.mode != planned.mode)
    return file_state::damaged;
  const std::string& now = it->second.content;
  if (now == planned.content)
    return same_time(it->second.mtime, original_mtime(index_of(path)))
               ? file_state::pristine
               : file_state::rewritten_unchanged;
  if (now == to_crlf(path)) return file_state::converted;
  if (is_interrupted_rewrite(now, planned.content, to_crlf(path)) ||
      (path != "utf16.txt" && is_interrupted_backward_rewrite(now, planned.content, to_crlf(path))))
    return file_state::interrupted;
  return file_state::damaged;
}

backup_state state_of_backup(const tree_snapshot& tree, const std::string& shown) {
  const auto it = tree.find(shown + ".bak");
  if (it == tree.end()) return backup_state::absent;
  const entry_status& b = it->second;
  if (b.is_link || b.is_directory) return backup_state::damaged;
  const std::string original = content_path(shown);
  const tree_file& planned = tree_file_at(original);
  if (b.content == planned.content && b.mode == planned.mode &&
      same_time(b.mtime, original_mtime(index_of(original))))
    return backup_state::complete;
  if (shown + ".bak" == "mixed.txt.bak" && b.content == k_previous_backup &&
      b.mode == k_previous_backup_mode)
    return backup_state::previous;
  return backup_state::damaged;
}

// What the tree held at the backup path of `shown` before any run.
backup_state backup_before_run(const std::string& shown) {
  return shown == "mixed.txt" ? backup_state::previous : backup_state::absent;
}

// --- Runs -----------------------------------------------------------------

enum class run_mode { plain, backup, dry_run };

// On one thread: the calls come in the same order in every run, so that
// the index of a call names the same call each time.
std::vector<std::string> arguments(run_mode mode) {
  switch (mode) {
    case run_mode::plain: return {"--jobs=1"};
    case run_mode::backup: return {"--jobs=1", "--backup"};
    default: return {"--jobs=1", "--dry-run", "--backup"};
  }
}

// The shim, copied where the unprivileged child can load it.
const std::string& shim_copy() {
  static const std::string path = [] {
    std::string dir = "/tmp/tocrlf-shim-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr || ::chmod(dir.c_str(), 0755) != 0)
      throw std::runtime_error("cannot make a directory for the shim");
    const std::string copy = dir + "/fault_shim.so";
    std::filesystem::copy_file(TOCRLF_FAULT_SHIM, copy);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path(shim_copy()).parent_path(), ec);
    });
    return copy;
  }();
  return path;
}

struct fault {
  long index = 0;  // 0: none
  std::string call;
  std::string kind;
};

struct run_outcome {
  child_result result;             // stderr without the shim's line
  std::vector<std::string> calls;  // what the shim counted, when it reported
  bool shim_reported = false;
  tree_snapshot tree;
  std::string root;  // where the tree was, gone since
};

run_outcome run_once(run_mode mode, const fault& f) {
  temp_dir dir;
  build_tree(dir.path());
  child_options options;
  options.working_directory = dir.path();
  options.environment = {"LD_PRELOAD=" + shim_copy()};
  if (f.index > 0)
    options.environment.push_back("TOCRLF_FAULT=" + std::to_string(f.index) + ":" + f.kind);
  run_outcome out;
  out.result = test_support::run_tocrlf(arguments(mode), options);
  const std::string marker = "fault-shim: ";
  const std::size_t at = out.result.err.rfind(marker);
  if (at != std::string::npos && (at == 0 || out.result.err[at - 1] == '\n')) {
    std::istringstream words(out.result.err.substr(at + marker.size()));
    long count = 0;
    std::string label;
    words >> count >> label;
    for (std::string call; words >> call;) out.calls.push_back(call);
    out.shim_reported = label == "calls:" && count == static_cast<long>(out.calls.size());
    if (!out.shim_reported) throw std::runtime_error("shim: " + out.result.err.substr(at));
    out.result.err.erase(at);
  }
  out.tree = snapshot(dir.path());
  out.root = dir.path();
  return out;
}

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
    {"fallocate", {"EIO", "ENOSPC", "EDQUOT", "EINTR"}},
    {"ftruncate", {"EIO", "EINTR"}},
    {"fstat", {"EIO", "ENOMEM"}},
    {"fstatat", {"EACCES", "EIO", "ENOMEM"}},
    {"statx", {"EIO", "ENOMEM"}},
    {"stat", {"EACCES", "EIO", "ENOMEM"}},
    {"lseek", {"EIO"}},
    {"renameat", {"EACCES", "ENOSPC", "EIO"}},
    {"unlinkat", {"EACCES", "EIO"}},
    {"fchmod", {"EPERM", "EIO"}},
    {"futimens", {"EPERM", "EIO"}},
    {"close", {"EIO", "EINTR"}},
    {"close-written", {"EIO", "EINTR"}},
    {"getrlimit", {"EINVAL"}},
    {"sched_getaffinity", {"EINVAL", "EPERM"}},
    {"getpid", {}},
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
bool is_kill(const std::string& kind) { return kind == "kill" || kind == "kill-after-part"; }

int errno_of(const std::string& kind) {
  static const std::map<std::string, int> errnos = {
      {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EACCES", EACCES}, {"EINTR", EINTR},
      {"ENOMEM", ENOMEM}, {"EMFILE", EMFILE}, {"EPERM", EPERM},   {"EINVAL", EINVAL},
      {"EDQUOT", EDQUOT}, {"ENOSYS", ENOSYS}, {"EBADF", EBADF}};
  return errnos.at(kind);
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
// default job count comes from, which --jobs sets here); and a kernel that
// refuses openat2, for which links are checked by their resolved path.
bool must_match_baseline(const std::string& call, const std::string& kind) {
  if (is_retried(kind)) return true;
  if (call == "close" || call == "getrlimit" || call == "signal" || call == "sigaction" ||
      call == "fcntl-getlease" || call == "isatty" || call == "ioctl" || call == "statx" ||
      call == "sched_getaffinity")
    return true;
  return call == "openat2" && (kind == "ENOSYS" || kind == "EPERM" || kind == "EINVAL");
}

// Faults after which the run may pass over files silently: a directory
// that cannot be opened for lack of permission, with all below it; a link
// whose resolved path the system refuses to tell, as where /proc is missing.
bool may_pass_over(const std::string& call, const std::string& kind) {
  const bool opens = call == "open" || call == "openat" || call == "openat2";
  return (opens || call == "readlink") && (kind == "EACCES" || kind == "EPERM");
}

// --- The checks -------------------------------------------------------------

std::vector<std::string> split_lines(const std::string& text, std::string* partial) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  if (partial) *partial = text.substr(start);
  return lines;
}

struct baseline {
  run_mode mode;
  run_outcome run;
  // The files that need converting, in walk order.
  std::vector<std::string> order;
};

std::string line_prefix(run_mode mode) {
  return mode == run_mode::dry_run ? "would fix: " : "fixed: ";
}

// Nothing but the tree, its links as they were and its backups; at most one
// temporary copy, beside `temporary_beside` when given.
void check_entries(const baseline& base, const run_outcome& run,
                   const std::string* temporary_beside) {
  for (const tree_link& planned : k_links) {
    const auto link = run.tree.find(planned.path);
    EXPECT_TRUE(link != run.tree.end() && link->second.is_link &&
                link->second.content == link_text(planned, run.root))
        << planned.path << " is no longer the link it was";
  }
  std::size_t temporaries = 0;
  for (const auto& item : run.tree) {
    const std::string& path = item.first;
    const entry_status& status = item.second;
    if (status.is_directory) continue;
    const std::filesystem::path p(path);
    if (p.filename().string().starts_with(".tocrlf-")) {
      ++temporaries;
      EXPECT_TRUE(temporary_beside &&
                  p.parent_path() == std::filesystem::path(*temporary_beside).parent_path())
          << "temporary file left: " << path;
      continue;
    }
    const bool known =
        std::any_of(tree_files().begin(), tree_files().end(),
                    [&](const tree_file& f) { return f.path == path && !status.is_link; }) ||
        std::any_of(k_links.begin(), k_links.end(),
                    [&](const tree_link& l) { return l.path == path && status.is_link; });
    const bool backup = base.mode == run_mode::backup && path.ends_with(".bak") &&
                        k_to_convert.contains(path.substr(0, path.size() - 4));
    EXPECT_TRUE(known || backup) << "unexpected entry " << path;
  }
  EXPECT_LE(temporaries, 1u);
}

// Every state a fault may leave, whatever the fault: the files finished
// before it converted and their lines printed, the one in hand untouched,
// converted or interrupted, everything after it untouched; backups absent,
// previous or complete, and complete for every file that was touched.
// Returns the index in walk order of the file in hand.
std::size_t check_tree_and_lines(const baseline& base, const run_outcome& run, bool killed) {
  const std::vector<std::string>& order = base.order;
  const bool real = base.mode != run_mode::dry_run;
  std::string partial;
  const std::vector<std::string> lines = split_lines(run.result.out, &partial);
  const std::string& expected_out = base.run.result.out;
  EXPECT_EQ(expected_out.substr(0, run.result.out.size()), run.result.out)
      << "the output is not a beginning of the fault-free output";
  if (!killed) {
    EXPECT_EQ(partial, "") << "a line was cut";
  }
  std::size_t printed = 0;
  for (const std::string& line : lines)
    if (line.starts_with(line_prefix(base.mode))) ++printed;

  std::vector<file_state> states;
  std::size_t converted = 0;
  for (const std::string& shown : order) {
    states.push_back(state_of_file(run.tree, content_path(shown)));
    if (states.back() == file_state::converted && converted + 1 == states.size()) ++converted;
  }
  std::ostringstream trace;
  for (std::size_t i = 0; i < order.size(); ++i)
    trace << order[i] << ": " << name_of(states[i]) << ", backup "
          << name_of(state_of_backup(run.tree, order[i])) << "\n";
  SCOPED_TRACE(trace.str());

  std::size_t in_hand = printed;
  if (real) {
    const bool last_unprinted = printed + 1 == converted;
    EXPECT_TRUE(printed == converted ||
                (last_unprinted &&
                 (converted == order.size() || states[converted] == file_state::pristine)))
        << printed << " lines printed for " << converted << " files converted";
    in_hand = last_unprinted ? converted - 1 : converted;
    for (std::size_t i = converted; i < order.size(); ++i) {
      const file_state s = states[i];
      if (i == converted)
        EXPECT_TRUE(s == file_state::pristine || s == file_state::rewritten_unchanged ||
                    s == file_state::interrupted)
            << order[i] << " is " << name_of(s);
      else
        EXPECT_EQ(s, file_state::pristine) << order[i] << " was touched after " << order[converted];
    }
  } else {
    for (std::size_t i = 0; i < order.size(); ++i)
      EXPECT_EQ(states[i], file_state::pristine) << order[i];
  }

  for (std::size_t i = 0; i < order.size(); ++i) {
    const backup_state b = state_of_backup(run.tree, order[i]);
    const backup_state old = backup_before_run(order[i]);
    const bool touched = real && (i < converted || states[i] != file_state::pristine);
    if (base.mode != run_mode::backup || (i > in_hand && !touched))
      EXPECT_EQ(b, old) << order[i] << ".bak";
    else if (touched)
      EXPECT_EQ(b, backup_state::complete) << order[i] << ".bak";
    else
      EXPECT_TRUE(b == old || b == backup_state::complete) << order[i] << ".bak is " << name_of(b);
  }

  for (const tree_file& f : tree_files()) {
    if (!k_to_convert.contains(f.path) && !is_link_target(f.path) && f.path != "mixed.txt.bak") {
      EXPECT_EQ(state_of_file(run.tree, f.path), file_state::pristine) << f.path;
    }
  }

  // A copy under its temporary name only when the process was killed while
  // making it: its file untouched, its backup not yet in place.
  const bool making_backup = killed && base.mode == run_mode::backup && in_hand < order.size() &&
                             states[in_hand] == file_state::pristine &&
                             state_of_backup(run.tree, order[in_hand]) != backup_state::complete;
  check_entries(base, run, making_backup ? &order[in_hand] : nullptr);
  return in_hand;
}

const std::vector<std::string> k_reports = {
    "lecture impossible de", "sauvegarde impossible vers", "écriture impossible de",
    "examen impossible de",  "parcours impossible de",     "conversion impossible de",
};

// One line naming the operation, the path and the system's reason; a file
// of the tree named must be the one in hand.
// Whether `path` is where a `.git` would be in the tree's folder `root` or
// in a folder above it: what the run asks to know whether the tree lies in
// a git work tree.
bool is_git_above(const std::string& path, const std::string& root) {
  if (!path.ends_with("/.git")) return false;
  const std::string folder = path.substr(0, path.size() - 5);
  return folder.empty() || root == folder || root.starts_with(folder + "/");
}

void check_report(const baseline& base, const run_outcome& run, int error, std::size_t in_hand) {
  const std::string& err = run.result.err;
  const std::string reason = std::string(" : ") + std::strerror(error) + "\n";
  ASSERT_TRUE(err.starts_with("tocrlf: ") && err.ends_with(reason) &&
              std::count(err.begin(), err.end(), '\n') == 1)
      << err;
  const std::string what = err.substr(8, err.size() - 8 - reason.size());
  if (what == "écriture impossible sur la sortie standard") return;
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
  const bool real = base.mode != run_mode::dry_run;
  const bool ends_as_baseline = real && run.result.exit_status != 0;
  std::vector<std::string> printed;
  for (const std::string& line : split_lines(run.result.out, nullptr))
    if (line.starts_with(line_prefix(base.mode)))
      printed.push_back(line.substr(line_prefix(base.mode).size()));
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
      EXPECT_TRUE(
          b == backup_before_run(shown) ||
          (call == "readlink" && base.mode == run_mode::backup && b == backup_state::complete))
          << shown << ".bak is " << name_of(b);
      continue;
    }
    expected_out += line_prefix(base.mode) + shown + "\n";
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
  if (report_lost || must_match_baseline(f.call, f.kind)) {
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

baseline run_baseline(run_mode mode) {
  baseline base{mode, run_once(mode, {}), {}};
  const child_result& r = base.run.result;
  EXPECT_TRUE(base.run.shim_reported) << r.err;
  // The indices mean something only if every run makes the same calls.
  EXPECT_EQ(run_once(mode, {}).calls, base.run.calls) << "the calls differ from run to run";
  EXPECT_EQ(r.signal, 0);
  std::string partial;
  std::vector<std::string> lines = split_lines(r.out, &partial);
  if (mode == run_mode::dry_run) {
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(lines.back(), "Total: 8 fichier(s) à convertir.");
    lines.pop_back();
  } else {
    // The read-only file, last, cannot be written; after its backup.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "tocrlf: écriture impossible de " + k_locked + " : Permission denied\n");
  }
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with(line_prefix(mode))) << line;
    base.order.push_back(line.substr(line_prefix(mode).size()));
  }
  if (mode != run_mode::dry_run) base.order.push_back(k_locked);
  EXPECT_EQ(std::set<std::string>(base.order.begin(), base.order.end()), k_to_convert);
  EXPECT_EQ(base.order.back(), k_locked);
  for (std::size_t i = 0; i + 1 < base.order.size(); ++i)
    EXPECT_EQ(state_of_file(base.run.tree, content_path(base.order[i])),
              mode == run_mode::dry_run ? file_state::pristine : file_state::converted)
        << base.order[i];
  EXPECT_EQ(state_of_file(base.run.tree, k_locked), file_state::pristine);
  return base;
}

int failures() {
  return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

void run_every_fault(run_mode mode) {
  const baseline base = run_baseline(mode);
  ASSERT_FALSE(testing::Test::HasFailure()) << "the fault-free run is wrong";
  const std::vector<std::string>& calls = base.run.calls;
  long runs = 0;
  std::map<std::string, long> tally;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    for (const std::string& kind : kinds_for(calls[i])) {
      const fault f{static_cast<long>(i + 1), calls[i], kind};
      SCOPED_TRACE("call " + std::to_string(f.index) + " of " + std::to_string(calls.size()) +
                   ", " + f.call + ": " + f.kind);
      const run_outcome run = run_once(mode, f);
      ++tally[check_fault_run(base, f, run)];
      for (const std::string& shown : base.order)
        if (state_of_file(run.tree, content_path(shown)) == file_state::interrupted)
          ++tally["with a file left interrupted"];
      ++runs;
      if (failures() >= 20) {
        FAIL() << "stopped after 20 failed checks";
      }
    }
  }
  std::string counts;
  for (const auto& [outcome, count] : tally) counts += ", " + std::to_string(count) + " " + outcome;
  std::printf("%zu calls, %ld fault runs%s\n", calls.size(), runs, counts.c_str());
}

TEST(EveryFault, RealRun) { run_every_fault(run_mode::plain); }
TEST(EveryFault, RealRunWithBackups) { run_every_fault(run_mode::backup); }
TEST(EveryFault, DryRun) { run_every_fault(run_mode::dry_run); }

// The loop is worth only what the shim sees: every C library function the
// program imports is either wrapped by the shim or makes no system call.
TEST(EveryFault, ShimWrapsEveryImportedSystemCall) {
  const std::set<std::string> no_system_call = {
      "__libc_start_main", "__cxa_atexit", "__cxa_finalize", "__errno_location", "__stack_chk_fail",
      "exit", "memchr", "memcmp", "memcpy", "memmove", "memset", "strcmp", "strlen", "abort",
      "sigemptyset", "_ITM_deregisterTMCloneTable", "_ITM_registerTMCloneTable", "__gmon_start__",
      "__sched_cpucount",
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
