// The parts of a member's path relative to the installation folder, as the central directory
// names it: parts joined by "/".
#pragma once

#include <string>
#include <string_view>

/// The folder part of the relative path `relative`: what comes before its last "/", empty for a
/// path at the top. Cannot fail.
std::string parent_of(std::string_view relative);

/// The last part of the relative path `relative`: what comes after its last "/", the whole path
/// at the top. Cannot fail.
std::string base_of(std::string_view relative);
