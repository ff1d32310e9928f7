// tavena-release over packages as common archivers write them (plain, zip64, streamed with data
// descriptors): the rewritten package reads as the original in every reader at hand, each block
// inflates alone to its hash, and the index lists what the package holds as another reader sees
// it. scripts/release signs the package and the index with minisign's keys.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "maker/zip_layout.h"
#include "steps/unpack/archive.h"
#include "steps/update/release_index.h"
#include "steps/verify/signature.h"
#include "support/child_process.h"
#include "support/minisign.h"
#include "support/raw_zip.h"
#include "support/scratch.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr auto TOOL_TIME = std::chrono::seconds(60);
// Small bounds, so that a member of a few MiB makes hundreds of blocks.
constexpr std::string_view BLOCK_AIM = "16384";
constexpr std::string_view BLOCKS_OVER = "1000000";
constexpr std::string_view BIG_MEMBER = "app/big.bin";

// Writes the package <folder>/plain.zip with Python's zipfile: a member of 4 MiB of text and
// random runs, small and stored members, a folder, a member with an extra field and a comment,
// attributes, and an archive comment.
constexpr const char* MAKE_PACKAGE = R"py(
import random, sys, zipfile
rng = random.Random(7)
words = [''.join(rng.choices('abcdefghij_ (;', k=rng.randint(2, 9))) for _ in range(3000)]
big = b''.join(rng.randbytes(65536) if rng.random() < 0.4 else
               ' '.join(rng.choices(words, k=9000)).encode()[:65536] for _ in range(64))
z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=6)
z.comment = b'an archive comment'
def info(name, mode):
    i = zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0)); i.create_system = 3
    i.external_attr = mode << 16; i.compress_type = zipfile.ZIP_DEFLATED; return i
z.writestr(info('app/', 0o40755), b'')
z.writestr(info('app/big.bin', 0o100755), big)
z.writestr(info('app/readme.txt', 0o100644), b'read me\n' * 100)
stored = info('app/stored.bin', 0o100600); stored.compress_type = zipfile.ZIP_STORED
z.writestr(stored, rng.randbytes(5000))
odd = info('app/caf\u00e9 %1.txt', 0o100644); odd.comment = b'a member comment'
odd.extra = b'\xfe\xca\x04\x00abcd'
z.writestr(odd, b'odd\n')
z.writestr(info('app/empty', 0o100644), b'')
z.close()
)py";

// Writes the package argv[2] holding the file argv[1], deflated, as "-" (the name zip gives what
// it reads from a pipe), the way Python's zipfile writes into a pipe: it can't go back, so the
// member ends in a data descriptor.
constexpr const char* STREAM_PACKAGE = R"py(
import sys, zipfile
class Pipe:  # no seek, no tell
    def __init__(self, out): self.out = out
    def write(self, data): return self.out.write(data)
    def flush(self): self.out.flush()
out = open(sys.argv[2], 'wb'); z = zipfile.ZipFile(Pipe(out), 'w')
i = zipfile.ZipInfo('-', (2024, 1, 1, 0, 0, 0)); i.create_system = 3
i.external_attr = 0o100755 << 16; i.compress_type = zipfile.ZIP_DEFLATED
with z.open(i, 'w') as member: member.write(open(sys.argv[1], 'rb').read())
z.close(); out.close()
)py";

// The same members as the original reads them, in order: name, CRC, size, date, attributes,
// comments, extra fields without their zip64 block; then the archive comment. Each member's
// bytes follow as a hash.
constexpr const char* DESCRIBE = R"py(
import hashlib, struct, sys, zipfile
def extra(data):
    out = b''
    while len(data) >= 4:
        kind, size = struct.unpack('<HH', data[:4])
        if kind != 1: out += data[:4 + size]
        data = data[4 + size:]
    return out.hex()
z = zipfile.ZipFile(sys.argv[1])
for i in z.infolist():
    print(i.filename, i.CRC, i.file_size, i.date_time, i.external_attr, i.create_system,
          i.comment, extra(i.extra), i.flag_bits & 0x800, hashlib.sha256(z.read(i)).hexdigest())
print(z.comment, z.testzip())
)py";

// Each member where Python's zipfile finds it: name, local header offset, data offset, method,
// compressed size and size. A name without the UTF-8 flag is taken as UTF-8 where it is valid,
// as the installer takes it.
constexpr const char* PLACES = R"py(
import struct, sys, zipfile
z = zipfile.ZipFile(sys.argv[1]); f = open(sys.argv[1], 'rb')
def name(i):
    if i.flag_bits & 0x800: return i.filename
    try: return i.filename.encode('cp437').decode('utf-8')
    except UnicodeDecodeError: return i.filename
