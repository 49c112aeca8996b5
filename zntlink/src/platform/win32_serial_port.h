// What the Win32 serial port shows tests beyond the port interface.
#pragma once

#include <cstdint>

namespace zntlink {

// How many line-event waits, on every Win32 port of this process, went
// pending and then ended with an error that no change of the mask caused.
uint64_t PendingWaitFailuresForTesting();

}  // namespace zntlink
