/*
 * Turns the link states the supervision tick passes in, and the session's connection-log texts,
 * into journal lines, reporting only changes. Each link writes through its own limiter, so a
 * flapping receiver cannot use up the server's lines. ServerLog only records a reason or counts
 * attempts; Server tells and clears that reason when the session goes offline.
 */
#include "frame/link_reports.h"

#include "netlink/Unit7.h"

namespace tessar {

namespace {

// Builds the limiter's summary line: a count of 3 gives "3 more changes of the receiver link in
// the last minute were not reported". The pointer is kept, so `what` must outlive the function;
// string literals do.
std::function<std::string(int)> LeftOut(const char* what) {
  return [what](int count) {
    return std::to_string(count) + " more changes of " + what +
           " in the last minute were not reported";
  };
}

}  // namespace

LinkReports::LinkReports(const platform::Clock& clock, Sink sink)
    : receiverLines_(clock, LeftOut("the receiver link"), sink),
      serverLines_(clock, LeftOut("the message-server session"), sink) {}

void LinkReports::Receiver(const std::string& port, bool up, bool portOpen, bool retrying) {
  // The first call always passes, because receiverUp_ starts empty.
  if (receiverUp_ == up)
    return;
  // A down on the very first call means the receiver never answered.
  const bool first = !receiverUp_.has_value();
  receiverUp_ = up;
  if (up) {
    receiverLines_.Write(platform::Severity::kInfo, "receiver link on " + port + " is up");
  } else if (!portOpen) {
    receiverLines_.Write(platform::Severity::kWarning,
                         "receiver link on " + port + " is down: the port is not open" +
                             (retrying ? "; it is tried again every 2 to 10 s" : ""));
  } else {
    receiverLines_.Write(platform::Severity::kWarning,
                         "receiver link on " + port + " is down: " +
                             (first ? "the receiver did not answer at the start"
                                    : "the receiver stopped answering; the library keeps trying"));
  }
}

void LinkReports::Server(bool online) {
  if (online == serverOnline_)
    return;
  serverOnline_ = online;
  if (online) {
    serverEverOnline_ = true;
    // A new outage starts a fresh series, so its second attempt is reported again.
    attemptsThisSeries_ = 0;
    seriesReported_ = false;
    serverReason_.clear();
    serverLines_.Write(platform::Severity::kInfo, "message server session is online");
    return;
  }
  serverLines_.Write(
      platform::Severity::kWarning,
      "message server session is offline: " +
          (serverReason_.empty() ? std::string("the connection broke") : serverReason_) +
          "; events are kept and sent when it is back");
  // Cleared so that a stale reason is not given for a later break.
  serverReason_.clear();
}

void LinkReports::ServerLog(const std::string& text) {
  if (text == kLogNetworkErrors) {
    serverReason_ = "too many missing answers";
  } else if (text == kLogServerDisconnect) {
    serverReason_ = "the server asked to disconnect";
  } else if (text == kLogDenied) {
    serverLines_.Write(platform::Severity::kError,
                       "message server denied access; no further connection is attempted");
  } else if (text == kLogConnecting) {
    // The second attempt of a series means the first failed; one line says
    // so for the whole series.
    if (!serverOnline_ && ++attemptsThisSeries_ == 2 && !seriesReported_) {
      seriesReported_ = true;
      serverLines_.Write(platform::Severity::kWarning,
                         std::string("message server cannot be reached") +
                             (serverEverOnline_ ? " again" : "") +
                             "; trying every 5 s, events are kept meanwhile");
    }
  } else if (text == kLogConnected) {
    // A connection that does not go online restarts the count, but seriesReported_ stays set, so
    // no second line comes until the session is online.
    attemptsThisSeries_ = 0;
  }
}

}  // namespace tessar