for i in z.infolist():
    f.seek(i.header_offset); fixed = f.read(30)
    n, m = struct.unpack('<HH', fixed[26:30])
    print(name(i), i.header_offset, i.header_offset + 30 + n + m, i.compress_type,
          i.compress_size, i.file_size)
)py";

// Runs argv[2:] on a terminal of its own, typing argv[1] and a line end at each password
// prompt; prints what the terminal showed and ends with the program's status.
constexpr const char* ON_A_TERMINAL = R"py(
import os, pty, sys
pid, terminal = pty.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
shown = b''
while True:
    try:
        chunk = os.read(terminal, 4096)
    except OSError:
        break
    if not chunk:
        break
    shown += chunk
    if shown.endswith(b'Password: '):
        os.write(terminal, sys.argv[1].encode() + b'\n')
sys.stdout.write(shown.decode(errors='replace'))
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
)py";

std::string run(const std::vector<std::string>& argv) { return run_tool_or_throw(argv, TOOL_TIME); }

std::string released(const fs::path& package, std::vector<std::string> options = {}) {
  std::vector<std::string> argv = {TAVENA_RELEASE};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(package);
  return run(argv);
}

std::string with_blocks(const fs::path& package) {
  return released(
      package, {"--block-aim", std::string(BLOCK_AIM), "--blocks-over", std::string(BLOCKS_OVER)});
}

ReleaseIndex index_of(const fs::path& package) {
  auto index = parse_index(read_file(package.string() + ".index"));
  if (!index) throw std::runtime_error(index.error().error);
  return *index;
}

// The bytes that `compressed` inflates to as raw deflate on its own; fails the test when they
// hold a stream that zlib refuses, or bytes past a stream's end.
std::string inflated_alone(std::string_view compressed) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, -MAX_WBITS), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  int result = Z_OK;
  while (result == Z_OK && (stream.avail_in > 0 || stream.avail_out == 0)) {
    char buffer[65536];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    result = inflate(&stream, Z_SYNC_FLUSH);
    out.append(buffer, sizeof(buffer) - stream.avail_out);
  }
  EXPECT_TRUE(result == Z_OK || result == Z_STREAM_END || result == Z_BUF_ERROR) << result;
  EXPECT_EQ(stream.avail_in, 0U);
  inflateEnd(&stream);
  return out;
}

// The inflated bytes of every member, by name, as libzip reads them.
std::map<std::string, std::string> members_of(const std::string& bytes) {
  auto archive = open_archive(std::span<const char>(bytes));
  if (!archive) throw std::runtime_error(archive.error().error);
  std::map<std::string, std::string> members;
  const auto names = member_names(archive->get());
  for (zip_uint64_t i = 0; i < names->size(); ++i) {
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> member(zip_fopen_index(archive->get(), i, 0),
                                                              &zip_fclose);
    std::string& contents = members[(*names)[i]];
    char buffer[65536];
    for (zip_int64_t got; (got = zip_fread(member.get(), buffer, sizeof(buffer))) > 0;) {
      contents.append(buffer, static_cast<size_t>(got));
    }
  }
  return members;
}

std::string hex(std::span<const unsigned char> bytes) {
  std::string text;
  for (const unsigned char byte : bytes) {
    text += "0123456789abcdef"[byte >> 4];
    text += "0123456789abcdef"[byte & 0xf];
  }
  return text;
}

// The packages of the suite, each as an archiver wrote it and as tavena-release rewrote it.
class Release : public testing::TestWithParam<std::string> {
 public:
  static void SetUpTestSuite() {
    folder_ = new ScratchFolder();
    const fs::path& at = folder_->path();
    run({"python3", "-c", MAKE_PACKAGE, at / "plain.zip"});
    // Info-ZIP's zip with zip64 records forced (without folder members, whose records libzip
    // finds inconsistent then), and the large member streamed as into a pipe, which writes data
    // descriptors. (Info-ZIP's zip writes none into a file, which it goes back in, and into a pipe
    // leaves a size in the local header that libzip finds inconsistent with the descriptor.)
    run({"unzip", "-q", at / "plain.zip", "-d", at / "tree"});
    run({"sh", "-c", "cd '" + (at / "tree").string() + "' && zip -q -r -D -fz ../zip64.zip app"});
    run({"python3", "-c", STREAM_PACKAGE, at / "tree" / BIG_MEMBER, at / "streamed.zip"});
    for (const std::string form : {"plain", "zip64", "streamed"}) {
      fs::copy_file(at / (form + ".zip"), at / (form + "-released.zip"));
      with_blocks(at / (form + "-released.zip"));
    }
  }
  static void TearDownTestSuite() { delete folder_; }

