/*
 * Collects console lines in two strings by serving as the console's sink from construction to
 * destruction. One mutex guards both, since lines may come from other threads.
 */
#include "support/console_capture.h"

#include <utility>

#include "steps/base/console.h"

namespace testing_support {

ConsoleCapture::ConsoleCapture() {
  set_line_sink([this](ConsoleStream stream, std::string_view line) {
    const std::lock_guard lock(mutex_);
    (stream == ConsoleStream::Output ? output_ : errors_) += line;
  });
}

ConsoleCapture::~ConsoleCapture() { set_line_sink(nullptr); }

std::string ConsoleCapture::output() const {
  const std::lock_guard lock(mutex_);
  return output_;
}

std::string ConsoleCapture::errors() const {
  const std::lock_guard lock(mutex_);
  return errors_;
}

std::string ConsoleCapture::take_output() {
  const std::lock_guard lock(mutex_);
  // Copying out and clearing share one lock, so no line is lost between them.
  return std::exchange(output_, {});
}

}  // namespace testing_support
