// One HTTPS GET as the installer makes it, alone on a connection of its own, for tests of the
// transfer's rules.
#pragma once

#include <string>

#include "steps/base/settings.h"
#include "steps/base/step_outcome.h"

/// The final answer to an HTTPS GET: its status code and, for status 200, its whole body.
struct HttpAnswer {
  long status = 0;
  std::string body;
};

/// GETs `url` as fetch_into does (steps/net/transfer.h), on a connection of its own; fails as it
/// does.
StepOutcome<HttpAnswer> fetch(const std::string& url, const std::string& roots,
                              const TransferLimits& limits = {});
