// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

// Where the records of rewrites in progress are kept between runs: a folder
// of the user's own, the same whatever folder a run starts from.
namespace platform {

// One file of records, mapped into memory: what is stored there reaches the
// system's cache at once, so a kill of the process loses none of it. It is
// locked for as long as it is open, and a lock dies with its process: a
// file no open run holds is one a run that ended left.
class record_file {
 public:
  virtual ~record_file() = default;

  // Its path, as reports name it.
  virtual const std::string& path() const = 0;
  // Its whole content, writable; every block of it is allocated, so that a
  // store never meets a full disk.
  virtual std::span<std::uint8_t> memory() = 0;
  // Removes the file from its folder; its memory is not to be used after
  // (Windows deletes no file that is mapped). It is closed when destroyed.
  virtual std::error_code remove() = 0;
};

class record_place {
 public:
  virtual ~record_place() = default;

  // The folder's path, as reports name it.
  virtual const std::string& path() const = 0;

  // Creates a file of this run's own, of `size` bytes, all zeros; the
  // folder is created first where it is missing.
  virtual std::error_code create(std::size_t size, std::unique_ptr<record_file>& out) = 0;

  // The names of the record files the folder holds now; none where there
  // is no folder.
  virtual std::error_code list(std::vector<std::string>& names) = 0;

  // Opens and locks the record file `name`: file_error::busy where an open
  // run holds it; a missing one is gone, removed by the run that held it.
  // A run just ended may hold it an instant longer: the system lets go of
  // a dead process's lock soon, not at once.
  virtual std::error_code take(const std::string& name, std::unique_ptr<record_file>& out) = 0;

  // Opens the record file `name` to read what it holds, whoever holds
  // it; its memory is not to be written.
  virtual std::error_code look(const std::string& name, std::unique_ptr<record_file>& out) = 0;
};

// The user's place, decided once: on Linux $XDG_STATE_HOME/tocrlf, or
// ~/.local/state/tocrlf where XDG_STATE_HOME is unset or not absolute; on
// Windows %LOCALAPPDATA%\tocrlf. A folder there that belongs to another
// user, or that others may write to, is refused: what its records say is
// written into files.
std::error_code open_user_record_place(std::unique_ptr<record_place>& out);

}  // namespace platform
