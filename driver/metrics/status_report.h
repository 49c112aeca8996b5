// `tessard --status`: a check command in the way monitoring plugins are
// written. It finds out whether a driver runs in the home (the lock on
// sost.mem), asks that driver's metrics endpoint for its page, makes sure the
// page is that driver's own (the home it names), and prints one line
// "TESSARD STATE - summary | figures" followed by the details, with the exit
// status of the state:
//   0 OK        the receiver link is up, the server session online, and no
//               warning holds;
//   1 WARNING   an event has waited for the server's confirmation longer than
//               a threshold, or the delivery journal failed to store a short
//               while ago (ages: they pass by themselves);
//   2 CRITICAL  the receiver link is down, the server session offline, the
//               journal cannot store (nothing new is accepted), or no driver
//               runs in the home;
//   3 UNKNOWN   the state cannot be told: tessard.ini cannot be read, a driver
//               runs but its metrics are off or do not answer, or the endpoint
//               serves the driver of another home.
#pragma once

#include <cstdint>
#include <string>

#include "metrics/metrics_page.h"
#include "metrics/metrics_settings.h"
#include "metrics/status_options.h"

namespace tessar {

inline constexpr int kStatusOk = 0;
inline constexpr int kStatusWarning = 1;
inline constexpr int kStatusCritical = 2;
inline constexpr int kStatusUnknown = 3;

struct StatusReport {
  int exitStatus = kStatusUnknown;
  std::string text;  // lines, each ending in a line feed; the first is the summary
};

// Whether a driver runs in the home, as the lock on its sost.mem tells.
enum class DriverPresence {
  kRunning,     // the lock is held
  kNotRunning,  // sost.mem is there and nobody holds its lock
  kNeverRan,    // there is no sost.mem
  kUnknown,     // sost.mem cannot be opened (no permission): see `presenceProblem`
};

// What the status command found out, before it judges.
struct StatusFindings {
  // The home as the system names it (links resolved), or as given when it
  // cannot be used; then `homeProblem` says why.
  std::string home;
  std::string homeProblem;
  DriverPresence presence = DriverPresence::kUnknown;
  std::string presenceProblem;
  // Set when tessard.ini cannot be read.
  std::string iniProblem;
  MetricsSettings metrics;
  // Whether the endpoint was asked, where, and what came back.
  bool asked = false;
  std::string where;
  FetchResult fetched;
  int64_t nowUnixSeconds = 0;
};

// The state, summary and details for what was found.
StatusReport JudgeStatus(const StatusFindings& findings, const StatusOptions& options);

// Looks at the home named in `options` and asks its driver.
StatusFindings GatherStatus(const StatusOptions& options);

// GatherStatus, then JudgeStatus.
StatusReport CheckStatus(const StatusOptions& options);

// The whole command for the program's `argc`/`argv`: reads the options,
// checks, prints the report on standard output and returns the exit status.
// A bad option is UNKNOWN, as monitoring tools expect of a check.
int RunStatusCommand(int argc, char** argv);

}  // namespace tessar
