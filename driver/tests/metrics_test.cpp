// The metrics: where the endpoint listens, the endpoint itself over loopback
// (what it serves, that a stalled or greedy scraper holds nothing up, that it
// stops at once), reading a page back, and the status command: its options,
// its states as a table, its figures, and the command against a live endpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "common/profile_file.h"
#include "metrics/metrics_endpoint.h"
#include "metrics/metrics_names.h"
#include "metrics/metrics_page.h"
#include "metrics/metrics_settings.h"
#include "metrics/status_report.h"
#include "platform/clock.h"
#include "platform/durable_files.h"
#include "platform/tcp.h"
#include "tessar_version.h"
#include "test_support.h"

namespace tessar {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Turns a steady-clock span into fractional milliseconds, so the tests below can bound how long a
// stop or a refused lock takes.
double Milliseconds(SteadyClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

TEST(MetricsSettings, OffUnlessAUsablePortIsSet) {
  const struct {
    const char* ini;
    bool enabled;
    const char* address;
    uint16_t port;
    bool problem;
  } cases[] = {
      {"", false, "127.0.0.1", 0, false},
      {"[main]\nMetricsPort=\n", false, "127.0.0.1", 0, false},
      {"[main]\nMetricsPort=9109\n", true, "127.0.0.1", 9109, false},
      {"[MAIN]\nmetricsport = 0x2395\n", true, "127.0.0.1", 9109, false},
      {"[main]\nMetricsPort=9109\nMetricsAddress=0.0.0.0\n", true, "0.0.0.0", 9109, false},
      {"[main]\nMetricsPort=9109\nMetricsAddress=10.1.2.3\n", true, "10.1.2.3", 9109, false},
      {"[main]\nMetricsPort=0\n", false, "127.0.0.1", 0, true},
      {"[main]\nMetricsPort=65536\n", false, "127.0.0.1", 0, true},
      {"[main]\nMetricsPort=-1\n", false, "127.0.0.1", 0, true},
      {"[main]\nMetricsPort=nine\n", false, "127.0.0.1", 0, true},
      {"[main]\nMetricsPort=9109\nMetricsAddress=localhost\n", false, "127.0.0.1", 0, true},
      {"[main]\nMetricsPort=9109\nMetricsAddress=1.2.3\n", false, "127.0.0.1", 0, true},
      {"[ServerHost]\nMetricsPort=9109\n", false, "127.0.0.1", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    const MetricsSettings settings = ReadMetricsSettings(ProfileFile::FromText(c.ini));
    EXPECT_EQ(settings.enabled, c.enabled);
    EXPECT_EQ(settings.address, c.address);
    EXPECT_EQ(settings.port, c.port);
    // Only whether a problem text exists is compared; the wording is left to the status report
    // tests.
    EXPECT_EQ(!settings.problem.empty(), c.problem) << settings.problem;
  }
  MetricsSettings every;
  every.address = "0.0.0.0";
  EXPECT_EQ(LocalAddressOf(every), "127.0.0.1");
}

// Of the twelve lines, five give samples: both labelled counters (the trailing timestamp and the
// CR are dropped), the plain gauge, `odd` (escaped quote, trailing comma, exponent) and the last
// line without a newline. Comments, the blank line, the unterminated label, the missing value, the
// value with junk after it and the name beginning with a digit are all skipped.
TEST(MetricsPage, ReadsSamplesWithTheirLabelsAndSkipsTheRest) {
  const MetricsPage page = MetricsPage::Parse(
      "# HELP tessard_messages_total Messages\n"
      "# TYPE tessard_messages_total counter\n"
      "tessard_messages_total{source=\"receiver\"} 12\n"
      "tessard_messages_total{source=\"tcp\"} 3 1700000000000\r\n"
      "tessard_server_online 1\n"
      "odd{a=\"x\\\"y\",b=\"2\",} 1.5e3\n"
      "\n"
      "broken{a=\"unterminated} 1\n"
      "novalue\n"
      "trailing 4x\n"
      "9starts_with_a_digit 1\n"
      "last_line_without_newline -2.25");
  EXPECT_EQ(page.Samples().size(), 5u);
  EXPECT_EQ(page.Value("tessard_messages_total", {{"source", "receiver"}}), 12);
  EXPECT_EQ(page.Value("tessard_messages_total", {{"source", "tcp"}}), 3);
  EXPECT_EQ(page.Value("tessard_messages_total"), std::nullopt) << "labels must match exactly";
  EXPECT_EQ(page.Value("tessard_server_online"), 1);
  EXPECT_EQ(page.Value("odd", {{"a", "x\"y"}, {"b", "2"}}), 1500);
  EXPECT_EQ(page.Value("last_line_without_newline"), -2.25);
  // The unterminated label yields no sample at all, not even one whose label value swallowed the
  // rest of the line.
  EXPECT_EQ(page.Value("broken", {{"a", "unterminated} 1"}}), std::nullopt);
}

// A page as the endpoint serves it, of the driver in /homes/a, with the
// figures a status check looks at given and the rest fixed.
struct PageFigures {
  // The defaults describe a healthy driver: receiver link up, server session online, journal
  // storing, nothing waiting.
  int linkUp = 1;
  int online = 1;
  int storing = 1;
  int undelivered = 0;
  double oldestAge = 0;
  // With the check's time fixed at 4723 in `Answered`, 0 lies far outside the 900 s window, so a
  // page with no failure reads as OK.
  double lastFailure = 0;  // seconds since 1970
  // The home label is what a check compares with the home it was asked about; clearing this line
  // makes the page unrecognised.
  std::string info = "tessard_info{home=\"/homes/a\",version=\"8.1.3.163\"} 1\n";
};

// The figures a test varies come first; the rest are fixed, and the details test checks them back,
// e.g. 12 receiver messages, 4096 journal bytes and a start time 3723 s before the check.
std::string Page(const PageFigures& f) {
  return "tessard_receiver_link_up " + std::to_string(f.linkUp) + "\ntessard_server_online " +
         std::to_string(f.online) + "\ntessard_storage_available " + std::to_string(f.storing) +
         "\ntessard_undelivered_events " + std::to_string(f.undelivered) +
         "\ntessard_oldest_undelivered_seconds " + std::to_string(f.oldestAge) +
         "\ntessard_storage_last_failure_time_seconds " + std::to_string(f.lastFailure) + "\n" +
         f.info +
         "tessard_start_time_seconds 1000\n"
         "tessard_messages_total{source=\"receiver\"} 12\n"
         "tessard_messages_total{source=\"tcp\"} 3\n"
         "tessard_tcp_duplicates_total 1\n"
         "tessard_tcp_refused_total{reason=\"not_allowed\"} 4\n"
         "tessard_tcp_closed_for_room_total 7\n"
         "tessard_events_posted_total 10\n"
         "tessard_measurements_posted_total 2\n"
         "tessard_server_session_drops_total{cause=\"server_command\"} 1\n"
         "tessard_journal_bytes 4096\n"
         "tessard_storage_failures_total 1\n"
         "tessard_accepts_held_total 2\n"
         "tessard_spool_files 4\n"
         "tessard_spool_files_imported_total 5\n"
         "tessard_seconds_since_receiver_message 3.4\n";
}

// Findings of a running driver in /homes/a whose endpoint answered `page`.
StatusFindings Answered(const std::string& page) {
  StatusFindings f;
  f.home = "/homes/a";
  f.presence = DriverPresence::kRunning;
  f.metrics.enabled = true;
  f.metrics.port = 9109;
  f.asked = true;
  f.where = "127.0.0.1:9109";
  f.fetched.ok = true;
  f.fetched.body = page;
  f.nowUnixSeconds = 4723;
  return f;
}

// Both "--name value" and "--name=value" forms are accepted, in any order around --status.
// --status itself takes no value, and a bare word is an unknown option. The ages allow 0 to
// 31622400 s, the timeout 1 to 60 s, and an empty home is refused.
TEST(StatusOptions, DefaultsAndEachOptionWithItsLimits) {
  const StatusOptions defaults;
  EXPECT_EQ(defaults.home, ".");
  EXPECT_EQ(defaults.warnAgeSeconds, 300u);
  EXPECT_EQ(defaults.warnFailureAgeSeconds, 900u);
  EXPECT_EQ(defaults.timeoutSeconds, 3u);
  const struct {
    std::vector<std::string> arguments;
    // Matched as a substring of the error, so rows can pin only the part of the message that
    // matters.
    const char* error;  // a part of it; null: accepted
    std::string home;
    uint32_t warnAge, warnFailureAge, timeout;
    bool help;
  } cases[] = {
      {{"--status"}, nullptr, ".", 300, 900, 3, false},
      {{"--status", "--home", "/var/lib/tessar-b", "--warn-age", "60", "--warn-failure-age", "0",
        "--timeout", "10"},
       nullptr,
       "/var/lib/tessar-b",
       60,
       0,
       10,
       false},
      {{"--warn-age=0", "--status", "--home=x", "--timeout=60"}, nullptr, "x", 0, 900, 60, false},
      {{"--status", "--help"}, nullptr, ".", 300, 900, 3, true},
      {{"--status", "--verbose"}, "unknown option --verbose", ".", 300, 900, 3, false},
      {{"--status", "-w", "5"}, "unknown option -w", ".", 300, 900, 3, false},
      {{"--status", "--warn-age"}, "--warn-age needs a value", ".", 300, 900, 3, false},
      {{"--warn-age", "5m"},
       "--warn-age needs a number of seconds (0-31622400), not \"5m\"",
       ".",
       300,
       900,
       3,
       false},
      {{"--warn-age", "-1"}, "--warn-age needs a number", ".", 300, 900, 3, false},
      {{"--warn-failure-age", "31622401"},
       "--warn-failure-age needs a number",
       ".",
       300,
       900,
       3,
       false},
      {{"--timeout", "0"}, "--timeout needs a number of seconds (1-60)", ".", 300, 900, 3, false},
      {{"--timeout", "61"}, "--timeout needs", ".", 300, 900, 3, false},
      {{"--home", ""}, "--home needs a directory", ".", 300, 900, 3, false},
      {{"--status=1"}, "unknown option --status=1", ".", 300, 900, 3, false},
      {{"status"}, "unknown option status", ".", 300, 900, 3, false},
  };
  // The arguments joined by spaces label each row in the failure output.
  for (const auto& c : cases) {
    std::string label;
    for (const std::string& a : c.arguments)
      label += a + " ";
    SCOPED_TRACE(label);
    StatusOptions options;
    std::string error;
    const bool parsed = ParseStatusOptions(c.arguments, &options, &error);
    // A refused row checks only its error text; what the options hold after a failed parse is not
    // looked at.
    EXPECT_EQ(parsed, c.error == nullptr) << error;
    if (c.error != nullptr) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(options.home, c.home);
    EXPECT_EQ(options.warnAgeSeconds, c.warnAge);
    EXPECT_EQ(options.warnFailureAgeSeconds, c.warnFailureAge);
    EXPECT_EQ(options.timeoutSeconds, c.timeout);
    EXPECT_EQ(options.help, c.help);
  }
}

// The rows show the order in which findings decide. An unusable home comes first, then whether a
// driver runs, then tessard.ini, the metrics settings, the fetch and last the page itself. Link
// down, session offline and a journal that cannot store are critical; an old waiting event or a
// recent storage failure only warns. Ages must be over the threshold, and failures within it, to
// count.
TEST(StatusReport, TheStateFollowsWhatWasFound) {
  // Starts from the healthy findings and applies one change to the findings themselves.
  const auto with = [](const std::function<void(StatusFindings&)>& change) {
    StatusFindings f = Answered(Page({}));
    change(f);
    return f;
  };
  // Starts from the healthy figures, changes some of them and wraps the resulting page as a
  // healthy fetch.
  const auto page = [](const std::function<void(PageFigures&)>& change) {
    PageFigures figures;
    change(figures);
    return Answered(Page(figures));
  };
  const struct {
    const char* name;
    StatusFindings findings;
    int state;
    const char* summary;  // what follows "TESSARD STATE - " on the first line
  } cases[] = {
      {"healthy", Answered(Page({})), kStatusOk,
       "/homes/a: receiver link up, server session online, 0 events waiting for confirmation |"},
      {"receiver link down", page([](PageFigures& p) { p.linkUp = 0; }), kStatusCritical,
       "/homes/a: receiver link down |"},
      {"server offline", page([](PageFigures& p) { p.online = 0; }), kStatusCritical,
       "/homes/a: server session offline |"},
      {"both down, an old event too", page([](PageFigures& p) {
         // Everything critical plus an event over 300 s: all three are listed, joined by "; ", and
         // the state stays critical.
         p.linkUp = p.online = 0;
         p.undelivered = 2;
         p.oldestAge = 301;
       }),
       kStatusCritical,
       "/homes/a: receiver link down; server session offline; the oldest of 2 undelivered events "
       "has waited 0:05:01 (over 300 s) |"},
      {"journal cannot store", page([](PageFigures& p) {
         // The failure at 4700 is only 23 s old, yet the summary, which ends at " |", names only
         // that the journal cannot store.
         p.storing = 0;
         p.lastFailure = 4700;
       }),
       kStatusCritical, "/homes/a: the delivery journal cannot store: nothing new is accepted |"},
      {"events waiting, not yet too long", page([](PageFigures& p) {
         // An age of exactly 300 s is not over the default 300 s, so the waiting events keep the
         // state OK.
         p.undelivered = 5;
         p.oldestAge = 300;
       }),
       kStatusOk, "/homes/a: receiver link up, server session online, 5 events waiting"},
      {"an event waiting too long", page([](PageFigures& p) {
         p.undelivered = 1;
         // 3700 s reads as 1:01:40 and is over 300 s: a warning, since link and session are up.
         p.oldestAge = 3700;
       }),
       kStatusWarning,
       "/homes/a: the oldest of 1 undelivered event has waited 1:01:40 (over 300 s) |"},
      {"a storage failure 100 s ago", page([](PageFigures& p) { p.lastFailure = 4623; }),
       kStatusWarning,
       "/homes/a: the delivery journal failed to store 0:01:40 ago (within 900 s) |"},
      {"a storage failure 900 s ago has passed", page([](PageFigures& p) { p.lastFailure = 3823; }),
       kStatusOk, "/homes/a: receiver link up"},
      {"no driver: the lock is free",
       with([](StatusFindings& f) { f.presence = DriverPresence::kNotRunning; }), kStatusCritical,
       "no driver runs in /homes/a (nothing holds the lock on its sost.mem)\n"},
      {"no driver: no sost.mem",
       with([](StatusFindings& f) { f.presence = DriverPresence::kNeverRan; }), kStatusCritical,
       "no driver runs in /homes/a (no sost.mem: none has started there)\n"},
      {"no driver, whatever tessard.ini says", with([](StatusFindings& f) {
         // When nothing holds the lock, an unreadable tessard.ini does not turn the critical
         // finding into an unknown one.
         f.presence = DriverPresence::kNotRunning;
         f.iniProblem = "Permission denied";
       }),
       kStatusCritical, "no driver runs in /homes/a"},
      {"no such home", with([](StatusFindings& f) { f.homeProblem = "No such file or directory"; }),
       kStatusUnknown, "cannot check the home /homes/a: No such file or directory\n"},
      {"no home at all: neither file", with([](StatusFindings& f) {
         // With no sost.mem and no readable tessard.ini, there is nothing to show this directory
         // was ever a home, so the state is unknown rather than critical.
         f.presence = DriverPresence::kNeverRan;
         f.iniProblem = "No such file or directory";
       }),
       kStatusUnknown,
       "/homes/a is no driver's home: no sost.mem, and /homes/a/tessard.ini cannot be read (No "
       "such file or directory)\n"},
      {"tessard.ini unreadable",
       with([](StatusFindings& f) { f.iniProblem = "Permission denied"; }), kStatusUnknown,
       "a driver runs in /homes/a, but /homes/a/tessard.ini cannot be read (Permission denied)\n"},
      {"metrics off", with([](StatusFindings& f) { f.metrics = {}; }), kStatusUnknown,
       "a driver runs in /homes/a, but its metrics are off: [main] MetricsPort is not set in "
       "/homes/a/tessard.ini\n"},
      {"metrics port unusable", with([](StatusFindings& f) {
         f.metrics = {};
         // The settings' own problem text is passed into the summary as it stands.
         f.metrics.problem = "MetricsPort \"x\" in tessard.ini is no port number (1-65535)";
       }),
       kStatusUnknown,
       "a driver runs in /homes/a, but its metrics are off: MetricsPort \"x\" in tessard.ini is no "
       "port number (1-65535)\n"},
      {"nothing answers", with([](StatusFindings& f) {
         f.fetched = {};
         // noAnswer marks that nothing took the connection; only then does the report add the two
         // likely causes.
         f.fetched.noAnswer = true;
         f.fetched.error = "Connection refused";
       }),
       kStatusUnknown,
       "a driver runs in /homes/a, but no metrics endpoint answers at 127.0.0.1:9109 (Connection "
       "refused): the driver could not listen there (its log says why), or MetricsPort changed "
       "after it started\n"},
      {"something else answers", with([](StatusFindings& f) {
         f.fetched = {};
         // An error without noAnswer means something did answer, and the report quotes what it
         // said.
         f.fetched.error = "the answer is \"HTTP/1.1 404 Not Found\"";
       }),
       kStatusUnknown,
       "a driver runs in /homes/a, but the answer at 127.0.0.1:9109 is no metrics page: the answer "
       "is \"HTTP/1.1 404 Not Found\"\n"},
      {"a page of something else", Answered("<html>hello</html>"), kStatusUnknown,
       "a driver runs in /homes/a, but the answer at 127.0.0.1:9109 is no tessard metrics page of "
       "this version\n"},
      {"a page without the home", page([](PageFigures& p) { p.info.clear(); }), kStatusUnknown,
       "a driver runs in /homes/a, but the answer at 127.0.0.1:9109 is no tessard metrics page of "
       "this version\n"},
      {"the driver of another home answers", page([](PageFigures& p) {
         // A well-formed page naming another home means two homes share one port; its figures are
         // never judged for this home.
         p.info = "tessard_info{home=\"/homes/b\",version=\"8.1.3.163\"} 1\n";
       }),
       kStatusUnknown,
       "a driver runs in /homes/a, but the metrics at 127.0.0.1:9109 are those of the driver in "
       "/homes/b: two homes name the same MetricsPort\n"},
      {"presence unknown, the page is the home's own", with([](StatusFindings& f) {
         // When the lock cannot be probed, a page carrying this home's own name is enough to judge
         // the driver by.
         f.presence = DriverPresence::kUnknown;
         f.presenceProblem = "sost.mem: Permission denied";
       }),
       kStatusOk, "/homes/a: receiver link up"},
      {"presence unknown and nothing answers", with([](StatusFindings& f) {
         f.presence = DriverPresence::kUnknown;
         f.presenceProblem = "sost.mem: Permission denied";
         f.fetched = {};
         f.fetched.noAnswer = true;
         f.fetched.error = "Connection refused";
       }),
       kStatusUnknown,
       "cannot tell whether a driver runs in /homes/a (sost.mem: Permission denied), and no "
       "metrics endpoint answers"},
  };
  // Indexed by exit status, so the codes must run 0 to 3 in this order.
  const char* const states[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StatusReport report = JudgeStatus(c.findings, StatusOptions{});
    EXPECT_EQ(report.exitStatus, c.state) << report.text;
    // The first line keeps its newline, so a summary that ends in "\n" pins the whole line while
    // the others are checked as prefixes.
    const std::string first = report.text.substr(0, report.text.find('\n') + 1);
    EXPECT_EQ(first.rfind(std::string("TESSARD ") + states[c.state] + " - " + c.summary, 0), 0u)
        << report.text;
  }
}

// The figures are an event 700 s old and a failure 723 s before the check. Reading the rows: 700
// is over 699 but not over 700; 723 is within 724 but not within 723. A zero threshold ignores
// that figure altogether, so 0/0 is OK.
TEST(StatusReport, ThresholdsAreOptionsAndZeroSwitchesThemOff) {
  PageFigures figures;
  figures.undelivered = 3;
  figures.oldestAge = 700;
  figures.lastFailure = 4000;  // 723 s before the check
  const StatusFindings findings = Answered(Page(figures));
  const struct {
    uint32_t warnAge, warnFailureAge;
    int state;
  } cases[] = {
      {300, 900, kStatusWarning}, {700, 900, kStatusWarning}, {699, 700, kStatusWarning},
      {700, 723, kStatusOk},      {0, 0, kStatusOk},          {0, 724, kStatusWarning},
  };
  for (const auto& c : cases) {
    StatusOptions options;
    options.warnAgeSeconds = c.warnAge;
    options.warnFailureAgeSeconds = c.warnFailureAge;
    // The message gives the row as the options a command line would carry.
    EXPECT_EQ(JudgeStatus(findings, options).exitStatus, c.state)
        << "--warn-age " << c.warnAge << " --warn-failure-age " << c.warnFailureAge;
  }
}

// The performance data follow " |" in the Nagios label=value;warn;crit;min;max form. Ages are cut
// to whole seconds (12.4 → 12s, 3.4 → 3s), counters carry "c", and the failure age carries the
// range @0:900, so it warns while inside it. Samples absent from the page, such as
// since_server_answer, send_ring or the errors drop cause, read as 0. The running time is 4723 −
// 1000 = 3723 s = 1:02:03.
TEST(StatusReport, TheFiguresFollowTheSummaryAsPerformanceDataAndDetails) {
  PageFigures figures;
  figures.online = 0;
  figures.undelivered = 3;
  figures.oldestAge = 12.4;
  figures.lastFailure = 4623;
  const std::string text = JudgeStatus(Answered(Page(figures)), StatusOptions{}).text;
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_EQ(first.substr(first.find(" | ")),
            " | receiver_link_up=1;;;0;1 server_online=0;;;0;1 storage_available=1;;;0;1 "
            "undelivered_events=3;;;0 oldest_undelivered=12s;300;;0 "
            "last_storage_failure=100s;@0:900;;0 journal=4096B;;;0 since_receiver_message=3s;;;0 "
            "since_server_answer=0s;;;0 send_ring=0;;;0 undecoded=0;;;0 messages_receiver=12c "
            "messages_tcp=3c events_posted=10c storage_failures=1c");
  for (const char* part :
       {"\ntessard 8.1.3.163 in /homes/a at 127.0.0.1:9109: running for 1:02:03\n",
        "receiver link   up, last message 0:00:03", "server session  OFFLINE",
        "12 from the receiver, 3 from the local TCP service, 1 repeat", "10 events, 2 measurements",
        "session drops   1 (errors 0, server_command 1",
        "3 events not yet confirmed, the oldest waiting 0:00:12, 4096 bytes, storing, 1 failure "
        "(the last 0:01:40 ago), 2 accepts held",
        "4 files waiting, 5 taken into the journal",
        "TCP peers       4 connections refused (not_allowed 4, no_descriptor 0, no_thread 0), 7 "
        "closed to make room"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

// Probing walks the lock's states in turn: no file (reported as missing, and none is made), a file
// no one locks, a file locked by another open handle, and the same file once that handle closes.
TEST(StatusLock, AHeldLockMeansADriverRuns) {
  testing::TempDir dir;
  bool held = true;
  files::Status status = files::ProbeExclusiveLock(dir.File("sost.mem"), &held);
  EXPECT_FALSE(status);
  EXPECT_TRUE(status.missing);
  EXPECT_FALSE(held);
  EXPECT_FALSE(std::filesystem::exists(dir.File("sost.mem"))) << "the probe creates nothing";

  files::Status opened;
  auto file = files::RandomAccessFile::OpenOrCreate(dir.File("sost.mem"), opened);
  ASSERT_TRUE(file) << opened.reason;
  EXPECT_TRUE(files::ProbeExclusiveLock(dir.File("sost.mem"), &held));
  EXPECT_FALSE(held);
  ASSERT_TRUE(file->LockExclusive());
  EXPECT_TRUE(files::ProbeExclusiveLock(dir.File("sost.mem"), &held));
  EXPECT_TRUE(held);
  // A second probe gives the same answer, so probing does not itself disturb a held lock.
  EXPECT_TRUE(files::ProbeExclusiveLock(dir.File("sost.mem"), &held)) << "asked twice";
  EXPECT_TRUE(held);
  file.reset();
  EXPECT_TRUE(files::ProbeExclusiveLock(dir.File("sost.mem"), &held));
  EXPECT_FALSE(held);
  // The probe let go of its own lock: a driver can take it.
  file = files::RandomAccessFile::OpenOrCreate(dir.File("sost.mem"), opened);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->LockExclusive());
}

// Checks probe the lock back to back while a driver opens and locks sost.mem again and again. Each
// start must still get its lock even when it lands while a probe briefly holds it. Each loop's
// file goes out of scope at the end of its pass, which releases that start's lock before the next
// one.
TEST(StatusLock, ADriverStartingWhileChecksProbeStillTakesItsLock) {
  testing::TempDir dir;
  dir.Write("sost.mem", "");
  std::atomic<bool> stop{false};
  std::atomic<int> probes{0};
  // A check after another, as fast as they come.
  std::thread checks([&] {
    bool held = false;
    while (!stop) {
      files::ProbeExclusiveLock(dir.File("sost.mem"), &held);
      ++probes;
    }
  });
  // Starts only after the first probe, so every start overlaps the checks.
  while (probes == 0)
    std::this_thread::yield();
  // Starts while the checks go on, until they have probed a good many times.
  for (int start = 0; start < 20 || (probes < 2000 && start < 5000); ++start) {
    files::Status opened;
    auto file = files::RandomAccessFile::OpenOrCreate(dir.File("sost.mem"), opened);
    ASSERT_TRUE(file) << opened.reason;
    const files::Status locked = file->LockExclusive();
    EXPECT_TRUE(locked) << "start " << start << ": " << locked.reason;
  }
  stop = true;
  checks.join();

  // A lock held for good is refused, after the tries.
  files::Status opened;
  auto driver = files::RandomAccessFile::OpenOrCreate(dir.File("sost.mem"), opened);
  ASSERT_TRUE(driver && driver->LockExclusive());
  auto second = files::RandomAccessFile::OpenOrCreate(dir.File("sost.mem"), opened);
  const auto trying = SteadyClock::now();
  // The second handle's try must fail while the first handle holds the lock, and the check below
  // bounds how long it keeps trying.
  EXPECT_FALSE(second->LockExclusive());
  EXPECT_LT(Milliseconds(SteadyClock::now() - trying), 1000.0);
}

// Every endpoint test runs against a manual clock starting at 1000 ms, with fresh metrics whose
// start is stamped at that time, so every age is measured from it. The short request timeout lets
// stalled connections be cut within half a second. The endpoint sits in a unique_ptr so a test can
// stop it by resetting it. The clock and metrics are declared before it, so they are built first
// and destroyed after it.
class MetricsEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Stamp(metrics_.startMonotonicMs, clock_.MonotonicMs());
    std::string error;
    ASSERT_TRUE(endpoint_->Start(settings_, &error)) << error;
    // The settings name no port, yet the endpoint must report a nonzero one, which is what the
    // scrapes connect to.
    ASSERT_NE(endpoint_->Port(), 0);
  }

  MetricsPage Scrape() {
    const FetchResult fetched = FetchMetrics("127.0.0.1", endpoint_->Port(), 5000);
    // A failed fetch is recorded here, and its empty page then fails whatever value the caller
    // expects.
    EXPECT_TRUE(fetched.ok) << fetched.error;
    return MetricsPage::Parse(fetched.body);
  }

  platform::ManualClock clock_{1000};
  DriverMetrics metrics_;
  MetricsEndpoint::Settings settings_ = [] {
    MetricsEndpoint::Settings s;
    s.requestTimeoutMs = 500;
    return s;
  }();
  std::unique_ptr<MetricsEndpoint> endpoint_ = std::make_unique<MetricsEndpoint>(metrics_, clock_);
};

TEST_F(MetricsEndpointTest, ServesEveryFigureAsItIsAtTheScrape) {
  MetricsPage page = Scrape();
  // Every metric is there from the start, the labelled ones with every label.
  for (const char* name :
       {metric::kReceiverLinkUp, metric::kServerOnline, metric::kTcpDuplicates,
        metric::kEventsPosted, metric::kMeasurementsPosted, metric::kPacketsSent,
        metric::kServerAnswers, metric::kUndeliveredEvents, metric::kJournalBytes,
        metric::kStorageFailures, metric::kAcceptsHeld, metric::kSpoolFiles, metric::kSpoolImported,
        metric::kSendRingPackets, metric::kIncomingQueueMessages, metric::kZoneRecords,
        metric::kSinceReceiverMessage, metric::kSinceServerAnswer, metric::kStartTime})
    EXPECT_EQ(page.Value(name), 0) << name;
  EXPECT_EQ(page.Value(metric::kStorageAvailable), 1);
  for (const char* source : {metric::kSourceReceiver, metric::kSourceTcp})
    EXPECT_EQ(page.Value(metric::kMessages, {{metric::kSourceLabel, source}}), 0) << source;
  for (const char* cause : metric::kDropCauses)
    EXPECT_EQ(page.Value(metric::kSessionDrops, {{metric::kCauseLabel, cause}}), 0) << cause;
  for (const char* reason : metric::kTcpRefusalReasons)
    EXPECT_EQ(page.Value(metric::kTcpRefused, {{metric::kReasonLabel, reason}}), 0) << reason;
  EXPECT_EQ(page.Value(metric::kTcpClosedForRoom), 0);

  SetFlag(metrics_.receiverLinkUp, true);
  SetFlag(metrics_.serverOnline, true);
  for (int i = 0; i < 7; ++i)
    Count(metrics_.receiverMessages);
  Count(metrics_.tcpMessages);
  Count(metrics_.eventsPosted);
  // The drop is counted under the cause's label, write_failure, and the other causes stay at 0.
  CountDrop(metrics_, SessionDropCause::kWriteFailure);
  SetGauge(metrics_.spoolFiles, 1234567);
  SetGauge(metrics_.undeliveredEvents, 321);
  SetFlag(metrics_.storageAvailable, false);
  Count(metrics_.storageFailures);
  for (int i = 0; i < 3; ++i)
    Count(metrics_.acceptHeld);
  SetGauge(metrics_.sendRingPackets, 404);
  SetGauge(metrics_.startUnixSeconds, 1765380000);
  clock_.Advance(2500);
  Stamp(metrics_.lastServerAnswerMs, clock_.MonotonicMs());
  clock_.Advance(1500);
  page = Scrape();
  EXPECT_EQ(page.Value(metric::kReceiverLinkUp), 1);
  EXPECT_EQ(page.Value(metric::kServerOnline), 1);
  EXPECT_EQ(page.Value(metric::kMessages, {{metric::kSourceLabel, metric::kSourceReceiver}}), 7);
  EXPECT_EQ(page.Value(metric::kMessages, {{metric::kSourceLabel, metric::kSourceTcp}}), 1);
  EXPECT_EQ(page.Value(metric::kEventsPosted), 1);
  EXPECT_EQ(page.Value(metric::kSessionDrops, {{metric::kCauseLabel, "write_failure"}}), 1);
  EXPECT_EQ(page.Value(metric::kSessionDrops, {{metric::kCauseLabel, "errors"}}), 0);
  EXPECT_EQ(page.Value(metric::kSpoolFiles), 1234567);
  EXPECT_EQ(page.Value(metric::kUndeliveredEvents), 321);
  EXPECT_EQ(page.Value(metric::kStorageAvailable), 0);
  EXPECT_EQ(page.Value(metric::kStorageFailures), 1);
  EXPECT_EQ(page.Value(metric::kAcceptsHeld), 3);
  EXPECT_EQ(page.Value(metric::kSendRingPackets), 404);
  EXPECT_EQ(page.Value(metric::kStartTime), 1765380000);
  // Before the first message the age counts from the start.
  EXPECT_EQ(page.Value(metric::kSinceReceiverMessage), 4.0);
  EXPECT_EQ(page.Value(metric::kSinceServerAnswer), 1.5);
}

// Stopping is timed by destroying the endpoint, which must not wait for a connection to arrive.
TEST_F(MetricsEndpointTest, StopsAtOnce) {
  // Right after a scrape the listening thread has begun a new wait for a
  // connection; the stop must not wait it out.
  Scrape();
  const auto stopping = SteadyClock::now();
  endpoint_.reset();
  EXPECT_LT(Milliseconds(SteadyClock::now() - stopping), 200.0);
}

// The second endpoint asks for the port the first one holds; the first keeps serving its own fresh
// figures, where the session is still offline.
TEST_F(MetricsEndpointTest, ATakenPortIsRefusedWithItsReason) {
  MetricsEndpoint second(metrics_, clock_);
  MetricsEndpoint::Settings settings;
  settings.port = endpoint_->Port();
  std::string error;
  EXPECT_FALSE(second.Start(settings, &error));
  EXPECT_FALSE(second.Running());
  EXPECT_FALSE(error.empty());
  // The first one serves on.
  EXPECT_EQ(Scrape().Value(metric::kServerOnline), 0);
}

// The four stalled scrapers and the one that never reads its answer all hang on while the counter
// moves to 1000. The well-behaved fetch allows 5 s, room for the 500 ms request timeout to free
// the endpoint's threads. Two more bare connections are open when it stops, and the stop must
// still end within 4 s.
TEST_F(MetricsEndpointTest, StalledAndGreedyScrapersHoldNothingUp) {
  const uint16_t port = endpoint_->Port();
  // Scrapers that connect and never finish a request, more of them than the
  // endpoint has threads, and one that asks and never reads its answer.
  std::vector<std::unique_ptr<platform::TcpConnection>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<platform::TcpConnection>());
    ASSERT_TRUE(stalled.back()->Connect("127.0.0.1", port, 1000, nullptr));
    const std::string half = "GET /metr";
    stalled.back()->WriteAll(reinterpret_cast<const uint8_t*>(half.data()), half.size(), 1000);
  }
  platform::TcpConnection greedy;
  ASSERT_TRUE(greedy.Connect("127.0.0.1", port, 1000, nullptr));
  const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
  greedy.WriteAll(reinterpret_cast<const uint8_t*>(request.data()), request.size(), 1000);

  // The figures go on changing while they hang on.
  for (int i = 0; i < 1000; ++i)
    Count(metrics_.packetsSent);

  // A well-behaved scraper is answered once the stalled ones time out.
  const FetchResult fetched = FetchMetrics("127.0.0.1", port, 5000);
  ASSERT_TRUE(fetched.ok) << fetched.error;
  EXPECT_EQ(MetricsPage::Parse(fetched.body).Value(metric::kPacketsSent), 1000);

  // Stopping with scrapers still connected ends within about the request timeout.
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<platform::TcpConnection>());
    stalled.back()->Connect("127.0.0.1", port, 1000, nullptr);
  }
  const auto stopping = SteadyClock::now();
  endpoint_.reset();
  EXPECT_LT(Milliseconds(SteadyClock::now() - stopping), 4000.0);
}

