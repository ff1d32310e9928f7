// The update's plan: each member of an index compared with what a folder holds where a full
// installation leaves it, and the folders an update can't plan for refused, saying why.
#include "steps/update/update_plan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/release.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr size_t BIG_BYTES = 200 * 1024;

std::string big_text(char first) {
  std::string text;
  for (size_t line = 0; text.size() < BIG_BYTES; ++line) {
    text += first + std::to_string(line * 7919 % 100003) + " a line of the big text\n";
  }
  return text;
}

// A folder to plan for and the release whose index the plan reads.
class PlanUpdate : public testing::Test {
 protected:
  PlanUpdate()
      : release_(
            make_release({RawMember("a.txt", "alpha"), RawMember("docs/"),
                          RawMember("docs/b.txt", "beta"), RawMember("plugins/updater", "up"),
                          RawMember("big.txt", big_text('x')).with_blocks(TEST_BLOCK_BOUNDS)})) {
    write_file(scratch_.path() / "a.txt", "alpha");
    write_file(scratch_.path() / "docs/b.txt", "beta");
    write_file(scratch_.path() / "updater", "up");
    write_file(scratch_.path() / "big.txt", big_text('x'));
  }

  StepOutcome<UpdatePlan> plan() {
    const auto folder = open_folder(scratch_.path());
    return plan_update(release_.index, folder->get());
  }

  std::vector<MemberAction> actions() {
    const auto made = plan();
    EXPECT_TRUE(made) << made.error().error;
    std::vector<MemberAction> found;
    if (made) {
      for (const PlannedMember& member : made->members) found.push_back(member.action);
    }
    return found;
  }

  ScratchFolder scratch_;
  Release release_;
};

using enum MemberAction;

}  // namespace

TEST_F(PlanUpdate, KeepsWhatAFullInstallationLeftAndTheUpdaterAtTheTop) {
  EXPECT_EQ(actions(), (std::vector{Keep, Keep, Keep, Keep, Keep}));
  const auto made = plan();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->members[3].settled, "updater");
  EXPECT_EQ(made->fetched_bytes, 0U);
}

TEST_F(PlanUpdate, FetchesWhatIsMissingOrDiffersInBytesOrBits) {
  fs::remove(scratch_.path() / "a.txt");
  write_file(scratch_.path() / "docs/b.txt", "BETA");
  fs::permissions(scratch_.path() / "updater", fs::perms::owner_all);
  EXPECT_EQ(actions(), (std::vector{Fetch, Keep, Fetch, Fetch, Keep}));
  fs::remove_all(scratch_.path() / "docs");
  EXPECT_EQ(actions(), (std::vector{Fetch, MakeFolder, Fetch, Fetch, Keep}));
}

TEST_F(PlanUpdate, RebuildsALargeMemberFromTheBlocksOnDisk) {
  std::string edited = big_text('x');
  edited.insert(BIG_BYTES / 2, "an insertion");
  write_file(scratch_.path() / "big.txt", edited);
  const auto made = plan();
  ASSERT_TRUE(made) << made.error().error;
  const PlannedMember& big = made->members[4];
  ASSERT_EQ(big.action, Rebuild);
  const IndexedMember& member = release_.index.members[4];
  size_t fetched = 0;
  for (size_t block = 0; block < big.copied_from.size(); ++block) {
    if (!big.copied_from[block]) {
      ++fetched;
      continue;
    }
    const std::string on_disk = edited.substr(*big.copied_from[block], member.blocks[block].size);
    EXPECT_EQ(content_hash(on_disk), member.blocks[block].hash) << block;
  }
  EXPECT_GE(fetched, 1U);
  EXPECT_LE(fetched, 2U);
  EXPECT_LT(made->fetched_bytes, member.compressed_size / 4);

  write_file(scratch_.path() / "big.txt", big_text('y'));  // no block in common
  EXPECT_EQ(actions()[4], Fetch);
}

