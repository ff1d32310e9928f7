// How servers answer range requests, scripted: a multipart/byteranges answer to several ranges,
// and the ways hosts depart from it (a refusal, the first range only, fewer parts than asked).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "support/scripted_https.h"

namespace testing_support {

/// The runs a "Range: bytes=a-b,c-d" header in `head` asks for, as (first, last).
std::vector<std::pair<size_t, size_t>> asked_ranges(const std::string& head);

/// How a scripted server answers a request for several ranges.
struct SeveralRanges {
  enum class Form {
    Multipart,   // every range, as the parts of a multipart/byteranges body
    Refused,     // `status`, with "Accept-Ranges: bytes" (and the whole file for a 200)
    FirstOnly,   // one part, the first range, as a plain 206
    LeaveOut,    // multipart, without the range `left_out` (counted from 0)
    FirstParts,  // multipart, only the first `most_parts` ranges
  };
  Form form = Form::Multipart;
  int status = 0;
  size_t left_out = 1;
  size_t most_parts = 10;
};

/// The answer of a server that holds `file` to `head`: the whole of it without a Range header,
/// one range as a plain 206, several as `several` says; the 200 to no range offers no ranges.
ScriptedAnswer ranged_answer(const std::string& head, const std::string& file,
                             const SeveralRanges& several = {});

}  // namespace testing_support
