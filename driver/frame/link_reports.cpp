#include "frame/link_reports.h"

#include "netlink/Unit7.h"

namespace tessar {

LinkReports::LinkReports(const platform::Clock& clock, Sink sink)
    : clock_(clock), sink_(sink ? std::move(sink) : Sink(platform::WriteServiceLine)) {}

void LinkReports::Line(Channel& channel, platform::Severity severity, const std::string& text,
                       const char* what) {
  const uint64_t now = clock_.MonotonicMs();
  if (channel.lines == 0 || now - channel.windowStartMs >= kMinuteMs) {
    if (channel.suppressed > 0)
      sink_(platform::Severity::kWarning, std::to_string(channel.suppressed) + " more changes of " +
                                              what + " in the last minute were not reported");
    channel.windowStartMs = now;
    channel.lines = 0;
    channel.suppressed = 0;
  }
  if (channel.lines >= kMostLinesPerMinute) {
    ++channel.suppressed;
    return;
  }
  ++channel.lines;
  sink_(severity, text);
}

void LinkReports::Receiver(const std::string& port, bool up, bool portOpen, bool retrying) {
  if (receiverUp_ == up)
    return;
  const bool first = !receiverUp_.has_value();
  receiverUp_ = up;
  if (up) {
    Line(receiverChannel_, platform::Severity::kInfo, "receiver link on " + port + " is up",
         "the receiver link");
  } else if (!portOpen) {
    Line(receiverChannel_, platform::Severity::kWarning,
         "receiver link on " + port + " is down: the port is not open" +
             (retrying ? "; it is tried again every 2 to 10 s" : ""),
         "the receiver link");
  } else {
    Line(receiverChannel_, platform::Severity::kWarning,
         "receiver link on " + port + " is down: " +
             (first ? "the receiver did not answer at the start"
                    : "the receiver stopped answering; the library keeps trying"),
         "the receiver link");
  }
}

void LinkReports::Server(bool online) {
  if (online == serverOnline_)
    return;
  serverOnline_ = online;
  if (online) {
    serverEverOnline_ = true;
    attemptsThisSeries_ = 0;
    seriesReported_ = false;
    serverReason_.clear();
    Line(serverChannel_, platform::Severity::kInfo, "message server session is online",
         "the message-server session");
    return;
  }
  Line(serverChannel_, platform::Severity::kWarning,
       "message server session is offline: " +
           (serverReason_.empty() ? std::string("the connection broke") : serverReason_) +
           "; events are kept and sent when it is back",
       "the message-server session");
  serverReason_.clear();
}

void LinkReports::ServerLog(const std::string& text) {
  if (text == kLogNetworkErrors) {
    serverReason_ = "too many missing answers";
  } else if (text == kLogServerDisconnect) {
    serverReason_ = "the server asked to disconnect";
  } else if (text == kLogDenied) {
    Line(serverChannel_, platform::Severity::kError,
         "message server denied access; no further connection is attempted",
         "the message-server session");
  } else if (text == kLogConnecting) {
    // The second attempt of a series means the first failed; one line says
    // so for the whole series.
    if (!serverOnline_ && ++attemptsThisSeries_ == 2 && !seriesReported_) {
      seriesReported_ = true;
      Line(serverChannel_, platform::Severity::kWarning,
           std::string("message server cannot be reached") + (serverEverOnline_ ? " again" : "") +
               "; trying every 5 s, events are kept meanwhile",
           "the message-server session");
    }
  } else if (text == kLogConnected) {
    attemptsThisSeries_ = 0;
  }
}

}  // namespace tessar
