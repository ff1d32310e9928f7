// The launcher for the installed application in the desktop's application menu.
#pragma once

#include <string>

#include "steps/base/step_outcome.h"

/// The Exec value that runs `program`: the path itself, or, when it holds a character that the
/// Desktop Entry Specification reserves, the path quoted and escaped as that specification says.
std::string exec_value(const std::string& program);

/// The desktop entry text for the installation in `folder` named `name`; a line feed, tab, carriage
/// return or backslash in `folder` is escaped in `Icon` as in `Exec`, any other path stands as is.
std::string desktop_entry_text(const std::string& folder, const std::string& name);

/// Writes ~/.local/share/applications/Tavena-<name>.desktop for the installation in `folder`, with
/// permission bits 0755, replacing an earlier entry in one step, then writes its success line.
/// Fails when `folder` is not UTF-8 (with "can't write the menu entry: the installation folder's
/// path is not UTF-8"), when the applications folder is missing, or the file cannot be written or
/// its bits set; an earlier entry then stays as it was.
StepOutcome<void> create_desktop_entry(const std::string& folder, const std::string& name);

/// Creates the menu entry for the installation in PATH_CURRENT; a failure is written to standard
/// output and goes no further.
void shortcut_dk(const std::string& name);
