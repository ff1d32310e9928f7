// Turning an unpacked package into a working installation.
#pragma once

#include <string>

#include "steps/base/step_outcome.h"

/// The folder that holds the installer's own program file, where its companion files lie; fails
/// when the program file cannot be found.
StepOutcome<std::string> resource_folder();

/// Copies the companion program `source` as `uninstaller` into the folder open as the handle
/// `folder` (named `shown` in error records), with mode 0755 exactly whatever bits the source
/// has, replacing what stood there in one step. Refuses a source that is not a regular file owned
/// by the user or root: "can't copy <source>: it is not a regular file owned by the user or
/// root"; fails when the source cannot be read or the copy written.
StepOutcome<void> copy_companion(const std::string& source, int folder, const std::string& shown);

/// Where the arrangement finds the package's updater: in plugins/, as the extraction leaves it,
/// or at its place already, where an update names it.
enum class UpdaterAt { Plugins, Settled };

/// Arranges the installation `folder`: for "linux" makes tavena-linux_x64 runnable (0755), copies
/// the companion uninstaller from the resource folder into it, and moves plugins/updater to the
/// folder's top (into an existing updater folder). Every change is made beneath a handle on the
/// folder, refusing symbolic links as files.h says. The first sub-step that fails ends it, with
/// its description as the error record.
StepOutcome<void> move_bin_file(const std::string& folder, const std::string& system);

/// move_bin_file for the installation folder open as the handle `folder`, named `shown` in error
/// records; with the updater `Settled`, it is not moved.
StepOutcome<void> move_bin_file(int folder, const std::string& shown, const std::string& system,
                                UpdaterAt updater = UpdaterAt::Plugins);
