// libFuzzer target: each input is a package held in memory, opened and extracted into a fresh
// folder as the download step does. Beyond the sanitizers' own checks, every input must leave
// nothing outside that folder, nothing in it but plain files, folders and links that lead to a
// place inside it, no temporary, and no file larger than the size its member declares.
// The same bytes are also unpacked as they would arrive over the network, a speculative reader
// inflating them piece by piece and the extraction taking over the files that match the central
// directory: whatever the bytes, that must end exactly as the extraction from memory does, with
// the same outcome and the same files, byte for byte and mode for mode. Where the extraction, which
// reads the members raw and inflates them with ISA-L, succeeds, each file it wrote must hold what
// libzip's own reading (through zlib) gives for the member, wherever libzip reads one.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "steps/base/files.h"
#include "steps/unpack/extract.h"
#include "steps/unpack/stream_unpack.h"
#include "support/extract_in_memory.h"

namespace fs = std::filesystem;

namespace {

constexpr rlim_t FILE_SIZE_LIMIT_BYTES = 16 << 20;  // a bomb fails its write instead of the disk
constexpr const char* FOLDER_TEMPLATE = "tavena-fuzz-XXXXXX";
constexpr const char* PREFERRED_TEMPORARY_ROOT = "/dev/shm";  // memory-backed: quick to write
// The installation folder lies this deep below the root, so that a member climbing out by up to
// this many levels lands where the check looks.
constexpr const char* NESTING[] = {"a", "b", "c", "d"};
// The speculative reader gets the input in pieces of one of these sizes, chosen by the input's
// size, so that headers and data split at every kind of place.
constexpr size_t PIECE_BYTES[] = {1, 7, 64, 4096};
// Every other input arrives as a body of unannounced length does, in fragments of this size: so
// that headers, data and the central directory straddle the fragments' ends.
constexpr size_t FRAGMENT_BYTES = 61;
// Beside the installation folder, the same package unpacked as it arrives.
constexpr const char* STREAMED_FOLDER = "streamed";

fs::path root;  // made once per process

[[noreturn]] void violated(const std::string& what, const fs::path& path) {
  std::fprintf(stderr, "extract_fuzzer: %s: %s\n", what.c_str(), path.c_str());
  std::abort();
}

// The one child each level from the root down to the installation folder may have.
void check_nothing_beside(const fs::path& install) {
  fs::path level = root;
  for (const char* child : NESTING) {
    for (const auto& entry : fs::directory_iterator(level)) {
      if (entry.path().filename() != child) violated("written outside the folder", entry.path());
    }
    level /= child;
  }
  for (const auto& entry : fs::directory_iterator(level)) {
    if (entry.path() != install && entry.path().filename() != STREAMED_FOLDER) {
      violated("written outside the folder", entry.path());
    }
  }
}

// Whether every part of the relative `path` names an entry inside the folder it is taken in.
bool is_safe(std::string_view path) {
  if (path.empty()) return true;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The members' safe paths and every folder leading to one, each with the most bytes a file there
// may hold: the largest size a member of that path declares (none for a folder's path).
using AllowedPaths = std::map<std::string, uint64_t>;

// Whether the link at `link` leads, through whatever links follow it, to a place inside `install`.
bool leads_inside(const fs::path& install, const fs::path& link) {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(link, error);
  if (error) return true;  // links the kernel gives up on lead nowhere
  const fs::path top = fs::weakly_canonical(install);
  return std::mismatch(top.begin(), top.end(), resolved.begin(), resolved.end()).first == top.end();
}

// Every entry under `install` must be a plain file, a folder or a link that leads inside, and one
// of the members' safe paths or a folder leading to one: anything else (a temporary left behind,
// say) is a stray. No file may hold more than its member declares.
void check_contents(const fs::path& install, const AllowedPaths& allowed) {
  for (const auto& entry : fs::recursive_directory_iterator(install)) {
    const fs::file_status status = entry.symlink_status();
    if (!fs::is_regular_file(status) && !fs::is_directory(status) && !fs::is_symlink(status)) {
      violated("neither a plain file, a folder nor a link", entry.path());
    }
    if (fs::is_symlink(status) && !leads_inside(install, entry.path())) {
      violated("a link that leads out of the folder", entry.path());
    }
    const auto found = allowed.find(entry.path().lexically_relative(install).string());
    if (found == allowed.end()) violated("stray entry", entry.path());
    if (fs::is_regular_file(status) && entry.file_size() > found->second) {
      violated("larger than its member declares", entry.path());
    }
  }
}

AllowedPaths allowed_paths(zip_t* archive, const std::vector<std::string>& names) {
  AllowedPaths allowed;
  for (size_t index = 0; index < names.size(); ++index) {
    const std::string path = safe_member_path(names[index]);
    if (!is_safe(path)) violated("unsafe path kept", names[index]);
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      allowed[path.substr(0, slash)] = UINT64_MAX;
    }
    zip_stat_t status;
    zip_stat_init(&status);
    const bool sized =
        zip_stat_index(archive, index, 0, &status) == 0 && (status.valid & ZIP_STAT_SIZE) != 0;
    if (!path.empty()) {
      uint64_t& most = allowed[path];
      most = names[index].ends_with('/') ? UINT64_MAX
                                         : std::max(most, sized ? status.size : UINT64_MAX);
    }
  }
  return allowed;
}

// The bytes libzip's own reading gives for the member at `index`; none when it can't read it all.
std::optional<std::string> libzip_contents(zip_t* archive, zip_uint64_t index) {
  zip_file_t* member = zip_fopen_index(archive, index, 0);
  if (member == nullptr) return std::nullopt;
  std::string contents;
  char buffer[64 * 1024];
  zip_int64_t got = 0;
  while ((got = zip_fread(member, buffer, sizeof buffer)) > 0) contents.append(buffer, got);
  zip_fclose(member);
  if (got < 0) return std::nullopt;
  return contents;
}

// Every plain file under `install` holds what libzip reads for the last member placed there.
void check_against_libzip(zip_t* archive, const std::vector<std::string>& names,
                          const fs::path& install) {
  std::map<std::string, zip_uint64_t> last;
  for (size_t index = 0; index < names.size(); ++index)
    last[safe_member_path(names[index])] = index;
  for (const auto& entry : fs::recursive_directory_iterator(install)) {
    if (!fs::is_regular_file(entry.symlink_status())) continue;
    const auto found = last.find(entry.path().lexically_relative(install).string());
    if (found == last.end()) continue;  // a stray entry, told by check_contents
    const auto expected = libzip_contents(archive, found->second);
    if (!expected) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string held{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (held != *expected) violated("a file that differs from libzip's reading", entry.path());
  }
}

// What a folder holds: each entry's relative path with its type, mode bits and contents (a link's
// target for a link).
using Tree = std::map<std::string, std::tuple<fs::file_type, fs::perms, std::string>>;

Tree read_tree(const fs::path& folder) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const fs::file_status status = entry.symlink_status();
    std::string contents;
    if (fs::is_regular_file(status)) {
      std::ifstream file(entry.path(), std::ios::binary);
      contents.assign(std::istreambuf_iterator<char>(file), {});
    } else if (fs::is_symlink(status)) {
      contents = fs::read_symlink(entry.path()).string();
    }
    tree[entry.path().lexically_relative(folder).string()] = {status.type(), status.permissions(),
                                                              contents};
  }
  return tree;
}