 protected:
  fs::path original() const { return folder_->path() / (GetParam() + ".zip"); }
  fs::path package() const { return folder_->path() / (GetParam() + "-released.zip"); }

  static ScratchFolder* folder_;
};
ScratchFolder* Release::folder_ = nullptr;

INSTANTIATE_TEST_SUITE_P(Forms, Release, testing::Values("plain", "zip64", "streamed"));

TEST_P(Release, RewritesTheLargeMembersInBlocks) {
  const ReleaseIndex index = index_of(package());
  const std::string big = GetParam() == "streamed" ? "-" : std::string(BIG_MEMBER);
  size_t members_in_blocks = 0;
  for (const IndexedMember& member : index.members) {
    EXPECT_EQ(!member.blocks.empty(), member.name == big) << member.name;
    members_in_blocks += member.blocks.empty() ? 0 : 1;
  }
  EXPECT_EQ(members_in_blocks, 1U);
  EXPECT_EQ(index.bounds, (BlockBounds{4096, 16384, 65536}));
}

TEST_P(Release, EveryReaderReadsItAsTheOriginal) {
  EXPECT_EQ(run({"unzip", "-tq", package()}),
            "No errors detected in compressed data of " + package().string() + ".\n");
  EXPECT_EQ(run({"bsdtar", "-xOf", package()}), run({"bsdtar", "-xOf", original()}));
  EXPECT_EQ(run({"python3", "-c", DESCRIBE, package()}),
            run({"python3", "-c", DESCRIBE, original()}));
  EXPECT_EQ(members_of(read_file(package())), members_of(read_file(original())));
}

TEST_P(Release, EachBlockInflatesAloneToItsHash) {
  const std::string bytes = read_file(package());
  const auto members = members_of(bytes);
  for (const IndexedMember& member : index_of(package()).members) {
    std::string joined;
    for (const IndexedBlock& block : member.blocks) {
      const std::string inflated = inflated_alone(
          std::string_view(bytes).substr(block.compressed_offset, block.compressed_size));
      ASSERT_EQ(inflated.size(), block.size);
      EXPECT_EQ(content_hash(inflated), block.hash);
      joined += inflated;
    }
    if (!member.blocks.empty()) {
      EXPECT_EQ(joined, members.at(member.name));
    }
  }
}

TEST_P(Release, IndexesWhatThePackageHolds) {
  const std::string bytes = read_file(package());
  const ReleaseIndex index = index_of(package());
  EXPECT_EQ(index.package_size, bytes.size());
  EXPECT_EQ(index.package_hash, *hash_pieces({std::span<const char>(bytes)}));
  std::string places;
  const auto members = members_of(bytes);
  for (const IndexedMember& member : index.members) {
    places += member.name + " " + std::to_string(member.header_offset) + " " +
              std::to_string(member.data_offset) + " " + std::to_string(member.method) + " " +
              std::to_string(member.compressed_size) + " " + std::to_string(member.size) + "\n";
    EXPECT_EQ(hex(member.hash), hex(*content_hash(members.at(member.name)))) << member.name;
  }
  EXPECT_EQ(places, run({"python3", "-c", PLACES, package()}));
}

TEST_P(Release, MakesTheSameBytesWhenRunAgain) {
  const fs::path again = folder_->path() / (GetParam() + "-again.zip");
  fs::copy_file(package(), again, fs::copy_options::overwrite_existing);
  with_blocks(again);
  EXPECT_EQ(read_file(again), read_file(package()));
  EXPECT_EQ(read_file(again.string() + ".index"), read_file(package().string() + ".index"));
}

TEST(ReleaseWithoutBlocks, LeavesThePackageAsItWas) {
  ScratchFolder folder;
  run({"python3", "-c", MAKE_PACKAGE, folder.path() / "p.zip"});
  const std::string before = read_file(folder.path() / "p.zip");
  released(folder.path() / "p.zip", {"--no-blocks"});
  EXPECT_EQ(read_file(folder.path() / "p.zip"), before);
  for (const IndexedMember& member : index_of(folder.path() / "p.zip").members) {
    EXPECT_TRUE(member.blocks.empty()) << member.name;
  }
}

