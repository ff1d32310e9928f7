// clang-format off
// The release index: what a package holds, member by member, so that an installation can be
// brought up to date by fetching only the members, or the content blocks of large members, that
// differ from the files on disk. The maker writes it beside the package (src/release.cpp); the
// installer reads it before the package. It is plain text, one record a line, each line ending
// in "\n":
//
//   tavena-release-index 2
//   package <size> <BLAKE2b-512 of the package, 128 hex digits>
//   blocks <least> <aim> <most>
//   member <name> <method> <header offset> <data offset> <compressed size> <size> <SHA-256> <blocks>
//   block <size> <compressed size> <SHA-256>
//   link <target>
//   ...
//   end <members>
//
// - Numbers are decimal, with no sign and no leading zero; hashes are lowercase hex.
// - `blocks` gives the content-defined chunker's bounds in bytes (steps/update/content_blocks.h) that
//   the block lists were cut with; a reader cuts the files on disk with the same bounds.
// - A member's name is its stored name as the installer reads it from the central directory,
//   with every byte outside "!" to "~", and "%" itself, written as "%" and two uppercase hex
//   digits; it holds no NUL byte. Members come in central directory order, the order the
//   installer lists them in.
// - <method> is 0 (stored) or 8 (deflated). The member's local header starts at <header offset>
//   and its compressed data fills [<data offset>, <data offset> + <compressed size>); <size> and
//   the SHA-256 are those of its inflated bytes.
// - <blocks> is the count of block lines that follow the member line: 0, or, for a deflated
//   member whose stream restarts (a full flush) at each block's start, the blocks in order, whose
//   sizes add up to the member's size and compressed sizes to its compressed size. Each block's
//   compressed bytes inflate on their own as raw deflate.
// - `link` follows the member line of a member that a full installation makes as a symbolic link
//   (steps/unpack/links.h), one without blocks: its target, the member's inflated bytes, escaped
//   as names are. The target is at most MOST_LINK_TARGET_BYTES long; its size and SHA-256 are the
//   member's.
// - `end` repeats the count of members, so that a cut index is never taken for a whole one.
// clang-format on
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "steps/base/step_outcome.h"
#include "steps/verify/signature.h"

/// The largest index read: a few hundred thousand members' lines.
inline constexpr size_t MOST_INDEX_BYTES = 64 * 1024 * 1024;
/// What is added to the package's path to ask for its index.
inline constexpr std::string_view INDEX_SUFFIX = ".index";

/// A run of a member's inflated bytes that its deflate stream can be entered at.
struct IndexedBlock {
  uint64_t offset = 0;             // where its inflated bytes start in the member
  uint64_t size = 0;               // its inflated bytes
  uint64_t compressed_offset = 0;  // where its compressed bytes start in the package
  uint64_t compressed_size = 0;
  ContentHash hash{};

  friend bool operator==(const IndexedBlock&, const IndexedBlock&) = default;
};

/// A member of the package as the index lists it.
struct IndexedMember {
  std::string name;  // as stored, unescaped
  uint16_t method = 0;
  uint64_t header_offset = 0;
  uint64_t data_offset = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  ContentHash hash{};
  std::vector<IndexedBlock> blocks;  // empty: the member is fetched whole
  std::optional<std::string> link;   // a symbolic link's target; none: not a link

  friend bool operator==(const IndexedMember&, const IndexedMember&) = default;
};

/// The content-defined chunker's bounds that a package's blocks were cut with.
struct BlockBounds {
  uint64_t least = 0;
  uint64_t aim = 0;
  uint64_t most = 0;

  friend bool operator==(const BlockBounds&, const BlockBounds&) = default;
};

/// A release index: the package it belongs to and its members in archive order.
struct ReleaseIndex {
  uint64_t package_size = 0;
  PackageHash package_hash{};
  BlockBounds bounds;
  std::vector<IndexedMember> members;

  friend bool operator==(const ReleaseIndex&, const ReleaseIndex&) = default;
};

/// The index's address for the package at `package_url`: INDEX_SUFFIX added to its path, its
/// query kept.
std::string index_address(std::string_view package_url);

/// `index` as text in the form above.
std::string format_index(const ReleaseIndex& index);

/// The index in `text`; fails with "<what> on line <n>" when it departs from the form above, is
/// larger than MOST_INDEX_BYTES, or claims what no package can hold: members or blocks that
/// overlap, lie out of order or past the package's size, sizes that do not add up, a method other
/// than 0 and 8, blocks on a member that is not deflated, a name that holds a NUL byte, or a
/// link whose target is longer than MOST_LINK_TARGET_BYTES or is not the member's bytes.
StepOutcome<ReleaseIndex> parse_index(std::string_view text);
