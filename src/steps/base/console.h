// Progress and failure lines on standard output and standard error, or on a sink that takes them
// instead.
#pragma once

#include <functional>
#include <string_view>

/// The stream a console line is written to.
enum class ConsoleStream { Output, Error };

/// Takes one whole console line, its line feed included, and the stream it was meant for.
using LineSink = std::function<void(ConsoleStream stream, std::string_view line)>;

/// Writes `line` and a line feed to standard output as one piece and flushes it at once; threads
/// never interleave within a line. Output errors are ignored: nobody is left to tell.
void write_line(std::string_view line);

/// Writes `line` and a line feed to standard error as one piece and flushes it at once, as
/// write_line does for standard output; output errors are ignored.
void write_error_line(std::string_view line);

/// Sends every later console line to `sink`, one line at a time, instead of to the standard
/// streams; an empty sink sends them to the standard streams again. Cannot fail.
void set_line_sink(LineSink sink);
