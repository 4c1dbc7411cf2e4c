// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>

#include "platform/file_system.h"
#include "rewrite/content_check.h"

// A check a conversion goes by, and what it was read through.
namespace rewrite {

struct file_check {
  // What the check read the file through: a descriptor of its own, or
  // the rewrite's, where it reads what the rewrite writes over: in the
  // conversion's own input, or ahead, on a worker.
  enum class reader : std::uint8_t { own, rewrite, rewrite_ahead };

  content_check content;
  // The file's state before the check read it, where that was taken: a
  // rewrite goes by the check only while the file is still in it.
  std::optional<platform::file_state> state;
  reader read_through = reader::own;
  // Known wherever the state is, and for a file that needs converting.
  std::optional<platform::file_identity> identity;

  bool is_by_rewrite() const { return read_through != reader::own; }

  // The file's length as the check knows it: the bytes read, or, for a
  // check that stopped at the first lone break, the length its state gave.
  std::uint64_t length() const { return content.reached_end ? content.size : state->stamp.size; }
};

}  // namespace rewrite
