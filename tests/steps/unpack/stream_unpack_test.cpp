#include "steps/unpack/stream_unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "steps/base/descriptor_allowance.h"
#include "steps/unpack/extract.h"
#include "steps/unpack/write_budget.h"
#include "support/arrived_package.h"
#include "support/raw_zip.h"
#include "support/scratch.h"
#include "support/small_disk.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr size_t LOCAL_HEADER_BYTES = 30;
constexpr size_t LOCAL_SIZE_OFFSET = 22;
constexpr size_t PIECE_BYTES = 997;      // an odd size, so that pieces split headers anywhere
constexpr size_t FRAGMENT_BYTES = 4096;  // small, so that members and headers span fragments
constexpr uint16_t DATA_DESCRIPTOR_FLAG = 8;
constexpr uint16_t IMPLODED = 6;
constexpr uint32_t BAD_CRC = 0xdeadbeef;
constexpr uint64_t STAT_BLOCK_BYTES = 512;  // the unit of stat's st_blocks
constexpr uint64_t BOMB_BYTES = 64 << 20;   // zeros, deflated to about 64 KiB
// The reserve of a disk whose free space is under 5.1 GiB, and such a disk 44 MiB above it.
constexpr uint64_t RESERVE_BYTES = 256 << 20;
constexpr size_t ABOVE_RESERVE_DISK_BYTES = 300 << 20;
constexpr size_t STORED_MEMBER_BYTES = 24 << 20;
constexpr uint64_t DECLARED_BOMB_BYTES = 100 << 20;  // zeros, declared as 1 byte
constexpr uint32_t SHORT_MEMBER_BYTES = 1300;
constexpr uint64_t FIRST_MEMBER_BYTES = 3 << 20;  // zeros, deflated to about 3 KiB
// Disks for members that cost more than they hold: 4 MiB above the reserve, and under it.
constexpr size_t HOSTILE_DISK_BYTES = 260 << 20;
constexpr size_t BELOW_RESERVE_DISK_BYTES = 200 << 20;
constexpr size_t HOSTILE_MEMBERS = 2000;
constexpr size_t LEAST_RESERVE_INODES = 16384;  // the reserve of inodes of a disk that has few
constexpr size_t FEW_INODES = 500;
// Stored members that a disk filled by another program has no room for.
constexpr size_t FILLING_MEMBERS = 5;
constexpr size_t FILLING_MEMBER_BYTES = 8 << 20;
constexpr uint64_t LEFT_BY_OTHER_BYTES = 6 << 20;

// A large compressible member, an incompressible one, a stored one, a folder and an empty file:
// members that take several inflate rounds, stretches and fragments each.
std::vector<RawMember> varied_members() {
  std::string text;
  for (int line = 0; text.size() < 3 * 1024 * 1024; ++line) {
    text += "line " + std::to_string(line) + " of a member inflated while it arrives\n";
  }
  std::string noise;
  for (uint32_t i = 0, x = 12345; i < 300000; ++i) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>(x >> 24);
  }
  return {RawMember("text.txt", text), RawMember("bin/noise", noise),
          RawMember("plain", "stored as it is").with_method(STORED), RawMember("folder/"),
          RawMember("folder/empty", "")};
}

// The whole contents of the open file `fd`.
std::string contents_of(int fd) {
  std::string out;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t got = pread(fd, buffer, sizeof buffer, at);
    if (got <= 0) return out;
    out.append(buffer, static_cast<size_t>(got));
    at += got;
  }
}

// The package as a download delivers it: published piece by piece from another thread, into one
// reserved buffer or into fragments.
class Arrival {
 public:
  Arrival(const std::string& package, bool fragmented)
      : package_(package),
        fragmented_(fragmented),
        bytes_(fragmented ? std::make_unique<ArrivingBytes>(FRAGMENT_BYTES,
                                                            package.size() / FRAGMENT_BYTES + 1)
                          : std::make_unique<ArrivingBytes>(package.data())) {}
  ArrivingBytes& bytes() { return *bytes_; }

