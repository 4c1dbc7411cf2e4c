// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/settings.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/path_syntax.h"
#include "tests/support/fake_record_place.h"

namespace test_support {

// `path`, written with slashes, in the platform's text form.
inline std::string native(std::string path) {
  std::replace(path.begin(), path.end(), '/', platform::k_separator);
  return path;
}

inline std::vector<std::string> native_paths(std::vector<std::string> paths) {
  for (std::string& p : paths) p = native(std::move(p));
  return paths;
}

// What a test throws, from a step or a write, to stop a run as a kill of
// the process would: nothing catches it, and the files stay as they are.
struct killed {};

// An in-memory tree for the walk and the pass, with every call logged by
// the full path it concerns and failures injectable per operation and path.
// Paths are written with slashes, relative to "."; the paths the walk
// hands over in the platform's form are taken in either. Safe to call from
// several threads at once: one lock guards everything.
class fake_file_system final : public platform::file_system {
 public:
  // `write` opens a rewrite (logged once it reserves the new length),
  // `write_chunk` is each write during it, `tidy` the removal of a copy
  // that a killed run left.
  enum class operation { open, list, status, read, backup, write, write_chunk, tidy };

  fake_file_system() { m_nodes["."] = {node_kind::directory}; }

  void add_directory(const std::string& path) { add(path, {node_kind::directory}); }
  void add_file(const std::string& path, std::string content) {
    add(path, {node_kind::file, std::move(content)});
  }
  // Replaces the content of a file, as another program writing it would.
  // While a rewrite that keeps writers out has it open, the change waits
  // until the rewrite ends, as that program would.
  void change_file(const std::string& path, std::string content) {
    const std::lock_guard lock(m_mutex);
    const std::string resolved = resolve(path);
    if (m_writer_exclusion == platform::writer_exclusion::excluded &&
        m_held_for_rewrite.count(resolved) != 0) {
      m_waiting_changes.emplace_back(resolved, std::move(content));
      return;
    }
    node& n = m_nodes.at(resolved);
    n.content = std::move(content);
    ++n.version;
  }
  // Replaces the content of a file within one tick of its clock: its state
  // stays as it was, as times too coarse to tell would leave it. Made while
  // no rewrite has the file open.
  void change_file_within_a_tick(const std::string& path, std::string content) {
    const std::lock_guard lock(m_mutex);
    m_nodes.at(resolve(path)).content = std::move(content);
  }
  void append_to_file(const std::string& path, const std::string& text) {
    const std::lock_guard lock(m_mutex);
    std::string content = pending_content(resolve(path)) + text;
    change_file(path, std::move(content));
  }
  // Whether rewrites keep other writers out; they do unless told.
  void set_writer_exclusion(platform::writer_exclusion exclusion) {
    m_writer_exclusion = exclusion;
  }
  // Rewrites may be opened ahead of their turn, as where the system has
  // leases. While one holds a file, every other open of it fails as busy
  // (the run's own included), and tells the holder it was asked for.
  void allow_rewrites_ahead() { m_allows_rewrites_ahead = true; }
  // No rewrite is opened ahead by the name `path`, as where another
  // program has the file open just then.
  void refuse_rewrite_ahead(const std::string& path) { m_refused_ahead.insert(path); }
  // Other programs ask for every file held by a rewrite ahead, and wait;
  // returns how many there are.
  std::size_t ask_for_holds() {
    const std::lock_guard lock(m_mutex);
    for (auto& [path, rewriter] : m_held_ahead) rewriter->ask_for();
    return m_held_ahead.size();
  }
  // How many of the files held by rewrites ahead have been asked for.
  std::size_t holds_asked_for() const {
    const std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(
        std::count_if(m_held_ahead.begin(), m_held_ahead.end(),
                      [](const auto& held) { return held.second->was_asked_for(); }));
  }
  // Other programs asked for every file held by a rewrite ahead, and
  // waited past the system's patience: the holds keep writers out no more.
  void lapse_holds() {
    const std::lock_guard lock(m_mutex);
    for (auto& [path, rewriter] : m_held_ahead) rewriter->lapse();
    m_held_ahead.clear();
  }
  // Other programs ask for the file at `path`: a rewrite that holds it
  // under exclusion is told, as a lease holder is, and keeps writers out
  // no more once it looks.
  void ask_for(const std::string& path) {
    const std::lock_guard lock(m_mutex);
    for (fake_rewriter* rewriter : rewriters_of(resolve(path))) rewriter->ask_for();
  }
  // The system broke the exclusion of every rewrite of `path`, as it does
  // once a program that asked has waited its break time: those rewrites
  // keep writers out no more, the changes that waited are made, and
  // another writer may write at once.
  void break_exclusion(const std::string& path) {
    const std::lock_guard lock(m_mutex);
    const std::string resolved = resolve(path);
    for (fake_rewriter* rewriter : rewriters_of(resolved)) {
      if (rewriter->is_ahead()) m_held_ahead.erase(resolved);
      rewriter->lapse();
    }
  }
  // Another program removes the file or directory at `path`.
  void remove(const std::string& path) {
    const std::lock_guard lock(m_mutex);
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
    std::vector<std::string>& siblings = m_nodes.at(parent).children;
    siblings.erase(std::find(siblings.begin(), siblings.end(), path.substr(slash + 1)));
    m_nodes.erase(path);
  }
  // A live run makes the copy at `path`, held as such until it is renamed:
  // no other run may remove it.
  void hold_as_live_copy(const std::string& path) {
    const std::lock_guard lock(m_mutex);
    m_live_copies.insert(path);
  }
  // That run has renamed the copy, or was killed.
  void let_go_of_live_copy(const std::string& path) {
    const std::lock_guard lock(m_mutex);
    m_live_copies.erase(path);
  }
  // Another program holds the file open for writing: rewrites are refused.
  void hold_open_for_writing(const std::string& path) {
    const std::lock_guard lock(m_mutex);
    m_held_by_others.insert(resolve(path));
  }
  platform::file_identity identity_of(const std::string& path) const {
    const std::lock_guard lock(m_mutex);
    return state_of(resolve(path)).identity;
  }
  // Called at each step a run takes on a file's content, state or rewrite,
  // with the file's path, under the lock; free to change the file.
  // `what` is "open", "state", "read", "backup", "reserve", "write" or
  // "finish".
  using step_hook = std::function<void(const std::string& path, std::string_view what)>;
  void at_each_step(step_hook hook) { m_step = std::move(hook); }
  // A symbolic link, listed as such, whose status is its target's.
  void add_link(const std::string& path, const std::string& target) {
    add(path, {node_kind::link, {}, {}, target});
  }
  // A second name of the file at `target`, listed as a file of its own.
  void add_hard_link(const std::string& path, const std::string& target) {
    add(path, {node_kind::hard_link, {}, {}, target});
  }
  // A FIFO, socket or device.
  void add_special(const std::string& path) { add(path, {node_kind::special}); }
  // A file outside the working directory's tree: `path` begins with "../".
  // A symbolic link that leads to it is refused as leading out.
  void add_outside_file(const std::string& path, std::string content) {
    m_nodes.emplace(path.substr(0, path.rfind('/')), node{node_kind::directory});
    add(path, {node_kind::file, std::move(content)});
  }
  // What standard input holds.
  void set_standard_input(std::string content) {
    m_nodes[k_standard_input] = {node_kind::special, std::move(content)};
  }

