// SPDX-License-Identifier: MIT
#include "rewrite/rewrite_journal.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/file_errors.h"
#include "platform/path_syntax.h"
#include "rewrite/fatal_error.h"

namespace rewrite {
namespace {

// How long a record held by another run is waited for when its file's
// turn comes: a run just killed holds it an instant.
constexpr int k_take_attempts = 100;
constexpr std::chrono::milliseconds k_take_pause{10};

}  // namespace

rewrite_journal::rewrite_journal(std::unique_ptr<platform::record_place> place,
                                 folder_query run_folder)
    : m_place(std::move(place)), m_run_folder_query(std::move(run_folder)) {
  read_left();
}

rewrite_journal::~rewrite_journal() {
  // A rewrite stopped part way keeps its record for the next run.
  if (m_own && !m_own->pending()) (void)m_own->file().remove();
  // Those a run just ended held at the start, with no step in progress,
  // are removed once that run's lock is gone.
  for (const std::string& name : m_held_at_start) {
    std::unique_ptr<platform::record_file> file;
    if (take_waiting(name, file)) continue;
    record_log log(std::move(file));
    if (!log.pending()) (void)log.file().remove();
  }
}

std::error_code rewrite_journal::take_waiting(const std::string& name,
                                              std::unique_ptr<platform::record_file>& file) {
  std::error_code ec = m_place->take(name, file);
  for (int attempt = 1; ec == platform::file_error::busy && attempt < k_take_attempts; ++attempt) {
    std::this_thread::sleep_for(k_take_pause);
    ec = m_place->take(name, file);
  }
  return ec;
}

void rewrite_journal::read_left() {
  std::vector<std::string> names;
  if (std::error_code ec = m_place->list(names)) fail("lecture impossible de", m_place->path(), ec);
  for (const std::string& name : names) {
    std::unique_ptr<platform::record_file> file;
    std::error_code ec = m_place->take(name, file);
    // Held by an open run, or by one that just ended and whose lock the
    // system has not let go of yet: which, only the file's turn tells.
    const bool is_held = ec == platform::file_error::busy;
    if (is_held) ec = m_place->look(name, file);
    // Gone since it was listed.
    if (ec) continue;
    record_log log(std::move(file));
    if (const std::optional<rewrite_step> step = log.pending())
      m_left.push_back({name, step->identity});
    else if (is_held)
      m_held_at_start.push_back(name);
    else
      (void)log.file().remove();
  }
}

record_log* rewrite_journal::own(std::size_t chunk_size, std::error_code& ec) {
  if (!m_own) {
    std::unique_ptr<platform::record_file> file;
    if ((ec = m_place->create(record_log::file_size_for(chunk_size), file))) return nullptr;
    m_own = std::make_unique<record_log>(std::move(file));
  }
  return m_own.get();
}

bool rewrite_journal::has_left() const {
  const std::lock_guard lock(m_left_mutex);
  return !m_left.empty();
}

std::optional<platform::file_identity> rewrite_journal::left_identity(
    platform::directory& dir, const std::string& name,
    const std::optional<platform::file_state>& known) const {
  if (!has_left()) return std::nullopt;
  std::optional<platform::file_state> state = known;
  platform::file_kind kind;
  if (!state && dir.status(name, kind, &state)) return std::nullopt;
  // Where the status tells no identity (Windows), the file opened does.
  if (!state) {
    std::unique_ptr<platform::file_reader> reader;
    platform::file_state opened;
    if (dir.open_for_reading(name, reader) || reader->state(opened)) return std::nullopt;
    state = opened;
  }
  const std::lock_guard lock(m_left_mutex);
  const bool is_left = std::any_of(m_left.begin(), m_left.end(), [&](const left_record& left) {
    return left.identity == state->identity;
  });
  return is_left ? std::optional(state->identity) : std::nullopt;
}

std::unique_ptr<record_log> rewrite_journal::take_left(const platform::file_identity& identity) {
  std::string name;
  {
    const std::lock_guard lock(m_left_mutex);
    const auto it = std::find_if(m_left.begin(), m_left.end(), [&](const left_record& left) {
      return left.identity == identity;
    });
    if (it == m_left.end()) return nullptr;
    name = it->name;
    m_left.erase(it);
  }
  std::unique_ptr<platform::record_file> file;
  const std::error_code ec = take_waiting(name, file);
  // Held still: by an open run, which converts the file now, under the
  // rules of a live tree, or converted it and went on.
  if (ec == platform::file_error::busy) return nullptr;
  // Repaired since by another run, which removed it.
  if (platform::is_missing_entry(ec)) return nullptr;
  if (ec) fail("lecture impossible de", m_place->path() + platform::k_separator + name, ec);
  auto log = std::make_unique<record_log>(std::move(file));
  const std::optional<rewrite_step> step = log->pending();
  if (!step) (void)log->file().remove();
  if (!step || step->identity != identity) return nullptr;
  return log;
}

std::string rewrite_journal::absolute(const std::string& path) {
  if (platform::anchor_length(path) > 0) return path;
  if (!m_run_folder) {
    std::string folder;
    const std::error_code ec = m_run_folder_query(folder);
    if (ec && ec != std::errc::function_not_supported) fail("examen impossible de", ".", ec);
    m_run_folder = ec ? std::string() : folder;
  }
  if (m_run_folder->empty()) return path;
  std::string out = *m_run_folder;
  if (platform::needs_separator(out)) out += platform::k_separator;
  return out + path;
}

}  // namespace rewrite
