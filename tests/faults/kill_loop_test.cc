// SPDX-License-Identifier: MIT
// The built program killed at every instant of a real run: before each of
// its calls in turn and half way through each write, then the same command
// run again without a fault, which must leave what a fault-free run leaves
// (every file its conversion, every backup the original, nothing else in
// the tree, no record left). A sample of those second runs is killed in
// turn at each of its calls while it repairs what the first left, and a
// third run must end the same way.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/faults/fault_runs.h"

namespace {

using namespace faults;

// The kill points of a run: before each call, and half way through each
// write. With one job the calls come in a fixed order, so an index names
// the same call in every run. With the default jobs they do not: a kill at
// index i stops the run at its i-th call, whichever it is then, and the
// writes, all made by the thread that rewrites, are counted apart so that
// each can be cut half way.
std::vector<fault> kill_points(const baseline& base) {
  std::vector<fault> points;
  const std::vector<std::string>& calls = base.run.calls;
  long writes_seen = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const long index = static_cast<long>(i + 1);
    const bool one_job = base.setup.jobs == job_count::one;
    points.push_back({index, one_job ? calls[i] : "any", "kill"});
    if (!writes(calls[i])) continue;
    ++writes_seen;
    if (one_job)
      points.push_back({index, calls[i], "kill-after-part"});
    else
      points.push_back({writes_seen, "write", "kill-after-part", true});
  }
  return points;
}

std::string trace_of(const fault& f) {
  return std::string(f.among_writes ? "write " : "call ") + std::to_string(f.index) + ", " +
         f.call + ": " + f.kind;
}

// The candidates that are neither what they were nor their conversion.
std::vector<std::string> torn_files(const baseline& base, const run_outcome& run) {
  std::vector<std::string> torn;
  for (const std::string& shown : base.order) {
    const file_state s = state_of_file(run.tree, content_path(shown));
    if (s == file_state::interrupted || s == file_state::damaged) torn.push_back(shown);
  }
  return torn;
}

std::vector<std::string> records_of(const run_outcome& run) {
  std::vector<std::string> records;
  for (const tree_snapshot* folder : {&run.state, &run.home})
    for (const auto& [path, status] : *folder)
      if (!status.is_directory) records.push_back(path);
  return records;
}

// The first candidate in walk order that is not converted: the one the
// kill stopped in, or the next to do.
std::string file_in_hand(const baseline& base, const run_outcome& run) {
  for (const std::string& shown : base.order)
    if (state_of_file(run.tree, content_path(shown)) != file_state::converted) return shown;
  return "";
}

bool same_entries(const tree_snapshot& a, const tree_snapshot& b) {
  const auto same_time = [](timespec x, timespec y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
  };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](const auto& x, const auto& y) {
           return x.first == y.first && x.second.is_link == y.second.is_link &&
                  x.second.content == y.second.content && x.second.mode == y.second.mode &&
                  same_time(x.second.mtime, y.second.mtime) &&
                  same_time(x.second.ctime, y.second.ctime);
         });
}

// Whether two runs left the tree and the user's folders alike, times
// included: then what runs next does the same after either.
bool left_the_same(const run_outcome& a, const run_outcome& b) {
  return same_entries(a.tree, b.tree) && same_entries(a.state, b.state) &&
         same_entries(a.home, b.home);
}

struct kill_point_choice {
  std::string file;
  std::string kind;
  friend auto operator<=>(const kill_point_choice&, const kill_point_choice&) = default;
};

class KillLoop : public testing::TestWithParam<run_setup> {};

