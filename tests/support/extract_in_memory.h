// The extraction of a package held in one run of memory into a folder named by its path: how
// tests and the fuzzer extract what they have built, where the installer extracts from an
// archive it has opened and checked itself.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "steps/base/step_outcome.h"
#include "steps/unpack/extract.h"

namespace testing_support {

/// extract_members of the archive `package` under the existing `folder`, on up to `threads`
/// threads; fails as extract_members does, or when the folder or the archive can't be opened.
StepOutcome<void> extract_members(std::span<const char> package, const std::string& folder,
                                  size_t threads = EXTRACT_THREADS);

}  // namespace testing_support
