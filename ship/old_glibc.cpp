// What the host compiler's static C++ runtime asks of the C library beyond glibc 2.31, the oldest
// the shipped programs support. Linked into the shipped programs alone (cmake/portable.cmake).
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" {

// glibc 2.32 says here whether the process has a single thread, so that the C++ runtime may skip
// atomic operations. Zero says "maybe several": the runtime then always uses them, which is right
// with any number of threads.
char __libc_single_threaded = 0;

// glibc 2.36's arc4random, which std::random_device reaches for: random bits from the kernel, as
// glibc takes them. Like glibc's, it never fails; a kernel that cannot give them ends the program.
uint32_t arc4random() {
  uint32_t value = 0;
  auto* at = reinterpret_cast<unsigned char*>(&value);
  size_t left = sizeof value;
  while (left > 0) {
    const ssize_t got = getrandom(at, left, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) std::abort();
    at += got;
    left -= static_cast<size_t>(got);
  }
  return value;
}

}  // extern "C"
