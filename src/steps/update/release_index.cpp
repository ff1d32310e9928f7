/*
 * Turns a release index into its text and reads such text back, refusing any departure from the
 * form that it checks for. Reading is one pass by a reader object that keeps the unread text, the
 * line number and the names met so far, so each object serves for a single read. The package and
 * blocks lines come first because later checks need the package's size and the block bounds. Each
 * member is then held against the end of the one before, takes its own block lines, and may be
 * given a link by the next line. The first failure ends the read. Writing checks nothing.
 */
#include "steps/update/release_index.h"

#include <algorithm>
#include <new>
#include <unordered_set>

#include "steps/base/text.h"
#include "steps/unpack/links.h"
#include "steps/unpack/zip_records.h"
#include "steps/update/content_blocks.h"

namespace {

// Compared as a whole line, so another version number, a trailing space or a carriage return is
// refused before anything else is read.
constexpr std::string_view HEADER_LINE = "tavena-release-index 2";
constexpr std::string_view PACKAGE_RECORD = "package";
constexpr std::string_view BLOCKS_RECORD = "blocks";
constexpr std::string_view MEMBER_RECORD = "member";
constexpr std::string_view BLOCK_RECORD = "block";
constexpr std::string_view LINK_RECORD = "link";
constexpr std::string_view END_RECORD = "end";
constexpr char FIELD_SEPARATOR = ' ';
constexpr char LINE_END = '\n';
// Name bytes written as they are; every other byte, and the escape itself, is escaped.
constexpr unsigned char FIRST_PLAIN_BYTE = '!';
// The space and the line end both lie below the plain range, so an escaped name can never split a
// line or a field. Bytes from 0x7f up, as in UTF-8 names, are escaped too.
constexpr unsigned char LAST_PLAIN_BYTE = '~';
constexpr char ESCAPE = '%';
constexpr size_t ESCAPE_DIGITS = 2;
// A local header's fixed part is followed by its name and extra field, each at most 65535 bytes.
constexpr uint64_t LOCAL_HEADER_MOST_BYTES = zip_local::BYTES + 2 * 65535;
// What may lie between one member's data and the next member: its data descriptor, at most a
// signature, the CRC-32 and two Zip64 sizes. More would be a member the index leaves out.
constexpr uint64_t MOST_DESCRIPTOR_BYTES = 4 + 4 + 2 * 8;
// These counts include the record word itself: a member line is the word and eight values, hence
// 9.
constexpr size_t PACKAGE_FIELDS = 3;
constexpr size_t BLOCKS_FIELDS = 4;
constexpr size_t MEMBER_FIELDS = 9;
constexpr size_t BLOCK_FIELDS = 4;
constexpr size_t LINK_FIELDS = 2;
constexpr size_t END_FIELDS = 2;

// A name or link target as the index writes it.
std::string escaped_text(std::string_view plain) {
  // "a b%" becomes "a%20b%25". The reserve is only a lower bound, since an escaped byte takes
  // three characters.
  std::string text;
  text.reserve(plain.size());
  for (const char c : plain) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= FIRST_PLAIN_BYTE && byte <= LAST_PLAIN_BYTE && c != ESCAPE) {
      text += c;
    } else {
      text += ESCAPE;
      append_hex(text, {&byte, 1}, HexCase::Upper);
    }
  }
  return text;
}

// The fields of `line` between single separators; an empty field stays, to be refused.
std::vector<std::string_view> fields_of(std::string_view line) {
  // The result holds at least one field, even for an empty line, so callers may use front()
  // unchecked. "end  3" with two spaces gives "end", "" and "3", which then fails the field count.
  // The fields are views into the line, not copies.
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t end = line.find(FIELD_SEPARATOR);
    // Without a separator `end` is npos, and substr then takes all that is left.
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return fields;
    line.remove_prefix(end + 1);
  }
}

// The decimal number `text`, without sign or leading zero; none when it is not one or is too large.
std::optional<uint64_t> number_in(std::string_view text) {
  // "0" passes and "07" does not, so a number has one spelling only.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  return decimal_number(text);
}

