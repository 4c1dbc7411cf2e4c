// SPDX-License-Identifier: MIT
// A candidate past 4 GiB, for what a smaller one cannot show: the read goes
// on past the 2 GiB a single read() returns on Linux, and no size or offset
// is cut to 32 bits. Labelled "large": it writes about 4.5 GiB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::child_options;
using test_support::run_tocrlf;
using test_support::temp_dir;

constexpr off_t k_size = (off_t{4} << 30) + (off_t{512} << 20);
const std::string k_head = "x\ny\r\n";  // one lone LF
const std::string k_tail = "\rz\n";     // a lone CR, then a lone LF

std::string read_at(int fd, off_t offset, std::size_t length) {
  std::string out(length, '\0');
  EXPECT_EQ(::pread(fd, out.data(), length, offset), static_cast<ssize_t>(length));
  return out;
}

TEST(LargeFile, ConvertsAFilePastFourGibibytesExactly) {
  temp_dir dir;
  const std::string path = dir / "huge.txt";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Sparse: only the two ends hold data, the rest reads as zeros.
  ASSERT_EQ(::pwrite(fd, k_head.data(), k_head.size(), 0), static_cast<ssize_t>(k_head.size()));
  ASSERT_EQ(::pwrite(fd, k_tail.data(), k_tail.size(), k_size - static_cast<off_t>(k_tail.size())),
            static_cast<ssize_t>(k_tail.size()));
  ::close(fd);
  test_support::give_to_child(dir.path());

  child_options options;
  options.working_directory = dir.path();
  // Its zeros make it binary by its content: --text converts it all the same.
  const test_support::child_result r = run_tocrlf({"--text"}, options);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "fixed: huge.txt\nTotal: 1 fichier(s) converti(s).\n");

  fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const off_t new_size = k_size + 3;
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), new_size);
  EXPECT_EQ(read_at(fd, 0, 6), "x\r\ny\r\n");
  EXPECT_EQ(read_at(fd, new_size - 5, 5), "\r\nz\r\n");
  // Everything between is still zeros, in place: read it all.
  std::vector<char> chunk(64 << 20);
  const off_t zeros_end = new_size - 5;
  bool all_zero = true;
  for (off_t offset = 6; offset < zeros_end && all_zero;) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<off_t>(static_cast<off_t>(chunk.size()), zeros_end - offset));
    ASSERT_EQ(::pread(fd, chunk.data(), want, offset), static_cast<ssize_t>(want));
    for (std::size_t i = 0; i < want; ++i) all_zero = all_zero && chunk[i] == 0;
    offset += static_cast<off_t>(want);
  }
  EXPECT_TRUE(all_zero);
  ::close(fd);
}

}  // namespace
