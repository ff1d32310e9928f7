// tavena-release: makes a package ready to publish. It rewrites the package so that each large
// deflated member can be fetched block by block, and writes the release index beside it, which
// the installer reads to fetch only what changed since the installation it updates.
//   tavena-release [--no-blocks] [--block-aim BYTES] [--blocks-over BYTES] PACKAGE.zip
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "maker/block_rewrite.h"
#include "maker/package_index.h"
#include "steps/base/files.h"
#include "steps/base/text.h"
#include "steps/unpack/archive.h"
#include "steps/update/content_blocks.h"

namespace {

// The content blocks' aim, measured with bench/release-blocks on bench/make-package's realistic
// package (bench/release-results.md). Each full flush costs the deflate stream its window, so
// smaller blocks grow the package: +5.2 % at 16 KiB, +3.0 % at 32, +1.5 % at 64, +0.7 % at 128,
// +0.3 % at 256. Larger blocks make an edit dearer: a rebuilt main executable (2 % of its 64 KiB
// spans changed) fetches 2.7, 3.5, 5.7, 6.3 and 11.1 % of the package. 128 KiB keeps the growth
// well under 2 % and such an edit near 6 %, and the index under 0.8 % of the package.
constexpr uint64_t CONTENT_BLOCK_AIM_BYTES = 128 * 1024;
// No block is shorter than a quarter of the aim or longer than four times it: normalised
// chunking keeps most blocks near the aim, and these bound the rest.
constexpr uint64_t LEAST_PER_AIM = 4;
constexpr uint64_t MOST_PER_AIM = 4;
// Members from this size on are cut into content blocks, at least 32 of them, so that a small edit
// fetches a small part of the member. Smaller members are fetched whole: cutting the realistic
// package's locale files (200 to 630 KiB) too adds 0.26 % to the package, 2 % of their own size,
// to save about 100 KiB on an edit of one of them.
constexpr uint64_t CONTENT_BLOCKS_FROM_BYTES = 4 * 1024 * 1024;
// zip's default level, which the packages are made with: the rewritten members deflate alike.
constexpr int DEFLATE_LEVEL = 6;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr double PERCENT = 100.0;

struct Options {
  std::string package;
  bool blocks = true;
  uint64_t aim = CONTENT_BLOCK_AIM_BYTES;
  uint64_t blocks_from = CONTENT_BLOCKS_FROM_BYTES;
};

std::optional<Options> read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const bool has_value = i + 1 < argc;
    if (argument == "--no-blocks") {
      options.blocks = false;
    } else if (argument == "--block-aim" && has_value) {
      const auto aim = decimal_number(argv[++i]);
      if (!aim) return std::nullopt;
      options.aim = *aim;
    } else if (argument == "--blocks-over" && has_value) {
      const auto from = decimal_number(argv[++i]);
      if (!from) return std::nullopt;
      options.blocks_from = *from;
    } else if (options.package.empty() && !argument.starts_with("-")) {
      options.package = argument;
    } else {
      return std::nullopt;
    }
  }
  if (options.package.empty()) return std::nullopt;
  return options;
}

StepOutcome<std::string> read_whole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return fail("can't read " + path + ": " + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return fail("can't read " + path + ": " + std::strerror(errno));
  return bytes;
}

// The package rewritten in blocks, or as it is; the blocks of each member.
StepOutcome<RewrittenPackage> in_blocks(std::string package, const Options& options,
                                        const BlockBounds& bounds) {
  if (!options.blocks) return RewrittenPackage{std::move(package), {}};
  auto archive = open_archive(package);
  if (!archive) return std::unexpected(archive.error());
  auto names = member_names(archive->get());
  if (!names) return std::unexpected(names.error());
  auto layout = read_layout(package);
  if (!layout) return fail("can't rewrite the package: " + layout.error().error);
  if (layout->entries.size() != names->size()) {
    return fail(
        "can't rewrite the package: its central directory lists other members than "
        "libzip reads");
  }
  return rewrite_in_blocks(package, archive->get(), *names, *layout,
                           {bounds, options.blocks_from, DEFLATE_LEVEL});
}

