// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/record_place.h"
#include "rewrite/rewrite_record.h"

namespace rewrite {

// The records of a run: its own record file, made at its first rewrite
// and removed when the run ends with no rewrite left part way, and the
// files that runs stopped part way left in the records' place.
class rewrite_journal {
 public:
  // The absolute path of the folder the run started in, which relative
  // paths are named from: function_not_supported where the system cannot
  // tell.
  using folder_query = std::function<std::error_code(std::string& out)>;

  // Reads the records `place` holds: those no open run holds are the
  // ones left; a left file that holds no step in progress is removed.
  // `run_folder`, asked at the first record, makes the paths the run
  // names files by absolute in the records.
  rewrite_journal(std::unique_ptr<platform::record_place> place, folder_query run_folder);
  ~rewrite_journal();
  rewrite_journal(const rewrite_journal&) = delete;
  rewrite_journal& operator=(const rewrite_journal&) = delete;

  // This run's log, made at its first use for chunks of up to
  // `chunk_size` bytes; nothing, with the reason in `ec`, where it cannot
  // be made.
  record_log* own(std::size_t chunk_size, std::error_code& ec);

  // The path of the records' place, as reports name it.
  const std::string& place_path() const { return m_place->path(); }

  // Whether any file was left part way; whether the file of `identity`
  // was. Asked from any thread.
  bool has_left() const;
  // The identity of file `name` of `dir` (whose state, where known, is
  // `known`) where a stopped run left it part way; nothing otherwise, or
  // where it cannot be told. Asked from any thread.
  std::optional<platform::file_identity> left_identity(
      platform::directory& dir, const std::string& name,
      const std::optional<platform::file_state>& known) const;

  // The record a stopped run left of the file of `identity`, now held by
  // this run, with a step in progress; nothing where there is none, where
  // the file's rewrite was finished since, or where an open run holds the
  // record still (it converts the file under the rules of a live tree).
  // A record held an instant longer by a run just ended is waited for.
  std::unique_ptr<record_log> take_left(const platform::file_identity& identity);

  // `path` made absolute, as records name files. Throws fatal_error where
  // the run's folder cannot be told for another reason than the system's
  // not telling such things.
  std::string absolute(const std::string& path);

 private:
  struct left_record {
    std::string name;
    platform::file_identity identity;
  };

  void read_left();
  // Takes record file `name`, waiting a little while another run holds it.
  std::error_code take_waiting(const std::string& name,
                               std::unique_ptr<platform::record_file>& file);

  std::unique_ptr<platform::record_place> m_place;
  folder_query m_run_folder_query;
  std::optional<std::string> m_run_folder;
  std::unique_ptr<record_log> m_own;
  mutable std::mutex m_left_mutex;
  std::vector<left_record> m_left;
  // The record files held by another run when this one started, with no
  // step in progress then.
  std::vector<std::string> m_held_at_start;
};

}  // namespace rewrite
