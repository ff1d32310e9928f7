/*
 * Builds a package's release index and checks a written index against its package. Building walks
 * the members by position, which ties together libzip's names, the central directory entries, the
 * links and the given blocks; it stops at the first disagreement and returns an index only if its
 * text form parses again. Checking goes the other way: it parses the text, compares the package's
 * size and hash, then walks the central directory itself and compares member by member, inflating
 * each listed block alone. Failures come back as StepOutcome errors, and no state outlives a call.
 */
#include "maker/package_index.h"

#include <memory>

#include "maker/zip_layout.h"
#include "steps/unpack/archive.h"
#include "steps/unpack/inflate.h"
#include "steps/unpack/links.h"
#include "steps/unpack/zip_records.h"

namespace {

// The SHA-256 of the inflated bytes of the member at `index`, which must be `size` bytes.
StepOutcome<ContentHash> member_hash(zip_t* archive, zip_uint64_t index, const std::string& name,
                                     uint64_t size, char* buffer) {
  const std::unique_ptr<zip_file_t, decltype(&zip_fclose)> member(
      zip_fopen_index(archive, index, 0), &zip_fclose);
  if (!member) return fail("can't index member " + name + ": " + zip_strerror(archive));
  ContentHasher hasher;
  uint64_t read = 0;
  // zip_fread may return fewer bytes than asked for, so the loop ends only on 0 (end of member) or
  // a negative result (failure), never on a short read.
  for (;;) {
    const zip_int64_t got = zip_fread(member.get(), buffer, MEMBER_CHUNK_BYTES);
    if (got < 0) return fail("can't index member " + name + ": " + zip_file_strerror(member.get()));
    if (got == 0) break;
    hasher.add(std::span(buffer, static_cast<size_t>(got)));
    read += static_cast<uint64_t>(got);
  }
  // The hash must cover exactly the size the index will declare: a member declaring 500 bytes that
  // yields 480 is refused here.
  if (read != size) {
    return fail("can't index member " + name + ": it holds " + std::to_string(read) +
                " bytes and declares " + std::to_string(size));
  }
  return hasher.finish();
}

// `blocks` placed at the member's data, when they fill it.
StepOutcome<std::vector<IndexedBlock>> placed_blocks(std::vector<IndexedBlock> blocks,
                                                     const IndexedMember& member) {
  // `blocks` is this function's own copy, so shifting the offsets leaves the caller's list counted
  // from the member's data.
  uint64_t size = 0;
  uint64_t compressed_size = 0;
  for (IndexedBlock& block : blocks) {
    size += block.size;
    compressed_size += block.compressed_size;
    // Turns an offset within the member's data into one within the package: with data at 1000, a
    // block at 40 ends up at 1040.
    block.compressed_offset += member.data_offset;
  }
  // An empty list passes, since members copied unchanged have no blocks. Otherwise both sums must
  // match: blocks of 300 and 200 bytes fill a member of 500, and their compressed sizes must
  // likewise add up to the member's.
  if (!blocks.empty() && (size != member.size || compressed_size != member.compressed_size)) {
    return fail("can't index member " + member.name + ": its blocks do not fill it");
  }
  return blocks;
}

// Whether each content block of `member` inflates alone, from where the index places it in
// `package`, to its size and hash, as the installer inflates a fetched block.
StepOutcome<bool> blocks_inflate_alone(std::span<const char> package, const IndexedMember& member,
                                       RawInflater& inflater) {
  for (const IndexedBlock& block : member.blocks) {
    // One inflater serves all blocks, so it is started anew before each of them.
    if (auto started = inflater.start(); !started) return std::unexpected(started.error());
    ContentHasher hasher;
    uint64_t inflated = 0;
    const InflateStep step =
        inflater.inflate(package.subspan(block.compressed_offset, block.compressed_size),
                         block.size, [&](std::span<const char> bytes) {
                           hasher.add(bytes);
                           inflated += bytes.size();
                           return true;
                         });
    auto hash = hasher.finish();
    if (!hash) return std::unexpected(hash.error());
    // A mismatch gives false, which the caller reports as a difference between index and package;
    // errors are kept for the inflater or the hasher failing. The size is compared as well as the
    // step's result.
    if (step != InflateStep::Taken || inflated != block.size || *hash != block.hash) return false;
  }
  return true;
}

}  // namespace

