// A package read as the installer reads one whose last byte has arrived.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "steps/unpack/central_directory.h"

namespace testing_support {

/// The central directory's entries of `package`, arrived whole, as the installer reads them; none
/// when libzip refuses the package.
std::vector<std::optional<CentralEntry>> central_entries_of(const std::string& package);

/// The central directory entry that states the member as its local header `local` does.
CentralEntry listed_as(const LocalHeader& local);

}  // namespace testing_support
