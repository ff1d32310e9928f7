// Stand-in for the Tavena application in the demo package: it greets from
// wherever it was installed, which is enough to show the installed program runs.
#include <stdio.h>

int main(int argc, char** argv) {
  (void)argc;
  printf("Hello from Tavena (demo build), running as %s\n", argv[0]);
  return 0;
}