// A hash taken ahead stands for the file it was taken of while the file is unchanged since:
// taken, a wrong one is believed; once the file is written again, it is passed over.
TEST_F(PlanUpdate, TakesAHashTakenAheadOnlyForTheFileUnchanged) {
  const auto folder = open_folder(scratch_.path());
  const auto plan_with = [&](const std::optional<EarlyHash>& early) {
    const auto made = plan_update(release_.index, folder->get(), PLAN_THREADS, early);
    EXPECT_TRUE(made) << made.error().error;
    return made ? made->members[0].action : Rebuild;
  };
  auto early = hash_ahead(folder->get(), "a.txt");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->hash, content_hash(std::string_view("alpha")));
  EXPECT_FALSE(hash_ahead(folder->get(), "docs"));
  EXPECT_FALSE(hash_ahead(folder->get(), "missing.txt"));
  early->taken.tv_sec += 10;  // as if the file had been written long before
  early->hash = *content_hash(std::string_view("other"));
  EXPECT_EQ(plan_with(early), Fetch);
  early->taken.tv_sec -= 20;  // written in the clock's last tick: the hash is not believed
  EXPECT_EQ(plan_with(early), Keep);
  early->taken.tv_sec += 10;
  fs::remove(scratch_.path() / "a.txt");
  write_file(scratch_.path() / "a.txt", "alpha");  // written again
  EXPECT_EQ(plan_with(early), Keep);
}

// Where a full installation would not simply replace files, the update is not planned.
TEST_F(PlanUpdate, RefusesWhatAFullInstallationWouldNotSimplyReplace) {
  const fs::path top = scratch_.path();
  struct Case {
    std::string what;
    std::function<void()> make;
    std::function<void()> undo;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a link as a file",
       [&] { fs::remove(top / "a.txt"), fs::create_symlink("/etc/hostname", top / "a.txt"); },
       [&] { fs::remove(top / "a.txt"), write_file(top / "a.txt", "alpha"); },
       "can't read a.txt: a symbolic link is in the way"},
      {"a link as a folder on the way",
       [&] {
         fs::rename(top / "docs", top / "real"),
             fs::create_directory_symlink(top / "real", top / "docs");
       },
       [&] { fs::remove(top / "docs"), fs::rename(top / "real", top / "docs"); },
       "can't open folder docs: a symbolic link is in the way"},
      {"a folder as a file",
       [&] { fs::remove(top / "a.txt"), fs::create_directory(top / "a.txt"); },
       [&] { fs::remove(top / "a.txt"), write_file(top / "a.txt", "alpha"); },
       "a.txt is not a regular file"},
      // The update removes a plugins/updater that an arrangement never moved; the extraction
      // would refuse a link there, or fail at a folder.
      {"a link left where the updater was extracted",
       [&] {
         fs::create_directory(top / "plugins");
         fs::create_symlink(top / "updater", top / "plugins/updater");
       },
       [&] { fs::remove_all(top / "plugins"); },
       "can't read plugins/updater: a symbolic link is in the way"},
      {"a folder left where the updater was extracted",
       [&] { fs::create_directories(top / "plugins/updater"); },
       [&] { fs::remove_all(top / "plugins"); }, "plugins/updater is not a regular file"},
  };
  for (const Case& c : cases) {
    c.make();
    const auto made = plan();
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(made.error().error, c.error) << c.what;
    c.undo();
  }
  EXPECT_EQ(actions(), (std::vector{Keep, Keep, Keep, Keep, Keep}));
}

TEST(PlanUpdateOf, RefusesMembersThatGoToOnePlaceAndAnUpdaterFolder) {
  const ScratchFolder scratch;
  const auto folder = open_folder(scratch.path());
  const auto same = plan_update(
      make_release({RawMember("a/b.txt", "1"), RawMember("/a/b.txt", "2")}).index, folder->get());
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().error, "two members go to a/b.txt");
  const auto updater =
      plan_update(make_release({RawMember("plugins/updater/x", "1")}).index, folder->get());
  ASSERT_FALSE(updater);
  EXPECT_EQ(updater.error().error, "the updater plugins/updater/x is a folder");
}

// A file with the right bytes is kept only when the update's own rename would leave it so: one
// owned by another user, or with a second name that a rename would not carry along, is fetched.
TEST_F(PlanUpdate, FetchesAFileWithTheRightBytesOwnedByAnotherOrLinkedTwice) {
  const fs::path top = scratch_.path();
  constexpr uid_t ANOTHER_USER = 4242;
  ASSERT_EQ(chown((top / "a.txt").c_str(), ANOTHER_USER, getegid()), 0) << errno_text();
  fs::create_hard_link(top / "docs/b.txt", top / "b-again.txt");
  EXPECT_EQ(actions(), (std::vector{Fetch, Keep, Fetch, Keep, Keep}));
}