// The name or link target that `text` is the escaped form of; none when it is empty, holds a
// byte that should have been escaped, or escapes one that should not.
std::optional<std::string> unescaped_text(std::string_view text) {
  std::string name;
  for (size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < FIRST_PLAIN_BYTE || byte > LAST_PLAIN_BYTE) return std::nullopt;
    if (text[at] != ESCAPE) {
      name += text[at];
      continue;
    }
    // Both digits must be there: in "a%2" the escape is at 1 and 3 - 1 = 2 is refused, while
    // "a%20" leaves 3 and goes on.
    if (text.size() - at <= ESCAPE_DIGITS) return std::nullopt;
    unsigned char escaped = 0;
    if (!hex_into(text.substr(at + 1, ESCAPE_DIGITS), {&escaped, 1}, HexCase::Upper)) {
      return std::nullopt;
    }
    // "%41" is refused because "A" is written plain, while "%25" passes as the escape itself. With
    // one spelling for each name, two different texts cannot stand for the same one.
    if (escaped >= FIRST_PLAIN_BYTE && escaped <= LAST_PLAIN_BYTE && escaped != ESCAPE) {
      return std::nullopt;
    }
    name += static_cast<char>(escaped);
    // Skips the two digits; the loop's own step passes the escape.
    at += ESCAPE_DIGITS;
  }
  if (name.empty()) return std::nullopt;
  return name;
}

// a + b, unless the sum does not fit.
std::optional<uint64_t> checked_sum(uint64_t a, uint64_t b) {
  // The subtraction cannot wrap, whereas testing a + b afterwards would look at a sum that already
  // had.
  if (a > UINT64_MAX - b) return std::nullopt;
  return a + b;
}

// Reads an index line by line, keeping the line number for the error texts.
class IndexReader {
 public:
  // Keeps a view only, so the text must outlive the reader. Names and link targets are copied into
  // the index.
  explicit IndexReader(std::string_view text) : rest_(text) {}

  StepOutcome<ReleaseIndex> read() {
    auto header = next_line();
    if (!header) return std::unexpected(header.error());
    if (*header != HEADER_LINE) return refuse("not a release index of version 2");
    ReleaseIndex index;
    if (auto done = read_package(index); !done) return std::unexpected(done.error());
    if (auto done = read_bounds(index); !done) return std::unexpected(done.error());
    uint64_t package_end = 0;      // where the last member's data ended
    bool link_may_follow = false;  // the line before is a member line without blocks
    // Only an end line leaves this loop with an index. Text that runs out earlier fails in
    // next_line, so a partial index is never returned.
    for (;;) {
      auto line = next_line();
      if (!line) return std::unexpected(line.error());
      const std::vector<std::string_view> fields = fields_of(*line);
      if (fields.front() == END_RECORD) {
        if (auto done = read_end(fields, index); !done) return std::unexpected(done.error());
        return index;
      }
      // read_blocks has already taken as many block lines as the member line counts, so one met
      // here is either surplus or has no member.
      if (fields.front() == BLOCK_RECORD) return refuse("a block line outside a member's blocks");
      if (fields.front() == LINK_RECORD) {
        if (!link_may_follow) return refuse("a link line that follows no member line");
        if (auto done = read_link(fields, index.members.back()); !done) {
          return std::unexpected(done.error());
        }
        // A second link line for the same member is thereby refused. The flag is set only once a
        // member has been read, so back() above has an element to return.
        link_may_follow = false;
        continue;
      }
      if (fields.front() != MEMBER_RECORD) return refuse("an unknown record");
      auto member = read_member(fields, index, package_end);
      if (!member) return std::unexpected(member.error());
      // This sum cannot overflow, as read_member has checked it. It and the flag below must be
      // taken before the member is moved into the list.
      package_end = member->data_offset + member->compressed_size;
      link_may_follow = member->blocks.empty();
      index.members.push_back(std::move(*member));
    }
  }

