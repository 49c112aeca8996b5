// The program's command line and `tessard --check-config`: what each command
// line asks for, and what the check says of a home, key by key.
#include "frame/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frame/configuration.h"
#include "test_support.h"

namespace tessar {
namespace {

namespace fs = std::filesystem;

// Builds an argv as the program would get it: "tessard" goes in front as the program name, each
// entry points into a string of the by-value vector (so the strings stay alive and writable for
// the call), and a null pointer ends the array. The count passed covers the name and the arguments
// but not the null.
CommandLine Parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "tessard");
  std::vector<char*> argv;
  for (std::string& a : arguments)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  return ParseCommandLine(static_cast<int>(arguments.size()), argv.data());
}

// Each case gives the whole result of one command line. Help wins over version ("-h --version" is
// kHelp), and version wins over check-config. The first stray argument or unknown option ends
// parsing with an error naming it. A flag read before that keeps its effect: "--headless x" is
// headless, but "x --headless" is not.
TEST(CommandLineTest, EachCommandLineAsksForOneThing) {
  struct Case {
    std::vector<std::string> arguments;
    CommandAction action;
    bool headless;
    std::string home;
    std::string error;
  };
  // A value may be glued to its option ("-C/srv/b", "--home=/srv/a"), but "--home=" with nothing
  // after it is an error. "-style" is taken as short options, so only "-s" is named.
  const Case cases[] = {
      {{}, CommandAction::kRun, false, "", ""},
      {{"--headless"}, CommandAction::kRun, true, "", ""},
      {{"--home", "/srv/a", "--headless"}, CommandAction::kRun, true, "/srv/a", ""},
      {{"--home=/srv/a"}, CommandAction::kRun, false, "/srv/a", ""},
      {{"-C", "/srv/b"}, CommandAction::kRun, false, "/srv/b", ""},
      {{"-C/srv/b"}, CommandAction::kRun, false, "/srv/b", ""},
      {{"--check-config", "-C", "h"}, CommandAction::kCheckConfig, false, "h", ""},
      {{"--help"}, CommandAction::kHelp, false, "", ""},
      {{"-h", "--version"}, CommandAction::kHelp, false, "", ""},
      {{"--version"}, CommandAction::kVersion, false, "", ""},
      {{"-V", "--check-config"}, CommandAction::kVersion, false, "", ""},
      {{"--bogus"}, CommandAction::kUsageError, false, "", "unknown option --bogus"},
      {{"-q"}, CommandAction::kUsageError, false, "", "unknown option -q"},
      {{"-style", "fusion"}, CommandAction::kUsageError, false, "", "unknown option -s"},
      {{"--home"}, CommandAction::kUsageError, false, "", "--home needs a value"},
      {{"-C"}, CommandAction::kUsageError, false, "", "-C needs a value"},
      {{"--home="}, CommandAction::kUsageError, false, "", "--home needs a directory"},
      {{"--headless", "x"}, CommandAction::kUsageError, true, "", "unexpected argument x"},
      {{"x", "--headless"}, CommandAction::kUsageError, false, "", "unexpected argument x"},
  };
  // The name joins the arguments, each after a space: {"-C", "/srv/b"} gives " -C /srv/b". A
  // failing expectation then shows which command line it came from.
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.arguments)
      name += " " + a;
    const CommandLine line = Parse(c.arguments);
    EXPECT_EQ(line.action, c.action) << name;
    EXPECT_EQ(line.headless, c.headless) << name;
    EXPECT_EQ(line.home, c.home) << name;
    EXPECT_EQ(line.error, c.error) << name;
  }
}

// Each text ends with a space, so it only matches where the option stands as a whole word in
// kUsage. The environment variable QT_QPA_PLATFORM must be mentioned too.
TEST(CommandLineTest, TheUsageHasOneLineForEveryOption) {
  for (const char* option : {"-h, --help ", "-V, --version ", "--headless ", "-C, --home DIR ",
                             "--check-config ", "--status ", "QT_QPA_PLATFORM"})
    EXPECT_NE(std::string(kUsage).find(option), std::string::npos) << option;
}