StepOutcome<ReleaseIndex> index_package(std::span<const char> package, const BlockBounds& bounds,
                                        const std::vector<std::vector<IndexedBlock>>& blocks) {
  auto archive = open_archive(package);
  if (!archive) return fail("can't index the package: " + archive.error().error);
  auto names = member_names(archive->get());
  if (!names) return fail("can't index the package: " + names.error().error);
  auto layout = read_layout(package);
  if (!layout) return fail("can't index the package: " + layout.error().error);
  // From here on names, entries, links and blocks are matched by position alone, so unequal counts
  // would pair a name with another member's record.
  if (layout->entries.size() != names->size()) {
    return fail("can't index the package: libzip lists " + std::to_string(names->size()) +
                " members and its central directory " + std::to_string(layout->entries.size()));
  }
  ReleaseIndex index;
  index.package_size = package.size();
  const auto package_hash = hash_pieces({package});
  if (!package_hash) return fail("can't index the package: OpenSSL offers no BLAKE2b-512");
  index.package_hash = *package_hash;
  index.bounds = bounds;
  // Links as the installer's full path makes them, their targets checked as it checks them.
  const auto links = read_package_links(archive->get());
  if (!links) return fail("can't index the package: " + links.error().error);
  const std::unique_ptr<char[]> buffer = make_member_buffer();
  for (size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    const DirectoryEntry& entry = layout->entries[i];
    if (name.empty())
      return fail("can't index member " + std::to_string(i) + ": its name is empty");
    if (entry.method != zip_method::STORED && entry.method != zip_method::DEFLATED) {
      return fail("can't index member " + name + ": the installer can't read its method " +
                  std::to_string(entry.method));
    }
    zip_stat_t status;
    zip_stat_init(&status);
    // Offsets come from the layout while the content is read through libzip. Both must see the
    // same sizes and method, or the index could pair one reading's position with the other's
    // bytes.
    if (zip_stat_index(archive->get(), i, 0, &status) != 0 || status.size != entry.size ||
        status.comp_size != entry.compressed_size || status.comp_method != entry.method) {
      return fail("can't index member " + name + ": libzip reads its record otherwise");
    }
    // Where the data starts follows from the local header, whose name and extra field lengths need
    // not equal those in the central record.
    const auto span = member_span(package, entry);
    if (!span) return fail("can't index member " + name + ": " + span.error().error);
    // Hash, link and blocks start out empty and are filled in below; placed_blocks needs the data
    // offset and sizes set here.
    IndexedMember member{name,
                         entry.method,
                         entry.header_offset,
                         span->data_offset,
                         entry.compressed_size,
                         entry.size,
                         {},
                         {},
                         {}};
    auto hash = member_hash(archive->get(), i, name, entry.size, buffer.get());
    if (!hash) return std::unexpected(hash.error());
    member.hash = *hash;
    // A link whose target fails the check makes the whole package fail; it is not indexed as an
    // ordinary member instead.
    if (links->contains(i)) {
      auto target = links->checked_target(i, name);
      if (!target) return fail("can't index the package: " + target.error().error);
      member.link = std::move(*target);
    }
    // `blocks` may be shorter than the member list, or empty; members beyond its end are indexed
    // without blocks.
    if (i < blocks.size()) {
      auto placed = placed_blocks(blocks[i], member);
      if (!placed) return std::unexpected(placed.error());
      member.blocks = std::move(*placed);
    }
    index.members.push_back(std::move(member));
  }
  // What the installer would refuse is never written.
  const auto read_back = parse_index(format_index(index));
  // Only the success of parsing counts: the index returned is the one built above, not the one
  // read back.
  if (!read_back) return fail("can't index the package: " + read_back.error().error);
  return index;
}

StepOutcome<void> check_index(std::span<const char> package, std::string_view text) {
  // Gives every mismatch the same opening words. Failures of hashing or of the inflater say
  // nothing about the index, so they are returned without it.
  const auto differs = [](const std::string& what) {
    return fail("the index does not describe the package: " + what);
  };
  auto index = parse_index(text);
  if (!index) return differs(index.error().error);
  auto archive = open_archive(package);
  if (!archive) return differs(archive.error().error);
  auto names = member_names(archive->get());
  if (!names) return differs(names.error().error);
  const ReadArchive read = read_from(package);
  auto end = read_end_records(read, package.size());
  if (!end) return differs(end.error().error);
  const auto package_hash = hash_pieces({package});
  if (!package_hash) return std::unexpected(package_hash.error());
  // Once size and hash match, the bytes are known to be those the index was made for, and any
  // later difference lies in what the index says about them.
  if (index->package_size != package.size() || index->package_hash != *package_hash) {
    return differs("it is another package's");
  }
  // The loop below uses one position for the index, libzip's names and the central directory, so
  // all three counts must agree first.
  if (index->members.size() != names->size() || end->count != names->size()) {
    return differs("it lists " + std::to_string(index->members.size()) +
                   " members and the package " + std::to_string(names->size()));
  }
  RawInflater inflater;
  // Central records lie back to back, so each one's length gives the next one's start: with the
  // directory at 5000 and a first record of 60 bytes, the second is read at 5060.
  uint64_t at = end->directory_offset;
  for (size_t i = 0; i < names->size(); ++i) {
    const IndexedMember& member = index->members[i];
    const std::string& name = (*names)[i];
    auto record = read_central_header(read, at);
    if (!record) return differs(record.error().error);
    at += record->bytes;
    const CentralEntry& entry = record->entry;
    auto local = read_local_header(read, entry.header_offset);
    if (!local) return differs(local.error().error);
    // A link member whose name places it as a folder does not count as a link, so the index must
    // not give it one.
    const bool link = is_link_member(archive->get(), i) && !place(name).is_folder;
    if (member.name != name || member.method != entry.method ||
        member.header_offset != entry.header_offset || member.data_offset != local->data_offset ||
        member.compressed_size != entry.compressed_size || member.size != entry.size ||
        member.link.has_value() != link) {
      return differs("its member " + std::to_string(i) + " (" + member.name + ") is not " + name +
                     " as the package holds it");
    }
    // Runs only after the member's offsets and sizes have matched the package. Members without
    // blocks pass at once.
    auto blocks = blocks_inflate_alone(package, member, inflater);
    if (!blocks) return std::unexpected(blocks.error());
    if (!*blocks) return differs("the blocks of its member " + name + " are not the package's");
  }
  return {};
}
