// Releases as the maker publishes them: a hand-built package and its release index.
#pragma once

#include <string>
#include <vector>

#include "steps/update/release_index.h"
#include "support/raw_zip.h"

namespace testing_support {

/// Small block bounds, so that test members of a few hundred KiB have many blocks.
inline constexpr BlockBounds TEST_BLOCK_BOUNDS{2 * 1024, 8 * 1024, 32 * 1024};

/// A package and the index that describes it.
struct Release {
  std::string zip;
  ReleaseIndex index;
};

/// The package of `members`, built by make_raw_zip (members with_blocks are cut with `bounds`),
/// and its index; throws when zlib fails or a member has trailing zeros.
Release make_release(const std::vector<RawMember>& members,
                     const BlockBounds& bounds = TEST_BLOCK_BOUNDS);

}  // namespace testing_support