  // Publishes every byte in pieces on a thread of its own, then finishes.
  void deliver() {
    sender_ = std::jthread([this] {
      for (size_t at = 0; at < package_.size();) {
        const size_t piece = std::min(PIECE_BYTES, package_.size() - at);
        if (fragmented_) add_fragments_up_to(at + piece);
        at += piece;
        bytes_->publish(at);
      }
      bytes_->finish();
    });
  }
  void wait() {
    if (sender_.joinable()) sender_.join();
  }

 private:
  void add_fragments_up_to(size_t end) {
    for (; added_ * FRAGMENT_BYTES < end; ++added_) {
      bytes_->add_fragment(package_.data() + added_ * FRAGMENT_BYTES);
    }
  }

  const std::string& package_;
  const bool fragmented_;
  std::unique_ptr<ArrivingBytes> bytes_;
  size_t added_ = 0;
  std::jthread sender_;
};

// A package delivered whole to a speculative reader that has ended: what it made, to look at.
class Delivered {
 public:
  explicit Delivered(const std::string& package, bool fragmented = false)
      : arrival_(package, fragmented), speculation_(arrival_.bytes(), scratch_.path().string()) {
    arrival_.deliver();
    arrival_.wait();
    speculation_.wait();
  }
  Speculation& speculation() { return speculation_; }
  ArrivingBytes& bytes() { return arrival_.bytes(); }
  const fs::path& scratch() const { return scratch_.path(); }

 private:
  Arrival arrival_;
  ScratchFolder scratch_;
  Speculation speculation_;
};

// The files the central directory's entries get from the speculation, by member name, read
// whole; every file taken is closed.
std::map<std::string, std::string> taken_files(Speculation& speculation, ArrivingBytes& bytes,
                                               const std::string& package) {
  auto archive = open_archive(package);
  EXPECT_TRUE(archive.has_value());
  std::map<std::string, std::string> files;
  for (const auto& entry : central_entries(bytes, archive->get())) {
    if (!entry) continue;
    const UniqueFd file = speculation.take(*entry);
    if (file) files[entry->name] = contents_of(file.get());
  }
  return files;
}

// The names of the members the speculation made, in archive order; read after it ended.
std::vector<std::string> made_names(const Speculation& speculation) {
  std::vector<std::string> names;
  for (const auto& [offset, member] : speculation.made()) names.push_back(member.local.name);
  return names;
}

size_t open_descriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

}  // namespace

TEST(StreamUnpack, InflatesEveryMemberAsItArrives) {
  const std::vector<RawMember> members = varied_members();
  const std::string package = make_raw_zip(members);
  for (const bool fragmented : {false, true}) {
    SCOPED_TRACE(fragmented ? "in fragments" : "in one buffer");
    Delivered delivered(package, fragmented);
    const auto files = taken_files(delivered.speculation(), delivered.bytes(), package);
    EXPECT_EQ(files, (std::map<std::string, std::string>{{"text.txt", members[0].contents},
                                                         {"bin/noise", members[1].contents},
                                                         {"plain", members[2].contents},
                                                         {"folder/empty", ""}}));
    EXPECT_TRUE(tree(delivered.scratch()).empty()) << "nameless files stay nameless";
  }
}

TEST(StreamUnpack, GivesEachFileOutOnce) {
  const std::string package = make_raw_zip({RawMember("a", "contents")});
  Delivered delivered(package);
  Speculation& speculation = delivered.speculation();
  auto archive = open_archive(package);
  ASSERT_TRUE(archive.has_value());
  const auto entries = central_entries(delivered.bytes(), archive->get());
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].has_value());
  const UniqueFd file = speculation.take(*entries[0]);
  ASSERT_TRUE(file);
  EXPECT_EQ(contents_of(file.get()), "contents");
  EXPECT_FALSE(speculation.take(*entries[0]));
}

