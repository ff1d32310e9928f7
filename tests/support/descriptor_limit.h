// The process's limit on open files, as the tests of what raises it read it.
#pragma once

#include <sys/resource.h>

namespace testing_support {

/// The soft limit on open files in force now; 0 when it cannot be read.
rlim_t soft_descriptor_limit();

}  // namespace testing_support
