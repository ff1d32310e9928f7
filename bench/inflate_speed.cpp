// Times inflating every deflated member of a package from memory on one core, with zlib's raw
// inflate and with ISA-L's streaming isal_inflate (raw deflate, no checksum kept), in the ways the
// installer can feed them:
//
//   inflate_speed PACKAGE [ROUNDS]
//
// each member whole at once into a buffer of its size, its compressed bytes fed 16 KiB at a time
// as they arrive, and so fed with the inflated bytes taken 64 KiB at a time, as the installer
// writes them, or 256 KiB. Then the CRC-32 of the largest member's inflated bytes, by zlib and by
// add_crc32 (ISA-L). Every member is first inflated once each way and checked against the central
// directory's size and CRC-32; then each way is timed for ROUNDS rounds (default 5), the
// libraries taking turns, and the median round is printed, in MB/s of inflated bytes (10^6).
#include <isa-l.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "steps/unpack/archive.h"
#include "steps/unpack/crc32.h"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int DEFAULT_ROUNDS = 5;
constexpr size_t ARRIVING_PIECE_BYTES = 16 * 1024;
constexpr size_t WRITTEN_PIECE_BYTES = 64 * 1024;  // the installer's pieces today
// ISA-L keeps the last 32 KiB it inflated as history, copying them whenever it returns: larger
// pieces copy less of what they make.
constexpr size_t LARGER_WRITTEN_PIECE_BYTES = 256 * 1024;
// Room past the largest member's declared size: a stream may need room beyond its last byte to
// tell that it has ended.
constexpr size_t SPARE_OUTPUT_BYTES = 64 * 1024;
constexpr double BYTES_PER_MB = 1e6;
// Either library counts its input and output in 32-bit units.
constexpr size_t MOST_AT_ONCE = UINT32_MAX;

// A deflated member's raw compressed bytes and what the central directory says of them.
struct Member {
  std::string compressed;
  uint64_t size = 0;
  uint32_t crc = 0;
};

// How the compressed bytes go in and the inflated bytes come out: in pieces of at most this many
// bytes, 0 being all at once.
struct Feed {
  const char* name;
  size_t input_piece;
  size_t output_piece;
};

constexpr Feed FEEDS[] = {
    {"whole member at once", 0, 0},
    {"fed 16 KiB at a time", ARRIVING_PIECE_BYTES, 0},
    {"fed 16 KiB, taken 64 KiB", ARRIVING_PIECE_BYTES, WRITTEN_PIECE_BYTES},
    {"fed 16 KiB, taken 256 KiB", ARRIVING_PIECE_BYTES, LARGER_WRITTEN_PIECE_BYTES},
};

// Where a member's inflated bytes go: the whole buffer, or its first output_piece bytes over and
// over; `crc` sums them when given.
struct Output {
  char* buffer;
  size_t capacity;
  uint32_t* crc;
};

// The room for the next inflated bytes, `produced` having been made so far.
std::span<char> output_room(const Feed& feed, const Output& output, uint64_t produced) {
  if (feed.output_piece != 0) return {output.buffer, feed.output_piece};
  const size_t room = produced < output.capacity ? output.capacity - produced : 0;
  return {output.buffer + produced, std::min(room, MOST_AT_ONCE)};
}

// A member's compressed bytes, handed out in the pieces the feed takes them in.
class Input {
 public:
  Input(const Member& member, const Feed& feed)
      : at_(member.compressed.data()), left_(member.compressed.size()), feed_(feed) {}
  /// The next piece; empty when none is left.
  std::span<const char> next() {
    const size_t piece =
        std::min({left_, feed_.input_piece != 0 ? feed_.input_piece : left_, MOST_AT_ONCE});
    const std::span<const char> given(at_, piece);
    at_ += piece;
    left_ -= piece;
    return given;
  }
  bool ended() const { return left_ == 0; }

 private:
  const char* at_;
  size_t left_;
  const Feed& feed_;
};

void sum(const Output& output, std::span<const char> made) {
  if (output.crc != nullptr) *output.crc = add_crc32(*output.crc, made);
}

