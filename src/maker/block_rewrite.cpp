#include "maker/block_rewrite.h"

#include <zlib.h>

#include <memory>

#include "steps/unpack/archive.h"
#include "steps/update/content_blocks.h"

namespace {

// Raw deflate, as ZIP members hold it, with zlib's largest window and its default memory use.
constexpr int RAW_DEFLATE_WINDOW_BITS = -15;
constexpr int DEFAULT_MEMORY_LEVEL = 8;
constexpr size_t DEFLATE_OUTPUT_BYTES = 64 * 1024;

struct DeflateEnd {
  void operator()(z_stream* stream) const {
    deflateEnd(stream);
    delete stream;
  }
};

// A raw deflate stream written into a string, flushed where the caller says.
class Deflater {
 public:
  explicit Deflater(int level) : stream_(new z_stream{}) {
    if (deflateInit2(stream_.get(), level, Z_DEFLATED, RAW_DEFLATE_WINDOW_BITS,
                     DEFAULT_MEMORY_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK) {
      stream_.release();
      throw std::bad_alloc();
    }
  }

  /// Deflates `bytes` into `out`, then flushes as `flush` says (Z_NO_FLUSH, Z_FULL_FLUSH or
  /// Z_FINISH); false when zlib fails.
  bool deflate_into(std::span<const char> bytes, int flush, std::string& out) {
    stream_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream_->avail_in = static_cast<uInt>(bytes.size());
    for (;;) {
      const size_t before = out.size();
      out.resize(before + DEFLATE_OUTPUT_BYTES);
      stream_->next_out = reinterpret_cast<Bytef*>(out.data() + before);
      stream_->avail_out = static_cast<uInt>(DEFLATE_OUTPUT_BYTES);
      const int result = deflate(stream_.get(), flush);
      out.resize(out.size() - stream_->avail_out);
      if (result == Z_STREAM_END) return true;
      if (result != Z_OK && result != Z_BUF_ERROR) return false;
      // Done when zlib had room left over: it has taken every byte and flushed what was asked.
      if (stream_->avail_out != 0 && stream_->avail_in == 0 && flush != Z_FINISH) return true;
    }
  }

 private:
  std::unique_ptr<z_stream, DeflateEnd> stream_;
};

// The blocks written so far of one member, and the block being written.
struct BlockWriter {
  std::vector<IndexedBlock> blocks;
  ContentHasher hasher;
  uint64_t inflated = 0;  // bytes of the member deflated so far
  uint64_t block_start = 0;
  uint64_t compressed_start = 0;  // in the member's compressed bytes
  bool cut_pending = false;       // a block ended; the next byte starts another after a flush

