// A stand-in for a platform plugin that the environment names: it carries the metadata of Qt
// 6.4's X11 platform plugin, so that Qt would take it for one, and loading it leaves a mark.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr mode_t MARK_MODE = 0600;
constexpr uint32_t QT_METADATA_NOTE = 0x74510001;
constexpr char OWNER[] = "qt-project!";
// A header (format 1, Qt 6.4, a release build), then CBOR: {2: the interface, 3: the class,
// 4: {"Keys": ["xcb"]}}.
constexpr char METADATA[] =
    "\x01\x06\x04\x01"
    "\xbf"
    "\x02\x78\x3e"
    "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3"
    "\x03\x75"
    "QXcbIntegrationPlugin"
    "\x04\xa1\x64"
    "Keys"
    "\x81\x63"
    "xcb"
    "\xff";

// An ELF note as Qt looks for it in a plugin's notes.
struct alignas(8) Note {
  uint32_t owner_size = sizeof(OWNER);
  uint32_t metadata_size = sizeof(METADATA) - 1;
  uint32_t type = QT_METADATA_NOTE;
  char owner[sizeof(OWNER)] = {};
  char metadata[sizeof(METADATA) - 1] = {};
};

constexpr Note make_note() {
  Note note;
  for (size_t i = 0; i < sizeof(OWNER); ++i) note.owner[i] = OWNER[i];
  for (size_t i = 0; i + 1 < sizeof(METADATA); ++i) note.metadata[i] = METADATA[i];
  return note;
}

[[gnu::section(".note.qt.metadata"), gnu::used, gnu::aligned(8)]] const Note NOTE = make_note();

[[gnu::constructor]] void leave_mark() {
  const char* mark = std::getenv("FOREIGN_PLUGIN_MARK");
  if (mark != nullptr) close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, MARK_MODE));
}

}  // namespace
