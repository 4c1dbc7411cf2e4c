// SPDX-License-Identifier: MIT
#include "platform/temporary_name.h"

#include <algorithm>
#include <atomic>

namespace platform {

std::error_code create_under_temporary_name(
    const std::function<std::uint64_t()>& process_id,
    const std::function<std::error_code(const std::string& name, bool& taken)>& create,
    std::string& name) {
  // Shared by every thread that makes copies: no two ask for the same name.
  static std::atomic<unsigned> counter = 0;
  constexpr int k_attempts = 100;
  std::error_code ec;
  for (int attempt = 0; attempt < k_attempts; ++attempt) {
    name = ".tocrlf-" + std::to_string(process_id()) + "-" + std::to_string(counter++) + ".tmp";
    bool taken = false;
    ec = create(name, taken);
    if (!taken) return ec;
  }
  return ec;
}

namespace {

constexpr std::string_view k_prefix = ".tocrlf-";
constexpr std::string_view k_suffix = ".tmp";

// Takes the digits at the start of `rest`, at least one; false where there
// is none.
bool take_digits(std::string_view& rest) {
  const auto end =
      std::find_if(rest.begin(), rest.end(), [](char c) { return c < '0' || c > '9'; });
  const std::size_t count = static_cast<std::size_t>(end - rest.begin());
  rest.remove_prefix(count);
  return count > 0;
}

}  // namespace

bool is_temporary_name(std::string_view name) {
  if (!name.starts_with(k_prefix) || !name.ends_with(k_suffix)) return false;
  std::string_view rest = name.substr(k_prefix.size());
  if (!take_digits(rest) || !rest.starts_with('-')) return false;
  rest.remove_prefix(1);
  return take_digits(rest) && rest == k_suffix;
}

}  // namespace platform
