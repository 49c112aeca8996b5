// Runs the library against the receiver simulator on a pseudo-terminal with
// the real timings and prints what an idle, healthy link costs: poll cycles
// per second, the mean time of one exchange and the CPU time the library's
// two threads use per second of wall time.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_support.h"
#include "platform/debug_output.h"
#include "pty_receiver.h"
#include "session.h"
#include "zntlink.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads the CPU clock of one library thread; if the clock id or its time cannot be read it returns
// 0 rather than an error.
double ThreadCpuSeconds(zntlink::HeldThread& thread) {
  clockid_t clock;
  timespec t{};
  if (pthread_getcpuclockid(thread.NativeHandle(), &clock) != 0 || clock_gettime(clock, &t) != 0) {
    return 0;
  }
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Only the session's link and modem threads are summed, so the calling thread's own sleep and
// request loop are not counted.
double LibraryCpuSeconds(CommSession* session) {
  return ThreadCpuSeconds(session->linkThread) + ThreadCpuSeconds(session->modemThread);
}

// Counts the simulator's recorded request codes equal to `code`; for example, recorded codes S0,
// X, S0 give 2 for "S0".
size_t Count(const tessar::tools::ReceiverSimulator& receiver, const char* code) {
  size_t n = 0;
  for (const auto& c : receiver.RequestCodes())
    n += c == code ? 1 : 0;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int requests = 200;
  const int parsed = tessar::bench::ParseOptions(
      argc, argv, "link_bench",
      "The receiver library on an idle, healthy link to the receiver simulator on a\n"
      "pseudo-terminal: poll cycles per second, the library's CPU, one exchange's time.",
      {{"--seconds", "S", "how long the idle link is measured (default 10)",
        "a number of seconds 0.1-86400", tessar::bench::SecondsInto(seconds, 0.1, 86400)},
       {"--requests", "N", "requests sent back to back afterwards (default 200)",
        "a number 0-1000000", tessar::bench::IntegerInto(requests, 0, 1000000)}});
  // Any result other than kRun is returned unchanged as the exit status.
  if (parsed != tessar::bench::kRun)
    return parsed;
  const tessar::bench::TemporaryDirectory home(fs::temp_directory_path(), "zntlink-bench");
  if (!home.Made()) {
    std::perror("link_bench: a temporary directory");
    return 1;
  }
  // The pseudo-terminal is linked at zntlog/COM9 relative to the working directory, so this
  // directory and the change of working directory must come before Start; ZNT_InitCommEx then
  // opens port 9.
  fs::create_directories(fs::path(home.Path()) / "zntlog");
  fs::current_path(home.Path());
  zntlink::SetDebugSinkForTesting([](const std::string&) {});

  tessar::tools::ReceiverSimulator receiver;
  tessar::tools::PtyReceiver pty(receiver);
  std::string error;
  if (!pty.Start("zntlog/COM9", &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  int openError = 0;
  CommSession* session = ZNT_InitCommEx(9, 9600, &openError);
  if (session == nullptr) {
    std::fprintf(stderr, "open failed, error %d\n", openError);
    return 1;
  }

  // Idle link, default timings: polls only.
  const size_t polls0 = Count(receiver, "S0");
  // Counters are taken after the open, so the measured window holds only idle polls; for example,
  // 120 new S0 codes over a 10.0 s wall time print 12.00 per second.
  const size_t requests0 = receiver.RequestCodes().size();
  const double cpu0 = LibraryCpuSeconds(session);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // The wall time is measured rather than taken from `seconds`, since the sleep can run longer
  // than asked.
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = LibraryCpuSeconds(session) - cpu0;
  const double polls = static_cast<double>(Count(receiver, "S0") - polls0);
  const double exchanges = static_cast<double>(receiver.RequestCodes().size() - requests0);

  // Requests back to back: each is one exchange plus the hand-over.
  const auto requestStart = Clock::now();
  int answered = 0;
  for (int i = 0; i < requests; ++i)
    answered += ZNT_GetRtcOption(session) >= 0 ? 1 : 0;
  const double requestWall = std::chrono::duration<double>(Clock::now() - requestStart).count();

  std::printf("idle link, default timings, %.1f s on a pseudo-terminal:\n", wall);
  std::printf("  poll cycles per second:   %.2f  (%.1f exchanges per second)\n", polls / wall,
              exchanges / wall);
  std::printf("  library CPU per second:   %.3f ms  = %.3f%% of one core (target < 1%%)\n",
              cpu / wall * 1000, cpu / wall * 100);
  if (requests > 0) {
    std::printf("  mean exchange time:       %.3f ms  (%d of %d requests answered)\n",
                requestWall / requests * 1000, answered, requests);
  }
  ZNT_CloseComm(session);
  pty.Stop();
  // Moves the working directory out of `home` before `home` goes out of scope at return.
  fs::current_path(fs::temp_directory_path());
  // The exit status is 1 when any of the back-to-back requests went unanswered.
  return answered == requests ? 0 : 1;
}