// With no home set, the page names the current directory. A home containing quotes is escaped on
// the page and must parse back to the same text.
TEST_F(MetricsEndpointTest, ServesTheHomeItWasGivenOrTheCurrentDirectory) {
  EXPECT_EQ(Scrape().Value(metric::kInfo, {{metric::kHomeLabel, std::filesystem::current_path()},
                                           {metric::kVersionLabel, kProgramVersion}}),
            1);
  MetricsEndpoint named(metrics_, clock_);
  MetricsEndpoint::Settings settings;
  settings.home = "/var/lib/tessar-\"b\"";
  std::string error;
  ASSERT_TRUE(named.Start(settings, &error)) << error;
  const FetchResult fetched = FetchMetrics("127.0.0.1", named.Port(), 5000);
  ASSERT_TRUE(fetched.ok) << fetched.error;
  EXPECT_EQ(MetricsPage::Parse(fetched.body)
                .Value(metric::kInfo, {{metric::kHomeLabel, "/var/lib/tessar-\"b\""},
                                       {metric::kVersionLabel, kProgramVersion}}),
            1);
  // The program's version has four parts; the package's is its first three.
  EXPECT_EQ(std::string(kProgramVersion).rfind(std::string(kPackageVersion) + ".", 0), 0u);
  // sizeof takes in the terminating NUL, which is no dot, so only the three separators of a
  // four-part version count.
  EXPECT_EQ(std::count(kProgramVersion, kProgramVersion + sizeof kProgramVersion, '.'), 3);
}

