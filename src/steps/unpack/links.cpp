#include "steps/unpack/links.h"

#include <sys/stat.h>

#include <exception>
#include <memory>

#include "steps/unpack/archive.h"

namespace {

constexpr int ATTRIBUTES_MODE_SHIFT =
    16;  // a Unix mode sits in the external attributes' upper half
constexpr std::string_view PARENT = "..";
constexpr std::string_view CURRENT = ".";

// The parts of `path` between its slashes, empty ones included.
std::vector<std::string_view> parts_of(std::string_view path) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    path.remove_prefix(slash + 1);
  }
}

// The bytes of the link member at `index`, stored as `name`: its target. Its declared size is
// bounded before anything is read, and it may inflate to no more than it declares.
StepOutcome<std::string> read_target(zip_t* archive, zip_uint64_t index, const std::string& name) {
  const auto unreadable = [&](const std::string& reason) {
    return fail("can't read member " + name + ": " + reason);
  };
  zip_stat_t status;
  zip_stat_init(&status);
  if (zip_stat_index(archive, index, 0, &status) != 0 || (status.valid & ZIP_STAT_SIZE) == 0) {
    return unreadable(zip_strerror(archive));
  }
  if (status.size > MOST_LINK_TARGET_BYTES) {
    return unreadable("its link target is longer than " + std::to_string(MOST_LINK_TARGET_BYTES) +
                      " bytes");
  }
  const std::unique_ptr<zip_file_t, decltype(&zip_fclose)> member(
      zip_fopen_index(archive, index, 0), &zip_fclose);
  if (!member) return unreadable(zip_strerror(archive));
  // One byte more than declared is asked for, to tell a member that holds more.
  std::string target(static_cast<size_t>(status.size) + 1, '\0');
  size_t held = 0;
  for (zip_int64_t got = 0; held < target.size(); held += static_cast<size_t>(got)) {
    got = zip_fread(member.get(), target.data() + held, target.size() - held);
    if (got < 0) return unreadable(zip_file_strerror(member.get()));
    if (got == 0) break;
  }
  if (held != status.size) {
    return unreadable("it holds " + std::string(held > status.size ? "more" : "fewer") +
                      " than the " + std::to_string(status.size) + " bytes it declares");
  }
  target.resize(held);
  return target;
}

}  // namespace

bool is_link_member(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  return system == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> ATTRIBUTES_MODE_SHIFT);
}

StepOutcome<PackageLinks> read_package_links(zip_t* archive) {
  try {
    PackageLinks links;
    const zip_int64_t members = zip_get_num_entries(archive, 0);
    for (zip_uint64_t index = 0; members > 0 && index < static_cast<zip_uint64_t>(members);
         ++index) {
      if (!is_link_member(archive, index)) continue;
      const char* stored = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
      const std::string name = stored != nullptr ? stored : "";
      const Placement placement = place(name);
      if (placement.relative.empty() || placement.is_folder) continue;  // made as a folder is
      links.add(index, name, read_target(archive, index, name));
    }
    return links;
  } catch (const std::exception& error) {
    return fail(std::string("can't read the package's links: ") + error.what());
  }
}

void PackageLinks::add(zip_uint64_t index, const std::string& name,
                       StepOutcome<std::string> target) {
  const Placement placement = place(name);
  if (placement.relative.empty() || placement.is_folder) return;  // made as a folder is
  if (target) add_link(placement.relative, *target);
  targets_.emplace(index, std::move(target));
}

void PackageLinks::add_link(const std::string& relative, const std::string& target) {
  PathPart* at = &top_;
  for (const std::string_view name : parts_of(relative)) {
    auto below = at->below.find(name);
    if (below == at->below.end()) {
      below = at->below.emplace(std::string(name), std::make_unique<PathPart>()).first;
    }
    at = below->second.get();
  }
  at->target = target;
  at->path = relative;
}

// The part `name` after the path `at`: where it lies among the links' paths, and its length.
PackageLinks::Step PackageLinks::step(const std::vector<Step>& at, std::string_view name) const {
  const PathPart* folder = at.empty() ? &top_ : at.back().part;
  Step next{nullptr, (at.empty() ? 0 : at.back().length + 1) + name.size()};
  if (folder != nullptr) {
    if (const auto below = folder->below.find(name); below != folder->below.end()) {
      next.part = below->second.get();
    }
  }
  return next;
}

// Walks `target` from the folder `at` (the parts of its path beneath the installation folder),
// following the package's links met on the way; `at` ends where the target leads. Yields why it
// leaves the folder, or empty when it stays inside. `through` names the first link followed.
std::string PackageLinks::leaves_folder(std::vector<Step>& at, std::string_view target,
                                        size_t& followed, std::string& through) const {
  const auto leaves = [&through] {
    return "its target leaves the installation folder" +
           (through.empty() ? "" : " through the link " + through);
  };
  if (target.starts_with('/')) return through.empty() ? "its target is an absolute path" : leaves();
  for (const std::string_view name : parts_of(target)) {
    if (name.empty() || name == CURRENT) continue;
    if (name == PARENT) {
      if (at.empty()) return leaves();
      at.pop_back();
      continue;
    }
    const Step next = step(at, name);
    // No link of a real package leads this far; a longer walk only costs time.
    if (next.length > MOST_LINK_TARGET_BYTES) {
      return "its target leads to a path longer than " + std::to_string(MOST_LINK_TARGET_BYTES) +
             " bytes";
    }
    const PathPart* part = next.part;
    if (part == nullptr || !part->target) {
      at.push_back(next);
      continue;
    }
    if (++followed > MOST_LINKS_FOLLOWED) {
      return "its target goes through more than " + std::to_string(MOST_LINKS_FOLLOWED) + " links";
    }
    if (through.empty()) through = part->path;
    // The link's target is read from the folder the link stands in.
    if (std::string why = leaves_folder(at, *part->target, followed, through); !why.empty()) {
      return why;
    }
  }
  return "";
}

StepOutcome<std::string> PackageLinks::checked_target(zip_uint64_t index,
                                                      const std::string& name) const {
  const StepOutcome<std::string>& target = targets_.at(index);
  if (!target) return target;
  return checked_target(name, *target);
}

StepOutcome<std::string> PackageLinks::checked_target(const std::string& name,
                                                      const std::string& target) const {
  // Neither target can be made or shown whole in a line.
  if (target.empty()) return fail("can't link member " + name + ": its target is empty");
  if (target.find('\0') != std::string::npos) {
    return fail("can't link member " + name + ": its target holds a NUL byte");
  }
  // The walk starts in the link's own folder, as the package's paths place it.
  std::vector<Step> at;
  const std::string relative = place(name).relative;
  std::vector<std::string_view> folders = parts_of(relative);
  folders.pop_back();  // the link's own name
  for (const std::string_view folder : folders) at.push_back(step(at, folder));
  size_t followed = 0;
  std::string through;
  if (std::string why = leaves_folder(at, target, followed, through); !why.empty()) {
    return fail("can't link member " + name + " to " + target + ": " + why);
  }
  return target;
}
