// SPDX-License-Identifier: MIT
#pragma once

// What the fault loops share: the small fixed tree the built program runs
// on, a run of it through the fault shim, and what a run left, read back
// and judged file by file.
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace faults {

// --- The tree -------------------------------------------------------------

struct tree_file {
  std::string path;
  std::string content;
  mode_t mode;
};

// Regular files in creation order: files converted in one write, one of
// exactly the rewrite's chunk, files converted from their end (one a chunk
// and a byte long, one of some 10 MiB), a clean file, link targets, a file
// not selected, and last the read-only sub/ro/locked.txt, alone in the
// deepest directory, which ends every real run.
const std::vector<tree_file>& tree_files();

struct tree_link {
  std::string path;
  std::string target;
  bool is_absolute;  // the target is then the tree's root followed by `target`
};
extern const std::vector<tree_link> k_links;

extern const std::string k_locked;
extern const std::string k_previous_backup;
extern const mode_t k_previous_backup_mode;

// The candidates that need converting, shown as the run shows them.
extern const std::set<std::string> k_to_convert;

// Where the content of a candidate lives: the target of a link.
std::string content_path(const std::string& shown);
bool is_link_target(const std::string& path);
std::string link_text(const tree_link& link, const std::string& root);

const tree_file& tree_file_at(const std::string& path);
// What the file of the tree at `path` becomes, converted once.
const std::string& to_crlf(const std::string& path);

// Whole files in one call each way: the tree is made and read back many
// thousand times.
std::string read_whole(const std::string& path);
void write_whole(const std::string& path, const std::string& content);

// --- What a run left ------------------------------------------------------

struct entry_status {
  bool is_link = false;
  bool is_directory = false;
  std::string content;  // a link's target text
  mode_t mode = 0;
  timespec mtime{};
  timespec ctime{};
  ino_t inode = 0;
};
// Paths relative to the folder read.
using tree_snapshot = std::map<std::string, entry_status>;
tree_snapshot snapshot(const std::string& root);

enum class file_state { pristine, rewritten_unchanged, interrupted, converted, damaged };
enum class backup_state { absent, previous, complete, damaged };
const char* name_of(file_state s);
const char* name_of(backup_state s);

// What the file of the tree at `path` is now: as built, its bytes rewritten
// unchanged, a rewrite stopped part way, its conversion, or none of these.
file_state state_of_file(const tree_snapshot& tree, const std::string& path);
// What the backup of the candidate `shown` is now.
backup_state state_of_backup(const tree_snapshot& tree, const std::string& shown);
// What the tree held at the backup path of `shown` before any run.
backup_state backup_before_run(const std::string& shown);

// --- Runs -----------------------------------------------------------------

enum class run_mode { plain, backup, dry_run };
// With one thread the calls come in the same order in every run, so that
// the index of a call names the same call each time; with the default
// count they do not.
enum class job_count { one, machine_default };
// Whether the file system reserves room for a rewrite, or refuses as one
// without fallocate does (every fallocate fails with EOPNOTSUPP).
enum class reservation { granted, refused };

// Where the runs are told to keep their records: the folder XDG_STATE_HOME
// names, or, with no such variable, the default under HOME.
enum class records_place { state_home, under_home };

struct run_setup {
  run_mode mode = run_mode::plain;
  job_count jobs = job_count::one;
  reservation room = reservation::granted;
  records_place records = records_place::state_home;
};
std::string name_of(const run_setup& setup);
void PrintTo(const run_setup& setup, std::ostream* os);

// The tree of the loops built in a fresh folder, and the user's folders
// beside it: the runs' records' place (XDG_STATE_HOME) and a home of their
// own (HOME), so that nothing a run keeps goes elsewhere.
class scene {
 public:
  scene();
  const std::string& root() const { return m_tree.path(); }
  // The folder that holds the two below.
  const std::string& user_folder() const { return m_user.path(); }
  std::string state_home() const { return m_user / "state"; }
  std::string home() const { return m_user / "home"; }
  // The inode of each regular file as built.
  const std::map<std::string, ino_t>& inodes() const { return m_inodes; }

 private:
  test_support::temp_dir m_tree;
  test_support::temp_dir m_user;
  std::map<std::string, ino_t> m_inodes;
};

struct fault {
  long index = 0;  // 0: none
  std::string call;
  std::string kind;
  // The index counts only the calls that write.
  bool among_writes = false;
};

struct run_outcome {
  test_support::child_result result;  // stderr without the shim's line
  std::vector<std::string> calls;     // what the shim counted, when it reported
  bool shim_reported = false;
  tree_snapshot tree;
  std::string root;         // where the tree was
  std::string user_folder;  // where the records' place and the home were
  tree_snapshot state;      // what the records' place holds
  tree_snapshot home;       // what the home holds
};

// Runs the program once on the scene's tree, with `f` (none when its index
// is 0), and reads back what it left.
run_outcome run_in(const scene& s, const run_setup& setup, const fault& f);
// The same on a scene of its own, gone since.
run_outcome run_once(const run_setup& setup, const fault& f);

bool is_kill(const std::string& kind);
// The calls a shim may cut half way through and kill after.
bool writes(const std::string& call);

// --- The checks -----------------------------------------------------------

std::vector<std::string> split_lines(const std::string& text, std::string* partial);

struct baseline {
  run_setup setup;
  run_outcome run;
  // The files that need converting, in walk order.
  std::vector<std::string> order;
};

std::string line_prefix(run_mode mode);

// Nothing but the tree, its links as they were and its backups; at most one
// temporary copy, beside `temporary_beside` when given.
void check_entries(const baseline& base, const run_outcome& run,
                   const std::string* temporary_beside);

// Every state a fault may leave, whatever the fault: the files finished
// before it converted and their lines printed, the one in hand untouched,
// converted or interrupted, everything after it untouched; backups absent,
// previous or complete, and complete for every file that was touched.
// Returns the index in walk order of the file in hand.
std::size_t check_tree_and_lines(const baseline& base, const run_outcome& run, bool killed);

// What is wrong with the end of a run that followed others on the same
// scene without a fault: none of it when it ended as a fault-free run on a
// fresh tree does, every candidate its conversion (the read-only one as
// built), each in the file it was, every backup as the fault-free run
// leaves it, nothing else in the tree and no file in the records' place or
// the home.
std::vector<std::string> problems_at_the_end(const baseline& base, const scene& s,
                                             const run_outcome& run);

// The run without a fault that the others are compared with, checked.
baseline run_baseline(const run_setup& setup);

// How many checks of the current test failed so far.
int failures();

// The ends of runs that must be a fault-free run's, counted: the first few
// that are not fail the test with all that is wrong, the others are only
// counted, so that a loop of thousands of runs says how many went wrong.
class wrong_ends {
 public:
  explicit wrong_ends(std::string what) : m_what(std::move(what)) {}
  // Counts one end, wrong when `problems` holds any; `trace` says which run.
  void check(const std::string& trace, const std::vector<std::string>& problems);
  long checked() const { return m_checked; }
  long wrong() const { return m_wrong; }
  // How many wrong ends had each kind of fault: a file not its conversion, a
  // backup not as it should be, a temporary copy or a record left...
  std::string kinds() const;
  // Fails the test with the counts when any end was wrong.
  void expect_none() const;

 private:
  std::string m_what;
  long m_checked = 0;
  long m_wrong = 0;
  std::map<std::string, long> m_kinds;
};

}  // namespace faults
