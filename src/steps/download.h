// Fetching the package from the distribution server and unpacking it into the installation folder.
#pragma once

#include <string>
#include <string_view>

#include "steps/settings.h"
#include "steps/step_outcome.h"

/// The final answer to an HTTPS GET: its status code and, for status 200, its whole body.
struct HttpAnswer {
  long status = 0;
  std::string body;
};

/// The package request's address: `base` + "/installer?mode=<mode>&op_system=<system>".
std::string package_address(std::string_view base, std::string_view mode, std::string_view system);

/// GETs `url` over HTTPS only (redirects too, at most 10), verifying the server against the roots
/// in `ca_file` (empty: the system store) alone. A 200 body that ends early is asked for again,
/// by its rest where the server can tell it is unchanged, while each attempt gets further (at most
/// PACKAGE_ATTEMPTS, a line on standard error each). Fails with the last attempt's words (libcurl's,
/// or that the body would exceed the limit); a refused request is an answer, not a failure.
StepOutcome<HttpAnswer> fetch(const std::string& url, const std::string& ca_file,
                              const TransferLimits& limits = {});

/// Fetches the package from URL_CURRENT within LIMITS_CURRENT, unpacks it into
/// ~/Marlun/tavena-<name> (kept in PATH_CURRENT) and arranges it for `system`; yields the folder.
/// A refused request writes its status line and yields the status code; every other failure
/// yields its description.
StepOutcome<std::string> download_tavena_version(const std::string& name, const std::string& mode,
                                                 const std::string& system);
