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

// Calls `take` with the runs of `pieces` that hold the `size` bytes at `offset`, in order, until
// it refuses one; false when it refuses, or when the pieces end before those bytes do.
bool for_each_run(PackagePieces pieces, uint64_t offset, uint64_t size,
                  const std::function<bool(std::span<const char>)>& take) {
  for (const std::span<const char> run : pieces) {
    if (size == 0) break;
    if (offset >= run.size()) {
      offset -= run.size();
      continue;
    }
    const size_t length = static_cast<size_t>(std::min<uint64_t>(run.size() - offset, size));
    if (!take(run.subspan(static_cast<size_t>(offset), length))) return false;
    offset = 0;
    size -= length;
  }
  return size == 0;
}

// The bytes all the runs hold together.
uint64_t total_bytes(PackagePieces pieces) {
  uint64_t total = 0;
  for (const std::span<const char> run : pieces) total += run.size();
  return total;
}

}  // namespace

ReadArchive read_from(PackagePieces pieces) {
  return [pieces](uint64_t offset, char* into, size_t size) {
    return for_each_run(pieces, offset, size, [&into](std::span<const char> run) {
      std::memcpy(into, run.data(), run.size());
      into += run.size();
      return true;
    });
  };
}

HeldPackage hold_package(PackagePieces pieces, zip_t* archive) {
  return {pieces, central_entries(read_from(pieces), total_bytes(pieces), archive)};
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
  const auto local = read_local_header(read_from(package.pieces), entry.header_offset);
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
    whole = for_each_run(package.pieces, local->data_offset, entry.compressed_size, pass);
  } else {
    if (auto started = inflater.start(); !started) return unreadable(started.error().error);
    whole = for_each_run(package.pieces, local->data_offset, entry.compressed_size,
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
