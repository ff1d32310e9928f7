// The installer's settings and run-wide values. There is no run-time configuration: the settings
// are fixed when the installer is built, and the run-wide values are set by the Install action and
// the download step.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

/// Bounds on one transfer.
struct TransferLimits {
  std::chrono::seconds connect_timeout{30};  // to establish the connection, TLS included
  std::chrono::seconds stall_timeout{60};    // with no data arriving at all
  size_t max_body_bytes = 0;                 // 0: the machine's physical memory
};

/// Base address of the distribution server: "https://" and a host, with no path and no trailing slash.
extern const std::string_view URL_PROD;
/// PEM file of the roots trusted for the distribution server; empty means the system trust store.
extern const std::string_view CA_FILE;
/// The installation name the Install action takes: ends the folder name and names the menu entry.
extern const std::string_view INSTALLATION_NAME;
/// Root under which desktop-mode installations are placed; "~" stands for the home folder.
inline constexpr std::string_view PATH_DESKTOP = "~/Marlun";

/// Base address in use for this run; empty until the Install action sets it to URL_PROD.
extern std::string URL_CURRENT;
/// Trusted roots in use for this run; the Install action sets it to CA_FILE.
extern std::string CA_CURRENT;
/// Installation folder of this run; empty until the download step chooses it. Worker thread only.
extern std::string PATH_CURRENT;
/// Bounds on the package transfer of this run; the defaults unless a test narrows them.
extern TransferLimits LIMITS_CURRENT;
