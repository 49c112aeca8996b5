// The runnable examples of the documentation, read out of the Markdown files
// (README.md and docs/*.md) and run against the real code. An example is a
// fenced block right after a marker line
//   <!-- example: KIND key=value ... -->
// of one of these kinds:
//   slot-line       a printf of lines for the local TCP service: they go
//                   through the service's line handling and the decoder, and
//                   must give the answer and the one event the marker names
//                   (answer=, code=, zone=, object=, firstnumber= with 1 as
//                   its default);
//   tessard.ini     a configuration (or part of one): tessard --check-config
//                   must find no problem, and every key in it must be one the
//                   driver reads, with its value in effect;
//   tessard-output  "$ tessard ARGS" lines, each followed by exactly what the
//                   real program prints on standard output.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "conversion/message_decoding.h"
#include "conversion/records.h"
#include "frame/command_line.h"
#include "netlink/local_service_lines.h"
#include "netlink/packets.h"

namespace tessar {
namespace {

namespace fs = std::filesystem;

struct Example {
  std::string where;  // file:line of the marker
  std::string kind;
  std::map<std::string, std::string> args;
  std::string body;  // the block's lines, its indentation taken off
};

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos)
    return "";
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

std::string Lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool IsFence(const std::string& line) {
  const std::string t = Trim(line);
  return t.rfind("```", 0) == 0 || t.rfind("~~~", 0) == 0;
}

// The marked examples of one Markdown file; a marker without a block after it
// is reported as a failure.
std::vector<Example> ExamplesOf(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  const std::string marker = "<!-- example:";
  std::vector<Example> examples;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string t = Trim(lines[i]);
    if (t.rfind(marker, 0) != 0)
      continue;
    Example example;
    example.where = file.filename().string() + ":" + std::to_string(i + 1);
    const size_t end = t.find("-->");
    EXPECT_NE(end, std::string::npos) << example.where << ": marker without its end";
    std::istringstream words(t.substr(marker.size(), end - marker.size()));
    words >> example.kind;
    for (std::string word; words >> word;) {
      const size_t equals = word.find('=');
      EXPECT_NE(equals, std::string::npos) << example.where << ": " << word;
      if (equals != std::string::npos)
        example.args[word.substr(0, equals)] = word.substr(equals + 1);
    }
    size_t open = i + 1;
    while (open < lines.size() && Trim(lines[open]).empty())
      ++open;
    if (open >= lines.size() || !IsFence(lines[open])) {
      ADD_FAILURE() << example.where << ": no fenced block after the marker";
      continue;
    }
    const size_t indent = lines[open].find_first_not_of(' ');
    size_t at = open + 1;
    for (; at < lines.size() && !IsFence(lines[at]); ++at)
      example.body +=
          lines[at].substr(std::min({indent, lines[at].find_first_not_of(' '), lines[at].size()})) +
          "\n";
    EXPECT_LT(at, lines.size()) << example.where << ": the block is not closed";
    examples.push_back(example);
    i = at;
  }
  return examples;
}

std::vector<Example> AllExamples() {
  const fs::path root = DOCS_ROOT;
  std::vector<fs::path> files = {root / "README.md"};
  for (const auto& entry : fs::directory_iterator(root / "docs"))
    if (entry.path().extension() == ".md")
      files.push_back(entry.path());
  std::vector<Example> examples;
  for (const fs::path& file : files)
    for (Example& example : ExamplesOf(file))
      examples.push_back(std::move(example));
  return examples;
}

std::vector<Example> ExamplesOfKind(const std::string& kind) {
  std::vector<Example> found;
  for (const Example& example : AllExamples())
    if (example.kind == kind)
      found.push_back(example);
  return found;
}

TEST(DocsExamples, EveryMarkerNamesAKindThisTestRuns) {
  const std::set<std::string> kinds = {"slot-line", "tessard.ini", "tessard-output"};
  std::set<std::string> seen;
  for (const Example& example : AllExamples()) {
    EXPECT_EQ(kinds.count(example.kind), 1u) << example.where << ": kind " << example.kind;
    seen.insert(example.kind);
  }
  // The documentation shows each kind at least once.
  EXPECT_EQ(seen, kinds);
}

// The bytes of the single-quoted printf format in a shell line, with its
// escapes (\r, \n, \t, \\) read as printf reads them.
std::string PrintfBytes(const std::string& command) {
  const size_t printf = command.find("printf '");
  if (printf == std::string::npos)
    return "";
  const size_t begin = printf + 8;
  const size_t end = command.find('\'', begin);
  std::string bytes;
  for (size_t i = begin; i < end; ++i) {
    if (command[i] != '\\' || i + 1 == end) {
      bytes += command[i];
      continue;
    }
    const char e = command[++i];
    bytes += e == 'r' ? '\r' : e == 'n' ? '\n' : e == 't' ? '\t' : e;
  }
  return bytes;
}

