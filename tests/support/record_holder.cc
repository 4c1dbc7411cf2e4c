// SPDX-License-Identifier: MIT
// Holds a record file as a run does, for the tests of what a kill leaves:
// creates one of `size` bytes in the user's records' place, fills it with
// `byte`, writes its path on standard output, then waits to be killed.
//
//   record_holder <size> <byte>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/record_place.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::unique_ptr<platform::record_place> place;
  std::unique_ptr<platform::record_file> file;
  if (platform::open_user_record_place(place) ||
      place->create(std::strtoul(argv[1], nullptr, 10), file))
    return 1;
  const std::span<std::uint8_t> memory = file->memory();
  std::fill(memory.begin(), memory.end(), static_cast<std::uint8_t>(std::atoi(argv[2])));
  if (std::printf("%s\n", file->path().c_str()) < 0 || std::fflush(stdout) != 0) return 1;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
