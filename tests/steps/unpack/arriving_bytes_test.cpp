// The package's bytes shared as they arrive: a reader waits for as many bytes as it asks for, and
// no fewer, unless no more will come; several readers waiting for different counts each get theirs.
#include "steps/unpack/arriving_bytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace {

constexpr size_t PACKAGE_BYTES = 1000;
constexpr uint64_t WANTED = 600;
constexpr uint64_t FEWER = 300;
// Long enough for a reader woken too early to have returned.
constexpr auto SETTLE = std::chrono::milliseconds(50);

// The size of the stretch a reader waiting for `wanted` bytes at `offset` gets, on a thread.
std::future<size_t> waiting_reader(ArrivingBytes& bytes, uint64_t offset, uint64_t wanted) {
  return std::async(std::launch::async,
                    [&bytes, offset, wanted] { return bytes.wait_stretch(offset, wanted).size(); });
}

}  // namespace

TEST(ArrivingBytes, WakesAReaderOnceTheBytesItWantsAreThere) {
  const std::string package(PACKAGE_BYTES, 'p');
  ArrivingBytes bytes(package.data());
  auto reader = waiting_reader(bytes, 0, WANTED);
  bytes.publish(FEWER);
  EXPECT_EQ(reader.wait_for(SETTLE), std::future_status::timeout);
  bytes.publish(WANTED + 1);
  EXPECT_EQ(reader.get(), WANTED + 1);
}

TEST(ArrivingBytes, WakesEachReaderForItsOwnCount) {
  const std::string package(PACKAGE_BYTES, 'p');
  ArrivingBytes bytes(package.data());
  auto far = waiting_reader(bytes, 0, WANTED);
  auto near = waiting_reader(bytes, 0, FEWER);
  bytes.publish(FEWER);
  EXPECT_EQ(near.get(), FEWER);
  EXPECT_EQ(far.wait_for(SETTLE), std::future_status::timeout);
  bytes.publish(WANTED);
  EXPECT_EQ(far.get(), WANTED);
}

TEST(ArrivingBytes, GivesWhatThereIsWhenNoMoreWillCome) {
  const std::string package(PACKAGE_BYTES, 'p');
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "finished");
    ArrivingBytes bytes(package.data());
    auto reader = waiting_reader(bytes, 0, WANTED);
    bytes.publish(FEWER);
    stopped ? bytes.stop() : bytes.finish();
    // A stopped reader gives up at once; one that was only finished gets the bytes published.
    EXPECT_EQ(reader.get(), stopped ? 0 : FEWER);
  }
}

// A body of unannounced size arrives in fragments that lie apart in memory: a stretch ends with
// its fragment, and a read across two fragments takes each part from its own.
TEST(ArrivingBytes, ReadsAcrossFragmentsFromEachItsOwnBytes) {
  constexpr size_t FRAGMENT_BYTES = 100;
  constexpr uint64_t ACROSS_AT = 50;
  const std::string first(FRAGMENT_BYTES, 'a');
  const std::string second(FRAGMENT_BYTES, 'b');
  ArrivingBytes bytes(FRAGMENT_BYTES, 2);
  ASSERT_TRUE(bytes.add_fragment(first.data()));
  ASSERT_TRUE(bytes.add_fragment(second.data()));
  bytes.publish(2 * FRAGMENT_BYTES);
  EXPECT_EQ(bytes.wait_stretch(ACROSS_AT).size(), FRAGMENT_BYTES - ACROSS_AT);
  std::string read(FRAGMENT_BYTES, '\0');
  ASSERT_TRUE(bytes.read_exact(ACROSS_AT, read.data(), read.size()));
  EXPECT_EQ(read, std::string(FRAGMENT_BYTES - ACROSS_AT, 'a') + std::string(ACROSS_AT, 'b'));
}
