/*
 * Builds zip archives byte by byte in memory, so that a test can set header fields that disagree
 * with the data. A RawMember describes one entry, and its with_ methods each return a changed
 * copy, so they can be chained. make_raw_zip compresses each member, writes its local header and
 * data, and collects the central directory alongside, to be appended with the end record.
 * make_stream_sharing_zip takes such an archive of one member apart and repeats its directory
 * entry.
 */
#include "support/raw_zip.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "steps/update/content_blocks.h"

namespace testing_support {
namespace {

constexpr uint32_t LOCAL_HEADER_SIGNATURE = 0x04034b50;
constexpr uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014b50;
constexpr uint32_t END_SIGNATURE = 0x06054b50;
constexpr uint16_t VERSION_NEEDED = 20;                   // 2.0: deflate and folders
constexpr uint16_t VERSION_MADE_BY_UNIX = (3 << 8) | 20;  // host Unix: attributes are a mode
constexpr uint16_t DOS_TIME = 0;                          // 00:00:00
// The year is counted from 1980 in the bits above the month, so it is zero here.
constexpr uint16_t DOS_DATE = (1 << 5) | 1;               // 1980-01-01
constexpr int RAW_DEFLATE_WINDOW_BITS = -15;              // deflate without a zlib wrapper
constexpr int MEMORY_LEVEL = 8;
constexpr size_t ZERO_CHUNK_BYTES = 1 << 20;
constexpr int MODE_SHIFT = 16;  // a Unix mode sits in the external attributes' upper half
constexpr size_t CENTRAL_HEADER_BYTES = 46;
constexpr size_t END_BYTES = 22;  // the end of central directory record, with no comment
constexpr size_t END_COUNTS_OFFSET = 8;
constexpr size_t SHARED_MEMBER_BYTES = 64 * 1024;

// Zip fields are little-endian, so the low byte goes first. Through put32, 0x04034b50 comes out as
// 50 4b 03 04, which starts with "PK".
void put16(std::string& out, uint16_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>(value >> 8);
}

void put32(std::string& out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value & 0xffff));
  put16(out, static_cast<uint16_t>(value >> 16));
}

// Feeds `input` to the deflate stream and appends what it makes to `out`.
void deflate_piece(z_stream& stream, const char* input, size_t size, int flush, std::string& out) {
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
  stream.avail_in = static_cast<uInt>(size);
  char buffer[1 << 16];
  // A full buffer may mean that more output is waiting, so deflate is called again until it leaves
  // room. If nothing was waiting, that extra call returns Z_BUF_ERROR, which is harmless; hence
  // only Z_STREAM_ERROR counts as a failure.
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    if (deflate(&stream, flush) == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    out.append(buffer, sizeof buffer - stream.avail_out);
  } while (stream.avail_out == 0);
}

// Calls `use` with the member's bytes piece by piece: its contents, then its trailing zeros.
template <typename Use>
void each_piece(const RawMember& member, Use use) {
  // One buffer of at most 1 MiB serves for all the zeros, so a huge member needn't be held in
  // memory uncompressed: 2.5 MiB of them go out as pieces of 1, 1 and 0.5 MiB.
  const std::string zeros(
      static_cast<size_t>(std::min<uint64_t>(member.trailing_zeros, ZERO_CHUNK_BYTES)), '\0');
  use(member.contents.data(), member.contents.size());
  for (uint64_t left = member.trailing_zeros; left > 0;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    use(zeros.data(), piece);
    left -= piece;
  }
}