// An early hash stands for the bytes only while the file's change time is the one it had: a file
// rewritten in place, its modification time set back, is hashed again.
TEST_F(PlanUpdate, PassesOverAHashTakenAheadOfAFileRewrittenInPlace) {
  const fs::path file = scratch_.path() / "a.txt";
  const auto folder = open_folder(scratch_.path());
  auto early = hash_ahead(folder->get(), "a.txt");
  ASSERT_TRUE(early);
  early->taken.tv_sec += 10;  // as if the file had been written long before the hash
  // The change time moves by the kernel's clock tick: wait for it before writing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::ofstream same_inode(file, std::ios::in | std::ios::out | std::ios::binary);
    same_inode << "ALPHA";
  }
  const timespec times[2] = {early->status.st_atim, early->status.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << errno_text();
  struct stat now {};
  ASSERT_EQ(stat(file.c_str(), &now), 0);
  ASSERT_EQ(now.st_ino, early->status.st_ino);
  const auto made = plan_update(release_.index, folder->get(), PLAN_THREADS, early);
  ASSERT_TRUE(made) << made.error().error;
  EXPECT_EQ(made->members[0].action, Fetch);
}

// A link member is kept where its link stands with its target and made where nothing, a file or
// another link stands; a file member replaces a link that stays inside the folder, and nothing
// else the plan refuses is planned around: a folder in the link's way, a link that the full
// installation refuses.
TEST(PlanUpdateOf, DecidesForLinksAsAFullInstallationMakesThem) {
  const Release release = make_release({RawMember("lib/"), RawMember("lib/so.1", "one"),
                                        RawMember("lib/so", "so.1").with_mode(SYMLINK_MODE),
                                        RawMember("lib/file", "a file")});
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> stands;  // what stands in the folder
    MemberAction link;                            // for lib/so
    MemberAction file;                            // for lib/file
    std::string refusal;
  };
  const auto in_place = [](const fs::path& at) {
    fs::create_symlink("so.1", at / "lib/so");
    write_file(at / "lib/file", "a file");
  };
  const std::vector<Case> cases = {
      {"the link with its target", [](const fs::path&) {}, MemberAction::Keep, MemberAction::Keep,
       ""},
      {"nothing", [](const fs::path& at) { fs::remove(at / "lib/so"); }, MemberAction::MakeLink,
       MemberAction::Keep, ""},
      {"another target",
       [](const fs::path& at) {
         fs::remove(at / "lib/so");
         fs::create_symlink("so.2", at / "lib/so");
       },
       MemberAction::MakeLink, MemberAction::Keep, ""},
      {"a file where the link goes, a link where the file goes",
       [](const fs::path& at) {
         fs::remove(at / "lib/so");
         write_file(at / "lib/so", "so.1");
         fs::remove(at / "lib/file");
         fs::create_symlink("so.1", at / "lib/file");
       },
       MemberAction::MakeLink, MemberAction::Fetch, ""},
      {"a folder where the link goes",
       [](const fs::path& at) {
         fs::remove(at / "lib/so");
         fs::create_directory(at / "lib/so");
       },
       MemberAction::Keep, MemberAction::Keep, "lib/so is a folder"},
      {"a link leaving the folder where the file goes",
       [](const fs::path& at) {
         fs::remove(at / "lib/file");
         fs::create_symlink("../../elsewhere", at / "lib/file");
       },
       MemberAction::Keep, MemberAction::Keep,
       "can't read lib/file: a symbolic link is in the way"},
  };
  for (const Case& c : cases) {
    const ScratchFolder scratch;
    write_file(scratch.path() / "lib/so.1", "one");
    in_place(scratch.path());
    c.stands(scratch.path());
    const auto folder = open_folder(scratch.path());
    const auto plan = plan_update(release.index, folder->get());
    if (!c.refusal.empty()) {
      ASSERT_FALSE(plan) << c.what;
      EXPECT_EQ(plan.error().error, c.refusal) << c.what;
      continue;
    }
    ASSERT_TRUE(plan) << c.what << ": " << plan.error().error;
    EXPECT_EQ(plan->members[2].action, c.link) << c.what;
    EXPECT_EQ(plan->members[3].action, c.file) << c.what;
    EXPECT_EQ(plan->members[3].over_link, c.file == MemberAction::Fetch) << c.what;
  }
  Release leaving =
      make_release({RawMember("lib/"), RawMember("lib/out", "../../x").with_mode(SYMLINK_MODE)});
  const ScratchFolder scratch;
  const auto folder = open_folder(scratch.path());
  const auto plan = plan_update(leaving.index, folder->get());
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().error,
            "can't link member lib/out to ../../x: its target leaves the installation folder");
}