  void inject(operation op, const std::string& path, std::error_code error) {
    const std::lock_guard lock(m_mutex);
    m_faults[{op, path}] = error;
  }
  void inject(operation op, const std::string& path, std::errc error) {
    inject(op, path, std::make_error_code(error));
  }

  // The content of a file, or of the file a link leads to.
  const std::string& content(const std::string& path) const {
    const std::lock_guard lock(m_mutex);
    return m_nodes.at(resolve(path)).content;
  }
  bool exists(const std::string& path) const {
    const std::lock_guard lock(m_mutex);
    return m_nodes.count(path) != 0;
  }
  // Whether `path` is a symbolic link itself.
  bool is_link(const std::string& path) const {
    const std::lock_guard lock(m_mutex);
    const auto it = m_nodes.find(path);
    return it != m_nodes.end() && it->second.kind == node_kind::link;
  }
  // Every file's path and content.
  std::map<std::string, std::string> files() const {
    const std::lock_guard lock(m_mutex);
    std::map<std::string, std::string> out;
    for (const auto& [path, n] : m_nodes)
      if (n.kind == node_kind::file) out[path] = n.content;
    return out;
  }

  // Each read hands over at most this many bytes.
  void set_most_per_read(std::size_t bytes) { m_most_per_read = bytes; }
  // Called as a rewrite is opened, before the file is looked at, with the
  // path to be written; free to change the file.
  void before_each_rewrite(std::function<void(const std::string&)> hook) {
    m_before_rewrite = std::move(hook);
  }
  // Called after each write of a rewrite, with the path written.
  void after_each_write(std::function<void(const std::string&)> hook) {
    m_after_write = std::move(hook);
  }
  // The whole content of the file being rewritten after each of its writes
  // so far: what a rewrite stopped at that point would leave.
  const std::vector<std::string>& rewrite_states() const { return m_rewrite_states; }

