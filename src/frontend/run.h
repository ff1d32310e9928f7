// One installation: the steps in order, and the judgement of their outcome.
#pragma once

#include <string>

/// Exit status of an installer whose download failed.
inline constexpr int EXIT_DOWNLOAD_FAILED = 1;

/// Runs one installation on the calling worker thread: starts the ticker, downloads and unpacks
/// the package, writes the menu entry in mode "dk", stops the ticker, shows the completion box
/// and turns the button into "Exit". A failed download writes its line and ends the program with
/// EXIT_DOWNLOAD_FAILED.
void run_script(const std::string& name, const std::string& mode, const std::string& system);
