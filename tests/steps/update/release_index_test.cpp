// The release index read and written: a round trip through its text, and every way a text that
// departs from the form, or claims what no package holds, is refused with the line it is on.
#include "steps/update/release_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "steps/unpack/links.h"

namespace {

// Spares spelling out hashes in hexadecimal: "ab" taken 64 times is 128 digits, the 64 bytes of
// the package's hash, and "11" taken 32 times is the 32 bytes of a member's.
std::string repeated(std::string_view pair, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += pair;
  return text;
}

// The parsed side of a hash written as one repeated pair of digits: filled(0x11) is what 32 pairs
// of "11" must read as.
ContentHash filled(unsigned char byte) {
  ContentHash hash;
  hash.fill(byte);
  return hash;
}

// An index of a stored member whose name needs escapes and a deflated member of two blocks.
const std::string PACKAGE_HASH = repeated("ab", 64);
// The layout adds up, and the refusals below break it. The stored member's data runs from 40 for
// 10 bytes to 50, where big's header starts; big's data runs from 84 for 600 bytes to 684, inside
// the package's 1000. Its blocks hold 1000 + 500 = 1500 bytes, compressed to 400 + 200 = 600.
// PACKAGE_HASH has to stand above, because the two are initialised in the order they are defined.
const std::string INDEX_TEXT =
    "tavena-release-index 2\n"
    "package 1000 " +
    PACKAGE_HASH +
    "\n"
    "blocks 64 256 1024\n"
    "member a%20b%25/%C3%BC 0 0 40 10 10 " +
    repeated("11", 32) +
    " 0\n"
    "member big 8 50 84 600 1500 " +
    repeated("22", 32) +
    " 2\n"
    "block 1000 400 " +
    repeated("33", 32) +
    "\n"
    "block 500 200 " +
    repeated("44", 32) +
    "\n"
    "end 2\n";

// Spelled out apart from the parser, so that a mistake shared by reader and writer still shows. A
// change to INDEX_TEXT has to be made here too.
ReleaseIndex expected_index() {
  ReleaseIndex index;
  index.package_size = 1000;
  index.package_hash.fill(0xab);
  index.bounds = {64, 256, 1024};
  index.members.push_back({"a b%/\xC3\xBC", 0, 0, 40, 10, 10, filled(0x11), {}, {}});
  // Block lines carry only sizes and a hash, so the reader has to sum the offsets: the second
  // block starts at 1000 in the member, after the first one's 1000 bytes, and at 84 + 400 = 484 in
  // the package.
  index.members.push_back({"big",
                           8,
                           50,
                           84,
                           600,
                           1500,
                           filled(0x22),
                           {{0, 1000, 84, 400, filled(0x33)}, {1000, 500, 484, 200, filled(0x44)}},
                           {}});
  return index;
}

// INDEX_TEXT with the first `from` replaced by `to`.
std::string changed(std::string_view from, std::string_view to) {
  std::string text = INDEX_TEXT;
  const size_t at = text.find(from);
  // A pattern that INDEX_TEXT no longer holds is named in the failure before replace, given npos,
  // throws std::out_of_range.
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// The parsed fields are compared as well as the text, because a round trip alone would pass over a
// field that is misread and written back the same way.
TEST(ReleaseIndex, ReadsWhatItWrites) {
  const auto index = parse_index(INDEX_TEXT);
  ASSERT_TRUE(index) << index.error().error;
  EXPECT_EQ(*index, expected_index());
  EXPECT_EQ(format_index(*index), INDEX_TEXT);
}

TEST(ReleaseIndex, EscapesEveryByteOutsidePrintableAscii) {
  ReleaseIndex index = expected_index();
  // Only the stored member stays, so there is one name to read back and no blocks to keep
  // consistent.
  index.members.resize(1);
  std::string every_byte;
  // Starts at 1 because the reader refuses a name that holds a NUL byte.
  for (int byte = 1; byte < 256; ++byte) every_byte += static_cast<char>(byte);
  index.members[0].name = every_byte;
  const auto read = parse_index(format_index(index));
  ASSERT_TRUE(read) << read.error().error;
  EXPECT_EQ(read->members[0].name, every_byte);
}

// A broken text and the whole message it must give, line number included, so a refusal for another
// reason or on another line fails the test.
struct Refusal {
  std::string text;
  std::string error;
};

// Where one change breaks two rules, the expected message fixes which check comes first: big
// turned to method 0 still has its two blocks, yet it is refused for its differing sizes, 600 and
// 1500.
TEST(ReleaseIndex, RefusesWhatNoPackageHolds) {
  const std::string member_big = "member big 8 50 84 600 1500 ";
  // Several numbers sit just past a limit. A header at 75 leaves 25 bytes after the first member's
  // end at 50, one more than the longest data descriptor. A header from 50 to 60 is shorter than
  // the fixed 30 bytes, and one up to 131200 takes 131150, over 30 + 2 * 65535 = 131100. Data of
  // 917 bytes from 84 ends at 1001, past 1000. A size of 18446744073709551600 added to 84 wraps
  // round to 68 in 64 bits, so a plain sum would not catch it.
  const std::vector<Refusal> refusals = {
      {"", "an index cut short on line 1"},
      {changed("index 2", "index 1"), "not a release index of version 2 on line 1"},
      {changed("index 2", "index 3"), "not a release index of version 2 on line 1"},
      {changed("index 2\n", "index 2\r\n"), "not a release index of version 2 on line 1"},
      {INDEX_TEXT.substr(0, INDEX_TEXT.size() - 1), "a line without its end on line 8"},
      {INDEX_TEXT.substr(0, INDEX_TEXT.find("block 1000")), "an index cut short on line 6"},
      {changed("package 1000", "package 01000"), "a malformed package line on line 2"},
      {changed(PACKAGE_HASH, repeated("AB", 64)), "a malformed package line on line 2"},
      {changed(PACKAGE_HASH, repeated("ab", 63)), "a malformed package line on line 2"},
      {changed("blocks 64 256 1024", "blocks 64 256"), "a malformed blocks line on line 3"},
      {changed("blocks 64 256 1024", "blocks 64 2048 1024"),
       "block bounds that no chunker takes on line 3"},
      {changed("blocks 64 256 1024", "blocks 0 256 1024"),
       "block bounds that no chunker takes on line 3"},
      {changed("member a", "memb a"), "an unknown record on line 4"},
      {changed("a%20b", "a b"), "a malformed member line on line 4"},
      {changed("a%20b", "a%41b"), "a malformed member line on line 4"},
      {changed("%C3%BC", "%c3%BC"), "a malformed member line on line 4"},
      {changed("%C3%BC", "%C3%B"), "a malformed member line on line 4"},
      {changed("40 10 10", "40 +10 10"), "a malformed member line on line 4"},
      {changed("40 10 10", "40 10  10"), "a malformed member line on line 4"},
      {changed("40 10 10", "40 10 18446744073709551616"), "a malformed member line on line 4"},
      {changed("member big 8", "member big 9"), "a method other than 0 and 8 on line 5"},
      {changed("big 8 50", "big 8 49"), "a member that overlaps the one before on line 5"},
      {changed("big 8 50 84", "big 8 75 109"),
       "a gap after the member before that no data descriptor fills on line 5"},
      {changed("big 8 50 84", "big 8 50 60"), "a local header of a size no member has on line 5"},
      {changed("big 8 50 84", "big 8 50 131200"),
       "a local header of a size no member has on line 5"},
      {changed("84 600", "84 917"), "a member past the package on line 5"},
      {changed("84 600", "84 18446744073709551600"), "a member past the package on line 5"},
      {changed("40 10 10", "40 10 11"), "a stored member whose sizes differ on line 4"},
      {changed(repeated("11", 32) + " 0\n", repeated("11", 32) + " 1\n"),
       "blocks on a member that is not deflated on line 4"},
      {changed("big 8", "big 0"), "a stored member whose sizes differ on line 5"},
      {changed("a%20b%25/%C3%BC", "big"), "a name listed twice on line 5"},
      {changed("a%20b%25/%C3%BC", "%00f0140"), "a name that holds a NUL byte on line 4"},
      {changed("a%20b%25/%C3%BC", "data/f0010%00evil"), "a name that holds a NUL byte on line 4"},
      {changed(repeated("22", 32) + " 2\n", repeated("22", 32) + " 3\n"),
       "fewer blocks than the member line counts on line 8"},
      {changed("member big", "block 10 10 " + repeated("55", 32) + "\nmember big"),
       "a block line outside a member's blocks on line 5"},
      {changed("block 1000 400", "block 1000 400 1"), "a malformed block line on line 6"},
      {changed("block 1000", "block 1025"), "a block of a size outside the bounds on line 6"},
      {changed("block 500 200", "block 0 200"), "a block of a size outside the bounds on line 7"},
      {changed("block 500 200", "block 500 0"), "a block of a size outside the bounds on line 7"},
      {changed("block 500", "block 600"), "blocks that reach past their member on line 7"},
      {changed("block 500 200", "block 500 201"), "blocks that reach past their member on line 7"},
      {changed("block 500", "block 400"), "blocks that do not fill their member on line 7"},
      {changed("block 500 200", "block 500 199"), "blocks that do not fill their member on line 7"},
      {changed("end 2", "end 3"), "an end that counts other members on line 8"},
      {changed("end 2", "end 2 "), "a malformed end line on line 8"},
      {INDEX_TEXT + "end 2\n", "text after the end on line 9"},
      {INDEX_TEXT + std::string(MOST_INDEX_BYTES, '\n'), "it is larger than 67108864 bytes"},
  };
  // The last text would also fail as text after the end, so its message shows that the size is
  // checked before the lines are. ASSERT_FALSE stops at a text that is taken, since there would be
  // no error to read.
  for (const Refusal& refusal : refusals) {
    const auto index = parse_index(refusal.text);
    ASSERT_FALSE(index) << refusal.error;
    EXPECT_EQ(index.error().error, refusal.error);
  }
}

// Puts the high four bits first and uses lower case, the only case the reader takes for the
// package's hash.
std::string hex(const ContentHash& hash) {
  std::string text;
  for (const unsigned char byte : hash) {
    text += "0123456789abcdef"[byte >> 4];
    text += "0123456789abcdef"[byte & 0xf];
  }
  return text;
}

// INDEX_TEXT with a link member after the others: "lib/libfoo.so -> libfoo.so.1" as `target`
// escapes it, its size and hash those of `bytes`.
std::string with_link(std::string_view target = "libfoo.so.1",
                      std::string_view bytes = "libfoo.so.1") {
  std::string text = INDEX_TEXT;
  // The longest target used below has 4096 bytes and ends at 730 + 4096 = 4826; in a package of
  // 1000 it would be refused as past the package before its length was looked at.
  text.replace(text.find("package 1000"), 12, "package 10000");
  text.replace(text.find("end 2"), 5,
               "member lib/libfoo.so 0 700 730 " + std::to_string(bytes.size()) + " " +
                   std::to_string(bytes.size()) + " " + hex(*content_hash(bytes)) + " 0\nlink " +
                   std::string(target) + "\nend 3");
  return text;
}

TEST(ReleaseIndex, ReadsALinksTargetAfterItsMember) {
  const std::string target = "../lib 1/%libfoo.so.1";
  // The line holds the escaped target while size and hash are those of the plain one, so the
  // reader must undo the escapes before it compares them.
  const std::string text = with_link("../lib%201/%25libfoo.so.1", target);
  const auto index = parse_index(text);
  ASSERT_TRUE(index) << index.error().error;
  ASSERT_EQ(index->members.size(), 3U);
  EXPECT_EQ(index->members[2].link, target);
  EXPECT_EQ(index->members[0].link, std::nullopt);
  EXPECT_EQ(format_index(*index), text);
}

TEST(ReleaseIndex, RefusesALinkThatIsNotItsMembers) {
  const std::string link_line = "link libfoo.so.1\n";
  // One byte over the limit. Its member is given the same bytes, so size and hash agree and only
  // the length can refuse it.
  const std::string long_target(MOST_LINK_TARGET_BYTES + 1, 'a');
  std::string twice = with_link();
  twice.insert(twice.find("end 3"), link_line);
  // A link line has to come straight after its member line, so one after big's blocks is refused
  // too. Under the stored member the target's 11 bytes don't fit the size of 10; "libfoo.so.2" has
  // the right size, so only the hash gives it away. "%41" is refused because a letter is never
  // written as an escape.
  const std::vector<Refusal> refusals = {
      {changed("blocks 64 256 1024\n", "blocks 64 256 1024\n" + link_line),
       "a link line that follows no member line on line 4"},
      {changed("\nend 2", "\n" + link_line + "end 2"),
       "a link line that follows no member line on line 8"},
      {twice, "a link line that follows no member line on line 10"},
      {changed(" 0\nmember big", " 0\n" + link_line + "member big"),
       "a link target that is not its member's bytes on line 5"},
      {with_link("libfoo.so.2"), "a link target that is not its member's bytes on line 9"},
      {with_link("libfoo.so.1 x"), "a malformed link line on line 9"},
      {with_link("lib%41"), "a malformed link line on line 9"},
      {with_link(""), "a malformed link line on line 9"},
      {with_link(long_target, long_target), "a link target longer than 4095 bytes on line 9"},
  };
  for (const Refusal& refusal : refusals) {
    const auto index = parse_index(refusal.text);
    ASSERT_FALSE(index) << refusal.error;
    EXPECT_EQ(index.error().error, refusal.error);
  }
}

TEST(ReleaseIndex, IsAskedForBesideThePackageWithItsQuery) {
  // The suffix belongs to the path: added at the end of the whole address, it would become part of
  // the last query value.
  EXPECT_EQ(index_address("https://h.example/dk-linux.zip?mode=dk&op_system=linux"),
            "https://h.example/dk-linux.zip.index?mode=dk&op_system=linux");
  EXPECT_EQ(index_address("https://h.example/dk-linux.zip"),
            "https://h.example/dk-linux.zip.index");
}

}  // namespace
