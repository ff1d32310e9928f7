#include "steps/base/installation_folder.h"

#include <filesystem>
#include <system_error>

#include "steps/base/files.h"
#include "steps/base/layout.h"
#include "steps/base/text.h"

namespace {

constexpr unsigned char FIRST_PRINTABLE = 0x20;  // the bytes below it, and DELETE, are controls
constexpr unsigned char DELETE = 0x7f;

// The path with each control character written as "\x" and two hex digits, for a one-line record.
std::string printable(const std::string& path) {
  std::string shown;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= FIRST_PRINTABLE && byte != DELETE) {
      shown += c;
      continue;
    }
    shown += "\\x";
    append_hex(shown, {&byte, 1}, HexCase::Lower);
  }
  return shown;
}

}  // namespace

StepOutcome<std::string> installation_folder(const std::string& name) {
  return expand_home(std::string(PATH_DESKTOP) + "/" + installation_folder_name(name));
}

StepOutcome<void> check_printable(const std::string& folder) {
  const std::string shown = printable(folder);
  if (shown != folder)
    return fail("can't install into " + shown + ": its path holds control characters");
  return {};
}

bool holds_files(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error) && !std::filesystem::is_empty(path, error) &&
         !error;
}