// Whether the index at `index_path` describes the package at `package_path`, as check_index
// tells.
StepOutcome<void> written_index_matches(const std::string& package_path,
                                        const std::string& index_path) {
  auto package = read_whole(package_path);
  if (!package) return std::unexpected(package.error());
  auto text = read_whole(index_path);
  if (!text) return std::unexpected(text.error());
  return check_index(*package, *text);
}

int release(const Options& options) {
  const auto started = std::chrono::steady_clock::now();
  struct stat status {};
  if (stat(options.package.c_str(), &status) != 0) {
    std::fprintf(stderr, "tavena-release: can't read %s: %s\n", options.package.c_str(),
                 std::strerror(errno));
    return EXIT_FAILED;
  }
  auto original = read_whole(options.package);
  const BlockBounds bounds{options.aim / LEAST_PER_AIM, options.aim, options.aim * MOST_PER_AIM};
  if (!usable_bounds(bounds)) {
    std::fprintf(stderr, "tavena-release: blocks of %llu bytes are out of bounds\n",
                 static_cast<unsigned long long>(options.aim));
    return EXIT_USAGE;
  }
  const uint64_t original_size = original ? original->size() : 0;
  auto rewritten = original ? in_blocks(std::move(*original), options, bounds)
                            : StepOutcome<RewrittenPackage>(std::unexpected(original.error()));
  auto index = rewritten ? index_package(rewritten->bytes, bounds, rewritten->blocks)
                         : StepOutcome<ReleaseIndex>(std::unexpected(rewritten.error()));
  if (!index) {
    std::fprintf(stderr, "tavena-release: %s: %s\n", options.package.c_str(),
                 index.error().error.c_str());
    return EXIT_FAILED;
  }
  const std::string text = format_index(*index);
  const std::string index_path = options.package + std::string(INDEX_SUFFIX);
  // The package first: an index is never left beside a package it does not describe for longer.
  auto written = options.blocks
                     ? write_whole_file(options.package, rewritten->bytes, status.st_mode & 07777)
                     : StepOutcome<void>();
  if (written) written = write_whole_file(index_path, text, status.st_mode & 0666);
  if (!written) {
    std::fprintf(stderr, "tavena-release: %s\n", written.error().error.c_str());
    return EXIT_FAILED;
  }
  // Both read back from disk as the installer reads them: an index that does not describe the
  // package is never left beside it for scripts/release to sign.
  if (auto checked = written_index_matches(options.package, index_path); !checked) {
    std::remove(index_path.c_str());
    std::fprintf(stderr, "tavena-release: %s: %s\n", options.package.c_str(),
                 checked.error().error.c_str());
    return EXIT_FAILED;
  }
  size_t members_in_blocks = 0;
  size_t blocks = 0;
  for (const IndexedMember& member : index->members) {
    members_in_blocks += member.blocks.empty() ? 0 : 1;
    blocks += member.blocks.size();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto size = static_cast<double>(index->package_size);
  std::printf(
      "tavena-release: %s: %zu members, %zu of them in %zu blocks; %llu bytes, %+.2f %% by "
      "the blocks; index %zu bytes (%.3f %% of the package); %.1f s\n",
      options.package.c_str(), index->members.size(), members_in_blocks, blocks,
      static_cast<unsigned long long>(index->package_size),
      PERCENT * (size - static_cast<double>(original_size)) / static_cast<double>(original_size),
      text.size(), PERCENT * static_cast<double>(text.size()) / size, seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = read_options(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: tavena-release [--no-blocks] [--block-aim BYTES] [--blocks-over BYTES] "
                 "PACKAGE.zip\n");
    return EXIT_USAGE;
  }
  pin_time_zone();
  return release(*options);
}
