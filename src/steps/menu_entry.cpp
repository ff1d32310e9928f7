#include "steps/menu_entry.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <string_view>

#include "steps/base/console.h"
#include "steps/base/files.h"
#include "steps/base/layout.h"
#include "steps/base/settings.h"

namespace {

constexpr mode_t ENTRY_MODE = 0755;
// Characters after which an Exec argument must be quoted.
constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`%";
// Characters that need a backslash inside a quoted Exec argument.
constexpr std::string_view QUOTED_ESCAPES = "\"`$\\";
// The range of the bytes that continue a UTF-8 sequence.
constexpr unsigned char CONTINUATION_LOW = 0x80;
constexpr unsigned char CONTINUATION_HIGH = 0xbf;
// The well-formed UTF-8 sequences by their first byte, as Unicode's table of them lists them: the
// second byte's narrower ranges keep out overlong forms, surrogates and what lies past U+10FFFF.
struct Utf8Form {
  unsigned char first, last;  // the first bytes this form starts with
  size_t length;
  unsigned char second_low, second_high;
};
constexpr Utf8Form WELL_FORMED[] = {
    {0x00, 0x7f, 1, 0, 0},
    {0xc2, 0xdf, 2, CONTINUATION_LOW, CONTINUATION_HIGH},
    {0xe0, 0xe0, 3, 0xa0, CONTINUATION_HIGH},
    {0xe1, 0xec, 3, CONTINUATION_LOW, CONTINUATION_HIGH},
    {0xed, 0xed, 3, CONTINUATION_LOW, 0x9f},
    {0xee, 0xef, 3, CONTINUATION_LOW, CONTINUATION_HIGH},
    {0xf0, 0xf0, 4, 0x90, CONTINUATION_HIGH},
    {0xf1, 0xf3, 4, CONTINUATION_LOW, CONTINUATION_HIGH},
    {0xf4, 0xf4, 4, CONTINUATION_LOW, 0x8f},
};
constexpr const char* NOT_UTF8 =
    "can't write the menu entry: the installation folder's path is not UTF-8";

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

// Whether `text` is well-formed UTF-8, as the desktop's readers demand of every value.
bool is_utf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const auto form = std::ranges::find_if(
        WELL_FORMED, [lead](const Utf8Form& f) { return lead >= f.first && lead <= f.last; });
    if (form == std::end(WELL_FORMED) || form->length > text.size() - at) return false;
    for (size_t next = 1; next < form->length; ++next) {
      const auto byte = static_cast<unsigned char>(text[at + next]);
      const bool second = next == 1;
      if (byte < (second ? form->second_low : CONTINUATION_LOW) ||
          byte > (second ? form->second_high : CONTINUATION_HIGH)) {
        return false;
      }
    }
    at += form->length;
  }
  return true;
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
  // The desktop's readers refuse a value that is not UTF-8: such an entry would never show.
  if (!is_utf8(folder)) return fail(NOT_UTF8);
  const std::string text = desktop_entry_text(folder, name);
  auto home = home_folder();
  if (!home) return std::unexpected(home.error());
  const std::string path =
      *home + "/" + std::string(APPLICATIONS_FOLDER) + "/" + menu_entry_file_name(name);
  // Replaced in one step, so that a write that fails midway leaves an earlier entry whole.
  if (auto written = write_whole_file(path, text, ENTRY_MODE); !written) return written;
  write_line("Access shortcut created successfully.");
  return {};
}

void shortcut_dk(const std::string& name) {
  if (auto created = create_desktop_entry(PATH_CURRENT, name); !created) {
    write_line("Error al ejecutar el script: " + created.error().error);
  }
}