TEST_P(KillLoop, TheSameCommandAgainEndsAsWithoutTheKill) {
  const run_setup& setup = GetParam();
  const baseline base = run_baseline(setup);
  ASSERT_FALSE(testing::Test::HasFailure()) << "the fault-free run is wrong";
  wrong_ends reruns("runs after a kill");
  long points = 0;
  long not_reached = 0;
  long torn = 0;
  long with_record = 0;
  for (const fault& f : kill_points(base)) {
    const std::string trace = trace_of(f);
    SCOPED_TRACE(trace);
    ++points;
    const scene s;
    const run_outcome killed = run_in(s, setup, f);
    if (killed.result.signal != SIGKILL) {
      // With the default jobs a run may make fewer calls than the one
      // counted; with one job every index is reached.
      EXPECT_EQ(setup.jobs, job_count::machine_default) << "not killed: " << killed.result.err;
      ++not_reached;
      continue;
    }
    // What a kill may leave, as the fault loop checks it with one job,
    // holds with workers too where room is reserved.
    if (setup.jobs == job_count::machine_default && setup.room == reservation::granted)
      check_tree_and_lines(base, killed, true);
    if (!torn_files(base, killed).empty()) ++torn;
    if (!records_of(killed).empty()) ++with_record;
    reruns.check(trace, problems_at_the_end(base, s, run_in(s, setup, {})));
    if (failures() >= 20) {
      FAIL() << "stopped after 20 failed checks";
    }
  }
  std::printf(
      "%s: %ld kill points, %ld not reached, %ld left a file neither its original nor "
      "its conversion, %ld a record; %ld of %ld runs after them ended wrong (%s)\n",
      name_of(setup).c_str(), points, not_reached, torn, with_record, reruns.wrong(),
      reruns.checked(), reruns.kinds().c_str());
  reruns.expect_none();
}

// The kills whose next run has a repair to make (a torn file, or a record
// left), a few for each file: the first kill before a call and the first
// half way through a write that leave it so, and the last kill that does.
std::vector<fault> kills_before_a_repair(const baseline& base) {
  std::map<kill_point_choice, std::pair<fault, fault>> chosen;
  for (const fault& f : kill_points(base)) {
    const scene s;
    const run_outcome killed = run_in(s, base.setup, f);
    if (torn_files(base, killed).empty() && records_of(killed).empty()) continue;
    const kill_point_choice key{file_in_hand(base, killed), f.kind};
    const auto it = chosen.find(key);
    if (it == chosen.end())
      chosen.emplace(key, std::pair{f, f});
    else
      it->second.second = f;
  }
  std::vector<fault> kills;
  for (const auto& [key, first_and_last] : chosen) {
    kills.push_back(first_and_last.first);
    if (key.kind == "kill" && first_and_last.second.index != first_and_last.first.index)
      kills.push_back(first_and_last.second);
  }
  return kills;
}

// Whether the repair that the first kill left to do is over: its torn
// files converted, its records gone.
bool is_repaired(const baseline& base, const run_outcome& first, const run_outcome& now) {
  for (const std::string& shown : torn_files(base, first))
    if (state_of_file(now.tree, content_path(shown)) != file_state::converted) return false;
  const std::vector<std::string> left = records_of(now);
  for (const std::string& record : records_of(first))
    if (std::find(left.begin(), left.end(), record) != left.end()) return false;
  return true;
}

class KillDuringTheRepair : public testing::TestWithParam<run_setup> {};

