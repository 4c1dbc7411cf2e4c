// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/file_system.h"

// The files a dry run has listed, by identity.
namespace rewrite {

// A set of file identities, compact for the many files a run may list: for
// each device, its file numbers in an open-addressed table of 8-byte slots
// kept at most three quarters full. A file costs 8 to 16 bytes, and twice
// that for the moment a table grows.
class identity_set {
 public:
  // Adds `id`; false when it was there already.
  bool insert(const platform::file_identity& id);

 private:
  struct device_files {
    std::uint64_t device;
    std::vector<std::uint64_t> slots;  // 0 for an empty slot
    std::size_t count = 0;
    bool has_file_zero = false;  // the one number a slot cannot hold
  };

  static bool insert_number(device_files& files, std::uint64_t number);
  static void grow(device_files& files);

  std::vector<device_files> m_devices;
};

}  // namespace rewrite