// Only the status command reads "--status", wherever it stands.
TEST(CommandLineTest, TheStatusCommandTakesTheWholeCommandLine) {
  std::string program = "tessard", status = "--status", home = "--home";
  // The array is {"tessard", "--home", "tessard", "--status"}. With a count of 4, the "--status"
  // in last place is found even after another option and a stray word. With a count of 3 it lies
  // past the end and is not read, so the count bounds the search.
  char* argv[] = {program.data(), home.data(), program.data(), status.data(), nullptr};
  EXPECT_TRUE(AsksForStatus(4, argv));
  EXPECT_FALSE(AsksForStatus(3, argv));
}

// Matches a part of a line, not a whole one. A case can then name only the words that matter, such
// as "problem: TcpPort \"0\"".
bool HasLine(const ConfigurationCheck& check, const std::string& text) {
  return std::any_of(check.lines.begin(), check.lines.end(),
                     [&](const std::string& line) { return line.find(text) != line.npos; });
}

// Every line ends with a newline, so a failing expectation prints the check as it would read.
std::string Lines(const ConfigurationCheck& check) {
  std::string all;
  for (const std::string& line : check.lines)
    all += line + "\n";
  return all;
}

// Each case gets a fresh home with tessard.ini, unless ini is null. Its zntlog/libzntlink.so is a
// link to the built library, a plain text file, or absent along with zntlog itself. The check must
// count exactly the expected problems, contain each expected part, and leave the home as it found
// it.
TEST(CheckConfigurationTest, EveryKeyItsValueAndEveryProblem) {
  enum Library { kLinked, kMissing, kNoLibrary };
  struct Case {
    const char* name;
    // After "[main]", and "ComPort=COM3" unless it sets ComPort; null: no tessard.ini.
    const char* ini;
    int problems;
    std::vector<std::string> lines;  // each a part of a line of the check
    Library library = kLinked;
  };
  const Case cases[] = {
      {"defaults",
       "",
       0,
       {"[main] ComPort = COM3 (tessard.ini)", "[main] FirstNumber = 1 (default)",
        "[main] TcpPort = 8901 (default)", "[main] TcpAllow = every address (default)",
        "[main] MetricsPort = off (default)", "[ServerHost] Port = 12543 (default)",
        ": there and writable", "libzntlink.so: loads", "no problem"}},
      {"everything set",
       "FirstNumber=255\r\nTcpPort=9000\r\nTcpAddress=127.0.0.1\r\nTcpAllow=127.0.0.2\r\n"
       "MetricsPort=9109\r\nMetricsAddress=0.0.0.0\r\nAttention=0:05\r\nPathForSoob=spool/\r\n"
       "[ServerHost]\r\nAddress=server.example\r\nPort=65535\r\n",
       0,
       {"[main] FirstNumber = 255 (tessard.ini)", "[main] TcpPort = 9000 (tessard.ini)",
        "[main] TcpAllow = 127.0.0.2 (tessard.ini)", "[main] MetricsPort = 9109 (tessard.ini)",
        "[main] MetricsAddress = 0.0.0.0 (tessard.ini)",
        "[main] Attention = 00:05:00 (tessard.ini)",
        "[ServerHost] Address = server.example (tessard.ini)",
        "/spool/: missing, the driver creates it"}},
      {"no file", nullptr, 1, {"tessard.ini does not exist", "ComPort = COM255 (default)"}},
      {"com port", "ComPort=COMx\r\n", 1, {"problem: ComPort \"COMx\" names no port number"}},
      {"first number letters",
       "FirstNumber=5x\r\n",
       1,
       {"FirstNumber = 1 (default; \"5x\" in tessard.ini is not used)",
        "problem: FirstNumber \"5x\" in tessard.ini is no number 0-255"}},
      {"first number high", "FirstNumber=256\r\n", 1, {"problem: FirstNumber \"256\""}},
      {"first number negative", "FirstNumber=-1\r\n", 1, {"problem: FirstNumber \"-1\""}},
      {"first number zero", "FirstNumber=0\r\n", 0, {"FirstNumber = 0 (tessard.ini)"}},
      {"tcp port", "TcpPort=65536\r\n", 1, {"problem: TcpPort \"65536\""}},
      {"tcp port zero", "TcpPort=0\r\n", 1, {"problem: TcpPort \"0\""}},
      {"server port", "[ServerHost]\r\nPort=0\r\n", 1, {"problem: [ServerHost] Port 0"}},
      {"metrics port",
       "MetricsPort=70000\r\n",
       1,
       {"problem: MetricsPort \"70000\"", "MetricsPort = off (default;"}},
      {"metrics address",
       "MetricsPort=9109\r\nMetricsAddress=localhost\r\n",
       1,
       {"problem: MetricsAddress \"localhost\""}},
      {"tcp address",
       "TcpAddress=::1\r\n",
       1,
       {"problem: TcpAddress \"::1\"", "TcpAddress = none, the local TCP service stays closed"}},
      {"tcp allow", "TcpAllow=10.0.0.5/24\r\n", 1, {"problem: TcpAllow \"10.0.0.5/24\""}},
      {"loopback listener",
       "TcpAddress=127.0.0.1\r\nTcpAllow=10.0.0.1\r\n",
       0,
       {"warning: TcpAddress 127.0.0.1"}},
      {"journal under a file",
       "PathForSoob=tessard.ini/spool/\r\n",
       1,
       {"problem: the journal directory", "cannot be created"}},
      {"journal is a file", "PathForSoob=tessard.ini/\r\n", 1, {"is not a directory"}},
      {"library missing", "", 1, {"libzntlink.so cannot be loaded: "}, kMissing},
      {"library not one", "", 1, {"libzntlink.so cannot be loaded: "}, kNoLibrary},
  };
  // ComPort=COM3 is added only when the case's text does not begin with ComPort. In "com port",
  // the case's own COMx is then the only ComPort the check sees.
  for (const Case& c : cases) {
    testing::TempDir home;
    if (c.ini != nullptr)
      home.Write("tessard.ini",
                 std::string("[main]\r\n") +
                     (std::string(c.ini).find("ComPort") == 0 ? "" : "ComPort=COM3\r\n") + c.ini);
    if (c.library != kMissing)
      fs::create_directories(home.File("zntlog"));
    if (c.library == kLinked)
      fs::create_symlink(ZNTLINK_PATH, home.File("zntlog/libzntlink.so"));
    if (c.library == kNoLibrary)
      home.Write("zntlog/libzntlink.so", "not a library");
    // The home's entries are counted before the check. A directory the check reports as missing,
    // such as "/spool/", must not have been created by it.
    const auto before = std::distance(fs::directory_iterator(home.Path()), {});
    const ConfigurationCheck check = CheckConfiguration(home.Path());
    EXPECT_EQ(check.problems, c.problems) << c.name << "\n" << Lines(check);
    for (const std::string& line : c.lines)
      EXPECT_TRUE(HasLine(check, line)) << c.name << ": " << line << "\n" << Lines(check);
    EXPECT_EQ(std::distance(fs::directory_iterator(home.Path()), {}), before)
        << c.name << ": the check creates nothing";
  }
}

