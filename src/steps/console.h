// Progress and failure lines on standard output.
#pragma once

#include <string_view>

/// Writes `line` and a line feed to standard output as one piece and flushes it at once; threads
/// never interleave within a line. Output errors are ignored: nobody is left to tell.
void write_line(std::string_view line);

/// Writes `line` and a line feed to standard error as one piece and flushes it at once, as
/// write_line does for standard output; output errors are ignored.
void write_error_line(std::string_view line);