// The member's contents deflated block by block, each block's sizes added to `blocks`.
std::string compress_in_blocks(const RawMember& member,
                               std::vector<std::pair<uint64_t, uint64_t>>& blocks) {
  // Each cut is the offset where a block ends and the next one starts.
  std::vector<uint64_t> cuts;
  BlockCutter cutter(*member.blocks);
  cutter.feed(member.contents, cuts);
  cutter.finish(cuts);
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, RAW_DEFLATE_WINDOW_BITS, MEMORY_LEVEL,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  uint64_t start = 0;
  for (size_t block = 0; block < cuts.size(); ++block) {
    const size_t before = out.size();
    const bool last = block + 1 == cuts.size();
    // A full flush ends the block on a byte boundary and forgets the earlier data, so the block's
    // compressed size is a whole number of bytes and inflating can start at the next block. Only
    // the last block finishes the stream, so all of them remain one valid deflate stream.
    deflate_piece(stream, member.contents.data() + start, cuts[block] - start,
                  last ? Z_FINISH : Z_FULL_FLUSH, out);
    // The pair is the uncompressed size, then the compressed one. For cuts at 100 and 250 the
    // first numbers are 100 and 150.
    blocks.emplace_back(cuts[block] - start, out.size() - before);
    start = cuts[block];
  }
  // With no cuts the loop writes nothing, yet a deflate stream still needs its final block.
  if (cuts.empty()) deflate_piece(stream, nullptr, 0, Z_FINISH, out);
  deflateEnd(&stream);
  return out;
}

// Block bounds matter only to a deflated member. With any other method number the bytes are stored
// as they are, whatever the header then claims, and `blocks` stays empty.
std::string compress(const RawMember& member, std::vector<std::pair<uint64_t, uint64_t>>& blocks) {
  if (member.blocks && member.method == DEFLATED) return compress_in_blocks(member, blocks);
  std::string out;
  if (member.method != DEFLATED) {
    each_piece(member, [&](const char* data, size_t size) { out.append(data, size); });
    return out;
  }
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, RAW_DEFLATE_WINDOW_BITS, MEMORY_LEVEL,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  each_piece(member, [&](const char* data, size_t size) {
    deflate_piece(stream, data, size, Z_NO_FLUSH, out);
  });
  // deflate may hold back input given with Z_NO_FLUSH; this call without input writes out the rest
  // and ends the stream.
  deflate_piece(stream, nullptr, 0, Z_FINISH, out);
  deflateEnd(&stream);
  return out;
}

// The checksum covers the uncompressed bytes, trailing zeros included, as the zip format asks.
uint32_t true_crc(const RawMember& member) {
  uLong crc = crc32(0, nullptr, 0);
  each_piece(member, [&](const char* data, size_t size) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size));
  });
  return static_cast<uint32_t>(crc);
}

// The fields that the local and the central header share, from "version needed" on.
void put_common(std::string& out, const RawMember& member, uint32_t crc, uint32_t compressed) {
  put16(out, VERSION_NEEDED);
  put16(out, member.flags);
  put16(out, member.method);
  put16(out, DOS_TIME);
  put16(out, DOS_DATE);
  put32(out, crc);
  put32(out, compressed);
  // A declared size replaces only this field; the data and its compressed size stay true.
  put32(out, member.declared_size.value_or(
                 static_cast<uint32_t>(member.contents.size() + member.trailing_zeros)));
  put16(out, static_cast<uint16_t>(member.name.size()));
  put16(out, 0);  // no extra field
}

}  // namespace

RawMember::RawMember(std::string name, std::string contents)
    : name(std::move(name)), contents(std::move(contents)) {
  // The parameter `name` hides the field and has been moved from, so the field is read through
  // `this`. A trailing slash is what marks a folder in a zip.
  external_attributes = (this->name.ends_with('/') ? FOLDER_MODE : FILE_MODE) << MODE_SHIFT;
}

RawMember RawMember::with_trailing_zeros(uint64_t count) const {
  RawMember changed = *this;
  changed.trailing_zeros = count;
  return changed;
}

RawMember RawMember::with_method(uint16_t method) const {
  RawMember changed = *this;
  changed.method = method;
  return changed;
}

RawMember RawMember::with_flags(uint16_t flags) const {
  RawMember changed = *this;
  changed.flags = flags;
  return changed;
}

// Replaces the whole attribute field, including the mode that the constructor chose from the name.
RawMember RawMember::with_mode(uint32_t mode) const {
  RawMember changed = *this;
  changed.external_attributes = mode << MODE_SHIFT;
  return changed;
}

RawMember RawMember::with_crc(uint32_t crc) const {
  RawMember changed = *this;
  changed.crc = crc;
  return changed;
}

