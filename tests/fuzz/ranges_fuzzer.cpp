// libFuzzer target: each input is an answer to a range request as a server might send it, with
// the runs it was asked for. The reader must hand every byte it takes once, in order, within the
// runs asked for, or refuse with a reason, without a crash, a hang or a leak; what it reads of an
// answer stays within what the request could bring.
//
// An input: a byte for the status, a byte for the count of runs, four bytes a run (the gap after
// the last run's end and the run's size, two bytes each, little-endian), a byte for the size of
// the pieces the body arrives in, then the Content-Type line, the Content-Range line and the body.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "steps/net/ranges.h"

namespace {

constexpr uint64_t PACKAGE_BYTES = 1 << 20;
constexpr size_t MOST_RUNS = 8;
constexpr long STATUSES[] = {206, 200, 416, 206};
constexpr uint64_t FUZZED_GAP = 64;  // runs this near are asked for as one, as fetch_ranges does

void require(bool holds) {
  if (!holds) std::abort();
}

// Reads the input's fields from its front.
class Fields {
 public:
  explicit Fields(std::string_view input) : input_(input) {}
  uint8_t byte() {
    if (input_.empty()) return 0;
    const auto value = static_cast<uint8_t>(input_.front());
    input_.remove_prefix(1);
    return value;
  }
  uint16_t two_bytes() { return static_cast<uint16_t>(byte() | byte() << 8); }
  std::string_view line() {
    const size_t end = std::min(input_.find('\n'), input_.size());
    const std::string_view text = input_.substr(0, end);
    input_.remove_prefix(std::min(end + 1, input_.size()));
    return text;
  }
  std::string_view rest() const { return input_; }

 private:
  std::string_view input_;
};

// The flat position of the next byte due: the runs' bytes one after another.
struct Expected {
  std::span<const ByteRange> runs;
  size_t run = 0;
  uint64_t done = 0;
  uint64_t delivered = 0;

  bool take(uint64_t offset, size_t size) {
    while (run < runs.size() && done == runs[run].size) {
      ++run;
      done = 0;
    }
    require(run < runs.size());
    require(offset == runs[run].offset + done && size > 0 && size <= runs[run].size - done);
    done += size;
    delivered += size;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fields fields(std::string_view(reinterpret_cast<const char*>(data), size));
  RangeAnswerHead head;
  head.status = STATUSES[fields.byte() % std::size(STATUSES)];
  const size_t count = 1 + fields.byte() % MOST_RUNS;
  std::vector<ByteRange> runs;
  uint64_t end = 0;
  for (size_t run = 0; run < count; ++run) {
    const uint64_t offset = end + fields.two_bytes();
    const uint64_t run_size = 1 + fields.two_bytes();
    if (offset + run_size > PACKAGE_BYTES) break;
    runs.push_back({offset, run_size});
    end = offset + run_size;
  }
  if (runs.empty()) return 0;
  const size_t piece_size = 1 + fields.byte();
  head.content_type = fields.line();
  head.content_range = fields.line();
  const std::string_view body = fields.rest();
  std::vector<std::span<const char>> pieces;
  for (size_t at = 0; at < body.size(); at += piece_size) {
    pieces.push_back(std::span(body.data() + at, std::min(piece_size, body.size() - at)));
  }
  const std::vector<ByteRange> asked = merge_near(runs, FUZZED_GAP);
  Expected expected{runs};
  const auto read = read_range_answer(head, asked, PACKAGE_BYTES, pieces, runs,
                                      [&](uint64_t offset, std::span<const char> bytes) {
                                        return expected.take(offset, bytes.size());
                                      });
  if (!read) {
    require(!read.error().error.empty());
    return 0;
  }
  // A refusal hands on nothing; a 206 no more than its body brought.
  require(read->refused_status == 0 || expected.delivered == 0);
  require(expected.delivered <= body.size());
  return 0;
}
