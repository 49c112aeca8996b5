/*
 * Kills the process with SIGKILL at the chosen pass of a named point. The target is read once from
 * TESSARD_KILL_POINT on first use, and passes are counted atomically across threads.
 */
#include "platform/kill_point.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace tessar::platform {
namespace {

struct Target {
  std::string name;
  long count = 1;
};

// Read once: the environment does not change while the driver runs.
const Target* TargetFromEnvironment() {
  const char* text = getenv("TESSARD_KILL_POINT");
  if (text == nullptr || *text == '\0')
    return nullptr;
  auto* target = new Target;
  target->name = text;
  const size_t colon = target->name.rfind(':');
  if (colon != std::string::npos) {
    // A count that is missing, not a number or below 1 becomes 1: "flush:3" gives name flush and
    // count 3, and "flush:x" gives count 1.
    target->count = strtol(target->name.c_str() + colon + 1, nullptr, 10);
    target->name.resize(colon);
  }
  if (target->count < 1)
    target->count = 1;
  return target;
}

}  // namespace

void KillPoint(const char* name) {
  static const Target* const target = TargetFromEnvironment();
  static std::atomic<long> passes{0};
  if (target == nullptr || target->name != name)
    return;
  if (passes.fetch_add(1) + 1 >= target->count)
    kill(getpid(), SIGKILL);
}

}  // namespace tessar::platform
