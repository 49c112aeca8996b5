/*
 * Checks that LinkReports turns receiver-link and message-server state updates into log lines,
 * each handed with a severity to the callback given at construction. The fixture drives it with a
 * ManualClock that starts at 0 and moves only when a test advances it. Take returns and clears the
 * lines written since its previous call. The tests expect a line only on a change, one line for a
 * series of failed connection attempts, and a per-minute cap followed by a count of what was held
 * back.
 */
#include "frame/link_reports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netlink/Unit7.h"

namespace tessar {
namespace {

using platform::Severity;

class LinkReportsTest : public ::testing::Test {
 protected:
  // severities_ is never cleared, so its back() is always the latest line's severity.
  std::vector<std::string> Take() {
    std::vector<std::string> taken;
    taken.swap(lines_);
    return taken;
  }

  platform::ManualClock clock_{0};
  std::vector<std::string> lines_;
  std::vector<Severity> severities_;
  // reports_ is declared after clock_ and both vectors, so they exist before it is built and
  // before its callback writes into them.
  LinkReports reports_{clock_, [this](Severity severity, const std::string& text) {
                         lines_.push_back(text);
                         severities_.push_back(severity);
                       }};
};

TEST_F(LinkReportsTest, TheReceiverLinkIsToldOncePerChangeWithItsReason) {
  struct Step {
    bool up;
    bool portOpen;
    const char* line;  // nullptr: nothing is said
  };
  // A repeated state says nothing; a down link's reason depends on history: no answer at the start
  // before any up, stopped answering after one, and a closed port gives its own reason.
  const Step steps[] = {
      {false, true, "receiver link on COM3 is down: the receiver did not answer at the start"},
      {false, true, nullptr},
      {true, true, "receiver link on COM3 is up"},
      {true, true, nullptr},
      {false, true,
       "receiver link on COM3 is down: the receiver stopped answering; the library "
       "keeps trying"},
      {true, true, "receiver link on COM3 is up"},
      {false, false, "receiver link on COM3 is down: the port is not open"},
  };
  for (const Step& step : steps) {
    reports_.Receiver("COM3", step.up, step.portOpen);
    const auto lines = Take();
    if (step.line == nullptr)
      EXPECT_TRUE(lines.empty());
    else
      EXPECT_EQ(lines, std::vector<std::string>{step.line});
  }
}

TEST_F(LinkReportsTest, TheServerSessionIsToldOncePerChangeAndOncePerSeriesOfAttempts) {
  // The start: offline, attempts that fail; the series is one line.
  reports_.Server(false);
  reports_.ServerLog(kLogConnecting);
  EXPECT_TRUE(Take().empty()) << "the first attempt is under way";
  for (int attempt = 0; attempt < 5; ++attempt) {
    reports_.ServerLog(kLogConnecting);
    reports_.Server(false);
  }
  EXPECT_EQ(Take(), std::vector<std::string>{"message server cannot be reached; trying every 5 s, "
                                             "events are kept meanwhile"});
  reports_.ServerLog(kLogConnected);
  reports_.Server(true);
  EXPECT_EQ(Take(), std::vector<std::string>{"message server session is online"});
  reports_.ServerLog(kLogNetworkErrors);
  reports_.Server(false);
  EXPECT_EQ(Take(), std::vector<std::string>{"message server session is offline: too many missing "
                                             "answers; events are kept and sent when it is back"});
  reports_.ServerLog(kLogConnecting);
  reports_.ServerLog(kLogConnecting);
  EXPECT_EQ(Take(), std::vector<std::string>{"message server cannot be reached again; trying every "
                                             "5 s, events are kept meanwhile"});
  reports_.ServerLog(kLogDenied);
  EXPECT_EQ(Take(), std::vector<std::string>{
                        "message server denied access; no further connection is attempted"});
  EXPECT_EQ(severities_.back(), Severity::kError);
}

TEST_F(LinkReportsTest, AFlappingLinkIsHeldToAFewLinesAMinuteWithACountOfTheRest) {
  for (int change = 0; change < 20; ++change)
    reports_.Receiver("COM3", change % 2 == 0, true);
  EXPECT_EQ(Take().size(), static_cast<size_t>(LinkReports::kMostLinesPerMinute));
  clock_.Advance(static_cast<uint32_t>(LinkReports::kMinuteMs));
  reports_.Receiver("COM3", true, true);
  const auto lines = Take();
  ASSERT_EQ(lines.size(), 2u);
  // Of 20 changes, 14 went untold, so 6 got through; the first change after a minute reports that
  // count before itself.
  EXPECT_EQ(lines[0], "14 more changes of the receiver link in the last minute were not reported");
  EXPECT_EQ(lines[1], "receiver link on COM3 is up");
  // The server's lines have a budget of their own.
  reports_.Server(true);
  EXPECT_EQ(Take().size(), 1u);
}

}  // namespace
}  // namespace tessar
