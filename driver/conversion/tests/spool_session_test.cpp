// The event conversion with the real session thread against the
// message-server simulator over loopback TCP: events posted while online,
// kept in the journal while the server is away and sent in order when it
// returns, each settled by the server's confirming answer; spool files of
// earlier versions taken into the journal, sent and deleted. The clock is a
// manual one; socket timeouts are shortened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "conversion/decoding_cycle.h"
#include "conversion_support.h"
#include "server_simulator.h"
#include "test_support.h"

namespace tessar {
namespace {

using testing::Eventually;
using testing::FilesEndingWith;
using testing::Message;
using testing::ParseEvent;
using testing::RecordingConversionWindow;
using testing::SetModified;
using testing::WriteBytes;
using testing::Zones;
using tools::ServerPacket;
using tools::ServerSimulator;

CodedPayload EventOf(int32_t objectNumber) {
  EventRecord record;
  record.recordTag = kEventRecordTag;
  record.objectNumber = objectNumber;
  return {CMD_EVENT, EventPayload(record)};
}

// While it lives, the calling thread obeys file permissions even when run
// as root: its capabilities to override them are out of its effective set.
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (syscall(SYS_capget, &header_, saved_) != 0)
      return;
    __user_cap_data_struct reduced[2];
    std::memcpy(reduced, saved_, sizeof reduced);
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      reduced[capability / 32].effective &= ~(1u << (capability % 32));
    dropped_ = syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutPermissionOverride() {
    if (dropped_)
      syscall(SYS_capset, &header_, saved_);
  }
  WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
  WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

class SpoolSessionTest : public ::testing::Test {
 protected:
  // The driver's start: the conversion, then the session to the first server.
  void StartDriver() {
    state_.SetFirstNumber(1);
    conversion_.Open();
    ASSERT_TRUE(first_.Start(0));
    WriteIni(first_.Port());
    cl::Options options;
    options.startDirectory = dir_.Path();
    options.timings.connectTimeoutMs = 1000;
    // Long enough that a slow (sanitized, loaded) run never reads an answer a
    // step late: with the clock frozen between ticks no later step would read it.
    options.timings.readTimeoutMs = 3000;
    options.timings.writeTimeoutMs = 1000;
    options.timings.pauseMs = 2;
    options.onConfirmed = [this](uint64_t sequence) { conversion_.OnConfirmed(sequence); };
    options.onAbandoned = [this](uint64_t sequence) { conversion_.OnAbandoned(sequence); };
    session_ = std::make_unique<cl>(state_, sessionWindow_, clock_, options);
    link_.Attach(session_.get());
    session_->Start();
    ASSERT_TRUE(Eventually([&] { return session_->Online(); }));
  }

  void WriteIni(uint16_t port) {
    dir_.Write("tessard.ini",
               "[ServerHost]\r\nAddress=127.0.0.1\r\nPort=" + std::to_string(port) + "\r\n");
  }

  void PutAlarm(int device) {
    const stru_arb message = Message({.device = device, .type = 2, .zones = Zones({3})});
    ASSERT_TRUE(conversion_.PutMessage(kSourceReceiverLibrary, message.data(), 23).accepted());
  }

  void Tick(uint32_t ms = 200) {
    clock_.Advance(ms);
    conversion_.Timer1Timer();
  }

  // A spool file as earlier versions wrote them, modified at `seconds`.
  void PutSpoolFile(const std::string& name, int32_t objectNumber, int64_t seconds) {
    WriteBytes(dir_.File(name), SpoolFileContent(EventOf(objectNumber)));
    SetModified(dir_.File(name), seconds);
  }

  std::vector<std::string> SpoolFiles() const { return FilesEndingWith(dir_.Path(), ".dd8"); }

  // Every event posted has been confirmed by the server.
  bool AllConfirmed() { return conversion_.Journal().Outstanding() == 0; }

  static std::vector<int32_t> EventObjects(const ServerSimulator& sim) {
    std::vector<int32_t> objects;
    for (const ServerPacket& packet : sim.Packets()) {
      if (packet.code == CMD_EVENT)
        objects.push_back(+ParseEvent(packet.payload).objectNumber);
    }
    return objects;
  }