  // How many times `call` was made so far; safe while a run goes on.
  std::size_t count_calls(const std::string& call) const {
    const std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(std::count(m_calls.begin(), m_calls.end(), call));
  }
  // How many calls so far begin with `prefix`; safe while a run goes on.
  std::size_t count_calls_starting(std::string_view prefix) const {
    const std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(
        std::count_if(m_calls.begin(), m_calls.end(),
                      [prefix](const std::string& c) { return c.starts_with(prefix); }));
  }
  // Each call but the opening of directories, as "<operation> <path>";
  // to be read once the run is over.
  const std::vector<std::string>& calls() const { return m_calls; }
  // The calls that begin with `prefix`, in order.
  std::vector<std::string> calls_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& c : m_calls)
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }
  // The most directories that were open at once.
  int most_open_directories() const { return m_most_open; }

  std::error_code status(const std::string& native_path, platform::file_kind& kind) override {
    const std::lock_guard lock(m_mutex);
    const std::string path = with_slashes(native_path);
    if (std::error_code ec = enter(operation::status, "status " + path, path)) return ec;
    if (leads_out(path)) return make_error_code(platform::file_error::outside_tree);
    auto it = m_nodes.find(resolve(path));
    if (it == m_nodes.end()) return std::make_error_code(std::errc::no_such_file_or_directory);
    kind = it->second.kind == node_kind::file        ? platform::file_kind::regular
           : it->second.kind == node_kind::directory ? platform::file_kind::directory
                                                     : platform::file_kind::other;
    return {};
  }

  std::error_code open_directory(const std::string& native_path,
                                 std::unique_ptr<platform::directory>& out) override {
    const std::lock_guard lock(m_mutex);
    const std::string path = with_slashes(native_path);
    if (std::error_code ec = fault(operation::open, path)) return ec;
    out = std::make_unique<fake_directory>(*this, resolve(path));
    return {};
  }

  std::error_code open_directory_in(const std::string& native_path, platform::directory&,
                                    std::unique_ptr<platform::directory>& out) override {
    const std::lock_guard lock(m_mutex);
    const std::string path = with_slashes(native_path);
    if (std::error_code ec = fault(operation::open, path)) return ec;
    auto it = m_nodes.find(resolve(path));
    if (it == m_nodes.end()) return std::make_error_code(std::errc::no_such_file_or_directory);
    if (it->second.kind != node_kind::directory)
      return std::make_error_code(std::errc::not_a_directory);
    out = std::make_unique<fake_directory>(*this, it->first);
    return {};
  }

  std::error_code open_file(const std::string& native_path,
                            std::unique_ptr<platform::file_reader>& out) override {
    const std::lock_guard lock(m_mutex);
    const std::string path = with_slashes(native_path);
    if (std::error_code ec = enter(operation::read, "read " + path, path)) return ec;
    if (m_nodes.count(resolve(path)) == 0)
      return std::make_error_code(std::errc::no_such_file_or_directory);
    out = std::make_unique<fake_reader>(*this, resolve(path));
    return {};
  }

  std::error_code open_standard_input(std::unique_ptr<platform::file_reader>& out) override {
    const std::lock_guard lock(m_mutex);
    if (std::error_code ec = fault(operation::read, k_standard_input)) return ec;
    if (m_nodes.count(k_standard_input) == 0) set_standard_input({});
    out = std::make_unique<fake_reader>(*this, k_standard_input);
    return {};
  }

  // The name faults on standard input are injected under.
  static constexpr const char* k_standard_input = "<standard input>";

  std::error_code open_record_place(std::unique_ptr<platform::record_place>& out) override {
    out = records.open_place();
    return {};
  }

  // The records' place of every run on this file system.
  fake_record_files records;

  // Reservations make no room, as on a file system that cannot reserve.
  void refuse_reservations() { m_refuses_reservations = true; }
  // The disk holds no more than `size` bytes of any file: a write past
  // that writes what fits, then fails as a full disk does.
  void fill_disk_at(std::size_t size) { m_disk_size = size; }
  // The `n`-th write of a rewrite from now on (counted from 1) writes the
  // first half of its bytes, then throws killed; 0 tears none.
  void tear_write(std::size_t n) { m_writes_before_tear = n; }

 private:
  enum class node_kind { file, directory, link, hard_link, special };
  struct node {
    node_kind kind;
    std::string content = {};
    std::vector<std::string> children = {};  // listing order
    std::string link_target = {};
    // Its file number, and its write time: one more at each change.
    std::uint64_t id = 0;
    std::int64_t version = 0;
  };

  platform::file_state state_of(const std::string& resolved_path) const {
    const node& n = m_nodes.at(resolved_path);
    return {{0, n.id}, {n.content.size(), n.version}};
  }

  // The content a file will have once the changes waiting for it are made.
  std::string pending_content(const std::string& resolved) const {
    std::string content = m_nodes.at(resolved).content;
    for (const auto& [path, waiting] : m_waiting_changes)
      if (path == resolved) content = waiting;
    return content;
  }

  void step(const std::string& path, std::string_view what) {
    if (m_step) m_step(path, what);
  }

  // Hands out the content a little at a time, as a system may.
  class fake_reader final : public platform::file_reader {
   public:
    fake_reader(fake_file_system& fs, std::string path) : m_fs(fs), m_path(std::move(path)) {}
    std::error_code state(platform::file_state& out) override {
      const std::lock_guard lock(m_fs.m_mutex);
      m_fs.step(m_path, "state");
      out = m_fs.state_of(m_path);
      return {};
    }
    std::error_code read(std::span<std::uint8_t> out, std::size_t& read) override {
      const std::lock_guard lock(m_fs.m_mutex);
      m_fs.step(m_path, "read");
      const std::string& c = m_fs.m_nodes.at(m_path).content;
      // Cut short meanwhile: the end is where it is now.
      read = std::min({out.size(), c.size() - std::min(m_offset, c.size()), m_fs.m_most_per_read});
      std::copy_n(c.begin() + static_cast<std::ptrdiff_t>(m_offset), read, out.begin());
      m_offset += read;
      return {};
    }

   private:
    fake_file_system& m_fs;
    std::string m_path;
    std::size_t m_offset = 0;
  };

  // Keeps the length at a reservation, as a real one does; a write past
  // the end leaves zeros before it until they are written.
  class fake_rewriter final : public platform::file_rewriter {
   public:
    // Made under the lock, by open_for_rewrite and open_for_rewrite_ahead.
    fake_rewriter(fake_file_system& fs, std::string path, bool is_ahead = false)
        : m_fs(fs),
          m_path(std::move(path)),
          m_resolved(m_fs.resolve(m_path)),
          m_node(m_fs.m_nodes.at(m_resolved)),
          m_content(m_node.content),
          m_state(m_fs.state_of(m_resolved)),
          m_is_ahead(is_ahead) {
      m_fs.m_held_for_rewrite.insert(m_resolved);
      m_fs.m_open_rewriters.insert(this);
      if (m_is_ahead) m_fs.m_held_ahead[m_resolved] = this;
    }
    ~fake_rewriter() override {
      const std::lock_guard lock(m_fs.m_mutex);
      m_fs.m_open_rewriters.erase(this);
      if (m_is_lapsed) return;
      if (m_is_ahead) m_fs.m_held_ahead.erase(m_resolved);
      m_fs.let_go_of(m_resolved);
    }
    // Under the lock.
    void ask_for() { m_was_asked_for = true; }
    bool was_asked_for() const { return m_was_asked_for; }
    void lapse() {
      if (m_is_lapsed) return;
      m_was_asked_for = m_is_lapsed = true;
      m_fs.let_go_of(m_resolved);
    }
    bool is_ahead() const { return m_is_ahead; }
    const std::string& resolved_path() const { return m_resolved; }
    platform::writer_exclusion exclusion() const override { return m_fs.m_writer_exclusion; }
    bool still_keeps_writers_out() override {
      const std::lock_guard lock(m_fs.m_mutex);
      m_fs.step(m_path, "hold");
      return exclusion() == platform::writer_exclusion::excluded && !m_was_asked_for;
    }
    const platform::file_state& state() const override { return m_state; }
    std::error_code take_state() override {
      const std::lock_guard lock(m_fs.m_mutex);
      m_fs.step(m_path, "state");
      m_state = m_fs.state_of(m_resolved);
      return {};
    }
    std::unique_ptr<platform::file_reader> read_from_start() override {
      const std::lock_guard lock(m_fs.m_mutex);
      m_fs.step(m_path, "read back");
      m_fs.m_calls.push_back("read " + m_path);
      return std::make_unique<fake_reader>(m_fs, m_resolved);
    }
    std::error_code copy_to_backup(const std::string& backup_name,
                                   std::span<std::uint8_t>) override {
      const std::lock_guard lock(m_fs.m_mutex);
      m_fs.step(m_path, "backup");
      return m_fs.make_backup(m_path, backup_name);
    }
    std::error_code reserve(std::uint64_t) override {
      const std::lock_guard lock(m_fs.m_mutex);
      m_fs.step(m_path, "reserve");
      m_fs.m_calls.push_back("write " + m_path);
      return {};
    }
    bool has_room() const override { return !m_fs.m_refuses_reservations; }
    std::error_code restore_modified(std::int64_t) override { return {}; }
    std::error_code cut_back(std::uint64_t size) override {
      const std::lock_guard lock(m_fs.m_mutex);
      m_fs.step(m_path, "cut back");
      m_content.resize(size);
      ++m_node.version;
      return {};
    }
    std::error_code read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
      const std::lock_guard lock(m_fs.m_mutex);
      m_fs.step(m_path, "read at");
      if (offset + out.size() > m_content.size())
        return make_error_code(platform::file_error::changed_since_read);
      std::copy_n(m_content.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
      return {};
    }
    std::error_code write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
      const std::lock_guard lock(m_fs.m_mutex);
      m_fs.step(m_path, "write");
      if (std::error_code ec = m_fs.fault(operation::write_chunk, m_path)) return ec;
      const bool tears = m_fs.m_writes_before_tear != 0 && --m_fs.m_writes_before_tear == 0;
      if (tears) data = data.first(data.size() / 2);
      const bool fills_the_disk = offset + data.size() > m_fs.m_disk_size;
      if (fills_the_disk)
        data = data.first(offset < m_fs.m_disk_size ? m_fs.m_disk_size - offset : 0);
      if (m_content.size() < offset + data.size()) m_content.resize(offset + data.size(), '\0');
      m_content.replace(offset, data.size(), reinterpret_cast<const char*>(data.data()),
                        data.size());
      ++m_node.version;
      m_fs.m_rewrite_states.push_back(m_content);
      if (tears) throw killed{};
      if (fills_the_disk) return std::make_error_code(std::errc::no_space_on_device);
      if (m_fs.m_after_write) m_fs.m_after_write(m_path);
      return {};
    }
    std::error_code finish() override {
      const std::lock_guard lock(m_fs.m_mutex);
      m_fs.step(m_path, "finish");
      return {};
    }

   private:
    fake_file_system& m_fs;
    std::string m_path;
    std::string m_resolved;
    node& m_node;
    std::string& m_content;
    platform::file_state m_state;
    const bool m_is_ahead;
    bool m_was_asked_for = false;
    bool m_is_lapsed = false;
  };

  // The rewrites open on the file at `resolved`.
  std::vector<fake_rewriter*> rewriters_of(const std::string& resolved) const {
    std::vector<fake_rewriter*> out;
    for (fake_rewriter* rewriter : m_open_rewriters)
      if (rewriter->resolved_path() == resolved) out.push_back(rewriter);
    return out;
  }

  // Whether `path` is held by a rewrite ahead, which is then told it was
  // asked for: an open of it fails as busy.
  bool is_held_ahead(const std::string& path) {
    auto it = m_held_ahead.find(resolve(path));
    if (it == m_held_ahead.end()) return false;
    it->second->ask_for();
    return true;
  }

  // A rewrite of `resolved` ended: the changes that waited for it are made.
  void let_go_of(const std::string& resolved) {
    m_held_for_rewrite.erase(m_held_for_rewrite.find(resolved));
    if (m_held_for_rewrite.count(resolved) != 0) return;
    std::vector<std::pair<std::string, std::string>> waiting;
    std::swap(waiting, m_waiting_changes);
    for (auto& [path, content] : waiting) {
      if (path != resolved) {
        m_waiting_changes.emplace_back(path, std::move(content));
        continue;
      }
      node& n = m_nodes.at(path);
      n.content = std::move(content);
      ++n.version;
    }
  }

  std::error_code make_backup(const std::string& path, const std::string& backup_name) {
    const std::size_t slash = path.rfind('/');
    const std::string backup =
        slash == std::string::npos ? backup_name : path.substr(0, slash + 1) + backup_name;
    if (std::error_code ec = enter(operation::backup, "backup " + path + " " + backup, path))
      return ec;
    if (leads_out(path)) return make_error_code(platform::file_error::outside_tree);
    const auto source = m_nodes.find(resolve(path));
    if (source == m_nodes.end()) return std::make_error_code(std::errc::no_such_file_or_directory);
    // A directory at the backup name is replaced too, which no system
    // does: the walk's tests of an entry that changed kind rely on it.
    const auto replaced = m_nodes.find(backup);
    std::string copied = source->second.content;
    if (replaced != m_nodes.end()) keep_other_names_of(backup);
    // Made after the listing, like on a real disk: not added to it.
    m_nodes[backup] = {node_kind::file, std::move(copied), {}, {}, ++m_last_id};
    return {};
  }

  // The file at `path` is about to be replaced by a new one: its other
  // names keep the old one, which becomes the file of the first of them.
  void keep_other_names_of(const std::string& path) {
    const node& old = m_nodes.at(path);
    if (old.kind != node_kind::file) return;
    std::string heir;
    for (auto& [name, n] : m_nodes) {
      if (n.kind != node_kind::hard_link || n.link_target != path) continue;
      if (heir.empty()) {
        heir = name;
        n = old;
      } else {
        n.link_target = heir;
      }
    }
  }

  class fake_directory final : public platform::directory {
   public:
    fake_directory(fake_file_system& fs, std::string path) : m_fs(fs), m_path(std::move(path)) {
      // Made under the lock, by open_directory or open_subdirectory.
      m_fs.m_most_open = std::max(m_fs.m_most_open, ++m_fs.m_open);
    }
    ~fake_directory() override {
      const std::lock_guard lock(m_fs.m_mutex);
      --m_fs.m_open;
    }

    std::error_code list(std::vector<platform::dir_entry>& out) override {
      const std::lock_guard lock(m_fs.m_mutex);
      if (std::error_code ec = m_fs.enter(operation::list, "list " + m_path, m_path)) return ec;
      out.clear();
      for (const std::string& name : m_fs.m_nodes.at(m_path).children)
        out.push_back({name, m_fs.m_nodes.at(join(m_path, name)).kind == node_kind::directory});
      return {};
    }
    std::error_code status(const std::string& name, platform::file_kind& kind,
                           std::optional<platform::file_state>* state) override {
      const std::lock_guard lock(m_fs.m_mutex);
      const std::string path = join(m_path, name);
      if (std::error_code ec = m_fs.status(path, kind)) return ec;
      if (state != nullptr) {
        state->reset();
        if (kind == platform::file_kind::regular) *state = m_fs.state_of(m_fs.resolve(path));
      }
      return {};
    }
    std::error_code is_subdirectory(const std::string& name, bool& out) override {
      const std::lock_guard lock(m_fs.m_mutex);
      auto it = m_fs.m_nodes.find(join(m_path, name));
      if (it == m_fs.m_nodes.end())
        return std::make_error_code(std::errc::no_such_file_or_directory);
      out = it->second.kind == node_kind::directory;
      return {};
    }
    std::error_code open_subdirectory(const std::string& name,
                                      std::unique_ptr<platform::directory>& out) override {
      const std::lock_guard lock(m_fs.m_mutex);
      const std::string path = join(m_path, name);
      if (std::error_code ec = m_fs.fault(operation::open, path)) return ec;
      // A symbolic link is not followed. A file is opened as a directory
      // with nothing in it, which no system does: the walk's tests of an
      // entry that changed kind rely on it.
      const auto found = m_fs.m_nodes.find(path);
      if (found == m_fs.m_nodes.end())
        return std::make_error_code(std::errc::no_such_file_or_directory);
      if (found->second.kind == node_kind::link)
        return std::make_error_code(std::errc::not_a_directory);
      out = std::make_unique<fake_directory>(m_fs, path);
      return {};
    }
    std::error_code open_for_reading(const std::string& name,
                                     std::unique_ptr<platform::file_reader>& out) override {
      const std::lock_guard lock(m_fs.m_mutex);
      const std::string path = join(m_path, name);
      if (std::error_code ec = m_fs.enter(operation::read, "read " + path, path)) return ec;
      if (m_fs.leads_out(path)) return make_error_code(platform::file_error::outside_tree);
      if (m_fs.is_held_ahead(path)) return make_error_code(platform::file_error::busy);
      const auto found = m_fs.m_nodes.find(m_fs.resolve(path));
      if (found == m_fs.m_nodes.end())
        return std::make_error_code(std::errc::no_such_file_or_directory);
      if (found->second.kind == node_kind::directory)
        return std::make_error_code(std::errc::is_a_directory);
      out = std::make_unique<fake_reader>(m_fs, found->first);
      return {};
    }
    std::error_code open_for_rewrite(const std::string& name,
                                     std::unique_ptr<platform::file_rewriter>& out) override {
      const std::string path = join(m_path, name);
      if (m_fs.m_before_rewrite) m_fs.m_before_rewrite(path);
      const std::lock_guard lock(m_fs.m_mutex);
      m_fs.step(path, "open");
      // Logged once it reserves: a rewrite that finds the file changed at
      // its opening writes nothing.
      if (std::error_code ec = m_fs.fault(operation::write, path)) {
        m_fs.m_calls.push_back("write " + path);
        return ec;
      }
      if (m_fs.leads_out(path)) return make_error_code(platform::file_error::outside_tree);
      if (m_fs.m_nodes.count(m_fs.resolve(path)) == 0)
        return std::make_error_code(std::errc::no_such_file_or_directory);
      if (m_fs.m_held_by_others.count(m_fs.resolve(path)) != 0 || m_fs.is_held_ahead(path))
        return make_error_code(platform::file_error::busy);
      out = std::make_unique<fake_rewriter>(m_fs, path);
      return {};
    }
    // Refused, as a lease is, where the file is open already, and wherever
    // a read or a rewrite of it would fail.
    std::unique_ptr<platform::file_rewriter> open_for_rewrite_ahead(
        const std::string& name) override {
      const std::lock_guard lock(m_fs.m_mutex);
      const std::string path = join(m_path, name);
      if (!m_fs.m_allows_rewrites_ahead || m_fs.m_refused_ahead.count(path) != 0 ||
          m_fs.leads_out(path) || m_fs.is_held_ahead(path) ||
          m_fs.m_held_for_rewrite.count(m_fs.resolve(path)) != 0 ||
          m_fs.m_held_by_others.count(m_fs.resolve(path)) != 0 ||
          m_fs.fault(operation::read, path) || m_fs.fault(operation::write, path))
        return nullptr;
      m_fs.step(path, "open ahead");
      m_fs.m_calls.push_back("rewrite ahead " + path);
      return std::make_unique<fake_rewriter>(m_fs, path, true);
    }
    std::error_code copy_to_backup(const std::string& name, const std::string& backup_name,
                                   std::span<std::uint8_t>) override {
      const std::lock_guard lock(m_fs.m_mutex);
      return m_fs.make_backup(join(m_path, name), backup_name);
    }
    // A link is not followed, as a real system opens none to remove it.
    std::error_code remove_left_copy(const std::string& name) override {
      const std::lock_guard lock(m_fs.m_mutex);
      const std::string path = join(m_path, name);
      if (std::error_code ec = m_fs.enter(operation::tidy, "tidy " + path, path)) return ec;
      const auto found = m_fs.m_nodes.find(path);
      if (found == m_fs.m_nodes.end())
        return std::make_error_code(std::errc::no_such_file_or_directory);
      if (found->second.kind == node_kind::link)
        return std::make_error_code(std::errc::too_many_symbolic_link_levels);
      if (found->second.kind != node_kind::file && found->second.kind != node_kind::hard_link)
        return std::make_error_code(std::errc::invalid_argument);
      if (m_fs.m_live_copies.count(path) != 0) return make_error_code(platform::file_error::in_use);
      m_fs.remove(path);
      return {};
    }

   private:
    fake_file_system& m_fs;
    std::string m_path;
  };

  static std::string with_slashes(std::string path) {
    std::replace_if(path.begin(), path.end(), platform::is_separator, '/');
    return path;
  }

  static std::string join(const std::string& dir, const std::string& name) {
    return dir == "." ? name : dir + "/" + name;
  }

  void add(const std::string& path, node n) {
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
    m_nodes.at(parent).children.push_back(path.substr(slash + 1));
    n.id = ++m_last_id;
    m_nodes[path] = std::move(n);
  }

  // A symbolic link whose target lies outside the working directory's tree.
  bool leads_out(const std::string& path) const {
    auto it = m_nodes.find(path);
    return it != m_nodes.end() && it->second.kind == node_kind::link &&
           resolve(path).starts_with("../");
  }

  std::string resolve(const std::string& path) const {
    std::string p = path;
    for (int hops = 0; hops < 8; ++hops) {
      auto it = m_nodes.find(p);
      if (it == m_nodes.end() ||
          (it->second.kind != node_kind::link && it->second.kind != node_kind::hard_link))
        return p;
      p = it->second.link_target;
    }
    return p;
  }

  std::error_code fault(operation op, const std::string& path) const {
    auto it = m_faults.find({op, path});
    return it == m_faults.end() ? std::error_code{} : it->second;
  }

  std::error_code enter(operation op, std::string call, const std::string& path) {
    m_calls.push_back(std::move(call));
    return fault(op, path);
  }

  // Recursive: a directory's status goes through the file system's, and a
  // hook may call back.
  mutable std::recursive_mutex m_mutex;
  std::map<std::string, node> m_nodes;
  std::map<std::pair<operation, std::string>, std::error_code> m_faults;
  std::vector<std::string> m_calls;
  std::uint64_t m_last_id = 0;
  int m_open = 0;
  int m_most_open = 0;
  std::size_t m_most_per_read = static_cast<std::size_t>(-1);
  std::function<void(const std::string&)> m_before_rewrite;
  std::function<void(const std::string&)> m_after_write;
  step_hook m_step;
  std::vector<std::string> m_rewrite_states;
  platform::writer_exclusion m_writer_exclusion = platform::writer_exclusion::excluded;
  std::multiset<std::string> m_held_for_rewrite;  // resolved paths a rewrite has open
  bool m_allows_rewrites_ahead = false;
  std::map<std::string, fake_rewriter*> m_held_ahead;  // by resolved path
  std::set<fake_rewriter*> m_open_rewriters;
  std::set<std::string> m_refused_ahead;
  std::set<std::string> m_held_by_others;
  std::set<std::string> m_live_copies;
  std::vector<std::pair<std::string, std::string>> m_waiting_changes;
  bool m_refuses_reservations = false;
  std::size_t m_writes_before_tear = 0;
  std::size_t m_disk_size = static_cast<std::size_t>(-1);
};

// The settings of the command line `tocrlf` followed by `args`.
inline cli::run_settings settings_for(std::vector<std::string> args) {
  args.insert(args.begin(), "tocrlf");
  return std::get<cli::run_settings>(cli::parse_command_line(args));
}

// Captures both streams; standard output can be made to fail from a given
// write on.
class fake_console final : public platform::console {
 public:
  std::error_code write_out(std::string_view text) override {
    if (m_writes_before_failure == 0) return std::make_error_code(std::errc::broken_pipe);
    --m_writes_before_failure;
    out += text;
    return {};
  }
  void write_err(std::string_view text) override { err += text; }
  bool error_is_terminal() override { return false; }
  bool output_is_error_terminal() override { return false; }
  std::size_t error_terminal_width() override { return 0; }

  void fail_output_after(int writes) { m_writes_before_failure = writes; }

  std::string out;
  std::string err;

 private:
  int m_writes_before_failure = -1;
};

}  // namespace test_support
