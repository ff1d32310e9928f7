// The process's soft limit on open files, raised while nameless files are held open. Files made
// under one holder's raise (the readers working ahead) are still open under another's (the
// extraction that takes them over), so the limit goes back only when the last holder goes.
#pragma once

#include <sys/resource.h>

#include <cstddef>

/// Raises the soft limit on open files for as long as any allowance lives: to `wanted`, at most the
/// hard limit, unless it is higher already. The limit that was in force before the first allowance
/// comes back when the last one goes, whatever order they go in. Where the limit cannot be raised,
/// the allowance holds it as it is. Safe to make and destroy on any thread.
class DescriptorAllowance {
 public:
  /// Descriptors left to the rest of the program (its connection, folders, libraries) by whoever
  /// shares out an allowance among files it holds open.
  static constexpr rlim_t KEPT_FREE = 128;

  /// Raises the soft limit toward `wanted` (RLIM_INFINITY: the hard limit).
  explicit DescriptorAllowance(rlim_t wanted);
  /// Puts back the limit found by the first allowance when this is the last one.
  ~DescriptorAllowance();
  DescriptorAllowance(const DescriptorAllowance&) = delete;
  DescriptorAllowance& operator=(const DescriptorAllowance&) = delete;

  /// The descriptors beyond KEPT_FREE that the limit leaves, divided among `sharers` holders of
  /// open files; never fewer than `least`.
  size_t share(size_t sharers, size_t least) const;

 private:
  rlim_t limit_ = 0;  // the soft limit in force once this allowance was made
};