// Neither age is stamped at first, and both read 0. The oldest event is stamped at 1000 and the
// failure at 3500, and the scrape comes at 4500. The event's age is 3500 ms, 3.5 s. The failure's
// time is the start time plus its offset from the start: 1765380000 + (3500 − 1000)/1000 =
// 1765380002.5.
TEST_F(MetricsEndpointTest, TheOldestEventsAgeAndTheLastStorageFailure) {
  SetGauge(metrics_.startUnixSeconds, 1765380000);
  MetricsPage page = Scrape();
  EXPECT_EQ(page.Value(metric::kOldestUndelivered), 0);
  EXPECT_EQ(page.Value(metric::kLastStorageFailure), 0) << "not failed since the start";
  Stamp(metrics_.oldestUndeliveredMs, clock_.MonotonicMs());
  clock_.Advance(2500);
  Stamp(metrics_.lastStorageFailureMs, clock_.MonotonicMs());
  clock_.Advance(1000);
  page = Scrape();
  EXPECT_EQ(page.Value(metric::kOldestUndelivered), 3.5);
  EXPECT_EQ(page.Value(metric::kLastStorageFailure), 1765380002.5);
}

// The status command against a live endpoint, in a home whose sost.mem the
// test locks as a running driver does.
TEST_F(MetricsEndpointTest, TheStatusCommandChecksTheDriverOfItsHome) {
  testing::TempDir dir;
  // The endpoint's page names a home in canonical form, so the expected texts use the resolved
  // path.
  const std::string home = std::filesystem::canonical(dir.Path()).string();
  StatusOptions options;
  options.home = dir.Path();
  // Each check rewrites tessard.ini and then runs the whole command path: lock probe, settings,
  // fetch and judgement.
  const auto check = [&](const std::string& ini) {
    dir.Write("tessard.ini", ini);
    return CheckStatus(options);
  };
  const std::string port = std::to_string(endpoint_->Port());
  const std::string ini = "[main]\r\nMetricsPort=" + port + "\r\n";

  // In order: no sost.mem at all, then the file unlocked, then locked as a running driver holds
  // it, with the fixture's endpoint answering for another home.
  StatusReport report = check(ini);
  EXPECT_EQ(report.exitStatus, kStatusCritical) << report.text;
  EXPECT_NE(report.text.find("no sost.mem"), std::string::npos) << report.text;
  files::Status opened;
  auto zoneFile = files::RandomAccessFile::OpenOrCreate(dir.File("sost.mem"), opened);
  ASSERT_TRUE(zoneFile);
  report = check(ini);
  EXPECT_EQ(report.exitStatus, kStatusCritical) << report.text;
  EXPECT_NE(report.text.find("nothing holds the lock"), std::string::npos) << report.text;
  // The lock stays held until the end of the test, so every later check sees a running driver.
  ASSERT_TRUE(zoneFile->LockExclusive());

  // The endpoint serves the test's current directory, not this home.
  report = check(ini);
  EXPECT_EQ(report.exitStatus, kStatusUnknown) << report.text;
  EXPECT_NE(
      report.text.find("are those of the driver in " + std::filesystem::current_path().string()),
      std::string::npos)
      << report.text;

  // An endpoint naming this home shares the fixture's metrics, whose flags are still false, so the
  // first answer is critical for both causes.
  MetricsEndpoint own(metrics_, clock_);
  MetricsEndpoint::Settings settings;
  settings.home = home;
  std::string error;
  ASSERT_TRUE(own.Start(settings, &error)) << error;
  const std::string ownPort = std::to_string(own.Port());
  report = check("[main]\r\nMetricsPort=" + ownPort + "\r\n");
  EXPECT_EQ(report.exitStatus, kStatusCritical) << report.text;
  EXPECT_EQ(
      report.text.rfind(
          "TESSARD CRITICAL - " + home + ": receiver link down; server session offline | ", 0),
      0u)
      << report.text;
  SetFlag(metrics_.receiverLinkUp, true);
  SetFlag(metrics_.serverOnline, true);
  report = check("[main]\r\nMetricsPort=" + ownPort + "\r\nMetricsAddress=0.0.0.0\r\n");
  EXPECT_EQ(report.exitStatus, kStatusOk) << report.text;
  EXPECT_NE(report.text.find(" in " + home + " at 127.0.0.1:" + ownPort), std::string::npos)
      << report.text;

  // A tessard.ini without MetricsPort, then one with an out-of-range port, then none at all; each
  // is unknown while the lock is held.
  report = check("[main]\r\nComPort=COM3\r\n");
  EXPECT_EQ(report.exitStatus, kStatusUnknown);
  EXPECT_NE(report.text.find("its metrics are off"), std::string::npos) << report.text;
  report = check("[main]\r\nMetricsPort=70000\r\n");
  EXPECT_EQ(report.exitStatus, kStatusUnknown);
  EXPECT_NE(report.text.find("no port number"), std::string::npos) << report.text;
  std::filesystem::remove(dir.File("tessard.ini"));
  report = CheckStatus(options);
  EXPECT_EQ(report.exitStatus, kStatusUnknown);
  EXPECT_NE(report.text.find("tessard.ini cannot be read (No such file"), std::string::npos)
      << report.text;

  // Destroying the fixture's endpoint leaves its port with no listener.
  endpoint_.reset();
  report = check(ini);
  EXPECT_EQ(report.exitStatus, kStatusUnknown);
  EXPECT_NE(report.text.find("no metrics endpoint answers at 127.0.0.1:" + port), std::string::npos)
      << report.text;

  // Something else on the port: an answer that is no metrics page.
  platform::TcpListener other;
  ASSERT_TRUE(other.Listen("127.0.0.1", 0, &error)) << error;
  // Serves one connection: it waits up to 5 s for the check, reads once, and answers 404.
  std::thread answerer([&] {
    if (other.WaitForClient(nullptr, 5000) != platform::IoResult::kOk)
      return;
    platform::TcpConnection client(other.AcceptWaiting(), nullptr);
    uint8_t buffer[512];
    size_t received = 0;
    client.ReadSome(buffer, sizeof buffer, 2000, received);
    const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    client.WriteAll(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), 2000);
  });
  report = check("[main]\r\nMetricsPort=" + std::to_string(other.Port()) + "\r\n");
  // Joined only after the check has returned, which happens once the 404 came back or the fetch
  // gave up.
  answerer.join();
  EXPECT_EQ(report.exitStatus, kStatusUnknown);
  EXPECT_NE(report.text.find("404 Not Found"), std::string::npos) << report.text;

  // A home that does not exist is reported before anything else is looked at.
  options.home = dir.File("missing");
  report = CheckStatus(options);
  EXPECT_EQ(report.exitStatus, kStatusUnknown);
  EXPECT_NE(report.text.find("cannot check the home"), std::string::npos) << report.text;
}

}  // namespace
}  // namespace tessar
