// SPDX-License-Identifier: MIT
#include "rewrite/identity_set.h"

#include <gtest/gtest.h>

namespace rewrite {
namespace {

TEST(IdentitySet, HoldsEachIdentityOnceAcrossGrowthAndDevices) {
  identity_set set;
  // Past several growths, file 0 included, on two devices whose numbers
  // overlap.
  for (std::uint64_t device : {1u, 2u})
    for (std::uint64_t file = 0; file < 5000; ++file)
      ASSERT_TRUE(set.insert({device, file * 7})) << device << " " << file;
  for (std::uint64_t device : {1u, 2u})
    for (std::uint64_t file = 0; file < 5000; ++file)
      ASSERT_FALSE(set.insert({device, file * 7})) << device << " " << file;
  // Files so far were multiples of 7, so file 1 is still new on device 1.
  EXPECT_TRUE(set.insert({1, 1}));
  EXPECT_TRUE(set.insert({3, 0}));
  EXPECT_TRUE(set.insert({1, ~std::uint64_t{0}}));
  EXPECT_FALSE(set.insert({1, ~std::uint64_t{0}}));
}

}  // namespace
}  // namespace rewrite