// Members whose local header the reader cannot trust or use get no file; the members around them
// still do, except after a data descriptor, whose member's end only inflating it would tell.
TEST(StreamUnpack, PassesOverMembersUnfitForStreaming) {
  struct Case {
    std::string what;
    RawMember member;
    bool later_members_made;
  };
  const std::vector<Case> cases = {
      {"a wrong CRC", RawMember("odd", "contents").with_crc(BAD_CRC), true},
      {"encryption", RawMember("odd", "sealed").with_method(STORED).with_flags(1), true},
      {"an unknown method", RawMember("odd", "imploded").with_method(IMPLODED), true},
      {"nothing left of its path", RawMember("../..", "lost"), true},
      {"a data descriptor", RawMember("odd", "later").with_flags(DATA_DESCRIPTOR_FLAG), false},
      // Its CRC-32 matches the bytes it holds: only the count tells it from the member declared.
      {"an end short of its declared size",
       RawMember("odd", std::string(SHORT_MEMBER_BYTES, 's'))
           .with_declared_size(SHORT_MEMBER_BYTES + 1),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string package =
        make_raw_zip({RawMember("before", "B"), c.member, RawMember("after", "A")});
    Delivered delivered(package);
    const std::vector<std::string> expected = c.later_members_made
                                                  ? std::vector<std::string>{"before", "after"}
                                                  : std::vector<std::string>{"before"};
    EXPECT_EQ(made_names(delivered.speculation()), expected);
  }
}

// A local header that claims fewer bytes than its data inflates to describes another member than
// the one that arrives: the reader stops writing at the claimed size and makes no file, and what
// it wrote of it costs none of the budget of the members after it.
TEST(StreamUnpack, StopsAMemberThatInflatesPastItsDeclaredSize) {
  struct Case {
    std::string what;
    std::string package;
    std::vector<std::string> made;
  };
  std::string zero_declared = make_raw_zip({RawMember("bomb").with_trailing_zeros(1 << 20)});
  zero_declared[LOCAL_SIZE_OFFSET + 2] = 0;  // 1 MiB declared as 0 bytes
  const std::vector<Case> cases = {
      {"1 MiB declared as 0 bytes", zero_declared, {}},
      {"100 MiB declared as 1 byte, then two members",
       make_raw_zip(
           {RawMember("bomb").with_trailing_zeros(DECLARED_BOMB_BYTES).with_declared_size(1),
            RawMember("second", "2"), RawMember("third", "3")}),
       {"second", "third"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Delivered delivered(c.package);
    EXPECT_EQ(made_names(delivered.speculation()), c.made);
  }
}

// A member that inflates far past what the package's bytes so far could hold is left to the
// extraction after the last byte, and the readers stop working ahead: the member after it in the
// same reader's turn is not reached.
TEST(StreamUnpack, LeavesEverythingToTheExtractionOnceAMemberInflatesPastTheBound) {
  const std::string package = make_raw_zip({RawMember("zeros").with_trailing_zeros(BOMB_BYTES),
                                            RawMember("second", "2"), RawMember("third", "3")});
  ASSERT_GT(BOMB_BYTES, WriteBudget::INFLATION_BOUND * package.size());
  Delivered delivered(package);
  const std::vector<std::string> made = made_names(delivered.speculation());
  EXPECT_TRUE(made.empty() || made == std::vector<std::string>{"second"}) << made.size();
}

// However little has arrived, the first 4 MiB may be written ahead: a first member of 3 MiB of
// zeros, deflated to a thousandth of that, is made.
TEST(StreamUnpack, WritesTheFirstMegabytesAheadWhateverTheRatio) {
  const std::string package =
      make_raw_zip({RawMember("first").with_trailing_zeros(FIRST_MEMBER_BYTES)});
  ASSERT_LT(WriteBudget::INFLATION_BOUND * package.size(), FIRST_MEMBER_BYTES);
  Delivered delivered(package);
  EXPECT_EQ(made_names(delivered.speculation()), std::vector<std::string>{"first"});
}

// The readers never write into the free space kept for the user's other programs: on a disk with
// 44 MiB above the reserve, the first of three stored members of 24 MiB is made, and nothing else.
TEST(StreamUnpack, StopsWorkingAheadAtTheReserveOfFreeSpace) {
  SmallDisk disk(ABOVE_RESERVE_DISK_BYTES);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  const std::string contents(STORED_MEMBER_BYTES, 's');
  const std::string package = make_raw_zip({RawMember("a", contents).with_method(STORED),
                                            RawMember("b", contents).with_method(STORED),
                                            RawMember("c", contents).with_method(STORED)});
  ArrivingBytes bytes(package.data());
  Speculation speculation(bytes, disk.path().string());
  bytes.publish(package.size());
  bytes.finish();
  speculation.wait();
  EXPECT_EQ(speculation.made().size(), 1u);
  EXPECT_GE(free_bytes(disk.path()), RESERVE_BYTES);
}

// Each file costs the disk at least a block, and an inode, whatever it holds: 2,000 one-byte
// members written ahead on a disk 4 MiB above the reserve would take 8 MiB of it, and 2,000 empty
// ones the inodes of a disk that has few. The readers stop at the reserve of either, and on a disk
// already below the reserve of space they make no file at all, empty ones included.
TEST(StreamUnpack, StopsWorkingAheadAtTheReserveOfSpaceAndInodes) {
  // Beyond this many files the readers wait for a taker, which this test never is.
  if (DescriptorAllowance(RLIM_INFINITY).share(Speculation::SPECULATIVE_READERS, 0) <
      HOSTILE_MEMBERS) {
    GTEST_SKIP() << "the hard limit on open files is too low to hold a file for every member";
  }
  struct Case {
    std::string what;
    size_t disk_bytes;
    std::optional<size_t> inodes;
    std::string contents;  // of every member
    bool any_made;
  };
  const std::vector<Case> cases = {
      {"one-byte members, 4 MiB above the reserve", HOSTILE_DISK_BYTES, std::nullopt, "1", true},
      {"empty members, few inodes above their reserve", ABOVE_RESERVE_DISK_BYTES,
       LEAST_RESERVE_INODES + FEW_INODES, "", true},
      {"empty members, below the reserve of space", BELOW_RESERVE_DISK_BYTES, FEW_INODES, "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmallDisk disk(c.disk_bytes, c.inodes);
    if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
    std::vector<RawMember> members;
    for (size_t number = 0; number < HOSTILE_MEMBERS; ++number) {
      members.emplace_back(std::to_string(number), c.contents);
    }
    const std::string package = make_raw_zip(members);
    const uint64_t bytes_at_start = free_bytes(disk.path());
    const uint64_t inodes_at_start = free_inodes(disk.path());
    const Reserve kept = WriteBudget::reserve_for({bytes_at_start, inodes_at_start, true, 0});
    ArrivingBytes bytes(package.data());
    Speculation speculation(bytes, disk.path().string());
    bytes.publish(package.size());
    bytes.finish();
    speculation.wait();
    EXPECT_EQ(!speculation.made().empty(), c.any_made) << speculation.made().size();
    EXPECT_GE(free_bytes(disk.path()), std::min(bytes_at_start, kept.bytes));
    EXPECT_GE(free_inodes(disk.path()), std::min(inodes_at_start, kept.inodes));
  }
}

// Another program that fills the disk while the package arrives is seen: the free space is
// measured again as the readers write, and they stop at the reserve, not where the first
// measurement would have let them go.
TEST(StreamUnpack, MeasuresTheFreeSpaceAgainWhileWritingAhead) {
  SmallDisk disk(ABOVE_RESERVE_DISK_BYTES);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  std::vector<RawMember> members;
  for (size_t number = 0; number < FILLING_MEMBERS; ++number) {
    members.push_back(RawMember(std::to_string(number), std::string(FILLING_MEMBER_BYTES, 'f'))
                          .with_method(STORED));
  }
  const std::string package = make_raw_zip(members);
  ArrivingBytes bytes(package.data());
  Speculation speculation(bytes, disk.path().string());
  // The other program leaves a few MiB above the reserve before the first byte arrives.
  write_file(disk.path() / "other",
             std::string(free_bytes(disk.path()) - RESERVE_BYTES - LEFT_BY_OTHER_BYTES, 'o'));
  bytes.publish(package.size());
  bytes.finish();
  speculation.wait();
  EXPECT_GE(free_bytes(disk.path()), RESERVE_BYTES);
}

// The central directory always wins: a local header naming another file than the directory does
// costs only its speculative work.
TEST(StreamUnpack, OffersNoFileWhereTheLocalHeaderDisagrees) {
  std::string package = make_raw_zip({RawMember("safe", "what the directory lists")});
  package[LOCAL_HEADER_BYTES] = 'S';  // the local header now names "Safe"
  Delivered delivered(package);
  Speculation& speculation = delivered.speculation();
  ASSERT_EQ(speculation.made().size(), 1u);
  CentralEntry listed = listed_as(speculation.made().begin()->second.local);
  listed.name = "safe";
  EXPECT_FALSE(speculation.take(listed));
}

// Settling counts the room of exactly the files that members will take: a file whose local header
// the central directory contradicts is closed then, and its room is not counted as reclaimable.
TEST(StreamUnpack, SettlingCountsOnlyTheFilesMembersWillTake) {
  const std::string kept_contents(20000, 'k');
  std::string package = make_raw_zip(
      {RawMember("kept", kept_contents).with_method(STORED), RawMember("safe", "contradicted")});
  const size_t second_header = package.find(std::string("PK\3\4", 4), 1);
  ASSERT_NE(second_header, std::string::npos);
  package[second_header + LOCAL_HEADER_BYTES] = 'S';  // the local header names "Safe"
  Delivered delivered(package);
  Speculation& speculation = delivered.speculation();
  ASSERT_EQ(speculation.made().size(), 2u);
  // The directory as the unchanged package lists it.
  std::vector<std::optional<CentralEntry>> entries;
  for (const auto& [offset, member] : speculation.made()) {
    entries.push_back(listed_as(member.local));
  }
  entries[1]->name = "safe";
  const size_t before = open_descriptors();

  Occupied reclaimable;
  ASSERT_TRUE(speculation.settle(entries, [&](const Occupied& counted) {
    reclaimable = counted;
    return StepOutcome<void>();
  }));

  EXPECT_EQ(open_descriptors(), before - 1) << "the contradicted member's file is closed";
  const UniqueFd kept = speculation.take(*entries[0]);
  ASSERT_TRUE(kept);
  struct stat status {};
  ASSERT_EQ(fstat(kept.get(), &status), 0);
  EXPECT_EQ(reclaimable.bytes, static_cast<uint64_t>(status.st_blocks) * STAT_BLOCK_BYTES);
  EXPECT_GE(reclaimable.bytes, kept_contents.size());
  EXPECT_EQ(reclaimable.files, 1u);
}

// Settling waits for no pause in the readers' writing: with every byte there, both readers write
// their large members without waiting, and settle still holds the room alone, counts no more than
// the files come to, and leaves both files whole.
TEST(StreamUnpack, SettlesWhileBothReadersWrite) {
  const std::string first(FILLING_MEMBER_BYTES, 'a');
  const std::string second(FILLING_MEMBER_BYTES, 'b');
  const std::string package = make_raw_zip({RawMember("first", first).with_method(STORED),
                                            RawMember("second", second).with_method(STORED)});
  const auto entries = central_entries_of(package);
  ASSERT_EQ(entries.size(), 2u);
  ArrivingBytes bytes(package.data());
  const ScratchFolder scratch;
  Speculation speculation(bytes, scratch.path().string());
  bytes.publish(package.size());
  bytes.finish();

  uint64_t counted = 0;
  ASSERT_TRUE(speculation.settle(entries, [&](const Occupied& reclaimable) {
    counted = reclaimable.bytes;
    return StepOutcome<void>();
  }));

  speculation.wait();
  uint64_t occupied = 0;
  std::vector<std::string> contents;
  for (const auto& entry : entries) {
    const UniqueFd file = speculation.take(*entry);
    ASSERT_TRUE(file) << entry->name;
    struct stat status {};
    ASSERT_EQ(fstat(file.get(), &status), 0);
    occupied += static_cast<uint64_t>(status.st_blocks) * STAT_BLOCK_BYTES;
    contents.push_back(contents_of(file.get()));
  }
  EXPECT_LE(counted, occupied);
  EXPECT_EQ(contents, (std::vector<std::string>{first, second}));
}

// A member the caller asks for before the reader reaches it is the caller's: the reader passes
// it over instead of unpacking it a second time.
TEST(StreamUnpack, LeavesToTheCallerWhatItHasNotReached) {
  const std::string package = make_raw_zip({RawMember("first", "1"), RawMember("second", "2")});
  const auto entries = central_entries_of(package);
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_TRUE(entries[1].has_value());

  ArrivingBytes bytes(package.data());
  const ScratchFolder scratch;
  Speculation speculation(bytes, scratch.path().string());
  EXPECT_FALSE(speculation.take(*entries[1]));
  bytes.publish(package.size());
  bytes.finish();
  speculation.wait();
  ASSERT_EQ(speculation.made().size(), 1u);
  EXPECT_EQ(speculation.made().begin()->second.local.name, "first");
}

// Given up before the package is whole, the reader ends at once and every nameless file goes.
TEST(StreamUnpack, EndsWithoutTheRestAndClosesItsFiles) {
  const std::string package = make_raw_zip(varied_members());
  const size_t before = open_descriptors();
  {
    ArrivingBytes bytes(package.data());
    const ScratchFolder scratch;
    Speculation speculation(bytes, scratch.path().string());
    bytes.publish(package.size() / 2);
  }
  EXPECT_EQ(open_descriptors(), before);
}

// A local header may mark only its inflated size as held in its Zip64 field: the field then holds
// both sizes, and the reader takes both from it, unpacking the member ahead as the central
// directory, which needs no Zip64 field, describes it. (libzip's consistency check refuses such a
// package after the last byte; what matters here is that the reader ahead reads it right.)
TEST(StreamUnpack, TakesBothSizesFromAZip64FieldThatMarksOnlyTheInflatedSize) {
  constexpr size_t LOCAL_COMPRESSED_SIZE_OFFSET = 18;
  constexpr size_t LOCAL_NAME_LENGTH_OFFSET = 26;
  constexpr size_t LOCAL_EXTRA_LENGTH_OFFSET = 28;
  constexpr size_t END_DIRECTORY_OFFSET_AT = 16;
  constexpr uint16_t ZIP64_EXTRA_ID = 1;
  constexpr uint32_t IN_ZIP64 = 0xffffffff;
  const auto put = [](std::string& bytes, size_t at, uint64_t value, size_t width) {
    for (size_t byte = 0; byte < width; ++byte) {
      bytes[at + byte] = static_cast<char>(value >> (8 * byte));
    }
  };
  const std::string contents = varied_members()[0].contents;
  std::string package = make_raw_zip({RawMember("text.txt", contents)});
  const uint32_t compressed = read_u32(package.data() + LOCAL_COMPRESSED_SIZE_OFFSET);
  ASSERT_EQ(read_u16(package.data() + LOCAL_EXTRA_LENGTH_OFFSET), 0U);
  std::string zip64(20, '\0');  // its id, its length, then the inflated and compressed sizes
  put(zip64, 0, ZIP64_EXTRA_ID, 2);
  put(zip64, 2, zip64.size() - 4, 2);
  put(zip64, 4, contents.size(), 8);
  put(zip64, 12, compressed, 8);
  package.insert(LOCAL_HEADER_BYTES + read_u16(package.data() + LOCAL_NAME_LENGTH_OFFSET), zip64);
  put(package, LOCAL_EXTRA_LENGTH_OFFSET, zip64.size(), 2);
  put(package, LOCAL_SIZE_OFFSET, IN_ZIP64, 4);
  put(package, LOCAL_COMPRESSED_SIZE_OFFSET, 0, 4);  // not marked, so not the one to read
  const size_t end = package.rfind("PK\5\6");
  put(package, end + END_DIRECTORY_OFFSET_AT,
      read_u32(package.data() + end + END_DIRECTORY_OFFSET_AT) + zip64.size(), 4);
  Delivered delivered(package);
  ASSERT_EQ(delivered.speculation().made().size(), 1U);
  const LocalHeader& local = delivered.speculation().made().begin()->second.local;
  EXPECT_EQ(local.size, contents.size());
  EXPECT_EQ(local.compressed_size, compressed);
  EXPECT_EQ(contents_of(delivered.speculation().made().begin()->second.file.get()), contents);
}
