// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

#include "rewrite/content_check.h"
#include "rewrite/rewrites_ahead.h"

// What examining an entry found, as the workers leave it for the walk.
namespace tree {

// What examining one entry of a listed directory found.
struct entry_verdict {
  // `directory`: a named directory, to be walked as a root is.
  enum class kind : std::uint8_t { passed_over, candidate, failed, directory };
  kind verdict = kind::passed_over;
  std::error_code failure;  // for `failed`: why the entry could not be examined
  // For a candidate read ahead of the walk: what the read found. Carried
  // here for the walk, never looked into.
  std::optional<rewrite::checked_file> ahead;
  // For a candidate read ahead through a rewrite opened for it: that
  // rewrite, held for the pass, and let go if the walk finds it stale.
  std::unique_ptr<rewrite::held_rewrite> held;
  // walk_ahead::changes() when the examination began.
  std::uint64_t changes_seen = 0;

  void fail(std::error_code why) {
    verdict = kind::failed;
    failure = why;
  }
};

}  // namespace tree