// Inflates `member` with zlib; its inflated size, or none when the stream is damaged, ends short
// of its compressed bytes or goes on past them.
std::optional<uint64_t> inflate_with_zlib(const Member& member, const Feed& feed,
                                          const Output& output) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
  const std::unique_ptr<z_stream, int (*)(z_stream*)> ending(&stream, inflateEnd);
  Input input(member, feed);
  const std::span<const char> first = input.next();
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(first.data()));
  stream.avail_in = static_cast<uInt>(first.size());
  uint64_t produced = 0;
  for (;;) {
    const std::span<char> room = output_room(feed, output, produced);
    if (room.empty()) return std::nullopt;
    stream.next_out = reinterpret_cast<Bytef*>(room.data());
    stream.avail_out = static_cast<uInt>(room.size());
    // Z_BUF_ERROR: nothing could be done without more input.
    const int status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return std::nullopt;
    const size_t made = room.size() - stream.avail_out;
    sum(output, room.first(made));
    produced += made;
    if (status == Z_STREAM_END) break;
    if (stream.avail_out == 0) continue;  // it may have more to give from what it holds
    if (stream.avail_in != 0 || input.ended()) return std::nullopt;
    const std::span<const char> piece = input.next();
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream.avail_in = static_cast<uInt>(piece.size());
  }
  if (!input.ended() || stream.avail_in != 0) return std::nullopt;
  return produced;
}

// Inflates `member` with ISA-L, in `state`; as inflate_with_zlib.
std::optional<uint64_t> inflate_with_isal(inflate_state& state, const Member& member,
                                          const Feed& feed, const Output& output) {
  isal_inflate_init(&state);
  state.crc_flag = ISAL_DEFLATE;
  Input input(member, feed);
  const std::span<const char> first = input.next();
  state.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(first.data()));
  state.avail_in = static_cast<uint32_t>(first.size());
  uint64_t produced = 0;
  for (;;) {
    const std::span<char> room = output_room(feed, output, produced);
    if (room.empty()) return std::nullopt;
    state.next_out = reinterpret_cast<uint8_t*>(room.data());
    state.avail_out = static_cast<uint32_t>(room.size());
    if (isal_inflate(&state) != ISAL_DECOMP_OK) return std::nullopt;
    const size_t made = room.size() - state.avail_out;
    sum(output, room.first(made));
    produced += made;
    if (state.block_state == ISAL_BLOCK_FINISH) break;
    if (state.avail_out == 0) continue;  // it may hold inflated bytes back until given room
    // Room left over: it stopped for want of input, having taken all it was given.
    if (state.avail_in != 0 || input.ended()) return std::nullopt;
    const std::span<const char> piece = input.next();
    state.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(piece.data()));
    state.avail_in = static_cast<uint32_t>(piece.size());
  }
  // It reads up to 8 bytes ahead into its bit buffer: the whole ones count as left over.
  if (!input.ended() || state.avail_in + state.read_in_length / 8 != 0) return std::nullopt;
  return produced;
}

using Inflate = std::function<std::optional<uint64_t>(const Member&, const Feed&, const Output&)>;

// The deflated members of the package at `path`, their compressed bytes read raw; empty with a
// message on standard error when it cannot be read.
std::vector<Member> deflated_members(const char* path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  auto archive = open_archive(std::span<const char>(bytes));
  if (!archive) {
    std::fprintf(stderr, "inflate_speed: %s\n", archive.error().error.c_str());
    return {};
  }
  std::vector<Member> members;
  const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_stat_t stat;
    if (zip_stat_index(archive->get(), index, 0, &stat) != 0) return {};
    if (stat.comp_method != ZIP_CM_DEFLATE) continue;
    Member member{std::string(stat.comp_size, '\0'), stat.size, stat.crc};
    zip_file_t* raw = zip_fopen_index(archive->get(), index, ZIP_FL_COMPRESSED);
    if (raw == nullptr) return {};
    const zip_int64_t read = zip_fread(raw, member.compressed.data(), stat.comp_size);
    zip_fclose(raw);
    if (read != static_cast<zip_int64_t>(stat.comp_size)) return {};
    members.push_back(std::move(member));
  }
  return members;
}

// Whether `inflate` gives every member its declared size and CRC-32 in every feed; says which
// does not on standard error.
bool inflates_right(const char* library, const Inflate& inflate, const std::vector<Member>& members,
                    char* buffer, size_t capacity) {
  for (const Feed& feed : FEEDS) {
    for (const Member& member : members) {
      uint32_t crc = 0;
      const std::optional<uint64_t> size = inflate(member, feed, {buffer, capacity, &crc});
      if (size != member.size || crc != member.crc) {
        std::fprintf(stderr, "inflate_speed: %s, %s: a member of %llu bytes came out wrong\n",
                     library, feed.name, static_cast<unsigned long long>(member.size));
        return false;
      }
    }
  }
  return true;
}