// The package's bytes copied into fragments of FRAGMENT_BYTES, the last one shorter.
std::vector<std::string> fragments_of(std::span<const char> package) {
  std::vector<std::string> fragments;
  fragments.reserve(package.size() / FRAGMENT_BYTES + 1);
  for (size_t at = 0; at < package.size(); at += FRAGMENT_BYTES) {
    fragments.emplace_back(package.data() + at, std::min(FRAGMENT_BYTES, package.size() - at));
  }
  return fragments;
}

// Unpacks the package into `folder` as the download does: the speculative readers, making their
// nameless files in `nameless`, get the bytes in pieces while they are published, in one run or
// in fragments, and the extraction takes over every file whose member the central directory
// agrees with. Error records name `shown`.
StepOutcome<void> extract_streamed(std::span<const char> package, zip_t* archive,
                                   const fs::path& folder, const fs::path& nameless,
                                   const std::string& shown) {
  const bool fragmented = package.size() / std::size(PIECE_BYTES) % 2 == 1;
  const std::vector<std::string> fragments =
      fragmented ? fragments_of(package) : std::vector<std::string>();
  std::vector<std::span<const char>> runs;
  for (const std::string& fragment : fragments) runs.emplace_back(fragment);
  if (!fragmented) runs.push_back(package);
  ZipArchive pieced;
  if (fragmented) {
    auto opened = open_archive(runs);
    if (!opened) violated("the archive does not open from fragments", opened.error().error);
    pieced = std::move(*opened);
    archive = pieced.get();
  }
  auto bytes = fragmented ? std::make_unique<ArrivingBytes>(FRAGMENT_BYTES, fragments.size())
                          : std::make_unique<ArrivingBytes>(package.data());
  Speculation speculation(*bytes, nameless.string());
  const size_t piece = PIECE_BYTES[package.size() % std::size(PIECE_BYTES)];
  for (size_t at = 0, added = 0; at < package.size();) {
    at += std::min(piece, package.size() - at);
    while (fragmented && added * FRAGMENT_BYTES < at)
      bytes->add_fragment(fragments[added++].data());
    bytes->publish(at);
  }
  bytes->finish();
  const auto entries = central_entries(*bytes, archive);
  (void)speculation.settle(entries, [](const Occupied&) { return StepOutcome<void>(); });
  const auto handle = open_folder(folder.string());
  if (!handle) violated("can't open the streamed folder", folder);
  return extract_members(archive, runs, handle->get(), shown, EXTRACT_THREADS,
                         speculated_files(speculation, entries));
}

