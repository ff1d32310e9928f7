// Fetching the package from the distribution server and unpacking it into the installation folder.
#pragma once

#include <string>
#include <string_view>

#include "steps/base/settings.h"
#include "steps/base/step_outcome.h"

/// The package request's address: `base` + "/installer?mode=<mode>&op_system=<system>".
std::string package_address(std::string_view base, std::string_view mode, std::string_view system);

/// The name the maker signs the package for `mode` and `system` as, "<mode>-<system>.zip": its
/// signature's trusted comment must hold "file:" and this name.
std::string package_file_name(std::string_view mode, std::string_view system);

/// Fetches the package from URL_CURRENT within LIMITS_CURRENT, unpacks it into
/// ~/Marlun/tavena-<name> (kept in PATH_CURRENT) and arranges it for `system`; yields the folder.
/// With the maker's key in KEY_CURRENT, the package's minisign signature is fetched first and
/// the package must match it, signed as package_file_name(mode, system), before anything is named
/// on disk. A refused package request writes its status line and yields the status code; every
/// other failure yields its description.
StepOutcome<std::string> download_tavena_version(const std::string& name, const std::string& mode,
                                                 const std::string& system);
