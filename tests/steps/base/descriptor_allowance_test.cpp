#include "steps/base/descriptor_allowance.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <optional>

#include "support/descriptor_limit.h"

using testing_support::soft_descriptor_limit;

namespace {

constexpr rlim_t LOWERED_SOFT_LIMIT = 512;
constexpr rlim_t WANTED_BY_SECOND = 600;

}  // namespace

// Files made under one allowance are still open under the next, so whichever goes first, the
// limit stays raised until the last one goes, and then the limit found before the first is back.
TEST(DescriptorAllowance, PutsTheLimitBackOnlyWhenTheLastHolderGoes) {
  rlimit earlier{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &earlier), 0);
  if (earlier.rlim_max <= WANTED_BY_SECOND)
    GTEST_SKIP() << "the hard limit leaves nothing to raise";
  const rlimit lowered{LOWERED_SOFT_LIMIT, earlier.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  for (const bool first_goes_first : {true, false}) {
    SCOPED_TRACE(first_goes_first ? "the first goes first" : "the last goes first");
    auto first = std::make_unique<DescriptorAllowance>(RLIM_INFINITY);
    EXPECT_EQ(soft_descriptor_limit(), earlier.rlim_max);
    auto second = std::make_unique<DescriptorAllowance>(WANTED_BY_SECOND);
    EXPECT_EQ(soft_descriptor_limit(), earlier.rlim_max) << "never lowered by a smaller want";
    (first_goes_first ? first : second).reset();
    EXPECT_EQ(soft_descriptor_limit(), earlier.rlim_max);
    (first_goes_first ? second : first).reset();
    EXPECT_EQ(soft_descriptor_limit(), LOWERED_SOFT_LIMIT);
  }
  setrlimit(RLIMIT_NOFILE, &earlier);
}
