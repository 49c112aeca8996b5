// tessar_server_sim: plays the message server on a loopback port and prints
// every packet the driver sends, decoded, on one line. Commands on stdin make
// it misbehave the ways a real server can.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "arguments.h"
#include "server_simulator.h"
#include "tessar_version.h"

namespace {

// The exit status for a mistake on the command line.
constexpr int kUsageError = 2;

using tessar::tools::Malformed;
using tessar::tools::ServerSimulator;

// Printed in full for --help; kCommands below is the shorter one-line list that the stdin help
// command prints instead.
const char kUsage[] =
    "Usage: tessar_server_sim [options]\n"
    "Plays the message server on 127.0.0.1 and prints every packet received.\n"
    "\n"
    "Options:\n"
    "  --port N      TCP port to listen on (default 12543; 0 picks a free one)\n"
    "  --silent      answer nothing\n"
    "  --deny        answer CMD_VERSION with CMD_DENIED\n"
    "  --no-accept   answer CMD_VERSION with CMD_TEST (no keep-alive tests follow)\n"
    "  --f0          open answer frames with 0xF0\n"
    "  --quiet       print no answers and connection events, only packets\n"
    "  --help        this text\n"
    "  --version     the program's version\n"
    "\n"
    "Commands on stdin, one per line:\n"
    "  silent on|off | deny on|off | accept on|off | f0 on|off\n"
    "  drop | disconnect | query | denied | accepted | test | spoolack\n"
    "                        send this command as the next answer\n"
    "  bad KIND              send a malformed frame as the next answer; KIND:\n"
    "                        marker zero negative huge half garbage big slow\n"
    "  close | reset         close the driver's connection now (reset: abruptly)\n"
    "  stats                 connections, packets and violations so far\n"
    "  help                  list the commands\n"
    "  quit                  stop (as do SIGINT and SIGTERM)\n";

// The adjacent string literals join into a single string, which Execute returns as the reply to
// help.
const char kCommands[] =
    "commands: silent|deny|accept|f0 on|off | drop | disconnect | query | denied | accepted | "
    "test | spoolack | bad marker|zero|negative|huge|half|garbage|big|slow | close | reset | stats "
    "| "
    "help | quit";

// SIGINT and SIGTERM are blocked and read from a descriptor in the poll loop,
// so no handler runs at all.
int BlockStopSignals() {
  // The same set is blocked and then given to signalfd. A blocked SIGINT or SIGTERM stays pending
  // and becomes readable on the descriptor instead of ending the process.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0)
    return -1;
  // With SIGPIPE ignored, a write to a connection the driver has closed fails with an error
  // instead of killing the process; the result is -1 when blocking fails and otherwise whatever
  // signalfd returns.
  signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &stopSignals, SFD_CLOEXEC);
}

// Anything other than exactly on or off gives nullopt, and Execute turns that into a usage error;
// an empty word or "On" both count as anything else.
std::optional<bool> OnOff(const std::string& word) {
  if (word == "on")
    return true;
  if (word == "off")
    return false;
  return std::nullopt;
}

// A linear search of a fixed table; names are case-sensitive, and an unknown or empty name gives
// nullopt.
std::optional<Malformed> MalformedByName(const std::string& name) {
  static const std::pair<const char*, Malformed> kNames[] = {
      {"marker", Malformed::kWrongMarker},
      {"zero", Malformed::kZeroLength},
      {"negative", Malformed::kNegativeLength},
      {"huge", Malformed::kHugeLength},
      {"half", Malformed::kHalfFrame},
      {"garbage", Malformed::kGarbage},
      {"big", Malformed::kBigBody},
      {"slow", Malformed::kSlowBody},
  };
  for (const auto& [text, kind] : kNames) {
    if (name == text)
      return kind;
  }
  return std::nullopt;
}

// Maps a console word to the command code to queue as the next answer; nullopt lets Execute fall
// through to its other commands.
std::optional<int32_t> AnswerByName(const std::string& name) {
  static const std::pair<const char*, int32_t> kNames[] = {
      {"drop", tessar::CMD_DROP},          {"disconnect", tessar::CMD_SERVER_DISCONNECT},
      {"query", tessar::CMD_QUERY},        {"denied", tessar::CMD_DENIED},
      {"accepted", tessar::CMD_ACCEPTED},  {"test", tessar::CMD_TEST},
      {"spoolack", tessar::CMD_SPOOL_ACK},
  };
  for (const auto& [text, code] : kNames) {
    if (name == text)
      return code;
  }
  return std::nullopt;
}

