// Makes a self-extracting file: the stub program, then every folder and file of a bundle folder as
// payload.h lays them out, each file compressed as one zstd frame.
// Usage: pack <stub> <bundle folder> <output> <glibc floor> [zstd level]
// The glibc floor, "major.minor", is the oldest C library the bundled programs start with: the
// stub refuses, in one plain line, to start them on an older one.
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "payload.h"

namespace fs = std::filesystem;

namespace {

constexpr int DEFAULT_LEVEL = 19;
// A larger file is packed in pieces of this size, which the stub unpacks side by side.
constexpr uint64_t PIECE_BYTES = uint64_t{4} << 20;
constexpr int EXIT_USAGE = 2;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("can't read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The `size` bytes of the file at `path` from `at` on.
std::string read_piece(const fs::path& path, uint64_t at, uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size, '\0');
  in.seekg(static_cast<std::streamoff>(at));
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  if (!in) throw std::runtime_error("can't read " + path.string());
  return bytes;
}

uint32_t mode_bits(const fs::path& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) throw std::runtime_error("can't read " + path.string());
  return status.st_mode & 07777;
}

struct Item {
  payload::Entry entry;
  fs::path source;
  std::string packed;
};

// Folders in path order, so that each comes before what lies in it; then the files' pieces,
// largest first, so that the stub's threads finish together, and in path and offset order among
// pieces of one size, so that the same bundle always packs to the same bytes.
std::vector<Item> list(const fs::path& root) {
  std::vector<Item> folders;
  std::vector<Item> pieces;
  for (const auto& found : fs::recursive_directory_iterator(root)) {
    Item item;
    item.source = found.path();
    item.entry.path = fs::relative(found.path(), root).generic_string();
    item.entry.mode = mode_bits(found.path());
    if (found.is_symlink())
      throw std::runtime_error("symbolic links are not packed: " + item.entry.path);
    if (found.is_directory()) {
      folders.push_back(std::move(item));
    } else if (found.is_regular_file()) {
      item.entry.kind = payload::Kind::kFile;
      const uint64_t size = found.file_size();
      for (uint64_t at = 0; at == 0 || at < size; at += PIECE_BYTES) {
        item.entry.at = at;
        item.entry.size = std::min(PIECE_BYTES, size - at);
        pieces.push_back(item);
      }
    }
  }
  std::sort(folders.begin(), folders.end(),
            [](const Item& a, const Item& b) { return a.entry.path < b.entry.path; });
  std::sort(pieces.begin(), pieces.end(), [](const Item& a, const Item& b) {
    return std::tie(b.entry.size, a.entry.path, a.entry.at) <
           std::tie(a.entry.size, b.entry.path, b.entry.at);
  });
  folders.insert(folders.end(), std::make_move_iterator(pieces.begin()),
                 std::make_move_iterator(pieces.end()));
  return folders;
}

void compress(std::vector<Item>& items, int level) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (size_t index = next++; index < items.size(); index = next++) {
      Item& item = items[index];
      if (item.entry.kind != payload::Kind::kFile) continue;
      const std::string bytes = read_piece(item.source, item.entry.at, item.entry.size);
      item.packed.resize(ZSTD_compressBound(bytes.size()));
      const size_t made =
          ZSTD_compress(item.packed.data(), item.packed.size(), bytes.data(), bytes.size(), level);
      if (ZSTD_isError(made)) failed = true;
      item.packed.resize(ZSTD_isError(made) ? 0 : made);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
    threads.emplace_back(work);
  for (auto& thread : threads) thread.join();
  if (failed) throw std::runtime_error("zstd could not compress a file");
}

}  // namespace

int main(int argc, char** argv) {
  payload::GlibcVersion floor;
  if (argc < 5 || argc > 6 || !payload::parse_version(argv[4], floor)) {
    std::cerr << "usage: pack <stub> <bundle folder> <output> <glibc floor> [zstd level]\n";
    return EXIT_USAGE;
  }
  try {
    const int level = argc == 6 ? std::atoi(argv[5]) : DEFAULT_LEVEL;
    std::vector<Item> items = list(argv[2]);
    compress(items, level);
    std::string out = read_all(argv[1]);
    for (Item& item : items) {
      if (item.entry.kind != payload::Kind::kFile) continue;
      item.entry.offset = out.size();
      item.entry.packed_size = item.packed.size();
      out += item.packed;
    }
    std::string index;
    for (const Item& item : items) payload::put_entry(index, item.entry);
    const uint64_t index_offset = out.size();
    out += index;
    out += payload::trailer(index_offset, index.size(), floor);
    std::ofstream file(argv[3], std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    file.close();
    if (!file) throw std::runtime_error(std::string("can't write ") + argv[3]);
    fs::permissions(argv[3], fs::perms(0755));
  } catch (const std::exception& error) {
    std::cerr << "pack: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
