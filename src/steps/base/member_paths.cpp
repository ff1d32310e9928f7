/*
 * Cuts a relative path in two at its last slash.
 */
#include "steps/base/member_paths.h"

std::string parent_of(std::string_view relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(relative.substr(0, slash));
}

std::string base_of(std::string_view relative) {
  // Without a slash, npos + 1 wraps to 0, which keeps the whole path.
  return std::string(relative.substr(relative.rfind('/') + 1));
}
