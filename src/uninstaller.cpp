// The companion that the installer copies into each installation folder.
#include <cstdio>

int main() {
  std::puts("uninstaller: nothing to remove yet");
  return 0;
}
