// SPDX-License-Identifier: MIT
// The records of rewrites in progress: a step survives a kill at any
// instant of the record's own writing, and a run stopped at any step of a
// rewrite, or in the middle of a write, leaves what the next run finishes
// exactly, its repair included.
#include "rewrite/rewrite_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli/run.h"
#include "tests/lineend/crlf_reference.h"
#include "tests/support/fake_file_system.h"

namespace rewrite {
namespace {

using test_support::fake_console;
using test_support::fake_file_system;
using test_support::fake_record_files;
using test_support::killed;
using test_support::settings_for;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A step whose chunk and bytes above are `chunk` and `above`, which must
// outlive it.
rewrite_step step_of(std::uint64_t start, const std::string& chunk, const std::string& above) {
  rewrite_step step;
  step.identity = {7, 42};
  step.path = "/home/u/a b\nc.txt";
  step.old_size = 1000;
  step.new_size = 1100;
  step.encoding = lineend::text_encoding::utf16le;
  step.start = start;
  step.end = start + chunk.size();
  step.written_from = 900;
  step.chunk = bytes_of(chunk);
  step.above = bytes_of(above);
  return step;
}

void expect_step(const std::optional<rewrite_step>& found, const rewrite_step& meant) {
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->identity, meant.identity);
  EXPECT_EQ(found->path, meant.path);
  EXPECT_EQ(found->old_size, meant.old_size);
  EXPECT_EQ(found->new_size, meant.new_size);
  EXPECT_EQ(found->encoding, meant.encoding);
  EXPECT_EQ(found->start, meant.start);
  EXPECT_EQ(found->end, meant.end);
  EXPECT_EQ(found->written_from, meant.written_from);
  EXPECT_TRUE(std::ranges::equal(found->chunk, meant.chunk));
  EXPECT_TRUE(std::ranges::equal(found->above, meant.above));
}

// A log over record file `name` of `files`, as a later run takes it.
record_log taken(fake_record_files& files, const std::string& name) {
  std::unique_ptr<platform::record_file> file;
  EXPECT_FALSE(files.open_place()->take(name, file));
  return record_log(std::move(file));
}

// Each step is read back whole by a later run, however many came before;
// a dropped log holds none.
TEST(RecordLog, ALaterRunReadsTheLastStepBack) {
  fake_record_files files;
  std::unique_ptr<platform::record_file> file;
  ASSERT_FALSE(files.open_place()->create(record_log::file_size_for(64), file));
  {
    record_log log(std::move(file));
    EXPECT_FALSE(log.pending());
    const std::string chunks[] = {"first chunk", "second", "third and last"};
    const std::string above[] = {"above 0", "above 1", "above 2"};
    for (std::size_t i = 0; i < 3; ++i) {
      const rewrite_step step = step_of(i * 100, chunks[i], above[i]);
      ASSERT_TRUE(log.write(step));
      expect_step(log.pending(), step);
    }
  }
  const std::string last_chunk = "third and last";
  const std::string last_above = "above 2";
  const std::string next_chunk = "next";
  const std::string nothing;
  {
    record_log later = taken(files, "0.record");
    expect_step(later.pending(), step_of(200, last_chunk, last_above));
    // It goes on from there.
    const rewrite_step next = step_of(300, next_chunk, nothing);
    ASSERT_TRUE(later.write(next));
    later.drop();
    EXPECT_FALSE(later.pending());
  }
  EXPECT_FALSE(taken(files, "0.record").pending());
  // A chunk larger than the file's chunks does not fit.
  record_log log = taken(files, "0.record");
  const std::string too_long(65, 'x');
  EXPECT_FALSE(log.write(step_of(0, too_long, nothing)));
}

// A kill while a step is stored, at whatever byte, leaves the step before
// it standing, until the new one is whole; a kill during a drop leaves
// the last step, whose write made again changes nothing.
TEST(RecordLog, AStepTornByAKillLeavesTheOneBefore) {
  fake_record_files files;
  std::unique_ptr<platform::record_file> file;
  ASSERT_FALSE(files.open_place()->create(record_log::file_size_for(64), file));
  const std::string chunks[] = {"the first chunk", "the second chunk, longer"};
  const std::string above[] = {"x", "the bytes above"};
  const rewrite_step first = step_of(0, chunks[0], above[0]);
  const rewrite_step second = step_of(15, chunks[1], above[1]);
  std::vector<std::uint8_t> before;
  std::vector<std::uint8_t> after;
  {
    record_log log(std::move(file));
    ASSERT_TRUE(log.write(first));
    before = files.content("0.record");
    ASSERT_TRUE(log.write(second));
    after = files.content("0.record");
  }
  // Stored byte by byte, the chunk and the bytes above it before the
  // header, each in any order a copy takes: the first bytes stored, up to
  // all that differ.
  const std::size_t slot_size = after.size() / 2;
  std::vector<std::size_t> body;
  std::vector<std::size_t> header;
  for (std::size_t i = 0; i < after.size(); ++i)
    if (before[i] != after[i]) (i % slot_size < 64 * 1024 ? header : body).push_back(i);
  ASSERT_FALSE(header.empty());
  for (const bool backwards : {false, true}) {
    std::vector<std::size_t> order = body;
    order.insert(order.end(), header.begin(), header.end());
    if (backwards) {
      std::reverse(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(body.size()));
      std::reverse(order.begin() + static_cast<std::ptrdiff_t>(body.size()), order.end());
    }
    for (std::size_t stored = 0; stored <= order.size(); ++stored) {
      SCOPED_TRACE(std::to_string(stored) + (backwards ? " bytes, backwards" : " bytes"));
      fake_record_files torn;
      std::unique_ptr<platform::record_file> f;
      ASSERT_FALSE(torn.open_place()->create(before.size(), f));
      std::ranges::copy(before, f->memory().begin());
      for (std::size_t n = 0; n < stored; ++n) f->memory()[order[n]] = after[order[n]];
      f.reset();
      expect_step(taken(torn, "0.record").pending(), stored == order.size() ? second : first);
    }
  }
  // A drop clears the older slot first.
  record_log log = taken(files, "0.record");
  const std::vector<std::uint8_t> written = files.content("0.record");
  log.drop();
  const std::vector<std::uint8_t> dropped = files.content("0.record");
  std::vector<std::size_t> cleared;
  for (std::size_t i = 0; i < written.size(); ++i)
    if (written[i] != dropped[i]) cleared.push_back(i);
  fake_record_files half;
  std::unique_ptr<platform::record_file> f;
  ASSERT_FALSE(half.open_place()->create(written.size(), f));
  std::ranges::copy(written, f->memory().begin());
  for (std::size_t i = 0; i < cleared.size() / 2; ++i) f->memory()[cleared[i]] = 0;
  f.reset();
  const std::optional<rewrite_step> standing = taken(half, "0.record").pending();
  ASSERT_TRUE(standing);
  EXPECT_EQ(standing->start, second.start);
}

// --- A run stopped at any step --------------------------------------------

constexpr std::size_t k_chunk = 16;

struct tree_file {
  const char* path;
  std::string content;
};

// Small files, a file of exactly one chunk and files converted from their
// end, chunk by chunk, in bytes and in UTF-16.
std::vector<tree_file> tree() {
  std::mt19937 rng(20270104);
  std::string long_text;
  for (int i = 0; i < 30; ++i)
    long_text += std::string(rng() % 7, 'a' + static_cast<char>(i % 26)) + (i % 5 ? "\n" : "\r");
  std::string utf16 = "\xff\xfe";
  for (const char c : std::string("one\ntwo\rthree\r\nfour\n")) utf16 += std::string{c, '\0'};
  return {{"lf.txt", "one\ntwo\nthree\n"},
          {"mixed.txt", "a\r\nb\rc\nd"},
          {"one-chunk.txt", "exactly 16 b\n\n\n\n"},
          {"clean.txt", "a\r\nb\r\n"},
          {"sub/long.txt", long_text},
          {"sub/utf16.txt", utf16}};
}

std::string converted(const std::string& content) {
  const lineend::byte_buffer in(content.begin(), content.end());
  const lineend::text_encoding encoding = lineend::detect_encoding(in);
  const lineend::byte_buffer out =
      encoding == lineend::text_encoding::bytes
          ? lineend::testing_reference::three_pass_reference(in)
          : lineend::testing_reference::three_pass_unit_reference(in, encoding);
  return {out.begin(), out.end()};
}

struct stop {
  // Steps of the conversion, on the run's own thread, before the stop;
  // or the write, counted from 1, that is torn.
  std::size_t at = 0;
  bool tears_a_write = false;
};

// Runs `args` over `fs`, stopped as `where` says; whether it was stopped.
bool run_stopped(fake_file_system& fs, const std::vector<std::string>& args,
                 std::optional<stop> where) {
  const std::thread::id runs_on = std::this_thread::get_id();
  std::size_t steps = 0;
  if (where && where->tears_a_write) fs.tear_write(where->at);
  if (where && !where->tears_a_write)
    fs.at_each_step([&](const std::string&, std::string_view) {
      if (std::this_thread::get_id() == runs_on && steps++ == where->at) throw killed{};
    });
  fake_console con;
  conversion_options options;
  options.chunk_size = k_chunk;
  options.interrupt_signal = [] { return 0; };
  bool was_stopped = false;
  try {
    cli::run(settings_for(args), fs, con, options);
  } catch (const killed&) {
    was_stopped = true;
  }
  fs.at_each_step(nullptr);
  fs.tear_write(0);
  return was_stopped;
}

// The tree, then `args` run over it, stopped as `first` says; whether the
// run was stopped.
bool stopped_tree(fake_file_system& fs, const std::vector<std::string>& args, stop first) {
  fs.add_directory("sub");
  for (const tree_file& f : tree()) fs.add_file(f.path, f.content);
  return run_stopped(fs, args, first);
}

void expect_converted(const fake_file_system& fs, bool with_backups) {
  for (const tree_file& f : tree()) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(fs.content(f.path), converted(f.content));
    const bool needs_converting = converted(f.content) != f.content;
    EXPECT_EQ(fs.exists(std::string(f.path) + ".bak"), with_backups && needs_converting);
    if (with_backups && needs_converting) {
      EXPECT_EQ(fs.content(std::string(f.path) + ".bak"), f.content);
    }
  }
  EXPECT_TRUE(fs.records.names().empty());
}