// Returns the reply line to print and sets quit only for the quit command. The caller checks quit
// after each line. Example: "deny on" calls SetDeny(true) and returns "ok: deny on".
std::string Execute(ServerSimulator& sim, const std::string& line, bool& quit) {
  std::istringstream in(line);
  std::string command, argument, extra;
  in >> command >> argument >> extra;
  if (!extra.empty())
    return "error: too many words (try help)";
  if (command == "silent" || command == "deny" || command == "accept" || command == "f0") {
    const auto on = OnOff(argument);
    if (!on)
      return "error: usage: " + command + " on|off";
    if (command == "silent")
      sim.SetSilent(*on);
    else if (command == "deny")
      sim.SetDeny(*on);
    else if (command == "accept")
      sim.SetAccept(*on);
    else
      sim.SetF0Framing(*on);
    return "ok: " + command + " " + argument;
  }
  // An answer name followed by an argument, such as "drop now", skips this branch and ends as an
  // unknown command.
  if (const auto code = AnswerByName(command); code && argument.empty()) {
    sim.QueueAnswer(*code);
    return "ok: next answer " + tessar::CommandName(*code);
  }
  if (command == "bad") {
    const auto kind = MalformedByName(argument);
    if (!kind)
      return "error: usage: bad marker|zero|negative|huge|half|garbage|big|slow";
    sim.QueueMalformed(*kind);
    return "ok: next answer a malformed frame (" + argument + ")";
  }
  // This only records the request; the serving thread acts on it in its next poll round.
  if ((command == "close" || command == "reset") && argument.empty()) {
    sim.CloseClient(command == "reset");
    return "ok: closing the connection";
  }
  if (command == "stats" && argument.empty()) {
    return "ok: " + std::to_string(sim.Connections()) + " connections, " +
           std::to_string(sim.Packets().size()) + " packets, " +
           std::to_string(sim.Violations().size()) + " violations";
  }
  // help and quit ignore an argument, unlike stats, close and reset.
  if (command == "help")
    return kCommands;
  if (command == "quit") {
    quit = true;
    return "ok: bye";
  }
  // The whole line is echoed as typed, including any extra spaces.
  return "error: unknown command '" + line + "' (try help)";
}

// Flushing at once makes each line reach a pipe or a file as soon as it is printed, not when the
// stdio buffer fills.
void PrintLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

// Options are applied to the simulator before Start, so the serving thread begins with them. The
// loop then reads stdin and the signal descriptor until quit, a stop signal or a poll failure.
int main(int argc, char** argv) {
  int port = 12543;
  bool quiet = false;
  ServerSimulator sim;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("tessar_server_sim %s\n", tessar::kProgramVersion);
      return 0;
    } else if (arg == "--port") {
      // argv[++i] consumes the value so the loop skips it; a missing value or one outside 0-65535
      // gives nullopt.
      const auto number =
          i + 1 < argc ? tessar::tools::ParseInt(argv[++i], 0, 65535) : std::nullopt;
      if (!number) {
        std::fprintf(stderr, "tessar_server_sim: --port needs a number 0-65535\n");
        return kUsageError;
      }
      port = *number;
    } else if (arg == "--silent") {
      sim.SetSilent(true);
    } else if (arg == "--deny") {
      sim.SetDeny(true);
    } else if (arg == "--no-accept") {
      sim.SetAccept(false);
    } else if (arg == "--f0") {
      sim.SetF0Framing(true);
    } else if (arg == "--quiet") {
      quiet = true;
    } else {
      std::fprintf(stderr, "tessar_server_sim: unknown option %s (try --help)\n", arg.c_str());
      return kUsageError;
    }
  }
  // Blocked before the simulator's thread starts, so it inherits the mask.
  const int signals = BlockStopSignals();
  if (signals < 0) {
    std::perror("tessar_server_sim: signals");
    return 1;
  }
  // With --quiet, only lines starting with "[" (packets from DescribePacket) or "VIOLATION" pass;
  // answers and connection events are dropped.
  sim.SetObserver([quiet](const std::string& line) {
    if (!quiet || line.rfind("[", 0) == 0 || line.rfind("VIOLATION", 0) == 0)
      PrintLine(line);
  });
  std::string error;
  // The cast cannot truncate because --port was limited to 0-65535.
  if (!sim.Start(static_cast<uint16_t>(port), &error)) {
    std::fprintf(stderr, "tessar_server_sim: %s\n", error.c_str());
    return 1;
  }
  // Port() reports the port actually bound, which matters when 0 asked for a free one.
  PrintLine("listening on 127.0.0.1:" + std::to_string(sim.Port()));
  bool stdinOpen = true;
  std::string input;
  for (;;) {
    // poll ignores a negative descriptor, so after stdin ends only the signal descriptor is
    // watched.
    pollfd fds[2] = {{stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      std::perror("tessar_server_sim: poll");
      return 1;
    }
    // The signal is checked before stdin, so a stop wins even when input is waiting.
    if (fds[1].revents != 0)
      break;
    if (fds[0].revents == 0)
      continue;
    char buffer[1024];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    // n is 0 at end of input and negative on a read error; both stop stdin from being polled.
    if (n <= 0) {
      // End of input leaves the server running until a signal stops it.
      stdinOpen = false;
      continue;
    }
    // One read can hold part of a line or several lines; a trailing partial line waits in input
    // for the next read.
    input.append(buffer, static_cast<size_t>(n));
    bool quit = false;
    // The loop stops at quit, so any commands after quit in the same read are not run.
    for (size_t end; !quit && (end = input.find('\n')) != std::string::npos;) {
      const std::string line = input.substr(0, end);
      input.erase(0, end + 1);
      // Blank lines get no reply. A trailing \r from CRLF input counts as whitespace to the stream
      // extraction in Execute, so such lines still parse.
      if (line.find_first_not_of(" \t\r") != std::string::npos)
        PrintLine(Execute(sim, line, quit));
    }
    if (quit)
      break;
  }
  // Stop joins the serving thread, which drops the driver's connection on its way out.
  sim.Stop();
  return 0;
}
