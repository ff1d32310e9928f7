// Symbolic-link members of a package: which members are links, as the central directory records
// them, and whether the target of each stays inside the installation folder.
#pragma once

#include <zip.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "steps/base/step_outcome.h"

/// The longest link target taken: the kernel's own limit on a path, less its ending NUL.
inline constexpr size_t MOST_LINK_TARGET_BYTES = 4095;
/// The most links followed while a target is resolved: as many as the kernel follows in a path.
inline constexpr size_t MOST_LINKS_FOLLOWED = 40;

/// Whether the member at `index` of `archive` is a symbolic link: made on Unix, with the link file
/// type in the upper half of its external attributes, as the central directory holds them. The
/// maker's index marks the same members as links.
bool is_link_member(zip_t* archive, zip_uint64_t index);

/// The symbolic-link members of a package and their targets, read before any is made, so that
/// each link is checked against all the others whatever their order in the archive.
class PackageLinks {
 public:
  /// Takes the link member at `index`, stored as `name`, whose target is `target` or why it could
  /// not be read; a member placed as a folder is made as one, and left out. Throws
  /// std::bad_alloc when there is no memory.
  void add(zip_uint64_t index, const std::string& name, StepOutcome<std::string> target);

  /// Whether the member at `index` is a link.
  bool contains(zip_uint64_t index) const { return targets_.contains(index); }

  /// The target of the link member at `index`, stored as `name`, once it is shown to stay inside
  /// the installation folder: relative, and resolved from the link's own folder, through the
  /// package's other links, never above the folder, nor to a path longer than
  /// MOST_LINK_TARGET_BYTES. Fails with "can't read member <name>:
  /// <reason>" for a target that could not be read, "can't link member <name>: its target is
  /// empty" (or holds a NUL byte), or "can't link member <name> to <target>: <reason>".
  StepOutcome<std::string> checked_target(zip_uint64_t index, const std::string& name) const;

  /// `target` once shown, as checked_target shows it, to stay inside the folder for a link
  /// stored as `name` among the package's links; fails as checked_target does.
  StepOutcome<std::string> checked_target(const std::string& name, const std::string& target) const;

 private:
  friend StepOutcome<PackageLinks> read_package_links(zip_t* archive);

  // A part of the paths the package's links stand at, by the names of the parts below it: a link
  // where it has a target. Looking a path up part by part costs only the parts' own lengths.
  // Hashes names as std::string and as std::string_view alike, to look parts up without copies.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  struct PathPart {
    std::unordered_map<std::string, std::unique_ptr<PathPart>, NameHash, std::equal_to<>> below;
    std::optional<std::string> target;  // the link's target; none for a folder on the way
    std::string path;                   // its safe path
  };
  // A part of a path being walked: its place among the links' paths (none where no link lies at
  // or below it), and the length of the path up to it.
  struct Step {
    const PathPart* part = nullptr;
    size_t length = 0;
  };

  void add_link(const std::string& relative, const std::string& target);
  Step step(const std::vector<Step>& at, std::string_view name) const;
  std::string leaves_folder(std::vector<Step>& at, std::string_view target, size_t& followed,
                            std::string& through) const;

  // Each link member's target, or why it could not be read, by the member's index.
  std::unordered_map<zip_uint64_t, StepOutcome<std::string>> targets_;
  // The safe paths of the links whose targets could be read.
  PathPart top_;
};

/// Reads the link members of `archive` and their targets, each bounded by MOST_LINK_TARGET_BYTES
/// before it is read; a target that cannot be read is kept as its failure, for the member's turn.
/// Fails only when there is no memory for them.
StepOutcome<PackageLinks> read_package_links(zip_t* archive);