// The seconds `work` takes.
double seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Prints a row: its name, then each library's time and speed over `bytes`.
void print_row(const char* name, const std::vector<double>& times, uint64_t bytes) {
  std::printf("%-30s", name);
  for (const double time : times) {
    std::printf("  %7.3f s %6.0f MB/s", time, static_cast<double>(bytes) / BYTES_PER_MB / time);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s PACKAGE [ROUNDS]\n", argv[0]);
    return EXIT_USAGE;
  }
  const int rounds = argc == 3 ? std::atoi(argv[2]) : DEFAULT_ROUNDS;
  if (rounds < 1) {
    std::fprintf(stderr, "inflate_speed: ROUNDS must be a whole number of at least 1\n");
    return EXIT_USAGE;
  }
  const std::vector<Member> members = deflated_members(argv[1]);
  if (members.empty()) {
    std::fprintf(stderr, "inflate_speed: can't read deflated members from %s\n", argv[1]);
    return EXIT_FAILED;
  }
  uint64_t inflated = 0, compressed = 0, largest = 0;
  for (const Member& member : members) {
    inflated += member.size;
    compressed += member.compressed.size();
    largest = std::max(largest, member.size);
  }
  const size_t capacity = largest + SPARE_OUTPUT_BYTES;
  const std::unique_ptr<char[]> buffer(new char[capacity]);
  // Some 100 KB of tables and history: kept off the stack, and made once, as a reader would.
  const auto state = std::make_unique<inflate_state>();

  const char* const libraries[] = {"zlib", "ISA-L"};
  const Inflate inflaters[] = {
      inflate_with_zlib, [&state](const Member& member, const Feed& feed, const Output& output) {
        return inflate_with_isal(*state, member, feed, output);
      }};
  for (size_t library = 0; library < std::size(inflaters); ++library) {
    if (!inflates_right(libraries[library], inflaters[library], members, buffer.get(), capacity)) {
      return EXIT_FAILED;
    }
  }

  std::printf(
      "%zu deflated members, %.1f MB inflated from %.1f MB; median of %d rounds, one core\n",
      members.size(), static_cast<double>(inflated) / BYTES_PER_MB,
      static_cast<double>(compressed) / BYTES_PER_MB, rounds);
  std::printf("%-30s  %-24s  %-24s\n", "", ("zlib " + std::string(zlibVersion())).c_str(),
              ("ISA-L " + std::to_string(ISAL_MAJOR_VERSION) + "." +
               std::to_string(ISAL_MINOR_VERSION) + " isal_inflate")
                  .c_str());
  for (const Feed& feed : FEEDS) {
    std::vector<std::vector<double>> times(std::size(inflaters));
    for (int round = 0; round < rounds; ++round) {
      // The libraries take turns, so that a change in the machine's load falls on both.
      for (size_t turn = 0; turn < std::size(inflaters); ++turn) {
        const size_t library = (turn + static_cast<size_t>(round)) % std::size(inflaters);
        times[library].push_back(seconds([&] {
          for (const Member& member : members) {
            inflaters[library](member, feed, {buffer.get(), capacity, nullptr});
          }
        }));
      }
    }
    std::vector<double> medians;
    for (const auto& library_times : times) medians.push_back(median(library_times));
    print_row(feed.name, medians, inflated);
  }

  // The CRC-32 of the largest member's inflated bytes, each round.
  const auto largest_member =
      std::max_element(members.begin(), members.end(),
                       [](const Member& a, const Member& b) { return a.size < b.size; });
  inflate_with_zlib(*largest_member, FEEDS[0], {buffer.get(), capacity, nullptr});
  const std::span<const char> sample(buffer.get(), largest);
  std::vector<double> zlib_times, isal_times;
  for (int round = 0; round < rounds; ++round) {
    zlib_times.push_back(
        seconds([&] { crc32_z(0, reinterpret_cast<const Bytef*>(sample.data()), sample.size()); }));
    isal_times.push_back(seconds([&] { add_crc32(0, sample); }));
  }
  print_row("CRC-32 (crc32_z, add_crc32)", {median(zlib_times), median(isal_times)}, largest);
  return EXIT_SUCCESS;
}