  bool close_block(uint64_t compressed_end) {
    const auto hash = hasher.finish();
    if (!hash) return false;
    blocks.push_back({block_start, inflated - block_start, compressed_start,
                      compressed_end - compressed_start, *hash});
    block_start = inflated;
    compressed_start = compressed_end;
    return true;
  }
};

// The member at `index` deflated again into `out` in blocks cut by `policy`'s bounds; its blocks,
// compressed offsets counted from where it starts in `out`.
StepOutcome<std::vector<IndexedBlock>> deflate_in_blocks(zip_t* archive, zip_uint64_t index,
                                                         const std::string& name,
                                                         uint64_t declared_size,
                                                         const BlockPolicy& policy,
                                                         std::string& out) {
  const std::unique_ptr<zip_file_t, decltype(&zip_fclose)> member(
      zip_fopen_index(archive, index, 0), &zip_fclose);
  if (!member) return fail("can't rewrite member " + name + ": " + zip_strerror(archive));
  const size_t start = out.size();
  Deflater deflater(policy.level);
  BlockCutter cutter(policy.bounds);
  BlockWriter writer;
  const std::unique_ptr<char[]> buffer = make_member_buffer();
  std::vector<uint64_t> cuts;
  const auto deflated = [&](std::span<const char> bytes) {
    if (bytes.empty()) return true;
    if (writer.cut_pending) {
      if (!deflater.deflate_into({}, Z_FULL_FLUSH, out)) return false;
      if (!writer.close_block(out.size() - start)) return false;
      writer.cut_pending = false;
    }
    writer.hasher.add(bytes);
    writer.inflated += bytes.size();
    return deflater.deflate_into(bytes, Z_NO_FLUSH, out);
  };
  const std::string zlib_failed = "can't rewrite member " + name + ": zlib failed to deflate it";
  for (;;) {
    const zip_int64_t got = zip_fread(member.get(), buffer.get(), MEMBER_CHUNK_BYTES);
    if (got < 0) {
      return fail("can't rewrite member " + name + ": " + zip_file_strerror(member.get()));
    }
    if (got == 0) break;
    std::span<const char> run(buffer.get(), static_cast<size_t>(got));
    cuts.clear();
    cutter.feed(run, cuts);
    for (const uint64_t cut : cuts) {
      const auto before_cut = run.first(static_cast<size_t>(cut - writer.inflated));
      if (!deflated(before_cut)) return fail(zlib_failed);
      run = run.subspan(before_cut.size());
      writer.cut_pending = true;
    }
    if (!deflated(run)) return fail(zlib_failed);
  }
  if (writer.inflated != declared_size) {
    return fail("can't rewrite member " + name + ": it holds " + std::to_string(writer.inflated) +
                " bytes and declares " + std::to_string(declared_size));
  }
  if (!deflater.deflate_into({}, Z_FINISH, out)) return fail(zlib_failed);
  if (writer.inflated > writer.block_start && !writer.close_block(out.size() - start)) {
    return fail("can't rewrite member " + name + ": OpenSSL failed to hash a block");
  }
  return std::move(writer.blocks);
}

bool rewritten(const DirectoryEntry& entry, const BlockPolicy& policy) {
  return entry.method == zip_method::DEFLATED && (entry.flags & zip_flag::ENCRYPTED) == 0 &&
         entry.size >= policy.least_member_bytes;
}

}  // namespace

StepOutcome<RewrittenPackage> rewrite_in_blocks(std::span<const char> package, zip_t* archive,
                                                const std::vector<std::string>& names,
                                                const PackageLayout& layout,
                                                const BlockPolicy& policy) {
  const std::string_view bytes(package.data(), package.size());
  RewrittenPackage rewritten_package;
  std::string& out = rewritten_package.bytes;
  out.reserve(package.size() + package.size() / 16);
  std::vector<std::string> records;
  uint64_t copied_to = 0;  // the original's bytes up to here are in `out`
  for (size_t i = 0; i < layout.entries.size(); ++i) {
    const DirectoryEntry& entry = layout.entries[i];
    const auto span = member_span(package, entry);
    if (!span) return fail("can't rewrite member " + names[i] + ": " + span.error().error);
    if (entry.header_offset < copied_to) {
      return fail(
          "can't rewrite the package: its members do not lie one after another in "
          "central directory order");
    }
    out += bytes.substr(copied_to, entry.header_offset - copied_to);
    const uint64_t header_offset = out.size();
    const uint64_t data_end = span->data_offset + entry.compressed_size;
    copied_to = data_end + span->descriptor.size();
    if (!rewritten(entry, policy)) {
      out += bytes.substr(entry.header_offset, copied_to - entry.header_offset);
      records.push_back(record_with(entry, entry.compressed_size, header_offset));
      rewritten_package.blocks.emplace_back();
      continue;
    }
    // The header goes in once the compressed size is known; the data is deflated behind it.
    std::string data;
    auto blocks = deflate_in_blocks(archive, i, names[i], entry.size, policy, data);
    if (!blocks) return std::unexpected(blocks.error());
    out += with_compressed_size(*span, data.size());
    out += data;
    if (!span->descriptor.empty())
      out += descriptor_with_compressed_size(span->descriptor, data.size());
    records.push_back(record_with(entry, data.size(), header_offset));
    rewritten_package.blocks.push_back(std::move(*blocks));
  }
  if (layout.directory_offset < copied_to) {
    return fail("can't rewrite the package: its central directory overlaps its members");
  }
  out += bytes.substr(copied_to, layout.directory_offset - copied_to);
  const uint64_t directory_offset = out.size();
  for (const std::string& record : records) out += record;
  const uint64_t directory_size = out.size() - directory_offset;
  // Whatever lay between the central directory and the end records stays.
  const uint64_t old_directory_end = layout.directory_offset + layout.directory_size;
  const uint64_t old_end_records = layout.zip64_end_offset.value_or(layout.end_offset);
  if (old_end_records > old_directory_end) {
    out += bytes.substr(old_directory_end, old_end_records - old_directory_end);
  }
  out += end_records(package, layout, directory_offset, directory_size, out.size());
  return rewritten_package;
}
