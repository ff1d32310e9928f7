// Reading members raw from the package held in memory: the central directory says where each
// lies, how it is stored and what it inflates to; its local header where its data starts. The
// bytes are inflated through RawInflater and checked against the central directory's CRC-32 and
// sizes. libzip's reading is used only for opening the archive and checking it.
#pragma once

#include <zip.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "steps/base/step_outcome.h"
#include "steps/unpack/archive.h"
#include "steps/unpack/inflate.h"
#include "steps/unpack/zip_records.h"

/// A package's bytes held in memory as runs, with where each run starts in the package.
struct HeldRuns {
  PackagePieces pieces;
  std::vector<uint64_t> starts;  // one per run, ascending
};

/// A package held in memory, opened and checked by libzip, with its central directory as read
/// from its own bytes.
struct HeldPackage {
  HeldRuns runs;
  /// In archive order; empty where the record can't be read or libzip read it otherwise.
  std::vector<std::optional<CentralEntry>> entries;
};

/// The runs `runs` as one archive to read records from; the runs must outlive the reader.
ReadArchive read_from(const HeldRuns& runs);

/// The package in `pieces`, opened and checked as `archive`, with its central directory; throws
/// std::bad_alloc when there is no memory for it.
HeldPackage hold_package(PackagePieces pieces, zip_t* archive);

/// Takes the next of a member's bytes; an error stops the reading and is its outcome.
using MemberSink = std::function<StepOutcome<void>(std::span<const char> bytes)>;

/// Passes the inflated bytes of the member at `index`, stored as `name`, to `take`, inflated
/// through `inflater`. Fails with "can't read member <name>: <reason>": "it holds more than the N
/// bytes it declares" before the excess is passed on, "CRC error", "it holds fewer than the N
/// bytes it declares", "Zlib error: data error" for a damaged stream, "No password provided",
/// "Compression method not supported", or why its records can't be read; or with what `take`
/// failed with.
StepOutcome<void> read_member(const HeldPackage& package, size_t index, const std::string& name,
                              RawInflater& inflater, const MemberSink& take);

/// Writes the inflated bytes of the member at `index`, stored as `name`, into `fd` as read_member
/// reads them; fails as it does, or with "can't write <target>: <reason>".
StepOutcome<void> copy_member(const HeldPackage& package, size_t index, const std::string& name,
                              const std::string& target, int fd, RawInflater& inflater);