// After each chosen kill, the run that follows is killed at each of its
// calls (and half way through each of its writes) up to the end of the
// repair, and a third run must end as a fault-free run does. A second run
// killed before it changed anything leaves what the first left, after
// which the third run does what the second did unkilled: it is checked
// once.
TEST_P(KillDuringTheRepair, AThirdRunEndsAsWithoutTheKills) {
  const run_setup& setup = GetParam();
  const baseline base = run_baseline(setup);
  ASSERT_FALSE(testing::Test::HasFailure()) << "the fault-free run is wrong";
  const std::vector<fault> kills = kills_before_a_repair(base);
  ASSERT_FALSE(kills.empty()) << "no kill left a repair to make";
  wrong_ends ends("runs after a kill during a repair");
  long second_kills = 0;
  for (const fault& first_kill : kills) {
    SCOPED_TRACE("first " + trace_of(first_kill));
    const scene s0;
    ASSERT_EQ(run_in(s0, setup, first_kill).result.signal, SIGKILL);
    const run_outcome unkilled = run_in(s0, setup, {});
    ends.check("then no kill", problems_at_the_end(base, s0, unkilled));
    const std::vector<std::string>& calls = unkilled.calls;
    bool repaired = false;
    for (std::size_t j = 0; j < calls.size() && !repaired; ++j) {
      std::vector<std::string> kinds = {"kill"};
      if (writes(calls[j])) kinds.push_back("kill-after-part");
      for (const std::string& kind : kinds) {
        const fault second_kill{static_cast<long>(j + 1), calls[j], kind};
        const std::string trace = "then " + trace_of(second_kill);
        SCOPED_TRACE(trace);
        const scene s;
        const run_outcome first_here = run_in(s, setup, first_kill);
        ASSERT_EQ(first_here.result.signal, SIGKILL);
        const run_outcome second = run_in(s, setup, second_kill);
        if (second.result.signal != SIGKILL) {
          ADD_FAILURE() << "not killed: the calls differ from run to run";
          continue;
        }
        ++second_kills;
        if (kind == "kill") repaired = is_repaired(base, first_here, second);
        if (left_the_same(first_here, second)) continue;
        ends.check(trace, problems_at_the_end(base, s, run_in(s, setup, {})));
      }
      if (ends.wrong() >= 20) {
        FAIL() << "stopped after 20 wrong ends";
      }
    }
  }
  std::printf(
      "%s: %zu first kills, %ld second kills, %ld of %ld runs after them ended wrong (%s)\n",
      name_of(setup).c_str(), kills.size(), second_kills, ends.wrong(), ends.checked(),
      ends.kinds().c_str());
  ends.expect_none();
}

std::string test_name(const testing::TestParamInfo<run_setup>& info) {
  std::string name;
  bool upper = true;
  for (const char c : name_of(info.param)) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    } else {
      upper = true;
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(
    Setups, KillLoop,
    testing::Values(run_setup{run_mode::plain}, run_setup{run_mode::backup},
                    run_setup{run_mode::plain, job_count::machine_default},
                    run_setup{run_mode::backup, job_count::machine_default},
                    run_setup{run_mode::plain, job_count::one, reservation::refused},
                    run_setup{run_mode::backup, job_count::one, reservation::refused}),
    test_name);

INSTANTIATE_TEST_SUITE_P(Setups, KillDuringTheRepair,
                         testing::Values(run_setup{run_mode::plain}, run_setup{run_mode::backup},
                                         run_setup{run_mode::plain, job_count::one,
                                                   reservation::refused}),
                         test_name);

// A record of a rewrite stopped part way lies where the user's state is
// kept: the folder XDG_STATE_HOME names, else ~/.local/state; there the
// next run finds it.
TEST(RecordsPlace, IsTheStateFolderOrItsDefaultUnderHome) {
  const struct {
    records_place place;
    const char* folder;  // what the place's records' paths begin with
  } rows[] = {{records_place::state_home, "tocrlf/"},
              {records_place::under_home, ".local/state/tocrlf/"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder);
    const run_setup setup{run_mode::plain, job_count::one, reservation::granted, row.place};
    const baseline base = run_baseline(setup);
    // Half way through the first write of a file converted from its end.
    const auto pwrite = std::find(base.run.calls.begin(), base.run.calls.end(), "pwrite");
    ASSERT_NE(pwrite, base.run.calls.end());
    const scene s;
    const run_outcome killed =
        run_in(s, setup, {pwrite - base.run.calls.begin() + 1, "pwrite", "kill-after-part"});
    ASSERT_EQ(killed.result.signal, SIGKILL);
    const tree_snapshot& kept = row.place == records_place::state_home ? killed.state : killed.home;
    const tree_snapshot& other =
        row.place == records_place::state_home ? killed.home : killed.state;
    std::vector<std::string> records;
    for (const auto& [path, status] : kept)
      if (!status.is_directory) records.push_back(path);
    EXPECT_FALSE(records.empty()) << "no record left of the rewrite stopped part way";
    for (const std::string& record : records) EXPECT_TRUE(record.starts_with(row.folder)) << record;
    for (const auto& [path, status] : other)
      EXPECT_TRUE(status.is_directory) << "a record elsewhere: " << path;
    for (const std::string& problem : problems_at_the_end(base, s, run_in(s, setup, {})))
      ADD_FAILURE() << problem;
  }
}

}  // namespace
