/*
 * Builds a package from hand-made members and derives its index from the same data. The members
 * are first cut into blocks where asked, then written by make_raw_zip, whose layout supplies the
 * offsets and compressed sizes. The finished archive is opened again to find out which members
 * count as links. Positions in the cut members, the layout and the archive must agree throughout.
 */
#include "support/release.h"

#include <span>
#include <stdexcept>

#include "steps/unpack/archive.h"
#include "steps/unpack/links.h"
#include "steps/verify/signature.h"

namespace testing_support {

Release make_release(const std::vector<RawMember>& members, const BlockBounds& bounds) {
  std::vector<RawMember> cut;
  for (const RawMember& member : members) {
    // Trailing zeros are not part of contents, from which the sizes and hashes below are taken.
    if (member.trailing_zeros != 0) throw std::runtime_error("a release member with zeros");
    // Members with blocks are cut again with the bounds that the index records, whatever bounds
    // they carried.
    cut.push_back(member.blocks ? member.with_blocks(bounds) : member);
  }
  std::vector<RawLayout> layout;
  Release release;
  release.zip = make_raw_zip(cut, &layout);
  const std::vector<std::span<const char>> pieces = {release.zip};
  release.index.package_size = release.zip.size();
  release.index.package_hash = *hash_pieces(pieces);
  release.index.bounds = bounds;
  // Links are the members that the installer makes as links.
  const auto archive = open_archive(std::span<const char>(release.zip));
  if (!archive) throw std::runtime_error(archive.error().error);
  for (size_t position = 0; position < cut.size(); ++position) {
    const RawMember& member = cut[position];
    const RawLayout& place = layout[position];
    IndexedMember indexed{member.name,
                          member.method,
                          place.header_offset,
                          place.data_offset,
                          place.compressed_size,
                          member.contents.size(),
                          *content_hash(member.contents),
                          {},
                          {}};
    // The leading :: reaches the global function, which the local variable of that name hides.
    if (is_link_member(archive->get(), position) && !::place(member.name).is_folder) {
      indexed.link = member.contents;
    }
    // With data at 100 and blocks of (3000, 1200) and (5000, 2000), the second block starts at
    // inflated offset 3000 and compressed offset 1300.
    uint64_t offset = 0;
    uint64_t compressed_offset = place.data_offset;
    for (const auto& [size, compressed_size] : place.blocks) {
      indexed.blocks.push_back({offset, size, compressed_offset, compressed_size,
                                *content_hash(std::span(member.contents).subspan(offset, size))});
      offset += size;
      compressed_offset += compressed_size;
    }
    release.index.members.push_back(std::move(indexed));
  }
  return release;
}

}  // namespace testing_support
