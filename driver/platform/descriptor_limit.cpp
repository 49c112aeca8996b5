/*
 * Reads and sets RLIMIT_NOFILE through getrlimit and setrlimit. An unlimited value is reported as
 * kUnlimitedCeiling, so callers always get a finite number. Failures come back as text carrying
 * the errno message.
 */
#include "platform/descriptor_limit.h"

#include <errno.h>
#include <sys/resource.h>

#include <cstring>

namespace tessar::platform {
namespace {

// The kernel's default ceiling for one process (fs.nr_open); an unlimited
// hard limit cannot be set as the soft one.
constexpr uint64_t kUnlimitedCeiling = 1048576;

}  // namespace

DescriptorLimit CurrentDescriptorLimit() {
  DescriptorLimit limit;
  rlimit current{};
  if (getrlimit(RLIMIT_NOFILE, &current) != 0) {
    limit.problem = std::string("getrlimit: ") + std::strerror(errno);
    return limit;
  }
  limit.soft = current.rlim_cur == RLIM_INFINITY ? kUnlimitedCeiling : current.rlim_cur;
  limit.hard = current.rlim_max == RLIM_INFINITY ? kUnlimitedCeiling : current.rlim_max;
  return limit;
}

DescriptorLimit RaiseDescriptorLimit() {
  DescriptorLimit limit = CurrentDescriptorLimit();
  // Nothing is done when the limits could not be read or the soft limit already reaches the hard
  // one.
  if (!limit.problem.empty() || limit.soft >= limit.hard)
    return limit;
  rlimit wanted{};
  wanted.rlim_cur = static_cast<rlim_t>(limit.hard);
  rlimit current{};
  getrlimit(RLIMIT_NOFILE, &current);
  // The hard limit is passed back as the kernel reported it, not as the ceiling, so only the soft
  // limit changes.
  wanted.rlim_max = current.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    limit.problem = std::string("setrlimit: ") + std::strerror(errno);
    return limit;
  }
  limit.soft = limit.hard;
  return limit;
}

bool SetDescriptorSoftLimit(uint64_t soft) {
  rlimit current{};
  if (getrlimit(RLIMIT_NOFILE, &current) != 0)
    return false;
  // Only the soft limit changes; setrlimit refuses a value above the hard limit.
  current.rlim_cur = static_cast<rlim_t>(soft);
  return setrlimit(RLIMIT_NOFILE, &current) == 0;
}

}  // namespace tessar::platform
