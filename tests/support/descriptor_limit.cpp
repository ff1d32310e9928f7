/*
 * Asks getrlimit for the calling process's current soft limit on descriptors.
 */
#include "support/descriptor_limit.h"

namespace testing_support {

rlim_t soft_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

}  // namespace testing_support
