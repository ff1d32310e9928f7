// The release index of a package, as the maker writes it beside the package.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "steps/update/release_index.h"

/// The index of `package`, read the way the installer reads it (libzip, the central directory as
/// truth): each member's offsets, sizes and SHA-256, and `blocks[i]` (compressed offsets counted
/// from the member's data) for the i-th member where given. Fails with "can't index the package:
/// <reason>" or "can't index member <name>: <reason>": for a package libzip refuses, a member
/// the index can't name (an empty name) or that the installer can't read (another method), a
/// link that the installer would not make (its target leaving the folder, say), and blocks that
/// do not fill their member. Links are those the installer's full path makes, with their targets.
StepOutcome<ReleaseIndex> index_package(std::span<const char> package, const BlockBounds& bounds,
                                        const std::vector<std::vector<IndexedBlock>>& blocks);

/// Checks the index `text` against `package`, both read as the installer reads them: the index
/// through parse_index, the package through libzip and its central directory, each member's
/// local header for where its data starts. Fails with "the index does not describe the package:
/// <what>" unless they list the same members in the same order, with the same names, methods,
/// offsets and sizes, the same links, and the package's own size and hash.
StepOutcome<void> check_index(std::span<const char> package, std::string_view text);