 private:
  StepOutcome<std::string_view> next_line() {
    // Counted before the text is looked at, so the first line is 1 and an index cut short is
    // reported at the line that is absent.
    ++line_number_;
    if (rest_.empty()) return refuse("an index cut short");
    const size_t end = rest_.find(LINE_END);
    if (end == std::string_view::npos) return refuse("a line without its end");
    const std::string_view line = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return line;
  }

  // Returns the bare error, which converts to a StepOutcome of any value type, so every read
  // method can use it. The number is that of the line last asked for; a check made after the block
  // lines therefore names the last of them.
  std::unexpected<ErrorRecord> refuse(std::string_view what) const {
    return fail(std::string(what) + " on line " + std::to_string(line_number_));
  }

  StepOutcome<void> read_package(ReleaseIndex& index) {
    auto line = next_line();
    if (!line) return std::unexpected(line.error());
    const std::vector<std::string_view> fields = fields_of(*line);
    std::optional<uint64_t> size;
    // The field count must be tested first: the later operands index `fields` and run only when it
    // is right.
    if (fields.size() != PACKAGE_FIELDS || fields[0] != PACKAGE_RECORD ||
        !(size = number_in(fields[1])) ||
        !hex_into(fields[2], index.package_hash, HexCase::Lower)) {
      return refuse("a malformed package line");
    }
    index.package_size = *size;
    return {};
  }

  StepOutcome<void> read_bounds(ReleaseIndex& index) {
    auto line = next_line();
    if (!line) return std::unexpected(line.error());
    const std::vector<std::string_view> fields = fields_of(*line);
    std::optional<uint64_t> least, aim, most;
    if (fields.size() != BLOCKS_FIELDS || fields[0] != BLOCKS_RECORD ||
        !(least = number_in(fields[1])) || !(aim = number_in(fields[2])) ||
        !(most = number_in(fields[3]))) {
      return refuse("a malformed blocks line");
    }
    index.bounds = {*least, *aim, *most};
    // The three are judged together: "blocks 4096 2048 8192" holds good numbers but its least
    // exceeds its aim. `most` goes on to limit each block in read_blocks.
    if (!usable_bounds(index.bounds)) return refuse("block bounds that no chunker takes");
    return {};
  }

  StepOutcome<IndexedMember> read_member(const std::vector<std::string_view>& fields,
                                         const ReleaseIndex& index, uint64_t package_end) {
    IndexedMember member;
    std::optional<std::string> name;
    std::optional<uint64_t> method, header_offset, data_offset, compressed_size, size, blocks;
    if (fields.size() != MEMBER_FIELDS || !(name = unescaped_text(fields[1])) ||
        !(method = number_in(fields[2])) || !(header_offset = number_in(fields[3])) ||
        !(data_offset = number_in(fields[4])) || !(compressed_size = number_in(fields[5])) ||
        !(size = number_in(fields[6])) || !hex_into(fields[7], member.hash, HexCase::Lower) ||
        !(blocks = number_in(fields[8]))) {
      return refuse("a malformed member line");
    }
    // A NUL would end the name wherever the system is handed it.
    if (name->find('\0') != std::string::npos) return refuse("a name that holds a NUL byte");
    // The set outlives this call, so a name is held against those of all earlier members. It takes
    // a copy, which leaves `name` whole to be moved into the member below.
    if (!names_.insert(*name).second) return refuse("a name listed twice");
    // Tested at 64 bits, before the cast to 16 below: 65544 would otherwise be cut down to 8 and
    // pass as deflated.
    if (*method != zip_method::STORED && *method != zip_method::DEFLATED)
      return refuse("a method other than 0 and 8");
    // For the first member `package_end` is 0, so any offset passes. For later ones this test also
    // keeps the subtraction in the gap check from wrapping.
    if (*header_offset < package_end) return refuse("a member that overlaps the one before");
    // If the member before ends at 1000, this header may start from 1000 to 1024. The first member
    // is exempt, so other bytes may precede it in the package.
    if (!index.members.empty() && *header_offset - package_end > MOST_DESCRIPTOR_BYTES) {
      return refuse("a gap after the member before that no data descriptor fills");
    }
    if (*data_offset < *header_offset + zip_local::BYTES ||
        *data_offset - *header_offset > LOCAL_HEADER_MOST_BYTES) {
      return refuse("a local header of a size no member has");
    }
    // Both numbers come straight from the text, and a wrapped sum would look small and pass. Later
    // code relies on this check when it adds the two plainly.
    const auto data_end = checked_sum(*data_offset, *compressed_size);
    if (!data_end || *data_end > index.package_size) return refuse("a member past the package");
    if (*method == zip_method::STORED && *compressed_size != *size) {
      return refuse("a stored member whose sizes differ");
    }
    if (*blocks > 0 && *method != zip_method::DEFLATED)
      return refuse("blocks on a member that is not deflated");
    member.name = std::move(*name);
    member.method = static_cast<uint16_t>(*method);
    member.header_offset = *header_offset;
    member.data_offset = *data_offset;
    member.compressed_size = *compressed_size;
    member.size = *size;
    // Must come after the assignments above: read_blocks works from the member's data offset and
    // both its sizes.
    if (auto done = read_blocks(*blocks, index.bounds, member); !done) {
      return std::unexpected(done.error());
    }
    return member;
  }

