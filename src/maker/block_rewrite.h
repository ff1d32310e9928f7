// Rewriting a package so that each large deflated member's stream restarts at content-defined
// block boundaries (a full flush: byte-aligned, no reference to earlier bytes), so that each
// block's compressed bytes inflate on their own. Every ZIP reader reads the result as before:
// the same inflated bytes, CRCs, names, order, extra fields, comments and attributes.
#pragma once

#include <zip.h>

#include <span>
#include <string>
#include <vector>

#include "maker/zip_layout.h"
#include "steps/update/release_index.h"

/// How members are cut into blocks.
struct BlockPolicy {
  BlockBounds bounds;
  uint64_t least_member_bytes = 0;  // smaller members are copied as they are
  int level = 0;                    // zlib's compression level for the members rewritten
};

/// A package rewritten: its bytes and, for each central directory entry in order, the blocks of
/// its deflate stream, their compressed offsets counted from the start of the member's data
/// (none for members copied unchanged).
struct RewrittenPackage {
  std::string bytes;
  std::vector<std::vector<IndexedBlock>> blocks;
};

/// `package`, opened as `archive` with members `names` and laid out as `layout`, with each
/// deflated member of at least policy.least_member_bytes deflated again with a full flush at
/// each block's start; every other byte copied. Fails with "can't rewrite member <name>:
/// <reason>", or "can't rewrite the package: <reason>" when its members do not lie one after
/// another in central directory order.
StepOutcome<RewrittenPackage> rewrite_in_blocks(std::span<const char> package, zip_t* archive,
                                                const std::vector<std::string>& names,
                                                const PackageLayout& layout,
                                                const BlockPolicy& policy);
