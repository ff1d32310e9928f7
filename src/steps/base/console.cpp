#include "steps/base/console.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace {

// The sink in use, if any; the mutex also keeps the lines it takes one at a time.
std::mutex sink_mutex;
LineSink line_sink;

void write_whole_line(ConsoleStream where, std::string_view line) {
  std::string whole(line);
  whole += '\n';
  {
    const std::lock_guard lock(sink_mutex);
    if (line_sink) {
      line_sink(where, whole);
      return;
    }
  }
  std::FILE* stream = where == ConsoleStream::Output ? stdout : stderr;
  flockfile(stream);
  std::fwrite(whole.data(), 1, whole.size(), stream);
  std::fflush(stream);
  funlockfile(stream);
}

}  // namespace

void write_line(std::string_view line) { write_whole_line(ConsoleStream::Output, line); }

void write_error_line(std::string_view line) { write_whole_line(ConsoleStream::Error, line); }

void set_line_sink(LineSink sink) {
  const std::lock_guard lock(sink_mutex);
  line_sink = std::move(sink);
}
