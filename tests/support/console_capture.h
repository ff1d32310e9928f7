// Capturing the console lines that the steps write, through the console's own sink.
#pragma once

#include <mutex>
#include <string>

namespace testing_support {

/// Takes every console line for its lifetime, from any thread, and gives the standard streams
/// back at the end.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  /// The lines meant for standard output so far, each with its line feed.
  std::string output() const;
  /// The lines meant for standard error so far, each with its line feed.
  std::string errors() const;
  /// output(), and forgets it: the lines written from now on come next.
  std::string take_output();

 private:
  mutable std::mutex mutex_;
  std::string output_;
  std::string errors_;
};

}  // namespace testing_support