  // The `count` block lines after a member line, which must fill the member exactly.
  StepOutcome<void> read_blocks(uint64_t count, const BlockBounds& bounds, IndexedMember& member) {
    // Block lines carry sizes only, and the offsets are running sums. With data at 100, size 50
    // and compressed size 30, blocks of 30/20 and 20/10 start at 0 and 30 in the member and at 100
    // and 120 in the package, and end exactly at 50 and 130.
    uint64_t offset = 0;
    uint64_t compressed_offset = member.data_offset;
    const uint64_t data_end = member.data_offset + member.compressed_size;
    // `count` reserves no memory. Each round needs a line of its own, so an inflated count ends in
    // an error when the block lines do.
    for (uint64_t i = 0; i < count; ++i) {
      auto line = next_line();
      if (!line) return std::unexpected(line.error());
      const std::vector<std::string_view> fields = fields_of(*line);
      if (fields.front() != BLOCK_RECORD) return refuse("fewer blocks than the member line counts");
      IndexedBlock block;
      std::optional<uint64_t> size, compressed_size;
      if (fields.size() != BLOCK_FIELDS || !(size = number_in(fields[1])) ||
          !(compressed_size = number_in(fields[2])) ||
          !hex_into(fields[3], block.hash, HexCase::Lower)) {
        return refuse("a malformed block line");
      }
      // `least` is not applied, since a member's last block may be shorter than it.
      if (*size == 0 || *size > bounds.most || *compressed_size == 0) {
        return refuse("a block of a size outside the bounds");
      }
      // Compares with what is left instead of adding first. As this holds for every block, neither
      // offset passes its end and the subtractions cannot wrap.
      if (*size > member.size - offset || *compressed_size > data_end - compressed_offset) {
        return refuse("blocks that reach past their member");
      }
      block.offset = offset;
      block.size = *size;
      block.compressed_offset = compressed_offset;
      block.compressed_size = *compressed_size;
      offset += *size;
      compressed_offset += *compressed_size;
      member.blocks.push_back(block);
    }
    // A count of 0 is exempt: such a member is fetched whole and has no sums to match.
    if (count > 0 && (offset != member.size || compressed_offset != data_end)) {
      return refuse("blocks that do not fill their member");
    }
    return {};
  }

