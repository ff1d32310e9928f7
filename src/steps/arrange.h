// Turning an unpacked package into a working installation.
#pragma once

#include <string>

#include "steps/step_outcome.h"

/// The folder that holds the installer's own program file, where its companion files lie; fails
/// when the program file cannot be found.
StepOutcome<std::string> resource_folder();

/// Copies the file `source` to `target` with its contents and permission bits, replacing whatever
/// file stood at `target` in one step; fails when `source` cannot be read or `target` written.
StepOutcome<void> copy_with_permissions(const std::string& source, const std::string& target);

/// Arranges the installation `folder`: for "linux" makes tavena-linux_x64 runnable (0755), copies
/// the companion uninstaller from the resource folder into it, and moves plugins/updater to the
/// folder's top (into an existing updater folder). The first sub-step that fails ends it, with
/// its description as the error record.
StepOutcome<void> move_bin_file(const std::string& folder, const std::string& system);
