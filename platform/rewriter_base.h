// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <system_error>

#include "platform/file_system.h"
#include "platform/offset_reader.h"

// What the rewriters of both twins do alike: keep the file's state as last
// taken, take it again, and read the file from its start through their own
// handle.
namespace platform {

// `System` names the twin's handle (`handle`), what its system describes an
// open file with (`description`), and the calls that turn a description
// into a state (`state_of`), take a file's description and state again
// (`take_state_of`), take its state alone (`state_of_file`) and read at an
// offset (`read_some_at`).
template <class System>
class rewriter_base : public file_rewriter {
 public:
  const file_state& state() const final { return m_state; }

  std::error_code take_state() final {
    return System::take_state_of(m_handle, m_description, m_state);
  }

  std::unique_ptr<file_reader> read_from_start() final {
    return std::make_unique<
        offset_reader<typename System::handle, System::state_of_file, System::read_some_at>>(
        m_handle);
  }

 protected:
  rewriter_base(typename System::handle handle, const typename System::description& description)
      : m_handle(handle), m_description(description), m_state(System::state_of(description)) {}

  // Held, and closed, by the twin's rewriter.
  const typename System::handle m_handle;
  // What the system said of the file when its state was last taken.
  typename System::description m_description;
  file_state m_state;
};

}  // namespace platform
