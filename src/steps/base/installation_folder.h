// The installation folder: where it lies, whether its path can stand on one line, and whether it
// holds an installation already.
#pragma once

#include <string>

#include "steps/base/step_outcome.h"

/// The installation folder for `name`, ~/Marlun/tavena-<name> with the home folder put in; fails
/// when the home folder can't be found.
StepOutcome<std::string> installation_folder(const std::string& name);

/// Fails when the path `folder` holds control characters, naming it with each written as "\x"
/// and two hex digits: a line break in it would break the console lines and the menu entry that
/// name it.
StepOutcome<void> check_printable(const std::string& folder);

/// Whether the folder at `path` exists and holds anything.
bool holds_files(const std::string& path);
