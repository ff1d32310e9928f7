/*
 * Checks how a relative path is cut in two at its last slash: without a slash the parent is empty
 * and the base is the whole text, so an empty path gives two empty parts.
 */
#include "steps/base/member_paths.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

TEST(MemberPaths, SplitsAtTheLastSlash) {
  struct Case {
    std::string_view relative;
    std::string_view parent;
    std::string_view base;
  };
  const std::vector<Case> cases = {
      {"tavena", "", "tavena"},
      {"lib/libtavena.so", "lib", "libtavena.so"},
      {"share/icons/hicolor/tavena.png", "share/icons/hicolor", "tavena.png"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parent_of(c.relative), c.parent) << c.relative;
    EXPECT_EQ(base_of(c.relative), c.base) << c.relative;
  }
}