  tessar::testing::TempDir dir_;
  platform::ManualClock clock_{0, {2024, 5, 3, 14, 5, 9, 250}};
  DriverState state_;
  SessionLink link_;
  RecordingConversionWindow window_;
  std::vector<std::string> failures_;
  EventConversion conversion_{state_,
                              link_,
                              window_,
                              clock_,
                              {dir_.File("sost.mem"), dir_.Path() + "/", nullptr, {}},
                              [this](const std::string& line) { failures_.push_back(line); }};
  tessar::testing::RecordingWindow sessionWindow_;
  ServerSimulator first_;
  ServerSimulator second_;
  std::unique_ptr<cl> session_;  // stopped first, before what its handler uses
};

TEST_F(SpoolSessionTest, EventsWaitInTheJournalWhileTheServerIsAwayAndFollowInOrder) {
  StartDriver();
  PutAlarm(1);
  Tick();
  ASSERT_TRUE(Eventually([&] { return AllConfirmed(); }));
  EXPECT_EQ(EventObjects(first_), std::vector<int32_t>{10001});

  // The server goes away; the next keep-alive test finds the connection gone.
  first_.Stop();
  clock_.Advance(600);
  ASSERT_TRUE(Eventually([&] { return !session_->Online(); }));
  for (int device = 2; device <= 4; ++device) {
    PutAlarm(device);
    Tick();
  }
  EXPECT_EQ(conversion_.Journal().Outstanding(), 3u);
  EXPECT_TRUE(SpoolFiles().empty());

  // It comes back elsewhere; the next attempt reads the new port.
  ASSERT_TRUE(second_.Start(0));
  WriteIni(second_.Port());
  clock_.Advance(5001);
  ASSERT_TRUE(Eventually([&] { return session_->Online(); }));
  Tick();
  ASSERT_TRUE(Eventually([&] { return AllConfirmed(); }));
  EXPECT_EQ(EventObjects(second_), (std::vector<int32_t>{10002, 10003, 10004}));
  EXPECT_TRUE(second_.Violations().empty());
  EXPECT_TRUE(window_.errors.empty());
}

TEST_F(SpoolSessionTest, SpoolFilesOfEarlierVersionsAreSentOldestFirstAndDeleted) {
  PutSpoolFile("5265C00.dd8", 20002, 2000);
  PutSpoolFile("A4CB7FFF.dd8", 20001, 1000);
  PutSpoolFile("1278D702.dd8", 20003, 3000);
  StartDriver();
  Tick();
  // Deleted as soon as they are in the journal, before the server answers.
  EXPECT_TRUE(SpoolFiles().empty());
  ASSERT_TRUE(Eventually([&] { return AllConfirmed(); }));
  EXPECT_EQ(EventObjects(first_), (std::vector<int32_t>{20001, 20002, 20003}));
  for (const ServerPacket& packet : first_.Packets()) {
    if (packet.code == CMD_EVENT) {
      EXPECT_EQ(packet.payload, EventOf(+ParseEvent(packet.payload).objectNumber).payload);
    }
  }
  EXPECT_TRUE(first_.Violations().empty());
  EXPECT_TRUE(window_.errors.empty());
  EXPECT_TRUE(failures_.empty());
}

TEST_F(SpoolSessionTest, ASpoolFileThatCannotBeDeletedIsSentOnce) {
  PutSpoolFile("5265C00.dd8", 20001, 1000);
  StartDriver();
  struct Restore {
    std::string path;
    ~Restore() { chmod(path.c_str(), 0700); }
  } restore{dir_.Path()};
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0500), 0);
  WithoutPermissionOverride obeyPermissions;
  const std::string probe = dir_.File("probe");
  const int made = open(probe.c_str(), O_CREAT | O_WRONLY, 0600);
  if (made >= 0) {
    close(made);
    unlink(probe.c_str());
    GTEST_SKIP() << "this thread may write a read-only directory";
  }

  Tick();
  ASSERT_TRUE(Eventually([&] { return AllConfirmed(); }));
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{"5265C00.dd8"});
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_NE(failures_[0].find("5265C00.dd8"), std::string::npos) << failures_[0];
  // The occasional scan finds it again, and leaves it alone.
  Tick(SpoolDirectory::kRescanIntervalMs);
  Tick();
  ASSERT_TRUE(Eventually([&] { return AllConfirmed(); }));
  EXPECT_EQ(EventObjects(first_), std::vector<int32_t>{20001});
}

}  // namespace
}  // namespace tessar