TEST(ReleaseRefusals, SayWhatTheInstallerCouldNotRead) {
  ScratchFolder folder;
  const fs::path text = folder.path() / "text.zip";
  write_file(text, "not a package");
  const fs::path bzip2 = folder.path() / "bzip2.zip";
  write_file(folder.path() / "a.txt", std::string(1000, 'a'));
  run({"sh", "-c", "cd '" + folder.path().string() + "' && zip -q -Z bzip2 bzip2.zip a.txt"});
  const fs::path leaving = folder.path() / "leaving.zip";
  write_file(leaving, make_raw_zip({RawMember("lib/", ""),
                                    RawMember("lib/out", "../../x").with_mode(SYMLINK_MODE)}));
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {text, "can't open the package as a ZIP archive: Not a zip archive"},
      {bzip2, "can't index member a.txt: the installer can't read its method 12"},
      {leaving,
       "can't index the package: can't link member lib/out to ../../x: its target leaves the "
       "installation folder"},
  };
  for (const auto& [package, error] : cases) {
    const ToolResult result = run_tool({TAVENA_RELEASE, package}, TOOL_TIME);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errors, "tavena-release: " + package.string() + ": " + error + "\n");
    EXPECT_FALSE(fs::exists(package.string() + ".index"));
  }
}

// scripts/release with the maker's key: both signatures verify with minisign and name the files
// as the installer asks for them, and the package's binds the index to it: it verifies over the
// index's package hash.
TEST(ReleaseScript, SignsThePackageAndItsIndex) {
  ScratchFolder folder;
  const fs::path package = folder.path() / "tavena-1.2.zip";
  run({"python3", "-c", MAKE_PACKAGE, package});
  const MinisignKeys& keys = test_signers().maker;
  run({"env", "TAVENA_RELEASE=" TAVENA_RELEASE, SOURCE_DIR "/scripts/release", package,
       keys.secret_file});
  for (const std::string file : {"", ".index"}) {
    const std::string verified =
        run({"minisign", "-V", "-p", keys.public_file, "-m", package.string() + file});
    EXPECT_NE(verified.find("\tfile:dk-linux.zip" + file + "\thashed"), std::string::npos)
        << verified;
  }
  const auto signature = parse_signature(read_file(package.string() + ".minisig"));
  const auto key = parse_public_key(keys.public_key);
  ASSERT_TRUE(signature && key);
  const ReleaseIndex index = index_of(package);
  EXPECT_TRUE(check_package(*signature, *key, {}, index.package_hash));
}

TEST(ReleaseScript, IndexesWithoutAKeyAndSignsNothing) {
  ScratchFolder folder;
  const fs::path package = folder.path() / "p.zip";
  run({"python3", "-c", MAKE_PACKAGE, package});
  run({"env", "TAVENA_RELEASE=" TAVENA_RELEASE, SOURCE_DIR "/scripts/release", package});
  EXPECT_EQ(tree(folder.path()), (std::vector<std::string>{"p.zip", "p.zip.index"}));
  EXPECT_EQ(index_of(package).package_size, fs::file_size(package));
}

// A key with a password: minisign asks for it on the terminal, once for both files.
TEST(ReleaseScript, AsksForTheKeysPasswordOnce) {
  ScratchFolder folder;
  const fs::path package = folder.path() / "p.zip";
  run({"python3", "-c", MAKE_PACKAGE, package});
  const fs::path secret = folder.path() / "protected.key";
  const fs::path public_file = folder.path() / "protected.pub";
  run({"sh", "-c",
       "printf 'sekret\\nsekret\\n' | minisign -G -p '" + public_file.string() + "' -s '" +
           secret.string() + "'"});
  const std::string shown =
      run({"python3", "-c", ON_A_TERMINAL, "sekret", "env", "TAVENA_RELEASE=" TAVENA_RELEASE,
           SOURCE_DIR "/scripts/release", package, secret});
  size_t prompts = 0;
  for (size_t at = shown.find("Password:"); at != std::string::npos;
       at = shown.find("Password:", at + 1)) {
    ++prompts;
  }
  EXPECT_EQ(prompts, 1U) << shown;
  for (const std::string file : {"", ".index"}) {
    run({"minisign", "-V", "-p", public_file, "-m", package.string() + file});
  }
}

