// SPDX-License-Identifier: MIT
#include "rewrite/identity_set.h"

#include <algorithm>
#include <utility>

namespace rewrite {
namespace {

constexpr std::size_t k_first_slots = 1024;

// Where `number` starts looking in a table of `slots` (a power of two):
// file numbers come in runs, which a multiplicative hash spreads.
std::size_t home_of(std::uint64_t number, std::size_t slots) {
  return static_cast<std::size_t>((number * 0x9E3779B97F4A7C15u) >> 32) & (slots - 1);
}

// Puts `number`, not 0, in `slots`; false when it was there already.
bool put(std::vector<std::uint64_t>& slots, std::uint64_t number) {
  for (std::size_t at = home_of(number, slots.size());; at = (at + 1) & (slots.size() - 1)) {
    if (slots[at] == number) return false;
    if (slots[at] == 0) {
      slots[at] = number;
      return true;
    }
  }
}

}  // namespace

bool identity_set::insert(const platform::file_identity& id) {
  auto files = std::find_if(m_devices.begin(), m_devices.end(),
                            [&id](const device_files& d) { return d.device == id.device; });
  if (files == m_devices.end()) {
    m_devices.push_back({id.device, std::vector<std::uint64_t>(k_first_slots, 0)});
    files = m_devices.end() - 1;
  }
  return insert_number(*files, id.file);
}

bool identity_set::insert_number(device_files& files, std::uint64_t number) {
  if (number == 0) return !std::exchange(files.has_file_zero, true);
  if (4 * (files.count + 1) > 3 * files.slots.size()) grow(files);
  if (!put(files.slots, number)) return false;
  ++files.count;
  return true;
}

void identity_set::grow(device_files& files) {
  std::vector<std::uint64_t> bigger(2 * files.slots.size(), 0);
  for (const std::uint64_t number : files.slots)
    if (number != 0) put(bigger, number);
  files.slots = std::move(bigger);
}

}  // namespace rewrite
