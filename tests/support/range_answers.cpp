/*
 * Builds the head and body of a scripted server's answer to a request, from the ranges its head
 * asks for. ranged_answer parses them with asked_ranges, trims the list as the chosen form says,
 * then answers with the whole file, a refusal, a plain 206 or a multipart body. Each
 * Content-Length is taken from the body built, so the two agree.
 */
#include "support/range_answers.h"

namespace testing_support {

namespace {

constexpr std::string_view RANGE_UNIT = "bytes=";
constexpr const char* BOUNDARY = "SEPARATOR";

using Run = std::pair<size_t, size_t>;

// The head of an answer with `status` and, for a 200, `file` as its body; `offers_ranges` adds
// "Accept-Ranges: bytes".
std::string whole(const std::string& file, int status, bool offers_ranges) {
  const std::string reason = status == 200 ? " OK" : " Refused";
  const std::string body = status == 200 ? file : std::string();
  return "HTTP/1.1 " + std::to_string(status) + reason + "\r\n" +
         (offers_ranges ? "Accept-Ranges: bytes\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n";
}

}  // namespace

// Both ends of a run must be written: "bytes=0-9,20-29" gives (0, 9) and (20, 29), while
// "bytes=5-" makes std::stoul throw. A value that doesn't start with "bytes=" counts as no ranges.
std::vector<Run> asked_ranges(const std::string& head) {
  std::vector<Run> runs;
  std::string rest = header_value(head, "Range");
  if (!rest.starts_with(RANGE_UNIT)) return runs;
  rest = rest.substr(RANGE_UNIT.size());
  for (size_t at = 0; at < rest.size();) {
    // Without a further comma the run reaches to the end, and `at` then lands past it, which ends
    // the loop.
    const size_t comma = std::min(rest.find(',', at), rest.size());
    const std::string run = rest.substr(at, comma - at);
    runs.emplace_back(std::stoul(run), std::stoul(run.substr(run.find('-') + 1)));
    at = comma + 1;
  }
  return runs;
}

ScriptedAnswer ranged_answer(const std::string& head, const std::string& file,
                             const SeveralRanges& several) {
  std::vector<Run> runs = asked_ranges(head);
  const std::string total = "/" + std::to_string(file.size());
  const auto range_of = [&](const Run& run) {
    return "bytes " + std::to_string(run.first) + "-" + std::to_string(run.second) + total;
  };
  const auto bytes_of = [&](const Run& run) {
    // The last position is inclusive: (0, 9) is 10 bytes.
    return file.substr(run.first, run.second - run.first + 1);
  };
  if (runs.empty()) return {whole(file, 200, false), file};
  using Form = SeveralRanges::Form;
  if (runs.size() > 1 && several.form == Form::Refused) {
    return {whole(file, several.status, true), several.status == 200 ? file : std::string()};
  }
  if (runs.size() > 1 && several.form == Form::FirstOnly) runs.resize(1);
  // An index past the last range leaves the list whole.
  if (runs.size() > 1 && several.form == Form::LeaveOut && several.left_out < runs.size()) {
    runs.erase(runs.begin() + static_cast<long>(several.left_out));
  }
  if (runs.size() > 1 && several.form == Form::FirstParts && runs.size() > several.most_parts) {
    runs.resize(several.most_parts);
  }
  // The head is parsed again because `runs` may have been cut by now. Two ranges with one left out
  // still make a multipart body, of a single part; a plain 206 is for one asked range or
  // FirstOnly.
  if (runs.size() == 1 && (asked_ranges(head).size() == 1 || several.form == Form::FirstOnly)) {
    const std::string body = bytes_of(runs[0]);
    return {"HTTP/1.1 206 Partial Content\r\nContent-Range: " + range_of(runs[0]) +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
            body};
  }
  std::string body;
  for (const Run& run : runs) {
    // The leading line break belongs to the separator, not to the bytes of the part before it.
    body += "\r\n--" + std::string(BOUNDARY) +
            "\r\nContent-Type: application/zip\r\nContent-Range: " + range_of(run) + "\r\n\r\n" +
            bytes_of(run);
  }
  body += "\r\n--" + std::string(BOUNDARY) + "--\r\n";
  return {"HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=" +
              std::string(BOUNDARY) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
          body};
}

}  // namespace testing_support