// The index is as readable as the package it lies beside: a server that may serve the one may
// serve the other.
TEST(ReleaseIndexFile, TakesThePackagesPermissionBits) {
  ScratchFolder folder;
  const fs::path package = folder.path() / "p.zip";
  run({"python3", "-c", MAKE_PACKAGE, package});
  for (const fs::perms bits : {fs::perms(0644), fs::perms(0640)}) {
    fs::permissions(package, bits);
    released(package, {"--no-blocks"});
    EXPECT_EQ(fs::status(package.string() + ".index").permissions(), bits)
        << static_cast<int>(bits);
  }
}

// Block bounds the installer's chunker can't take are refused before anything is read or
// written: too small an aim leaves no least size, too large one passes the largest block.
TEST(ReleaseRefusals, RefuseABlockAimOutOfBounds) {
  ScratchFolder folder;
  const fs::path package = folder.path() / "p.zip";
  run({"python3", "-c", MAKE_PACKAGE, package});
  const std::string before = read_file(package);
  for (const std::string aim : {"0", "3", "5000000"}) {
    // Members never cut in blocks: a run that is let through ends quickly, writing its index.
    const ToolResult result = run_tool(
        {TAVENA_RELEASE, "--block-aim", aim, "--blocks-over", "1000000000", package}, TOOL_TIME);
    EXPECT_EQ(result.status, 2) << aim;
    EXPECT_EQ(result.errors, "tavena-release: blocks of " + aim + " bytes are out of bounds\n");
    EXPECT_EQ(read_file(package), before) << aim;
    EXPECT_EQ(tree(folder.path()), std::vector<std::string>{"p.zip"}) << aim;
  }
}

// For each member with a data descriptor: its name, then whether the descriptor's CRC,
// compressed size and size are those of the central directory. Sizes are 8 bytes wide where the
// local header has a zip64 field.
constexpr const char* DESCRIPTORS = R"py(
import struct, sys, zipfile
z = zipfile.ZipFile(sys.argv[1]); f = open(sys.argv[1], 'rb')
for i in z.infolist():
    if not i.flag_bits & 8: continue
    f.seek(i.header_offset); fixed = f.read(30)
    n, m = struct.unpack('<HH', fixed[26:30]); extra = f.read(n + m)[n:]; wide = False
    while len(extra) >= 4:
        kind, size = struct.unpack('<HH', extra[:4]); wide |= kind == 1; extra = extra[4 + size:]
    f.seek(i.header_offset + 30 + n + m + i.compress_size); d = f.read(24)
    if d[:4] == b'PK\x07\x08': d = d[4:]
    sizes = struct.unpack('<QQ', d[4:20]) if wide else struct.unpack('<II', d[4:12])
    print(i.filename, struct.unpack('<I', d[:4])[0] == i.CRC, sizes[0] == i.compress_size,
          sizes[1] == i.file_size)
)py";

// A streamed package's members end in data descriptors, which readers that go by the local
// headers trust: each rewritten member's holds its new compressed size.
TEST_P(Release, EachDataDescriptorHoldsItsMembersNewSizes) {
  std::istringstream lines(run({"python3", "-c", DESCRIPTORS, package()}));
  size_t descriptors = 0;
  for (std::string line; std::getline(lines, line); ++descriptors) {
    EXPECT_TRUE(line.ends_with(" True True True")) << line;
  }
  EXPECT_EQ(descriptors > 0, GetParam() == "streamed");
}

// An archive comment may hold an end record's signature: the package is read from its real end
// record, the one whose comment reaches the package's end.
TEST(ReleaseWithComment, ReadsThePackageFromItsRealEndRecord) {
  ScratchFolder folder;
  const fs::path package = folder.path() / "p.zip";
  run({"python3", "-c", MAKE_PACKAGE, package});
  run({"python3", "-c",
       "import sys, zipfile\n"
       "z = zipfile.ZipFile(sys.argv[1], 'a')\n"
       "z.comment = b'PK\\x05\\x06 begins an end record, not this comment, which goes on'\n"
       "z.close()\n",
       package});
  const std::map<std::string, std::string> before = members_of(read_file(package));
  with_blocks(package);
  EXPECT_EQ(members_of(read_file(package)), before);
  const ReleaseIndex index = index_of(package);
  ASSERT_EQ(index.members.size(), before.size());
  const auto big = std::ranges::find(index.members, BIG_MEMBER, &IndexedMember::name);
  ASSERT_NE(big, index.members.end());
  EXPECT_FALSE(big->blocks.empty());
}

}  // namespace