TEST(DocsExamples, SlotLinesMakeTheEventsTheDocsSay) {
  for (const Example& example : ExamplesOfKind("slot-line")) {
    SCOPED_TRACE(example.where);
    const std::string bytes = PrintfBytes(example.body);
    ASSERT_FALSE(bytes.empty()) << "no printf '...' in " << example.body;

    std::vector<stru_arb> records;
    std::atomic<int32_t> messages{0};
    std::atomic<int32_t> duplicates{0};
    LocalServiceState state(
        [&](const uint8_t* data, int32_t count) {
          records.emplace_back(data, data + count);
          return LocalServiceState::PutReceipt(true, 0);
        },
        messages, duplicates);
    LineReader reader;
    std::string answers;
    reader.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                [&](std::string_view line) { answers += state.HandleLine(line); });

    EXPECT_EQ(answers, example.args.at("answer") + "\r\n");
    ASSERT_EQ(records.size(), 1u) << "the example's lines should queue one message";
    ZoneStateMemory zones;
    MessageDecoder decoder(zones);
    const int32_t firstNumber =
        example.args.count("firstnumber") ? std::stoi(example.args.at("firstnumber")) : 1;
    const DecodeResult result = decoder.Decode(records[0], 45000.5, firstNumber);
    ASSERT_EQ(result.payloads.size(), 1u) << "the message should make one event";
    ASSERT_EQ(result.payloads[0].code, CMD_EVENT);
    ASSERT_EQ(result.payloads[0].payload.size(), sizeof(EventRecord));
    EventRecord event;
    std::memcpy(&event, result.payloads[0].payload.data(), sizeof event);
    EXPECT_EQ(EventCodeText(event.eventCode), example.args.at("code"));
    EXPECT_EQ(std::to_string(+event.zone), example.args.at("zone"));
    EXPECT_EQ(std::to_string(+event.objectNumber), example.args.at("object"));
  }
}

class TemporaryHome {
 public:
  TemporaryHome() {
    char name[] = "/tmp/docs_examples_XXXXXX";
    path_ = mkdtemp(name);
    fs::create_directory(path_ / "zntlog");
    fs::create_symlink(ZNTLINK_PATH, path_ / "zntlog" / "libzntlink.so");
  }
  ~TemporaryHome() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

TEST(DocsExamples, ConfigurationsPassTheCheck) {
  for (const Example& example : ExamplesOfKind("tessard.ini")) {
    SCOPED_TRACE(example.where);
    TemporaryHome home;
    std::ofstream(home.Path() / "tessard.ini") << example.body;
    const ConfigurationCheck check = CheckConfiguration(home.Path().string());
    std::string report;
    for (const std::string& line : check.lines)
      report += line + "\n";
    EXPECT_EQ(check.problems, 0) << report;

    // Every key of the block has a line "[section] Key = value (tessard.ini)":
    // one the driver reads, with the value in effect.
    std::string section;
    for (std::istringstream in(example.body); !in.eof();) {
      std::string line;
      std::getline(in, line);
      line = Trim(line);
      if (line.empty() || line[0] == ';')
        continue;
      if (line[0] == '[') {
        section = line;
        continue;
      }
      const std::string key = Trim(line.substr(0, line.find('=')));
      const std::string wanted = Lower(section + " " + key + " = ");
      const bool inEffect = std::any_of(check.lines.begin(), check.lines.end(), [&](auto& l) {
        return Lower(l).rfind(wanted, 0) == 0 && l.size() >= 13 &&
               l.compare(l.size() - 13, 13, "(tessard.ini)") == 0;
      });
      EXPECT_TRUE(inEffect) << section << " " << key << " is not read, or not in effect:\n"
                            << report;
    }
  }
}

// What the program prints on standard output, and its exit status.
std::pair<std::string, int> RunTessard(const std::string& arguments) {
  TemporaryHome directory;
  const std::string command =
      "cd '" + directory.Path().string() + "' && exec '" TESSARD_PATH "' " + arguments;
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  std::array<char, 4096> buffer;
  for (size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
    output.append(buffer.data(), n);
  const int status = pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(DocsExamples, CommandsPrintWhatTheDocsShow) {
  if (std::string(TESSARD_PATH).empty())
    GTEST_SKIP() << "tessard is not built (no Qt)";
  for (const Example& example : ExamplesOfKind("tessard-output")) {
    SCOPED_TRACE(example.where);
    std::string arguments;
    std::string expected;
    bool started = false;
    const auto check = [&] {
      if (!started)
        return;
      const auto [output, status] = RunTessard(arguments);
      EXPECT_EQ(status, 0) << "tessard " << arguments;
      EXPECT_EQ(output, expected) << "tessard " << arguments;
    };
    std::istringstream in(example.body);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("$ tessard", 0) == 0) {
        check();
        arguments = line.substr(9);
        expected.clear();
        started = true;
      } else {
        ASSERT_TRUE(started) << "output before the first \"$ tessard\" line: " << line;
        expected += line + "\n";
      }
    }
    EXPECT_TRUE(started) << "no \"$ tessard\" line";
    check();
  }
}

}  // namespace
}  // namespace tessar
