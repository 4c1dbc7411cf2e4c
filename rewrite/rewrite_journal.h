#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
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
  // Reads the records `place` holds: those no open run holds are the
  // ones left; a left file that holds no step in progress is removed.
  // `run_folder`, the absolute path of the folder the run started in,
  // makes the paths the run names files by absolute in the records.
  rewrite_journal(std::unique_ptr<platform::record_place> place, std::string run_folder);
  ~rewrite_journal();
  rewrite_journal(const rewrite_journal&) = delete;
  rewrite_journal& operator=(const rewrite_journal&) = delete;

  // This run's log, made at its first use for chunks of up to
  // `chunk_size` bytes. Throws fatal_error naming the place where it
  // cannot be made.
  record_log& own(std::size_t chunk_size);

  // Whether any file was left part way; whether the file of `identity`
  // was. Asked from any thread.
  bool has_left() const;
  bool is_left(const platform::file_identity& identity) const;

  // The record a stopped run left of the file of `identity`, now held by
  // this run, with a step in progress; nothing where there is none, where
  // the file's rewrite was finished since, or where an open run holds the
  // record still (it converts the file under the rules of a live tree).
  // A record held an instant longer by a run just ended is waited for.
  std::unique_ptr<record_log> take_left(const platform::file_identity& identity);

  // `path` made absolute, as records name files.
  std::string absolute(const std::string& path) const;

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
  std::string m_run_folder;
  std::unique_ptr<record_log> m_own;
  mutable std::mutex m_left_mutex;
  std::vector<left_record> m_left;
  // The record files held by another run when this one started, with no
  // step in progress then.
  std::vector<std::string> m_held_at_start;
};

}  // namespace rewrite