// A file that is there but cannot be read is not a missing one. The
// superuser reads every file, so this needs another user.
// What the driver tells at its start of the values it does not use: the ones
// that would otherwise be replaced by their defaults without a word.
TEST(CheckConfigurationTest, TheValuesTheDriverDoesNotUseAreToldAtTheStart) {
  // Each case lists, in order, the lines IgnoredSettings gives, each matched as a part. For
  // example, TcpPort=70000 gives "TcpPort = 8901 (default; \"70000\" in tessard.ini is not used)".
  // A missing file gives no lines at all.
  struct Case {
    const char* name;
    const char* ini;
    std::vector<std::string> told;  // each a part of one line, in order
  } cases[] = {
      {"all usable", "[main]\nTcpPort=9000\nAttention=0:05\n[ServerHost]\nPort=12000\n", {}},
      {"no file", nullptr, {}},
      {"out of range and no time",
       "[main]\nTcpPort=70000\nAttention=25:00\nn_abs=x\n[ServerHost]\nPort=0\nPacketSize=z\n",
       {"n_abs = -1 (default; \"x\" in tessard.ini is not used)",
        "Attention = 00:10:00 (default; \"25:00\" in tessard.ini is not used)",
        "TcpPort = 8901 (default; \"70000\" in tessard.ini is not used)",
        "problem: [ServerHost] Port 0 is no port number",
        "PacketSize = 2000 (default; \"z\" in tessard.ini is not used)"}},
      {"no server address",
       "[ServerHost]\nAddress=\n",
       {"problem: [ServerHost] Address is empty: the driver never connects to the server"}},
      // Told where they are used: the port, the local service, the metrics.
      {"reported elsewhere", "[main]\nComPort=COMx\nTcpAllow=::1\nMetricsPort=99999\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    if (c.ini != nullptr)
      home.Write("tessard.ini", c.ini);
    const std::vector<std::string> told = IgnoredSettings(home.File("tessard.ini"));
    // The sizes are asserted first, so the loop below never indexes past the end of c.told.
    ASSERT_EQ(told.size(), c.told.size());
    for (size_t i = 0; i < told.size(); ++i) {
      EXPECT_NE(told[i].find(c.told[i]), std::string::npos) << told[i];
      // rfind with position 0 can only match at the start, so this checks that every line begins
      // with the file's path and ": ".
      EXPECT_EQ(told[i].rfind(home.File("tessard.ini") + ": ", 0), 0u) << told[i];
    }
  }
}

// The file exists but has no permissions at all. The check must report the system's refusal
// instead of calling the file missing. The superuser is skipped because the refusal never comes
// for it.
TEST(CheckConfigurationTest, AnUnreadableFileIsNotAMissingOne) {
  if (geteuid() == 0)
    GTEST_SKIP() << "the superuser reads every file";
  testing::TempDir home;
  home.Write("tessard.ini", "[main]\r\nComPort=COM3\r\n");
  fs::permissions(home.File("tessard.ini"), fs::perms::none);
  const ConfigurationCheck check = CheckConfiguration(home.Path());
  EXPECT_TRUE(HasLine(check, "tessard.ini cannot be read: Permission denied")) << Lines(check);
}

TEST(CheckConfigurationTest, AFirstNumberThatDoesNotReadIsAProblemOfTheConfiguration) {
  struct Case {
    const char* text;
    int32_t value;
    bool problem;
  };
  // An empty value keeps the default 1 with no problem. "0x10" reads as 16, and a quoted "12"
  // reads as 12, both with no problem. "256", "-1" and "5x" fall back to 1 and record a problem.
  const Case cases[] = {{"", 1, false},  {"0", 0, false},     {"255", 255, false},
                        {"7", 7, false}, {"256", 1, true},    {"-1", 1, true},
                        {"5x", 1, true}, {"0x10", 16, false}, {"\"12\"", 12, false}};
  for (const Case& c : cases) {
    testing::TempDir home;
    home.Write("tessard.ini", std::string("[main]\r\nFirstNumber=") + c.text + "\r\n");
    const DriverConfiguration configuration = ReadConfiguration(home.File("tessard.ini"));
    EXPECT_EQ(configuration.firstNumber, c.value) << c.text;
    // firstNumberProblem is empty exactly when the case expects no problem, so both a missed and a
    // spurious problem fail.
    EXPECT_EQ(configuration.firstNumberProblem.empty(), !c.problem) << c.text;
  }
}

}  // namespace
}  // namespace tessar
