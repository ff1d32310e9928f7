// The release index of a package, as the maker writes it beside the package.
#pragma once

#include <span>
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