RawMember RawMember::with_declared_size(uint32_t size) const {
  RawMember changed = *this;
  changed.declared_size = size;
  return changed;
}

RawMember RawMember::with_blocks(const BlockBounds& bounds) const {
  RawMember changed = *this;
  changed.blocks = bounds;
  return changed;
}

// Appends one entry per member to `layout`, in the members' order, unless it is null.
std::string make_raw_zip(const std::vector<RawMember>& members, std::vector<RawLayout>* layout) {
  std::string archive;
  std::string directory;
  for (const RawMember& member : members) {
    RawLayout place;
    const std::string data = compress(member, place.blocks);
    const uint32_t crc = member.crc.value_or(true_crc(member));
    // Taken before the header is written, since the directory entry must point at the header's
    // signature.
    const auto offset = static_cast<uint32_t>(archive.size());
    put32(archive, LOCAL_HEADER_SIGNATURE);
    put_common(archive, member, crc, static_cast<uint32_t>(data.size()));
    archive += member.name;
    place.header_offset = offset;
    // The data follows the 30 bytes of fixed fields and the name: for a first member called "m000"
    // it starts at 34.
    place.data_offset = archive.size();
    place.compressed_size = data.size();
    if (layout != nullptr) layout->push_back(std::move(place));
    archive += data;

    put32(directory, CENTRAL_HEADER_SIGNATURE);
    put16(directory, VERSION_MADE_BY_UNIX);
    put_common(directory, member, crc, static_cast<uint32_t>(data.size()));
    put16(directory, 0);  // no comment
    put16(directory, 0);  // disk 0
    put16(directory, 0);  // no internal attributes
    put32(directory, member.external_attributes);
    put32(directory, offset);
    directory += member.name;
  }
  // The directory can be placed only now that the size of everything before it is known.
  const auto directory_offset = static_cast<uint32_t>(archive.size());
  archive += directory;
  put32(archive, END_SIGNATURE);
  put16(archive, 0);  // this disk
  put16(archive, 0);  // the directory's disk
  put16(archive, static_cast<uint16_t>(members.size()));
  put16(archive, static_cast<uint16_t>(members.size()));
  put32(archive, static_cast<uint32_t>(directory.size()));
  put32(archive, directory_offset);
  put16(archive, 0);  // no comment
  return archive;
}

// Yields `count` directory entries that all point at one local header and its data. With `rename`
// the entries get names of their own, while the local header keeps "m000".
std::string make_stream_sharing_zip(size_t count, bool rename) {
  const std::string zip = make_raw_zip({RawMember("m000", std::string(SHARED_MEMBER_BYTES, 'z'))});
  // These are the bytes of CENTRAL_HEADER_SIGNATURE as put32 writes them.
  const size_t directory = zip.find("PK\1\2");
  const size_t end = zip.size() - END_BYTES;
  const std::string entry = zip.substr(directory, end - directory);
  std::string shared = zip.substr(0, directory);
  std::string entries;
  for (size_t copy = 0; copy < count; ++copy) {
    std::string renamed = entry;
    if (rename) {
      const std::string number = std::to_string(copy % 1000);
      // The number overwrites the last digits of "m000", which starts right after the fixed
      // fields: copy 42 is written at 46 + 4 - 2 = 48 and gives "m042". The name stays four bytes
      // long, as the entry's length field says. Names repeat from copy 1000 on.
      renamed.replace(CENTRAL_HEADER_BYTES + 4 - number.size(), number.size(), number);
    }
    entries += renamed;
  }
  shared += entries;
  // Keeps the signature and the two disk numbers, 4 + 2 + 2 bytes; the counts and the directory's
  // size after them have changed and are written anew.
  std::string record = zip.substr(end, END_COUNTS_OFFSET);
  put16(record, static_cast<uint16_t>(count));
  put16(record, static_cast<uint16_t>(count));
  put32(record, static_cast<uint32_t>(entries.size()));
  // The directory still starts where it did, because nothing before it has changed.
  put32(record, static_cast<uint32_t>(directory));
  put16(record, 0);  // no comment
  return shared + record;
}

}  // namespace testing_support
