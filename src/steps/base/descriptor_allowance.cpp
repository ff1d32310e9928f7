#include "steps/base/descriptor_allowance.h"

#include <algorithm>
#include <mutex>

namespace {

// What every allowance in the process shares.
struct Raised {
  std::mutex mutex;
  size_t holders = 0;
  rlimit earlier{};    // as the first holder found it
  bool known = false;  // whether `earlier` could be read
  rlim_t current = 0;  // the soft limit in force while there are holders
};

Raised& raised() {
  static Raised state;
  return state;
}

}  // namespace

DescriptorAllowance::DescriptorAllowance(rlim_t wanted) {
  Raised& state = raised();
  const std::lock_guard lock(state.mutex);
  if (state.holders++ == 0) {
    state.known = getrlimit(RLIMIT_NOFILE, &state.earlier) == 0;
    state.current = state.known ? state.earlier.rlim_cur : 0;
  }
  if (state.known) {
    const rlim_t target = std::min(wanted, state.earlier.rlim_max);
    if (target > state.current) {
      const rlimit higher{target, state.earlier.rlim_max};
      if (setrlimit(RLIMIT_NOFILE, &higher) == 0) state.current = target;
    }
  }
  limit_ = state.current;
}

DescriptorAllowance::~DescriptorAllowance() {
  Raised& state = raised();
  const std::lock_guard lock(state.mutex);
  if (--state.holders > 0 || !state.known) return;
  if (state.current != state.earlier.rlim_cur) setrlimit(RLIMIT_NOFILE, &state.earlier);
}

size_t DescriptorAllowance::share(size_t sharers, size_t least) const {
  const rlim_t spare = limit_ > KEPT_FREE ? limit_ - KEPT_FREE : 0;
  return std::max(least, static_cast<size_t>(spare / std::max<size_t>(sharers, 1)));
}
