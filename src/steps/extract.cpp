#include "steps/extract.h"

#include <vector>

#include "steps/files.h"

namespace {

constexpr size_t READ_CHUNK_BYTES = 256 * 1024;

// Copies the member's inflated bytes into `fd`, chunk by chunk; libzip checks the CRC at the end.
StepOutcome<void> copy_member(zip_t* archive, zip_uint64_t index, const std::string& name,
                              const std::string& target, int fd) {
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> member(zip_fopen_index(archive, index, 0),
                                                           &zip_fclose);
  if (!member) return fail("can't read member " + name + ": " + zip_strerror(archive));
  std::vector<char> chunk(READ_CHUNK_BYTES);
  for (;;) {
    const zip_int64_t got = zip_fread(member.get(), chunk.data(), chunk.size());
    if (got < 0) return fail("can't read member " + name + ": " + zip_file_strerror(member.get()));
    if (got == 0) return {};
    if (!write_all(fd, chunk.data(), static_cast<size_t>(got))) {
      return fail("can't write " + target + ": " + errno_text());
    }
  }
}

StepOutcome<void> extract_member(zip_t* archive, zip_uint64_t index, const std::string& name,
                                 const std::string& folder) {
  const std::string relative = safe_member_path(name);
  const bool is_folder = name.ends_with('/');
  if (relative.empty()) return {};  // nothing of the path is left to write
  const std::string target = folder + "/" + relative;
  if (is_folder) return create_folders(target);

  const size_t slash = relative.rfind('/');
  if (slash != std::string::npos) {
    if (auto made = create_folders(folder + "/" + relative.substr(0, slash)); !made) return made;
  }
  return replace_file(target, std::nullopt, [&](int fd) {
    return copy_member(archive, index, name, target, fd);
  });
}

}  // namespace

StepOutcome<ZipArchive> open_archive(std::span<const char> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("can't open the package as a ZIP archive: " + text);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("can't open the package as a ZIP archive: " + text);
  }
  zip_error_fini(&error);
  return ZipArchive(archive);
}

StepOutcome<std::vector<std::string>> member_names(zip_t* archive) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(count));
  for (zip_int64_t index = 0; index < count; ++index) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_GUESS);
    if (name == nullptr) {
      return fail("can't read the name of member " + std::to_string(index) + ": " +
                  zip_strerror(archive));
    }
    names.emplace_back(name);
  }
  return names;
}

std::string format_member_list(const std::vector<std::string>& names) {
  std::string list = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ", ";
    list += '\'';
    list += names[i];
    list += '\'';
  }
  list += ']';
  return list;
}

std::string safe_member_path(std::string_view name) {
  std::string path;
  while (!name.empty()) {
    const size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (!part.empty() && part != "." && part != "..") {
      if (!path.empty()) path += '/';
      path += part;
    }
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return path;
}

StepOutcome<void> extract_members(zip_t* archive, const std::string& folder) {
  auto names = member_names(archive);
  if (!names) return std::unexpected(names.error());
  for (size_t index = 0; index < names->size(); ++index) {
    auto extracted = extract_member(archive, index, (*names)[index], folder);
    if (!extracted) return extracted;
  }
  return {};
}
