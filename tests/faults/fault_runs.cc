// SPDX-License-Identifier: MIT
#include "tests/faults/fault_runs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "rewrite/file_converter.h"

namespace faults {

using test_support::child_options;
using test_support::child_result;
using test_support::temp_dir;

// --- The tree -------------------------------------------------------------

namespace {

using rewrite::k_chunk_size;

// Lines of every length up to 80, most ending in LF, some in CR LF or a
// lone CR, to some 10 MiB: larger than any buffer a rewrite streams through.
std::string big_text() {
  std::string text;
  text.reserve(11 << 20);
  // The loop stops at the first line that takes the text past 10 MiB, so the length overshoots by
  // less than one line and stays inside the reserved 11 MiB.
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
  // Each byte becomes one two-byte unit with a zero high byte, which is right for ASCII text
  // alone. The 15 characters of k_utf16_text make 2 + 30 = 32 bytes.
  for (char c : text) {
    out += c;
    // The zero is appended as a char; as a string literal it would end at its first byte and add
    // nothing.
    out += '\0';
  }
  return out;
}
// One line end of each sort, kept in single bytes so that to_crlf can convert it before it is
// widened.
const std::string k_utf16_text = "one\ntwo\rthree\r\n";

// Numbered LF lines to exactly `size` bytes, the last one cut to fit.
std::string lf_lines(std::size_t size) {
  std::string text;
  // The spare 32 bytes take the line that runs past `size` before the cut.
  text.reserve(size + 32);
  for (unsigned i = 0; text.size() < size; ++i) text += "chunk line " + std::to_string(i) + '\n';
  text.resize(size);
  // The cut can fall inside a line, so the last byte is overwritten to keep the text ending in LF.
  // This needs a `size` of at least 1.
  text.back() = '\n';
  return text;
}

// Converted from its end in two chunks, the last of k_chunk_size bytes:
// the first chunk is its first byte, a CR whose LF opens the last chunk.
std::string chunk_and_a_byte() { return "\r" + lf_lines(k_chunk_size); }

}  // namespace

// Written into the tree and compared again by state_of_backup. The text and the mode (0600, where
// mixed.txt has 0640) both differ from those of mixed.txt, so an old backup cannot be taken for a
// new one.
const std::string k_previous_backup = "an older backup\n";
const mode_t k_previous_backup_mode = 0600;

// The walk takes a directory's files before its subdirectories, so
// sub/ro/locked.txt comes last.
const std::vector<tree_file>& tree_files() {
  // A file's place in this list also sets its modification time, through original_mtime. The
  // contents cover one case each: chunk.txt is exactly one chunk, clean.txt has nothing to
  // convert, notes.csv is not selected, and locked.txt can be read but not written. A file added
  // here that the program would convert must also go into k_to_convert.
  static const std::vector<tree_file> files = {
      {"big.txt", big_text(), 0644},
      {"chunk.txt", lf_lines(k_chunk_size), 0644},
      {"past-chunk.txt", chunk_and_a_byte(), 0600},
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

// A link to a file in the tree; one by its absolute path, which the kernel
// will not resolve beneath the root, so it is checked by its resolved path;
// one out of the tree, passed over.
const std::vector<tree_link> k_links = {
    {"link.txt", "target.dat", false},
    {"absolute.txt", "/abs-target.dat", true},
    {"outside.txt", "/dev/null", false},
};

// A real run tries this file and fails on it, so it prints no line for it; run_baseline adds it to
// the order by hand and relies on its being last.
const std::string k_locked = "sub/ro/locked.txt";

// The names as the program prints them, so a linked file stands here under its link and not under
// its target. The checks hold clean.txt and notes.csv, which are absent, to staying untouched.
const std::set<std::string> k_to_convert = {
    "big.txt",   "chunk.txt", "past-chunk.txt", "lf.txt",     "utf16.txt",
    "mixed.txt", "link.txt",  "absolute.txt",   "sub/cr.txt", "sub/ro/locked.txt"};

// Where the content of a candidate lives.
std::string content_path(const std::string& shown) {
  // A snapshot describes a link by its target text, not by the bytes behind it, so the state of a
  // linked file has to be looked up under its target.
  if (shown == "link.txt") return "target.dat";
  if (shown == "absolute.txt") return "abs-target.dat";
  return shown;
}

// These two files are rewritten through their links yet are missing from k_to_convert, so the
// checks for untouched files have to leave them out by this test.
bool is_link_target(const std::string& path) {
  return path == "target.dat" || path == "abs-target.dat";
}

std::string link_text(const tree_link& link, const std::string& root) {
  // The target "/abs-target.dat" starts with a slash, so joining it to the root gives a full path
  // into this scene's own tree. "/dev/null" is not flagged absolute and is therefore used as it
  // stands.
  return link.is_absolute ? root + link.target : link.target;
}

namespace {

timespec original_mtime(std::size_t index) {
  // One second apart for each file, so a time taken from another file shows; index 3 gives
  // 1300000003 s and 123 ns. The nanoseconds show a copy that keeps whole seconds only.
  return {1300000000 + static_cast<time_t>(index), 123};
}

}  // namespace

const tree_file& tree_file_at(const std::string& path) {
  // Links are not in this list: "link.txt" throws where "target.dat" is found, so callers pass
  // names through content_path first.
  for (const tree_file& f : tree_files())
    if (f.path == path) return f;
  throw std::logic_error("no such file in the tree: " + path);
}

namespace {

// The index has to be the one build_tree used, since it stands for the file's original time.
std::size_t index_of(const std::string& path) {
  const auto& files = tree_files();
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i].path == path) return i;
  throw std::logic_error("no such file in the tree: " + path);
}

// The expected result, worked out byte by byte: "a\r\nb\rc\nd" (8 bytes) becomes
// "a\r\nb\r\nc\r\nd" (10 bytes). Text already in CR LF comes out the same.
std::string convert(const std::string& in) {
  std::string out;
  out.reserve(in.size() + in.size() / 8);
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r') {
      out += "\r\n";
      // Skips the LF of a CR LF pair, which would otherwise be converted a second time. The bound
      // check covers a CR that is the last byte, as in "x\ry\r".
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else if (in[i] == '\n') {
      out += "\r\n";
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace

std::string read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  struct stat st;
  std::string out;
  if (::fstat(fd, &st) == 0) out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  while (filled < out.size()) {
    // A read may return fewer bytes than asked, so the loop goes on from what is filled. An error
    // or an early end leaves `filled` short, which throws below once the descriptor is closed.
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (filled != out.size()) throw std::runtime_error("cannot read " + path);
  return out;
}

void write_whole(const std::string& path, const std::string& content) {
  // O_EXCL makes a path already there an error rather than an overwrite. The mode here is
  // provisional: build_tree sets the planned one with chmod, which the umask does not touch.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The close stands first in the condition so that it is made even when a write fell short; its
  // own failure counts as a failed write too.
  if (::close(fd) != 0 || done != content.size()) throw std::runtime_error("cannot write " + path);
}

const std::string& to_crlf(const std::string& path) {
  // Kept for the life of the process, since the checks ask for the same conversions, that of the
  // 10 MiB file among them, after each run. References into a map stay valid when others are
  // added, so the result may be held.
  static std::map<std::string, std::string> converted;
  auto it = converted.find(path);
  if (it == converted.end()) {
    // The UTF-16 file is converted as plain text and widened afterwards. Run on its bytes, convert
    // would put a one-byte CR before the LF of a two-byte unit and shift everything after it.
    std::string after =
        path == "utf16.txt" ? utf16le(convert(k_utf16_text)) : convert(tree_file_at(path).content);
    it = converted.emplace(path, std::move(after)).first;
  }
  return it->second;
}

namespace {

// A void function of its own because the ASSERT macros return from where they stand, which a
// constructor such as the scene's does not allow.
void build_tree(const std::string& root) {
  const auto& files = tree_files();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string path = root + "/" + files[i].path;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_whole(path, files[i].content);
    ASSERT_EQ(::chmod(path.c_str(), files[i].mode), 0) << path;
    // The times are set after the content, as writing would move the modification time again. The
    // first entry is the access time, which no check looks at; the second is what same_time
    // compares.
    const timespec times[2] = {{1200000000, 0}, original_mtime(i)};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  for (const tree_link& link : k_links)
    ASSERT_EQ(::symlink(link_text(link, root).c_str(), (root + "/" + link.path).c_str()), 0);
  // Comes last, when the files, folders and links are all in place.
  test_support::give_to_child(root);
}

}  // namespace

// --- What a run left ------------------------------------------------------

tree_snapshot snapshot(const std::string& root) {
  tree_snapshot out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    struct stat st;
    // lstat describes a link itself, so one that was replaced by a regular file is seen as such,
    // and "outside.txt" is never followed out of the tree.
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
    entry_status s;
    s.is_link = S_ISLNK(st.st_mode);
    s.is_directory = S_ISDIR(st.st_mode);
    s.mode = st.st_mode & 07777;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    s.inode = st.st_ino;
    // For a link the content is its target text, for a file its bytes, and for a folder it stays
    // empty.
    if (s.is_link)
      s.content = std::filesystem::read_symlink(entry.path()).string();
    else if (!s.is_directory)
      s.content = read_whole(path);
    // Keys are relative to the root, as in "sub/cr.txt", so snapshots of scenes in different
    // folders can be compared and looked up by the planned names.
    out[entry.path().lexically_relative(root).string()] = std::move(s);
  }
  return out;
}

namespace {

bool same_time(timespec a, timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether `now` is a rewrite of `before` into `after` stopped part way: the
// bytes are written from the start, so some first bytes of `after`, then
// the rest of `before` from there on.
bool is_interrupted_rewrite(const std::string& now, const std::string& before,
                            const std::string& after) {
  // Has to come first: the comparison below walks `after` for the whole length of `now` and would
  // run past its end if `now` were longer.
  if (now.size() > after.size()) return false;
  const std::size_t common = static_cast<std::size_t>(
      std::mismatch(now.begin(), now.end(), after.begin()).first - now.begin());
  // Once the file has outgrown its old size, none of the old bytes can be left, so everything in
  // it must be new.
  if (now.size() > before.size()) return common == now.size();
  // Writing in place from the start never shortens the file, so a smaller one is no interrupted
  // rewrite.
  if (now.size() != before.size()) return false;
  // The old bytes must run unchanged from the end of the new ones.
  std::size_t old_from = now.size();
  while (old_from > 0 && now[old_from - 1] == before[old_from - 1]) --old_from;
  // The new start and the old rest must meet or overlap. With "x\ry\r" becoming "x\r\ny\r\n", a
  // stop after three bytes leaves "x\r\n\r": common is 3, old_from is 3, and it is accepted. A
  // byte that belongs to neither would leave a gap between them.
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
  // The first write, at the end, can only lengthen the file, up to its final size, so any length
  // outside these two bounds is no state of such a rewrite.
  if (now.size() < before.size() || now.size() > after.size()) return false;
  std::size_t start = static_cast<std::size_t>(
      std::mismatch(before.begin(), before.end(), now.begin(), now.end()).first - before.begin());
  // A CR at the end of the old start may pair with the byte after it.
  while (start > 0 && before[start - 1] == '\r') --start;
  // Below its final size the file has not taken the whole of the first write, so no end of `after`
  // is counted yet.
  const std::size_t end =
      now.size() < after.size()
          ? 0
          : static_cast<std::size_t>(
                std::mismatch(now.rbegin(), now.rend(), after.rbegin(), after.rend()).first -
                now.rbegin());
  // A chunk of nothing but LF doubles, from 1048576 to 2097152 bytes, hence the allowance. If
  // `after` has 10600000 bytes, a start worth 6000000 and an end of 3000000 reach 11097152 and
  // pass; a start worth 4000000 reaches 9097152 and does not.
  return convert(before.substr(0, start)).size() + end + k_torn_chunk >= after.size();
}

}  // namespace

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

// `path` must be a planned file, not a link, or the lookup throws. A file that is missing, has
// become a link or has another mode is damaged whatever its bytes are.
file_state state_of_file(const tree_snapshot& tree, const std::string& path) {
  const tree_file& planned = tree_file_at(path);
  const auto it = tree.find(path);
  if (it == tree.end() || it->second.is_link || it->second.mode != planned.mode)
    return file_state::damaged;
  const std::string& now = it->second.content;
  // Tested before the converted text because the two are equal for clean.txt: left alone it has to
  // count as pristine, and rewritten with the same bytes it shows by its new time.
  if (now == planned.content)
    return same_time(it->second.mtime, original_mtime(index_of(path)))
               ? file_state::pristine
               : file_state::rewritten_unchanged;
  if (now == to_crlf(path)) return file_state::converted;
  // The backward test is kept from the UTF-16 file because it measures the old start with convert,
  // which works on single bytes.
  if (is_interrupted_rewrite(now, planned.content, to_crlf(path)) ||
      (path != "utf16.txt" && is_interrupted_backward_rewrite(now, planned.content, to_crlf(path))))
    return file_state::interrupted;
  return file_state::damaged;
}

backup_state state_of_backup(const tree_snapshot& tree, const std::string& shown) {
  // A backup is named after what the program prints but holds what lies behind it: "link.txt.bak"
  // is compared with the bytes, mode and time of target.dat.
  const auto it = tree.find(shown + ".bak");
  if (it == tree.end()) return backup_state::absent;
  const entry_status& b = it->second;
  if (b.is_link || b.is_directory) return backup_state::damaged;
  const std::string original = content_path(shown);
  const tree_file& planned = tree_file_at(original);
  // Complete takes all three, so a backup with the right bytes but a fresh time or another mode
  // falls through to damaged, as does one cut short.
  if (b.content == planned.content && b.mode == planned.mode &&
      same_time(b.mtime, original_mtime(index_of(original))))
    return backup_state::complete;
  if (shown + ".bak" == "mixed.txt.bak" && b.content == k_previous_backup &&
      b.mode == k_previous_backup_mode)
    return backup_state::previous;
  return backup_state::damaged;
}

backup_state backup_before_run(const std::string& shown) {
  // mixed.txt is the one candidate for which the tree is built with a backup already there.
  return shown == "mixed.txt" ? backup_state::previous : backup_state::absent;
}

// --- Runs -----------------------------------------------------------------

namespace {

std::vector<std::string> arguments(const run_setup& setup) {
  std::vector<std::string> args;
  if (setup.jobs == job_count::one) args.push_back("--jobs=1");
  if (setup.mode == run_mode::dry_run) args.push_back("--dry-run");
  // A dry run is given --backup as well, so its checks also show that no backup is made. No path
  // is passed: run_in makes the tree the working directory.
  if (setup.mode != run_mode::plain) args.push_back("--backup");
  return args;
}

// The shim, copied where the unprivileged child can load it.
const std::string& shim_copy() {
  static const std::string path = [] {
    std::string dir = "/tmp/tocrlf-shim-XXXXXX";
    // mkdtemp makes a folder its owner alone can enter, so it is opened to other users for the
    // child. The static makes one copy serve the whole process.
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

// Takes the shim's report off the error stream into `out`.
void take_shim_report(run_outcome& out) {
  const std::string marker = "fault-shim: ";
  const std::size_t at = out.result.err.rfind(marker);
  // The report counts only at the start of a line. A killed run has none, which leaves its error
  // stream and its list of calls as they were.
  if (at == std::string::npos || (at != 0 && out.result.err[at - 1] != '\n')) return;
  std::istringstream words(out.result.err.substr(at + marker.size()));
  long count = 0;
  std::string label;
  // The form is "fault-shim: 3 calls: open read close". The count guards against a report cut
  // short: a 3 followed by two names throws instead of giving call indices that mean nothing.
  words >> count >> label;
  for (std::string call; words >> call;) out.calls.push_back(call);
  out.shim_reported = label == "calls:" && count == static_cast<long>(out.calls.size());
  if (!out.shim_reported) throw std::runtime_error("shim: " + out.result.err.substr(at));
  // Leaves just what the program itself wrote, which is what the checks compare with the
  // fault-free run.
  out.result.err.erase(at);
}

}  // namespace

std::string name_of(const run_setup& setup) {
  std::string name = setup.mode == run_mode::plain    ? "real run"
                     : setup.mode == run_mode::backup ? "real run with backups"
                                                      : "dry run";
  name += setup.jobs == job_count::one ? ", one job" : ", default jobs";
  if (setup.room == reservation::refused) name += ", no room reserved";
  return name;
}

// GoogleTest finds this by its name and prints a setup with it instead of as raw bytes.
void PrintTo(const run_setup& setup, std::ostream* os) { *os << name_of(setup); }

scene::scene() {
  build_tree(root());
  // Taken before any run, so that problems_at_the_end can tell a file rewritten in place from one
  // replaced under the same name.
  for (const auto& [path, status] : snapshot(root()))
    if (!status.is_link && !status.is_directory) m_inodes[path] = status.inode;
  std::filesystem::create_directory(state_home());
  std::filesystem::create_directory(home());
  test_support::give_to_child(m_user.path());
}

// Works on the scene as it stands, so a second call on the same one, without a fault, continues
// from what the first left; that is how reruns are made. An index of 0 means no fault.
run_outcome run_in(const scene& s, const run_setup& setup, const fault& f) {
  child_options options;
  options.working_directory = s.root();
  options.environment = {"LD_PRELOAD=" + shim_copy(), "HOME=" + s.home()};
  // Without the state folder the variable is removed rather than left alone, since a value
  // inherited from the test's own environment would point outside the scene.
  if (setup.records == records_place::state_home)
    options.environment.push_back("XDG_STATE_HOME=" + s.state_home());
  else
    options.environment_removed = {"XDG_STATE_HOME"};
  // The form is "12:EIO" for the twelfth call, or "w3:kill" when the index counts among the
  // writes.
  if (f.index > 0)
    options.environment.push_back("TOCRLF_FAULT=" + std::string(f.among_writes ? "w" : "") +
                                  std::to_string(f.index) + ":" + f.kind);
  if (setup.room == reservation::refused)
    options.environment.push_back("TOCRLF_FAULT_ALWAYS=fallocate:EOPNOTSUPP");
  run_outcome out;
  out.result = test_support::run_tocrlf(arguments(setup), options);
  // Has to run before the error stream is compared with anything, as the shim writes its report to
  // that same stream.
  take_shim_report(out);
  out.tree = snapshot(s.root());
  out.root = s.root();
  out.user_folder = s.user_folder();
  out.state = snapshot(s.state_home());
  out.home = snapshot(s.home());
  return out;
}

run_outcome run_once(const run_setup& setup, const fault& f) {
  const scene s;
  // The outcome holds snapshots, so the checks need nothing of the scene once this returns.
  return run_in(s, setup, f);
}

bool is_kill(const std::string& kind) { return kind == "kill" || kind == "kill-after-part"; }

bool writes(const std::string& call) {
  // The same four calls take "kill-after-part" in the fault table, so a call added to one list has
  // to be weighed for the other.
  return call == "write" || call == "write-err" || call == "pwrite" || call == "copy_file_range";
}

// --- The checks -------------------------------------------------------------

std::vector<std::string> split_lines(const std::string& text, std::string* partial) {
  // "a\nb" gives the one line "a" and the partial "b"; an empty text gives no lines. A caller that
  // passes null for `partial` loses an unfinished last line unseen.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  if (partial) *partial = text.substr(start);
  return lines;
}

std::string line_prefix(run_mode mode) {
  return mode == run_mode::dry_run ? "would fix: " : "fixed: ";
}

namespace {

// What is wrong with the entries of the tree: anything but its files, its
// links as they were and its backups; more than one temporary copy, or one
// anywhere but beside `temporary_beside` (none when it is null).
std::vector<std::string> entry_problems(const baseline& base, const run_outcome& run,
                                        const std::string* temporary_beside) {
  // Returns its findings as text so that check_entries can fail on each at once, while
  // problems_at_the_end gathers them for a whole run.
  std::vector<std::string> problems;
  for (const tree_link& planned : k_links) {
    const auto link = run.tree.find(planned.path);
    if (link == run.tree.end() || !link->second.is_link ||
        link->second.content != link_text(planned, run.root))
      problems.push_back(planned.path + " is no longer the link it was");
  }
  std::size_t temporaries = 0;
  for (const auto& [path, status] : run.tree) {
    if (status.is_directory) continue;
    const std::filesystem::path p(path);
    if (p.filename().string().starts_with(".tocrlf-")) {
      // The first copy is accepted when its folder is that of the file in hand: for
      // "sub/ro/locked.txt" it must lie in "sub/ro", for "lf.txt" at the root, where both parents
      // are empty.
      if (++temporaries > 1 || !temporary_beside ||
          p.parent_path() != std::filesystem::path(*temporary_beside).parent_path())
        problems.push_back("temporary file left: " + path);
      continue;
    }
    // The type has to fit the name as well: a link where a file was planned, or the reverse, is
    // unexpected.
    const bool known =
        std::any_of(tree_files().begin(), tree_files().end(),
                    [&](const tree_file& f) { return f.path == path && !status.is_link; }) ||
        std::any_of(k_links.begin(), k_links.end(),
                    [&](const tree_link& l) { return l.path == path && status.is_link; });
    // "link.txt.bak" passes and "target.dat.bak" does not, since backups go by the printed name.
    // The older mixed.txt.bak is a planned file and so is known in any mode.
    const bool backup = base.setup.mode == run_mode::backup && path.ends_with(".bak") &&
                        k_to_convert.contains(path.substr(0, path.size() - 4));
    if (!known && !backup) problems.push_back("unexpected entry " + path);
  }
  return problems;
}

}  // namespace

void check_entries(const baseline& base, const run_outcome& run,
                   const std::string* temporary_beside) {
  for (const std::string& problem : entry_problems(base, run, temporary_beside))
    ADD_FAILURE() << problem;
}

std::size_t check_tree_and_lines(const baseline& base, const run_outcome& run, bool killed) {
  const std::vector<std::string>& order = base.order;
  const bool real = base.setup.mode != run_mode::dry_run;
  std::string partial;
  const std::vector<std::string> lines = split_lines(run.result.out, &partial);
  const std::string& expected_out = base.run.result.out;
  // Output longer than the fault-free one fails too, as substr stops at the end of the expected
  // text and the two then differ.
  EXPECT_EQ(expected_out.substr(0, run.result.out.size()), run.result.out)
      << "the output is not a beginning of the fault-free output";
  if (!killed) {
    EXPECT_EQ(partial, "") << "a line was cut";
  }
  std::size_t printed = 0;
  // Counts the lines about files and leaves out the "Total:" line.
  for (const std::string& line : lines)
    if (line.starts_with(line_prefix(base.setup.mode))) ++printed;

  std::vector<file_state> states;
  std::size_t converted = 0;
  for (const std::string& shown : order) {
    states.push_back(state_of_file(run.tree, content_path(shown)));
    // Counts the converted files at the head of the order and stops at the first gap: converted,
    // pristine, converted gives 1. The third is then caught below as touched out of turn.
    if (states.back() == file_state::converted && converted + 1 == states.size()) ++converted;
  }
  std::ostringstream trace;
  for (std::size_t i = 0; i < order.size(); ++i)
    trace << order[i] << ": " << name_of(states[i]) << ", backup "
          << name_of(state_of_backup(run.tree, order[i])) << "\n";
  SCOPED_TRACE(trace.str());

  // Stands for a dry run, where files stay as they are and the lines alone tell how far it came.
  // It equals order.size() when all were done, so users of the result must check it before
  // indexing.
  std::size_t in_hand = printed;
  if (real) {
    // A file is converted before its line is printed, so a stop between the two leaves one more
    // file than lines. The next file must then be untouched, if there is one.
    const bool last_unprinted = printed + 1 == converted;
    EXPECT_TRUE(printed == converted ||
                (last_unprinted &&
                 (converted == order.size() || states[converted] == file_state::pristine)))
        << printed << " lines printed for " << converted << " files converted";
    // With 3 lines and 4 files converted, the fourth (index 3) is in hand, its line still owed;
    // with 3 and 3 it is again index 3, the next to convert.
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
    // A file counts as touched even when its bytes are back to the original but its time is new,
    // because the backup has to be complete before the first write.
    const bool touched = real && (i < converted || states[i] != file_state::pristine);
    // Three cases in backup mode: files beyond the one in hand keep what they had, touched files
    // have a complete backup, and the one in hand, still untouched, may have either.
    if (base.setup.mode != run_mode::backup || (i > in_hand && !touched))
      EXPECT_EQ(b, old) << order[i] << ".bak";
    else if (touched)
      EXPECT_EQ(b, backup_state::complete) << order[i] << ".bak";
    else
      EXPECT_TRUE(b == old || b == backup_state::complete) << order[i] << ".bak is " << name_of(b);
  }

  for (const tree_file& f : tree_files()) {
    // mixed.txt.bak is left out because a run with backups replaces it; state_of_backup has judged
    // it above.
    if (!k_to_convert.contains(f.path) && !is_link_target(f.path) && f.path != "mixed.txt.bak") {
      EXPECT_EQ(state_of_file(run.tree, f.path), file_state::pristine) << f.path;
    }
  }

  // A copy under its temporary name only when the process was killed while
  // making it: its file untouched, its backup not yet in place.
  const bool making_backup = killed && base.setup.mode == run_mode::backup &&
                             in_hand < order.size() && states[in_hand] == file_state::pristine &&
                             state_of_backup(run.tree, order[in_hand]) != backup_state::complete;
  check_entries(base, run, making_backup ? &order[in_hand] : nullptr);
  return in_hand;
}

namespace {

// The files, links and folders below a folder of the user's, the folders
// that hold nothing apart.
std::vector<std::string> files_in(const tree_snapshot& folder) {
  std::vector<std::string> files;
  // Empty folders may stay behind, so a check for leftovers looks at the rest alone.
  for (const auto& [path, status] : folder)
    if (!status.is_directory) files.push_back(path);
  return files;
}

}  // namespace

std::vector<std::string> problems_at_the_end(const baseline& base, const scene& s,
                                             const run_outcome& run) {
  // For real runs only: each candidate but the locked one is expected converted, which a dry run
  // never does.
  std::vector<std::string> problems;
  const child_result& r = run.result;
  const child_result& expected = base.run.result;
  // A repair may say so on the error stream; the run's own end is the
  // fault-free one's.
  if (r.signal != 0 || r.exit_status != expected.exit_status || !r.err.ends_with(expected.err))
    problems.push_back("the run ended with status " + std::to_string(r.exit_status) + ", signal " +
                       std::to_string(r.signal) + " and the error stream " + r.err);
  for (const std::string& shown : base.order) {
    const std::string path = content_path(shown);
    const file_state now = state_of_file(run.tree, path);
    const file_state wanted = shown == k_locked ? file_state::pristine : file_state::converted;
    if (now != wanted) problems.push_back(shown + " is " + name_of(now));
    const backup_state backup = state_of_backup(run.tree, shown);
    // Measured against the fault-free run, so one test serves modes with and without backups,
    // including the old backup of mixed.txt.
    if (backup != state_of_backup(base.run.tree, shown))
      problems.push_back(shown + ".bak is " + name_of(backup));
  }
  for (const tree_file& f : tree_files()) {
    if (!k_to_convert.contains(f.path) && !is_link_target(f.path) && f.path != "mixed.txt.bak" &&
        state_of_file(run.tree, f.path) != file_state::pristine)
      problems.push_back(f.path + " was touched");
    // A backup is replaced as a whole; a file is rewritten where it is.
    const auto now = run.tree.find(f.path);
    // A file gone from the tree is skipped here because its state was already reported above.
    if (!f.path.ends_with(".bak") && now != run.tree.end() &&
        now->second.inode != s.inodes().at(f.path))
      problems.push_back(f.path + " is another file than the one it was");
  }
  // Null allows no temporary copy at all: whatever an earlier stopped run left must have been
  // cleared by now.
  for (const std::string& problem : entry_problems(base, run, nullptr)) problems.push_back(problem);
  for (const std::string& file : files_in(run.state))
    problems.push_back("left in the records' place: " + file);
  for (const std::string& file : files_in(run.home))
    problems.push_back("left in the home: " + file);
  return problems;
}

baseline run_baseline(const run_setup& setup) {
  // The order is empty at first and filled below from the printed lines, so it is the program's
  // own order and not that of tree_files.
  baseline base{setup, run_once(setup, {}), {}};
  const run_mode mode = setup.mode;
  const child_result& r = base.run.result;
  EXPECT_TRUE(base.run.shim_reported) << r.err;
  // The indices mean something only if every run makes the same calls.
  if (setup.jobs == job_count::one) {
    // The second run has a scene of its own. With the default number of jobs the comparison is
    // left out.
    EXPECT_EQ(run_once(setup, {}).calls, base.run.calls) << "the calls differ from run to run";
  }
  EXPECT_EQ(r.signal, 0);
  std::string partial;
  std::vector<std::string> lines = split_lines(r.out, &partial);
  if (mode == run_mode::dry_run) {
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(lines.back(),
              "Total: " + std::to_string(k_to_convert.size()) + " fichier(s) à convertir.");
    // The summary names no file and would otherwise end up in the order.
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
  // Stops before the last entry, the locked file, which is checked apart because it stays
  // untouched in any mode.
  for (std::size_t i = 0; i + 1 < base.order.size(); ++i)
    EXPECT_EQ(state_of_file(base.run.tree, content_path(base.order[i])),
              mode == run_mode::dry_run ? file_state::pristine : file_state::converted)
        << base.order[i];
  EXPECT_EQ(state_of_file(base.run.tree, k_locked), file_state::pristine);
  // A run that ends keeps no record: its rewrites all ended.
  EXPECT_EQ(files_in(base.run.state), std::vector<std::string>{});
  EXPECT_EQ(files_in(base.run.home), std::vector<std::string>{});
  // The EXPECT checks do not stop the function, so a wrong baseline is returned as well; callers
  // have to ask for failures before they rely on it.
  return base;
}

int failures() {
  // Passing checks record no part, so the count follows the failures of the running test. Outside
  // a test there is no current test to ask.
  return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

namespace {

const char* kind_of_problem(const std::string& problem) {
  // Comes before the plain " is " test, which "lf.txt.bak is damaged" would also match. The
  // sorting goes by the wording of the problems, so a message reworded elsewhere can change its
  // kind here.
  if (problem.find(".bak is ") != std::string::npos) return "a backup not as it should be";
  if (problem.starts_with("temporary file left")) return "a temporary copy left";
  if (problem.starts_with("left in the")) return "a record left";
  if (problem.starts_with("the run ended")) return "another end of the run";
  if (problem.find(" is ") != std::string::npos) return "a file not its conversion";
  return "something else";
}

}  // namespace

void wrong_ends::check(const std::string& trace, const std::vector<std::string>& problems) {
  ++m_checked;
  if (problems.empty()) return;
  // A set, so a run with three bad backups adds one to that kind: the tally counts runs, not
  // problems.
  std::set<std::string> kinds;
  for (const std::string& problem : problems) kinds.insert(kind_of_problem(problem));
  for (const std::string& kind : kinds) ++m_kinds[kind];
  constexpr long k_shown = 5;
  // The first five wrong runs are printed in full and later ones just counted, which keeps one
  // repeated fault from flooding the log or using up the limit on failed checks.
  if (++m_wrong > k_shown) return;
  std::string text;
  for (const std::string& problem : problems) text += "\n  " + problem;
  ADD_FAILURE() << m_what << ", " << trace << ":" << text;
}

std::string wrong_ends::kinds() const {
  std::string text;
  for (const auto& [kind, count] : m_kinds)
    text += (text.empty() ? "" : ", ") + std::to_string(count) + " with " + kind;
  return text;
}

void wrong_ends::expect_none() const {
  // One closing failure with the totals, so wrong runs past the fifth still show in the result.
  EXPECT_EQ(m_wrong, 0) << m_wrong << " of " << m_checked << " " << m_what
                        << " ended wrong: " << kinds();
}

}  // namespace faults