// Stopped at each step of its work, or in the middle of each write, then
// run again (and that run stopped at each step of its own work, then a
// third): every file ends as its conversion, every backup as its original,
// and no record is left.
TEST(StoppedRun, TheNextRunFinishesEveryFileExactly) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--jobs=1"}, {"--jobs=2"}, {"--jobs=1", "--backup"}, {"--jobs=2", "--backup"}}) {
    for (const bool tears : {false, true}) {
      for (std::size_t at = tears ? 1 : 0;; ++at) {
        SCOPED_TRACE(testing::PrintToString(args) + (tears ? ", torn write " : ", step ") +
                     std::to_string(at));
        const stop first{at, tears};
        {
          fake_file_system fs;
          if (!stopped_tree(fs, args, first)) break;
        }
        for (std::size_t again = 0;; ++again) {
          SCOPED_TRACE("stopped again at step " + std::to_string(again));
          fake_file_system fs;
          stopped_tree(fs, args, first);
          const bool stopped_twice = run_stopped(fs, args, stop{again, false});
          if (stopped_twice) run_stopped(fs, args, std::nullopt);
          expect_converted(fs, args.size() == 2);
          if (!stopped_twice || testing::Test::HasFailure()) break;
        }
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

// The rules that pass a file over come after its repair: a file converted
// from its end, stopped after its first write, holds zeros where its
// conversion is not written yet, and looks binary; it is finished all the
// same.
TEST(StoppedRun, AFileThatLooksBinaryPartWayIsFinished) {
  bool met_zeros = false;
  for (std::size_t at = 1; !met_zeros; ++at) {
    SCOPED_TRACE("torn write " + std::to_string(at));
    fake_file_system fs;
    ASSERT_TRUE(stopped_tree(fs, {"--jobs=1"}, stop{at, true}));
    met_zeros = fs.content("sub/long.txt").find('\0') != std::string::npos;
    if (!met_zeros) continue;
    run_stopped(fs, {"--jobs=1"}, std::nullopt);
    expect_converted(fs, false);
  }
}

}  // namespace
}  // namespace rewrite
