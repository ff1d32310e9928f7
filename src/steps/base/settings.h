// The installer's settings and run-wide values. There is no run-time configuration: the settings
// are fixed when the installer is built, and the run-wide values are set by the Install action and
// the download step.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "steps/base/layout.h"  // PATH_DESKTOP, the root of the installations

/// Requests at most made for one package: the first and the retries after an early end.
inline constexpr size_t PACKAGE_ATTEMPTS = 5;

/// Bounds on one transfer.
struct TransferLimits {
  std::chrono::seconds connect_timeout{30};  // to establish the connection, TLS included
  std::chrono::seconds stall_timeout{60};    // the window over which too little data arrived
  size_t max_body_bytes = 0;                 // 0: the memory the machine has available
  // The pauses before the second, third, ... attempt at a package whose transfer ended early.
  std::array<std::chrono::milliseconds, PACKAGE_ATTEMPTS - 1> retry_waits{
      std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
      std::chrono::seconds(8)};
};

/// Base address of the distribution server: "https://" and a host, with no path and no trailing
/// slash.
extern const std::string_view URL_PROD;
/// The roots trusted for the distribution server, as PEM text built into the program; empty
/// means the system trust store.
extern const std::string_view CA_ROOTS;
/// The maker's minisign public key (the base64 line of its .pub file) that every package must be
/// signed with; empty: packages are taken unsigned.
extern const std::string_view PACKAGE_KEY;
/// The installation name the Install action takes: ends the folder name and names the menu entry.
extern const std::string_view INSTALLATION_NAME;

/// Base address in use for this run; empty until the Install action sets it to URL_PROD.
extern std::string URL_CURRENT;
/// Trusted roots in use for this run, as PEM text; the Install action sets it to CA_ROOTS.
extern std::string CA_CURRENT;
/// The maker's key in use for this run; the Install action sets it to PACKAGE_KEY.
extern std::string KEY_CURRENT;
/// Installation folder of this run; empty until the download step chooses it. Worker thread only.
extern std::string PATH_CURRENT;
/// Bounds on the package transfer of this run; the defaults unless a test narrows them.
extern TransferLimits LIMITS_CURRENT;