  // The link line `fields` after the line of `member`, whose bytes its target must be.
  StepOutcome<void> read_link(const std::vector<std::string_view>& fields, IndexedMember& member) {
    std::optional<std::string> target;
    if (fields.size() != LINK_FIELDS || !(target = unescaped_text(fields[1]))) {
      return refuse("a malformed link line");
    }
    // Bounds the target before it is hashed.
    if (target->size() > MOST_LINK_TARGET_BYTES) {
      return refuse("a link target longer than " + std::to_string(MOST_LINK_TARGET_BYTES) +
                    " bytes");
    }
    // A failure to hash is passed on as it is, without a line number, since the text is not at
    // fault.
    const auto hash = content_hash(*target);
    if (!hash) return std::unexpected(hash.error());
    // `size` and `hash` describe the inflated bytes, so the comparison holds for stored and
    // deflated members alike.
    if (target->size() != member.size || *hash != member.hash) {
      return refuse("a link target that is not its member's bytes");
    }
    member.link = std::move(*target);
    return {};
  }

  StepOutcome<void> read_end(const std::vector<std::string_view>& fields,
                             const ReleaseIndex& index) {
    std::optional<uint64_t> count;
    if (fields.size() != END_FIELDS || !(count = number_in(fields[1]))) {
      return refuse("a malformed end line");
    }
    if (*count != index.members.size()) return refuse("an end that counts other members");
    if (!rest_.empty()) {
      // The surplus text starts on the line after the end line, which next_line has not counted.
      ++line_number_;
      return refuse("text after the end");
    }
    return {};
  }

  std::string_view rest_;
  size_t line_number_ = 0;
  std::unordered_set<std::string> names_;  // of the members read so far
};

}  // namespace

std::string index_address(std::string_view package_url) {
  std::string address(package_url);
  // "app.zip?v=2" becomes "app.zip.index?v=2". Without a query, find gives npos, which min brings
  // down to the size so that the suffix goes at the end; insert would throw on npos itself.
  address.insert(std::min(address.find('?'), address.size()), INDEX_SUFFIX);
  return address;
}

// The index must already keep the rules that parse_index checks, such as members in ascending
// order of offset, or the text written here will be refused when read.
std::string format_index(const ReleaseIndex& index) {
  std::string text;
  text += HEADER_LINE;
  text += LINE_END;
  text += std::string(PACKAGE_RECORD) + ' ' + std::to_string(index.package_size) + ' ';
  append_hex(text, index.package_hash, HexCase::Lower);
  text += LINE_END;
  text += std::string(BLOCKS_RECORD) + ' ' + std::to_string(index.bounds.least) + ' ' +
          std::to_string(index.bounds.aim) + ' ' + std::to_string(index.bounds.most) + LINE_END;
  for (const IndexedMember& member : index.members) {
    text += std::string(MEMBER_RECORD) + ' ' + escaped_text(member.name) + ' ' +
            std::to_string(member.method) + ' ' + std::to_string(member.header_offset) + ' ' +
            std::to_string(member.data_offset) + ' ' + std::to_string(member.compressed_size) +
            ' ' + std::to_string(member.size) + ' ';
    append_hex(text, member.hash, HexCase::Lower);
    text += ' ' + std::to_string(member.blocks.size()) + LINE_END;
    for (const IndexedBlock& block : member.blocks) {
      // The block's offsets are not written. The reader rebuilds them by adding up sizes, so only
      // blocks that follow one another from the member's start come back equal.
      text += std::string(BLOCK_RECORD) + ' ' + std::to_string(block.size) + ' ' +
              std::to_string(block.compressed_size) + ' ';
      append_hex(text, block.hash, HexCase::Lower);
      text += LINE_END;
    }
    // A member with both blocks and a link would give text that the reader refuses, because it
    // takes a link line only after a member without blocks.
    if (member.link) text += std::string(LINK_RECORD) + ' ' + escaped_text(*member.link) + LINE_END;
  }
  text += std::string(END_RECORD) + ' ' + std::to_string(index.members.size()) + LINE_END;
  return text;
}

StepOutcome<ReleaseIndex> parse_index(std::string_view text) {
  // Tested before any line is read, so this error carries no line number.
  if (text.size() > MOST_INDEX_BYTES) {
    return fail("it is larger than " + std::to_string(MOST_INDEX_BYTES) + " bytes");
  }
  return IndexReader(text).read();
}
