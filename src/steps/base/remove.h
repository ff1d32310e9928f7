// Removal of a folder tree that stays on the folder's own file system and never follows a link.
#pragma once

#include <string>
#include <vector>

#include "steps/base/step_outcome.h"

/// Removes the folder `path` and everything below it, resolving each entry from its folder's
/// descriptor without following symlinks (a symlink is removed, never its target) and without
/// entering a file system mounted below `path`. Yields one record per entry left behind, reading
/// "can't remove <path>: <reason>" (a mount point: "another file system is mounted there"); the
/// folders holding it stay too, without records of their own. Empty when everything is gone.
std::vector<ErrorRecord> remove_tree(const std::string& path);
