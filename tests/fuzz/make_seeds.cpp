// Writes the fuzzer's seed archives into a folder: the packages and the hostile archives that the
// tests build, so that fuzzing starts from every shape of archive the tests know.
// Usage: make_seeds <folder>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/raw_zip.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Linux file systems commonly take at most 255 bytes for one part of a path. The long-name seed
// puts plugins/ before it, so that part is at the limit and the whole name is 263 bytes.
constexpr size_t LONGEST_NAME = 255;
constexpr uint64_t INFLATING_ZEROS = 1 << 20;  // a small bomb: about a kilobyte deflated
// Must differ from the real CRC-32 of the crc seed's contents, or that seed would be an ordinary
// archive.
constexpr uint32_t BAD_CRC = 0xdeadbeef;
constexpr uint16_t IMPLODED = 6;
constexpr size_t SPREAD_BYTES = 3000;
constexpr uint32_t DECLARED_BYTES = 1000;  // far less than the member inflates to
constexpr size_t SHARING_ENTRIES = 8;

std::vector<Member> package() {
  return {{"tavena-linux_x64", "#!/bin/sh\necho tavena\n"},
          {"tavena.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>"},
          {"plugins/", ""},
          {"plugins/updater", "#!/bin/sh\necho updater\n"}};
}

std::string spread() {
  std::string bytes;
  // 7919 leaves 239 when divided by 256, so each byte is 17 less than the one before, wrapping
  // round: 0, 239, 222, 205. As 239 is odd, all 256 values come up before the pattern repeats.
  for (size_t i = 0; i < SPREAD_BYTES; ++i) bytes += static_cast<char>(i * 7919u % 256);
  return bytes;
}

// The first of each pair becomes a file name in main, so two seeds with one name would share a
// file. Strings that hold a zero byte are given their length, 3 and 18, since a bare literal would
// end at the zero.
std::vector<std::pair<std::string, std::string>> seeds() {
  // Built once for two seeds: the truncated one is its first half, without the end record that a
  // ZIP archive closes with.
  const std::string whole = make_zip(package());
  return {
      {"package", whole},
      {"empty", make_zip({})},
      {"nested", make_zip({{"a.txt", "A"}, {"sub/deep/b.bin", std::string("\0\1\2", 3)}})},
      {"climbing", make_zip({{"../../evil", "E"}, {"x/../../y", "Y"}, {"/etc/passwd", "P"}})},
      {"dots", make_zip({{"../", ""}, {"..", "lost"}, {"./", ""}, {"a/./b/../c", "C"}})},
      {"binary", make_zip({{"big.bin", spread()}, {"empty", ""}})},
      {"truncated", whole.substr(0, whole.size() / 2)},
      {"crc", make_raw_zip({RawMember("a", "new").with_crc(BAD_CRC)})},
      {"encrypted",
       make_raw_zip({RawMember("a", "sealed").with_method(kStored).with_flags(kEncryptedFlag)})},
      {"imploded", make_raw_zip({RawMember("a", "imploded").with_method(IMPLODED)})},
      {"stored", make_raw_zip({RawMember("a", "plain").with_method(kStored)})},
      {"long-name", make_raw_zip({RawMember("plugins/" + std::string(LONGEST_NAME, 'L'), "long")})},
      {"nul", make_raw_zip({RawMember(std::string("nul\0/../../escaped", 18), "N")})},
      {"backslashes", make_raw_zip({RawMember("..\\..\\evil", "E")})},
      {"duplicates", make_raw_zip({RawMember("dup", "first"), RawMember("dup", "second")})},
      {"file-then-folder", make_raw_zip({RawMember("x", "file"), RawMember("x/")})},
      {"folder-then-file", make_raw_zip({RawMember("x/"), RawMember("x", "file")})},
      {"symlinks",
       make_raw_zip({RawMember("up", "../..").with_mode(kSymlinkMode), RawMember("up/evil", "E")})},
      {"bomb", make_raw_zip({RawMember("big.bin").with_trailing_zeros(INFLATING_ZEROS)})},
      {"past-declared-size", make_raw_zip({RawMember("a", "A"),
                                           RawMember("big.bin")
                                               .with_trailing_zeros(INFLATING_ZEROS)
                                               .with_declared_size(DECLARED_BYTES),
                                           RawMember("c", "C")})},
      {"shared-stream-one-name", make_stream_sharing_zip(SHARING_ENTRIES, false)},
      {"shared-stream-many-names", make_stream_sharing_zip(SHARING_ENTRIES, true)},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_seeds <folder>\n", stderr);
    return 2;
  }
  const fs::path folder = argv[1];
  // Makes missing parents too and accepts a folder that is already there; a failure throws, so no
  // seed is written.
  fs::create_directories(folder);
  for (const auto& [name, bytes] : seeds()) write_file(folder / (name + ".zip"), bytes);
  return 0;
}
