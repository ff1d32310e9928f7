/*
 * Checks that whole lines reach the output and error streams, one line feed after each, and that
 * lines written from several threads at once stay unbroken. Each test builds a ConsoleCapture
 * before its first write and then compares the text it collected with the lines sent.
 */
#include "steps/base/console.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/console_capture.h"

using testing_support::ConsoleCapture;

namespace {

constexpr int WRITERS = 4;
constexpr int LINES_EACH = 500;

}  // namespace

TEST(Console, SendsEachStreamsLinesToTheSinkWithTheirLineFeeds) {
  const ConsoleCapture console;
  write_line("first");
  write_error_line("retrying");
  write_line("");
  EXPECT_EQ(console.output(), "first\n\n");
  EXPECT_EQ(console.errors(), "retrying\n");
}

// Lines written at once from several threads all arrive, each whole.
TEST(Console, TakesLinesFromManyThreadsWhole) {
  const ConsoleCapture console;
  std::vector<std::thread> writers;
  for (int writer = 0; writer < WRITERS; ++writer) {
    writers.emplace_back([writer] {
      for (int line = 0; line < LINES_EACH; ++line) {
        write_line("writer " + std::to_string(writer) + " line " + std::to_string(line));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  std::set<std::string> expected;
  for (int writer = 0; writer < WRITERS; ++writer) {
    for (int line = 0; line < LINES_EACH; ++line) {
      expected.insert("writer " + std::to_string(writer) + " line " + std::to_string(line));
    }
  }
  std::istringstream output(console.output());
  std::multiset<std::string> seen;
  for (std::string line; std::getline(output, line);) seen.insert(line);
  // The multiset keeps repeats, so its size, expected to be 4 * 500 = 2000, catches a line written
  // twice, which the set comparison below would hide.
  EXPECT_EQ(seen.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
}
