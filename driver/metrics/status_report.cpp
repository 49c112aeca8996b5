/*
 * Implements `tessard --status`. GatherStatus collects facts about a home: its canonical path,
 * whether the lock on sost.mem is held, the metrics settings in tessard.ini and the fetched page.
 * It returns early once a fact rules out the later checks. JudgeStatus tests these findings in a
 * fixed order, so the first problem found decides the verdict. Only a page that carries the link
 * and server samples, and a tessard_info sample naming this very home, reaches JudgePage.
 * JudgePage writes a summary line with performance data and then detail lines, and
 * RunStatusCommand prints the report and returns its state as the exit status.
 */
#include "metrics/status_report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/profile_file.h"
#include "metrics/metrics_names.h"
#include "platform/durable_files.h"

namespace tessar {
namespace {

namespace fs = std::filesystem;

constexpr const char kZoneStateFile[] = "sost.mem";
constexpr const char kIniFile[] = "tessard.ini";
// Indexed by the state, which is also the exit status: 0 OK up to 3 UNKNOWN, as kStatusUsage
// lists.
constexpr const char* kStateNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
// What a user lacking the home's permissions is told.
constexpr const char kPermissionHint[] =
    ": the user running the check needs to be in the group of the home";

std::string Number(double value) {
  char text[32];
  // %.0f rounds to the nearest whole number: 2.6 prints as "3".
  std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

std::string Duration(double seconds) {
  // Negative values clamp to zero and fractions are dropped. For example, 90061 s prints as "1 d
  // 1:01:01", and anything under a day prints as h:mm:ss.
  const auto whole = static_cast<int64_t>(seconds > 0 ? seconds : 0);
  char text[48];
  if (whole >= 86400)
    std::snprintf(text, sizeof text, "%lld d %lld:%02lld:%02lld",
                  static_cast<long long>(whole / 86400), static_cast<long long>(whole / 3600 % 24),
                  static_cast<long long>(whole / 60 % 60), static_cast<long long>(whole % 60));
  else
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(whole / 3600),
                  static_cast<long long>(whole / 60 % 60), static_cast<long long>(whole % 60));
  return text;
}

std::string Plural(double count, const std::string& one, const std::string& many) {
  // Only a count of exactly 1 is singular: "1 event", but "0 events" and "2 events".
  return Number(count) + " " + (count == 1 ? one : many);
}

std::string Joined(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  for (const std::string& part : parts)
    text += (text.empty() ? "" : separator) + part;
  return text;
}

// A report of one line: the state and why, without figures.
StatusReport Verdict(int state, const std::string& summary) {
  return {state, "TESSARD " + std::string(kStateNames[state]) + " - " + summary + "\n"};
}

// The figures of a page for a monitoring tool, in its performance-data form:
// label=value[unit];warn;crit;min;max.
class PerformanceData {
 public:
  void Add(const std::string& label, double value, const char* unit = "",
           const std::string& warn = "", const char* range = ";;0") {
    // With the defaults, the critical field is empty and the minimum is 0: Add("journal", 4096,
    // "B") appends "journal=4096B;;;0".
    text_ += (text_.empty() ? "" : " ") + label + "=" + Number(value) + unit + ";" + warn + range;
  }
  void Count(const std::string& label, double value) {
    // Counters get the "c" unit and carry no thresholds or range.
    text_ += (text_.empty() ? "" : " ") + label + "=" + Number(value) + "c";
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// The state of a page that is the home's driver's own.
StatusReport JudgePage(const MetricsPage& page, const StatusFindings& findings,
                       const StatusOptions& options) {
  const auto value = [&page](const char* name) { return page.Value(name).value_or(0); };
  const auto labelled = [&page](const char* name, const char* label, const char* of) {
    return page.Value(name, {{label, of}}).value_or(0);
  };
  const bool linkUp = value(metric::kReceiverLinkUp) == 1;
  const bool serverOnline = value(metric::kServerOnline) == 1;
  // A missing storage sample counts as storing, whereas a missing link or server sample reads as 0
  // and so counts as down.
  const bool storing = page.Value(metric::kStorageAvailable).value_or(1) != 0;
  const double undelivered = value(metric::kUndeliveredEvents);
  const double oldestAge = value(metric::kOldestUndelivered);
  const double lastFailure = value(metric::kLastStorageFailure);
  // -1 means no storage failure has been recorded. A failure time later than the local clock
  // clamps to an age of 0.
  const double failureAge =
      lastFailure > 0 ? std::max(0.0, static_cast<double>(findings.nowUnixSeconds) - lastFailure)
                      : -1;

  std::vector<std::string> critical;
  if (!linkUp)
    critical.push_back("receiver link down");
  if (!serverOnline)
    critical.push_back("server session offline");
  if (!storing)
    critical.push_back("the delivery journal cannot store: nothing new is accepted");
  std::vector<std::string> warning;
  // The age warning needs at least one undelivered event, so an oldest-age figure left over from
  // an empty journal does not warn. The comparison is strict: an age of exactly 300 against 300
  // does not warn.
  if (options.warnAgeSeconds > 0 && undelivered > 0 && oldestAge > options.warnAgeSeconds)
    warning.push_back("the oldest of " +
                      Plural(undelivered, "undelivered event", "undelivered events") +
                      " has waited " + Duration(oldestAge) + " (over " +
                      std::to_string(options.warnAgeSeconds) + " s)");
  // This warning is given only while storing, because not storing is already critical. With a
  // threshold of 900, a failure 120 s ago warns ("0:02:00 ago"); a failure 900 s ago does not.
  if (options.warnFailureAgeSeconds > 0 && storing && failureAge >= 0 &&
      failureAge < options.warnFailureAgeSeconds)
    warning.push_back("the delivery journal failed to store " + Duration(failureAge) +
                      " ago (within " + std::to_string(options.warnFailureAgeSeconds) + " s)");

  // Critical outranks warning. In the reasons below, the critical ones come first.
  const int state = !critical.empty()  ? kStatusCritical
                    : !warning.empty() ? kStatusWarning
                                       : kStatusOk;
  std::vector<std::string> reasons = critical;
  reasons.insert(reasons.end(), warning.begin(), warning.end());
  if (reasons.empty())
    reasons.push_back("receiver link up, server session online, " +
                      Plural(undelivered, "event", "events") + " waiting for confirmation");

  PerformanceData figures;
  figures.Add("receiver_link_up", linkUp ? 1 : 0, "", "", ";;0;1");
  figures.Add("server_online", serverOnline ? 1 : 0, "", "", ";;0;1");
  figures.Add("storage_available", storing ? 1 : 0, "", "", ";;0;1");
  figures.Add("undelivered_events", undelivered);
  figures.Add("oldest_undelivered", oldestAge, "s",
              options.warnAgeSeconds > 0 ? std::to_string(options.warnAgeSeconds) : "");
  if (failureAge >= 0)
    figures.Add("last_storage_failure", failureAge, "s",
                options.warnFailureAgeSeconds > 0
                    ? "@0:" + std::to_string(options.warnFailureAgeSeconds)
                    : "");
  figures.Add("journal", value(metric::kJournalBytes), "B");
  figures.Add("since_receiver_message", value(metric::kSinceReceiverMessage), "s");
  figures.Add("since_server_answer", value(metric::kSinceServerAnswer), "s");
  figures.Add("send_ring", value(metric::kSendRingPackets));
  figures.Add("undecoded", value(metric::kIncomingQueueMessages));
  figures.Count("messages_receiver",
                labelled(metric::kMessages, metric::kSourceLabel, metric::kSourceReceiver));
  figures.Count("messages_tcp",
                labelled(metric::kMessages, metric::kSourceLabel, metric::kSourceTcp));
  figures.Count("events_posted", value(metric::kEventsPosted));
  figures.Count("storage_failures", value(metric::kStorageFailures));

  StatusReport report;
  report.exitStatus = state;
  std::string& t = report.text;
  t = "TESSARD " + std::string(kStateNames[state]) + " - " + findings.home + ": " +
      Joined(reasons, "; ") + " | " + figures.Text() + "\n";

  // JudgeStatus has already checked that the info sample exists, so info is not null here.
  const MetricSample* info = page.Find(metric::kInfo);
  const auto version = info->labels.find(metric::kVersionLabel);
  t += "tessard " + (version != info->labels.end() ? version->second : std::string("?")) + " in " +
       findings.home + " at " + findings.where + ": running for " +
       Duration(static_cast<double>(findings.nowUnixSeconds) - value(metric::kStartTime)) + "\n";
  t += "  receiver link   " + std::string(linkUp ? "up" : "DOWN") + ", last message " +
       Duration(value(metric::kSinceReceiverMessage)) + " ago\n";
  t += "  server session  " + std::string(serverOnline ? "online" : "OFFLINE") + ", last answer " +
       Duration(value(metric::kSinceServerAnswer)) + " ago\n";
  t += "  messages        " +
       Number(labelled(metric::kMessages, metric::kSourceLabel, metric::kSourceReceiver)) +
       " from the receiver, " +
       Number(labelled(metric::kMessages, metric::kSourceLabel, metric::kSourceTcp)) +
       " from the local TCP service, " +
       Plural(value(metric::kTcpDuplicates), "repeat", "repeats") + " dropped\n";
  double refused = 0;
  std::string reasonsRefused;
  // Only the reasons in kTcpRefusalReasons are shown and summed; refusals with any other label are
  // not counted.
  for (const char* reason : metric::kTcpRefusalReasons) {
    const double n = labelled(metric::kTcpRefused, metric::kReasonLabel, reason);
    refused += n;
    reasonsRefused += std::string(reasonsRefused.empty() ? "" : ", ") + reason + " " + Number(n);
  }
  t += "  TCP peers       " + Plural(refused, "connection", "connections") + " refused (" +
       reasonsRefused + "), " + Number(value(metric::kTcpClosedForRoom)) + " closed to make room\n";
  t += "  posted          " + Plural(value(metric::kEventsPosted), "event", "events") + ", " +
       Plural(value(metric::kMeasurementsPosted), "measurement", "measurements") + "; " +
       Plural(value(metric::kPacketsSent), "packet", "packets") + " sent, " +
       Plural(value(metric::kServerAnswers), "answer", "answers") + "\n";
  double drops = 0;
  std::string causes;
  for (const char* cause : metric::kDropCauses) {
    const double n = labelled(metric::kSessionDrops, metric::kCauseLabel, cause);
    drops += n;
    causes += std::string(causes.empty() ? "" : ", ") + cause + " " + Number(n);
  }
  t += "  session drops   " + Number(drops) + " (" + causes + ")\n";
  t += "  journal         " + Plural(undelivered, "event", "events") + " not yet confirmed" +
       (undelivered > 0 ? ", the oldest waiting " + Duration(oldestAge) : std::string()) + ", " +
       Number(value(metric::kJournalBytes)) + " bytes, " +
       (storing ? "storing" : "NOT STORING (nothing new is accepted)") + ", " +
       Plural(value(metric::kStorageFailures), "failure", "failures") +
       (failureAge >= 0 ? " (the last " + Duration(failureAge) + " ago)" : std::string()) + ", " +
       Plural(value(metric::kAcceptsHeld), "accept", "accepts") + " held\n";
  t += "  spool           " + Plural(value(metric::kSpoolFiles), "file", "files") + " waiting, " +
       Number(value(metric::kSpoolImported)) + " taken into the journal\n";
  t += "  waiting         " + Plural(value(metric::kSendRingPackets), "packet", "packets") +
       " in the send ring, " +
       Plural(value(metric::kIncomingQueueMessages), "message", "messages") +
       " waiting to be decoded; " + Number(value(metric::kZoneRecords)) + " records in sost.mem\n";
  return report;
}

}  // namespace

StatusReport JudgeStatus(const StatusFindings& f, const StatusOptions& options) {
  // The order of the checks matters. Each earlier finding makes the later ones meaningless, and
  // the first match decides the verdict.
  if (!f.homeProblem.empty())
    return Verdict(kStatusUnknown, "cannot check the home " + f.home + ": " + f.homeProblem);
  const std::string ini = (fs::path(f.home) / kIniFile).string();
  // The lock tells for certain that nothing runs, whatever else is there.
  if (f.presence == DriverPresence::kNotRunning)
    return Verdict(kStatusCritical,
                   "no driver runs in " + f.home + " (nothing holds the lock on its sost.mem)");
  // With no sost.mem and an unreadable tessard.ini, the directory may not be a home at all; that
  // case is left to the UNKNOWN branch below.
  if (f.presence == DriverPresence::kNeverRan && f.iniProblem.empty())
    return Verdict(kStatusCritical,
                   "no driver runs in " + f.home + " (no sost.mem: none has started there)");

  const bool running = f.presence == DriverPresence::kRunning;
  // What is known of the driver, for the reasons below.
  const std::string driver = running ? "a driver runs in " + f.home + ", but "
                                     : "cannot tell whether a driver runs in " + f.home + " (" +
                                           f.presenceProblem + "), and ";
  if (!f.iniProblem.empty()) {
    if (f.presence == DriverPresence::kNeverRan)
      return Verdict(kStatusUnknown, f.home + " is no driver's home: no sost.mem, and " + ini +
                                         " cannot be read (" + f.iniProblem + ")");
    return Verdict(kStatusUnknown, driver + ini + " cannot be read (" + f.iniProblem + ")");
  }
  if (!f.metrics.problem.empty())
    return Verdict(kStatusUnknown, driver + "its metrics are off: " + f.metrics.problem);
  if (!f.metrics.enabled)
    return Verdict(kStatusUnknown, driver + "its metrics are off: [main] " +
                                       std::string(kMetricsPortKey) + " is not set in " + ini);
  if (!f.asked || !f.fetched.ok) {
    // noAnswer means the connection failed. Any other failure means something did answer, but not
    // with a usable page.
    if (f.fetched.noAnswer)
      return Verdict(kStatusUnknown,
                     driver + "no metrics endpoint answers at " + f.where + " (" + f.fetched.error +
                         "): the driver could not listen there (its log says why), or " +
                         kMetricsPortKey + " changed after it started");
    return Verdict(kStatusUnknown,
                   driver + "the answer at " + f.where + " is no metrics page: " + f.fetched.error);
  }
  const MetricsPage page = MetricsPage::Parse(f.fetched.body);
  const MetricSample* info = page.Find(metric::kInfo);
  // Without both flag samples and the info sample, the page is not taken to be from this program
  // and version, whatever else it holds.
  if (!page.Value(metric::kReceiverLinkUp) || !page.Value(metric::kServerOnline) || info == nullptr)
    return Verdict(kStatusUnknown, driver + "the answer at " + f.where +
                                       " is no tessard metrics page of this version");
  // Two homes whose tessard.ini name the same port: the one that got it
  // answers for both. The lock has told that this home's driver runs (or
  // cannot tell), so what is unknown is its state, not whether it runs.
  const auto served = info->labels.find(metric::kHomeLabel);
  const std::string servedHome = served == info->labels.end() ? "" : served->second;
  // An exact string comparison against the canonical path that GatherStatus resolved.
  if (servedHome != f.home)
    return Verdict(kStatusUnknown,
                   driver + "the metrics at " + f.where + " are those of the driver in " +
                       (servedHome.empty() ? "a home it does not name" : servedHome) +
                       ": two homes name the same " + kMetricsPortKey);
  return JudgePage(page, f, options);
}

StatusFindings GatherStatus(const StatusOptions& options) {
  StatusFindings f;
  // Wall-clock seconds since the Unix epoch, the same base as the start-time and last-failure
  // samples that are subtracted from it.
  f.nowUnixSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::error_code error;
  // canonical resolves relative paths and symbolic links, and fails when the path does not exist.
  const fs::path home = fs::canonical(options.home, error);
  if (error) {
    f.home = options.home;
    f.homeProblem = error.message();
    return f;
  }
  f.home = home.string();
  if (!fs::is_directory(home, error)) {
    f.homeProblem = "not a directory";
    return f;
  }

  bool held = false;
  // Three outcomes. A successful probe says whether the lock is held. A missing file means no
  // driver ever started here. Any other failure leaves the presence as initialised and records the
  // reason.
  const files::Status lock = files::ProbeExclusiveLock((home / kZoneStateFile).string(), &held);
  if (lock)
    f.presence = held ? DriverPresence::kRunning : DriverPresence::kNotRunning;
  else if (lock.missing)
    f.presence = DriverPresence::kNeverRan;
  else
    f.presenceProblem =
        std::string(kZoneStateFile) + ": " + lock.reason + (lock.denied ? kPermissionHint : "");

  files::Bytes bytes;
  if (const files::Status read = files::ReadFile((home / kIniFile).string(), bytes); !read) {
    f.iniProblem = read.reason + (read.denied ? kPermissionHint : "");
    return f;
  }
  f.metrics = ReadMetricsSettings(ProfileFile::FromText(std::string(bytes.begin(), bytes.end())));
  // The endpoint is asked only when a driver runs or its presence is unknown, so a driver known
  // not to run never causes a connection.
  const bool mayRun =
      f.presence == DriverPresence::kRunning || f.presence == DriverPresence::kUnknown;
  if (!mayRun || !f.metrics.enabled)
    return f;
  const std::string address = LocalAddressOf(f.metrics);
  f.where = address + ":" + std::to_string(f.metrics.port);
  f.asked = true;
  // timeoutSeconds is at most 60, so multiplying it by 1000 cannot overflow uint32_t.
  f.fetched = FetchMetrics(address, f.metrics.port, options.timeoutSeconds * 1000);
  return f;
}

StatusReport CheckStatus(const StatusOptions& options) {
  return JudgeStatus(GatherStatus(options), options);
}

int RunStatusCommand(int argc, char** argv) {
  StatusOptions options;
  std::string error;
  // Skips the program name. When argc is 0, the list is empty.
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!ParseStatusOptions(arguments, &options, &error)) {
    // Option errors use the same one-line form as every other report and exit as UNKNOWN.
    std::printf("TESSARD UNKNOWN - %s (tessard --status --help lists the options)\n",
                error.c_str());
    return kStatusUnknown;
  }
  if (options.help) {
    std::fputs(kStatusUsage, stdout);
    return kStatusOk;
  }
  const StatusReport report = CheckStatus(options);
  std::fputs(report.text.c_str(), stdout);
  return report.exitStatus;
}

}  // namespace tessar
