// Named points on the driver's write path where a test can have the process
// killed, to show that nothing accepted is lost whatever step a crash cuts.
// TESSARD_KILL_POINT=NAME kills the process with SIGKILL the first time it
// passes NAME; NAME:N the N-th time. Unset, a point costs one load.
#pragma once

namespace tessar::platform {

void KillPoint(const char* name);

}  // namespace tessar::platform
