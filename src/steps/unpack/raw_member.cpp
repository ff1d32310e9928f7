#include "steps/unpack/raw_member.h"

#include <algorithm>
#include <cstring>

#include "steps/base/files.h"
#include "steps/unpack/central_directory.h"
#include "steps/unpack/crc32.h"

namespace {

// The reasons libzip gave when it read the members, kept as users have seen them.
constexpr const char* DAMAGED_STREAM = "Zlib error: data error";
constexpr const char* CRC_MISMATCH = "CRC error";
constexpr const char* ENCRYPTED = "No password provided";
constexpr const char* UNSUPPORTED_METHOD = "Compression method not supported";

// Calls `take` with the runs of `runs` that hold the `size` bytes at `offset`, in order, until it
// refuses one; false when it refuses, or when the runs end before those bytes do. The first run
// is found by halving: a body of unannounced length is held in many.
bool for_each_run(const HeldRuns& runs, uint64_t offset, uint64_t size,
                  const std::function<bool(std::span<const char>)>& take) {
  const auto after = std::ranges::upper_bound(runs.starts, offset);
  if (after == runs.starts.begin()) return size == 0;
  for (size_t at = static_cast<size_t>(after - runs.starts.begin()) - 1;
       size > 0 && at < runs.pieces.size(); ++at) {
    const std::span<const char> run = runs.pieces[at];
    const uint64_t skip = offset - runs.starts[at];
    if (skip >= run.size()) continue;  // offset lies at or past the end of the last bytes
    const size_t length = static_cast<size_t>(std::min<uint64_t>(run.size() - skip, size));
    if (!take(run.subspan(static_cast<size_t>(skip), length))) return false;
    offset += length;
    size -= length;
  }
  return size == 0;
}

// `pieces` with where each starts; the total is the last start plus the last run's size.
HeldRuns index_runs(PackagePieces pieces) {
  HeldRuns runs{pieces, {}};
  runs.starts.reserve(pieces.size());
  uint64_t start = 0;
  for (const std::span<const char> run : pieces) {
    runs.starts.push_back(start);
    start += run.size();
  }
  return runs;
}

// The bytes all the runs hold together.
uint64_t total_bytes(const HeldRuns& runs) {
  return runs.pieces.empty() ? 0 : runs.starts.back() + runs.pieces.back().size();
}

}  // namespace

ReadArchive read_from(const HeldRuns& runs) {
  return [&runs](uint64_t offset, char* into, size_t size) {
    return for_each_run(runs, offset, size, [&into](std::span<const char> run) {
      std::memcpy(into, run.data(), run.size());
      into += run.size();
      return true;
    });
  };
}

HeldPackage hold_package(PackagePieces pieces, zip_t* archive) {
  HeldPackage package{index_runs(pieces), {}};
  package.entries = central_entries(read_from(package.runs), total_bytes(package.runs), archive);
  return package;
}

// The bytes are counted against the declared size as they come, and summed; the CRC is checked
// before the count once they end, as libzip did, so that a member cut short and one that only
// declares too much fail as before.
StepOutcome<void> read_member(const HeldPackage& package, size_t index, const std::string& name,
                              RawInflater& inflater, const MemberSink& take) {
  const auto unreadable = [&name](const std::string& reason) {
    return fail("can't read member " + name + ": " + reason);
  };
  if (index >= package.entries.size() || !package.entries[index]) {
    return unreadable("its central directory record does not match the package");
  }
  const CentralEntry& entry = *package.entries[index];
  if ((entry.flags & zip_flag::ENCRYPTED) != 0) return unreadable(ENCRYPTED);
  if (entry.method != zip_method::STORED && entry.method != zip_method::DEFLATED) {
    return unreadable(UNSUPPORTED_METHOD);
  }
  const auto local = read_local_header(read_from(package.runs), entry.header_offset);
  if (!local) return unreadable(local.error().error);

  uint64_t held = 0;
  uint32_t crc = 0;
  std::optional<ErrorRecord> stopped;
  const InflatedSink pass = [&](std::span<const char> bytes) {
    if (bytes.size() > entry.size - held) {
      stopped =
          unreadable("it holds more than the " + std::to_string(entry.size) + " bytes it declares")
              .error();
      return false;
    }
    held += bytes.size();
    crc = add_crc32(crc, bytes);
    auto taken = take(bytes);
    if (!taken) stopped = std::move(taken.error());
    return taken.has_value();
  };
  bool ended = true;
  bool whole = false;
  if (entry.method == zip_method::STORED) {
    whole = for_each_run(package.runs, local->data_offset, entry.compressed_size, pass);
  } else {
    if (auto started = inflater.start(); !started) return unreadable(started.error().error);
    whole = for_each_run(package.runs, local->data_offset, entry.compressed_size,
                         [&](std::span<const char> run) {
                           const InflateStep step = inflater.inflate(run, UINT64_MAX, pass);
                           if (step == InflateStep::Refused)
                             stopped = unreadable(DAMAGED_STREAM).error();
                           return step == InflateStep::Taken;
                         });
    ended = inflater.ended();
  }
  if (stopped) return std::unexpected(std::move(*stopped));
  if (!whole) return unreadable("its data reaches past the end of the package");
  if (crc != entry.crc) return unreadable(CRC_MISMATCH);
  if (held != entry.size) {
    return unreadable("it holds fewer than the " + std::to_string(entry.size) +
                      " bytes it declares");
  }
  if (!ended) return unreadable(DAMAGED_STREAM);  // its compressed bytes end before the stream
  return {};
}

StepOutcome<void> copy_member(const HeldPackage& package, size_t index, const std::string& name,
                              const std::string& target, int fd, RawInflater& inflater) {
  return read_member(package, index, name, inflater,
                     [&](std::span<const char> bytes) -> StepOutcome<void> {
                       if (!write_all(fd, bytes.data(), bytes.size())) {
                         return fail("can't write " + target + ": " + errno_text());
                       }
                       return {};
                     });
}
