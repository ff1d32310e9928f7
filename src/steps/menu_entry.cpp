#include "steps/menu_entry.h"

#include <sys/stat.h>

#include <string_view>

#include "steps/console.h"
#include "steps/files.h"
#include "steps/layout.h"
#include "steps/settings.h"

namespace {

constexpr mode_t ENTRY_MODE = 0755;
// Characters after which an Exec argument must be quoted.
constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`%";
// Characters that need a backslash inside a quoted Exec argument.
constexpr std::string_view QUOTED_ESCAPES = "\"`$\\";

// Applies the escapes of a string value: the file holds "\\" for a backslash, "\n" for a line feed,
// so that no character of a path can end its line or change what the reader makes of it.
std::string escape_string_value(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Replaces the entry in one step, so that a write that fails midway leaves an earlier entry whole.
StepOutcome<void> write_entry(const std::string& path, const std::string& text) {
  return replace_file(path, ENTRY_MODE, [&](int fd) -> StepOutcome<void> {
    if (!write_all(fd, text.data(), text.size())) {
      return fail("can't write " + path + ": " + errno_text());
    }
    return {};
  });
}

}  // namespace

std::string exec_value(const std::string& program) {
  if (program.find_first_of(RESERVED) == std::string::npos) return program;
  std::string quoted = "\"";
  for (const char c : program) {
    if (QUOTED_ESCAPES.find(c) != std::string_view::npos) quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  return escape_string_value(quoted);
}

std::string desktop_entry_text(const std::string& folder, const std::string& name) {
  std::string text = "\n[Desktop Entry]\n";
  text += "Name=Tavena-" + name + "\n";
  text += "Comment=Tavena App\n";
  text += "Exec=" + exec_value(folder + "/" + std::string(MAIN_EXECUTABLE)) + "\n";
  text += "Icon=" + escape_string_value(folder + "/" + std::string(ICON)) + "\n";
  text += "Terminal=false\n";
  text += "Type=Application\n";
  text += "    ";
  return text;
}

StepOutcome<void> create_desktop_entry(const std::string& folder, const std::string& name) {
  const std::string text = desktop_entry_text(folder, name);
  auto home = home_folder();
  if (!home) return std::unexpected(home.error());
  const std::string path =
      *home + "/" + std::string(APPLICATIONS_FOLDER) + "/" + menu_entry_file_name(name);
  if (auto written = write_entry(path, text); !written) return written;
  write_line("Access shortcut created successfully.");
  return {};
}

void shortcut_dk(const std::string& name) {
  if (auto created = create_desktop_entry(PATH_CURRENT, name); !created) {
    write_line("Error al ejecutar el script: " + created.error().error);
  }
}
