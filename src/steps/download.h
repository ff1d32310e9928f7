// Fetching the package from the distribution server into the installation folder: whole, or, for
// an installation there already, by only the members that changed.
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

/// Brings ~/Marlun/tavena-<name> (kept in PATH_CURRENT) to the package for `mode` and `system`
/// at URL_CURRENT, within LIMITS_CURRENT, arranges it for `system` and yields the folder. With
/// the maker's key in KEY_CURRENT, the package's minisign signature is fetched first, signed as
/// package_file_name(mode, system), and nothing is named on disk before what it covers matches.
/// Then one of two paths:
/// - an update, where the folder holds files already: the package's release index (signed, with
///   a key, as that name with INDEX_SUFFIX added, and bound to the package by the hash the
///   package's signature is over) plans which members and blocks differ, and only those are
///   fetched, by range requests, and checked member by member. An index that is missing, does
///   not read, is another package's, or would fetch more than half of the package, and an update
///   whose bytes can't be had or do not match, fall back to the whole package (the last with a
///   line on standard error); an index whose signature does not verify fails the step;
/// - the whole package, fetched into memory, resumed where its transfer ends early, hashed and
///   unpacked as it arrives, checked against its signature, then unpacked.
/// A refused package request writes its status line and yields the status code; every other
/// failure yields its description.
StepOutcome<std::string> download_tavena_version(const std::string& name, const std::string& mode,
                                                 const std::string& system);
