// libFuzzer target: each input is a release index as a server might send it. The reader must
// refuse what is not the form with a reason, without a crash, a hang or a leak; what it takes
// must be what the writer writes (the form has one text for each index), must claim nothing
// that no package holds, and must not be taken once its last line is cut off.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "steps/unpack/links.h"
#include "steps/update/release_index.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

// The bounds parse_index promises: members in order inside the package, blocks that fill them,
// links whose targets are their members' bytes.
void require_bounded(const ReleaseIndex& index) {
  uint64_t end = 0;
  for (const IndexedMember& member : index.members) {
    require(member.header_offset >= end && member.data_offset > member.header_offset);
    require(member.compressed_size <= index.package_size &&
            member.data_offset <= index.package_size - member.compressed_size);
    end = member.data_offset + member.compressed_size;
    uint64_t size = 0;
    uint64_t compressed_end = member.data_offset;
    for (const IndexedBlock& block : member.blocks) {
      require(member.method == 8 && block.size > 0 && block.size <= index.bounds.most);
      require(block.offset == size && block.compressed_offset == compressed_end);
      size += block.size;
      compressed_end += block.compressed_size;
    }
    require(member.blocks.empty() || (size == member.size && compressed_end == end));
    require(!member.link || (member.blocks.empty() && member.link->size() == member.size &&
                             member.link->size() <= MOST_LINK_TARGET_BYTES &&
                             content_hash(*member.link) == member.hash));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto index = parse_index(text);
  if (!index) {
    require(!index.error().error.empty());
    return 0;
  }
  require(format_index(*index) == text);
  require_bounded(*index);
  const size_t last_line = text.rfind('\n', text.size() - 2);
  require(last_line != std::string_view::npos && !parse_index(text.substr(0, last_line + 1)));
  return 0;
}
