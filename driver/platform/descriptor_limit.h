// The number of descriptors the process may hold open (RLIMIT_NOFILE): raised
// at start from the soft limit a login session or shell gives to the hard one
// the administrator allows, so that the local TCP service can hold its clients
// and the driver's own files always find a descriptor.
#pragma once

#include <cstdint>
#include <string>

namespace tessar::platform {

struct DescriptorLimit {
  // The limit in force after the call: descriptor numbers stay below it.
  uint64_t soft = 0;
  uint64_t hard = 0;
  // Why the soft limit could not be raised; empty when it was or needed not be.
  std::string problem;
};

// Raises the soft limit to the hard one (to 1048576 when the hard one is
// unlimited) and returns the limits then in force.
DescriptorLimit RaiseDescriptorLimit();

// The limits in force, without changing them.
DescriptorLimit CurrentDescriptorLimit();

// Sets the soft limit (tests lower it to see what happens when descriptors
// run out); false when the system refuses.
bool SetDescriptorSoftLimit(uint64_t soft);

}  // namespace tessar::platform