// The streamed extraction must end as the one from memory did, leaving the same files.
void check_streamed(std::span<const char> package, zip_t* archive, const fs::path& install,
                    const StepOutcome<void>& from_memory) {
  const fs::path streamed = install.parent_path() / STREAMED_FOLDER;
  fs::create_directories(streamed);
  const auto outcome =
      extract_streamed(package, archive, streamed, install.parent_path(), install.string());
  if (outcome.has_value() != from_memory.has_value() ||
      (!outcome && outcome.error().error != from_memory.error().error)) {
    violated("the streamed extraction ends otherwise: " +
                 (outcome ? std::string("success") : outcome.error().error),
             from_memory ? "success" : from_memory.error().error);
  }
  if (read_tree(streamed) != read_tree(install)) {
    violated("the streamed extraction leaves other files", streamed);
  }
  fs::remove_all(streamed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const rlimit bound{FILE_SIZE_LIMIT_BYTES, FILE_SIZE_LIMIT_BYTES};
  signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &bound);
  std::error_code error;
  const fs::path base = fs::is_directory(PREFERRED_TEMPORARY_ROOT, error)
                            ? fs::path(PREFERRED_TEMPORARY_ROOT)
                            : fs::temp_directory_path();
  std::string pattern = (base / FOLDER_TEMPLATE).string();
  if (mkdtemp(pattern.data()) == nullptr) violated("can't make a scratch folder", base);
  root = pattern;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fs::path install = root;
  for (const char* child : NESTING) install /= child;
  install /= "install";
  fs::create_directories(install);

  AllowedPaths allowed;
  auto archive = open_archive(std::span(reinterpret_cast<const char*>(data), size));
  if (archive) {
    if (auto names = member_names(archive->get())) {
      (void)format_member_list(*names);
      allowed = allowed_paths(archive->get(), *names);
    }
    const std::span package(reinterpret_cast<const char*>(data), size);
    const auto from_memory = testing_support::extract_members(package, install.string());
    if (const auto names = member_names(archive->get()); from_memory && names) {
      check_against_libzip(archive->get(), *names, install);
    }
    check_streamed(package, archive->get(), install, from_memory);
  }

  check_nothing_beside(install);
  check_contents(install, allowed);
  fs::remove_all(install);
  return 0;
}
