// The session thread against the message-server simulator over real loopback
// TCP. The session's clock is a manual one: reconnection delays and keep-alive
// intervals pass when a test moves it, and socket timeouts are shortened.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "common/ole_date.h"
#include "netlink/Unit7.h"
#include "netlink/hand_off_window.h"
#include "platform/files.h"
#include "server_simulator.h"
#include "test_support.h"

namespace tessar {
namespace {

using testing::Eventually;
using tools::Malformed;
using tools::ServerPacket;
using tools::ServerSimulator;

constexpr uint32_t kPastReconnectDelay = 5001;

std::vector<int32_t> CodesOf(const std::vector<ServerPacket>& packets) {
  std::vector<int32_t> codes;
  for (const ServerPacket& packet : packets)
    codes.push_back(packet.code);
  return codes;
}

std::vector<ServerPacket> OfConnection(const std::vector<ServerPacket>& packets, int connection) {
  std::vector<ServerPacket> result;
  for (const ServerPacket& packet : packets) {
    if (packet.connection == connection)
      result.push_back(packet);
  }
  return result;
}

// The same without the keep-alive tests, which an idle session sends as soon
// as a moved clock has made one due.
std::vector<ServerPacket> OrderedOfConnection(const std::vector<ServerPacket>& packets,
                                              int connection) {
  std::vector<ServerPacket> result = OfConnection(packets, connection);
  std::erase_if(result, [](const ServerPacket& packet) { return packet.code == CMD_TEST; });
  return result;
}

const std::vector<int32_t> kHelloCodes = {CMD_HELLO, CMD_PORT_STATE, CMD_FIRST_NUMBER, CMD_VERSION};

// The next whole packet a connection carries, its frame taken off; empty when
// none arrives within `timeoutMs`. `input` keeps what was read past it.
Bytes ReadPacket(platform::TcpConnection& peer, Bytes& input, uint32_t timeoutMs) {
  for (;;) {
    if (input.size() >= kFrameHeaderSize) {
      const size_t size =
          kFrameHeaderSize + static_cast<size_t>(ParseFrameHeader(input.data()).length);
      if (input.size() >= size) {
        const Bytes packet(input.begin() + kFrameHeaderSize, input.begin() + size);
        input.erase(input.begin(), input.begin() + size);
        return packet;
      }
    }
    uint8_t buffer[4096];
    size_t received = 0;
    if (peer.ReadSome(buffer, sizeof buffer, timeoutMs, received) != platform::IoResult::kOk)
      return {};
    input.insert(input.end(), buffer, buffer + received);
  }
}

// Answers `packet` as a server that takes everything: CMD_SPOOL_ACK confirms a
// data packet, CMD_ACCEPTED the hello group's last, CMD_TEST the rest.
bool AnswerAsTheServer(platform::TcpConnection& peer, const Bytes& packet) {
  const int32_t code = PacketCode(packet);
  const Bytes answer = BuildFrame(BuildPacket(IsDataCode(code)      ? CMD_SPOOL_ACK
                                              : code == CMD_VERSION ? CMD_ACCEPTED
                                                                    : CMD_TEST,
                                              0, {}));
  return peer.WriteAll(answer.data(), answer.size(), 1000) == platform::IoResult::kOk;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start(0));
    WriteIni(sim_.Port());
    state_.SetPortText("12");
    state_.SetReceiverLinkState(1);
    state_.SetFirstNumber(257);
    timings_.connectTimeoutMs = 1000;
    timings_.readTimeoutMs = 300;
    timings_.writeTimeoutMs = 1000;
    timings_.pauseMs = 2;
  }

  void WriteIni(uint16_t port) {
    dir_.Write("tessard.ini",
               "[ServerHost]\r\nAddress=127.0.0.1\r\nPort=" + std::to_string(port) + "\r\n");
  }

  void StartSession(SessionWindow* window = nullptr) {
    cl::Options options;
    options.startDirectory = dir_.Path();
    options.timings = timings_;
    options.metrics = &metrics_;
    options.onConfirmed = [this](uint64_t sequence) {
      std::lock_guard lock(confirmedMutex_);
      confirmed_.push_back(sequence);
    };
    session_ = std::make_unique<cl>(state_, window ? *window : window_, clock_, options);
    session_->Start();
  }

  // Starts the session and waits for the four hello packets to be answered.
  void StartOnline() {
    StartSession();
    ASSERT_TRUE(
        sim_.WaitUntil([](const ServerSimulator& sim) { return sim.AnswersSent() >= 4; }, 5000));
    ASSERT_TRUE(Eventually([&] { return session_->Online() && session_->QueuedPackets() == 0; }));
  }

  // Posts an event and waits until the simulator has it; the poster's number.
  uint64_t PostEventAndWait() {
    const auto events = [](const ServerSimulator& sim) {
      const auto codes = sim.Codes();
      return std::count(codes.begin(), codes.end(), CMD_EVENT);
    };
    const auto before = events(sim_);
    const PostResult posted = session_->PostPacket(CMD_EVENT, Bytes(27, 0x17));
    EXPECT_TRUE(posted.queued);
    EXPECT_TRUE(
        sim_.WaitUntil([&](const ServerSimulator& sim) { return events(sim) > before; }, 5000))
        << "event " << posted.sequence;
    return posted.sequence;
  }

  // Real time passes for a moment: enough for the session to act, if it were to.
  static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

  // The sequence numbers onConfirmed has had, in its order.
  std::vector<uint64_t> Confirmed() {
    std::lock_guard lock(confirmedMutex_);
    return confirmed_;
  }

  platform::ManualClock clock_{1000};
  testing::RecordingWindow window_;
  DriverState state_;
  testing::TempDir dir_;
  ServerSimulator sim_;
  SessionTimings timings_;
  DriverMetrics metrics_;
  std::mutex confirmedMutex_;
  std::vector<uint64_t> confirmed_;
  std::unique_ptr<cl> session_;  // last: it goes first
};

TEST_F(SessionTest, HelloPacketsInOrderAndNumbersGoOnAcrossConnections) {
  StartOnline();
  auto packets = sim_.Packets();
  ASSERT_EQ(CodesOf(packets), kHelloCodes);
  for (uint64_t i = 0; i < 4; ++i)
    EXPECT_EQ(packets[i].sequence, i);
  EXPECT_EQ(packets[0].payload, (Bytes{0x12, 0x00}));
  EXPECT_EQ(packets[1].payload, (Bytes{5, 'C', 'O', 'M', '1', '2', 0, 1}));
  EXPECT_EQ(packets[2].payload, (Bytes{1}));  // 257 modulo 256
  EXPECT_EQ(packets[3].payload, (Bytes{8, 0, 1, 0, 3, 0, 0xA3, 0}));
  EXPECT_EQ(window_.Texts(), (std::vector<std::string>{kLogConnecting, kLogConnected}));
  // A connection moves the spool re-send time one day back, so a spool file goes at once.
  EXPECT_DOUBLE_EQ(state_.SpoolResendTime(), ToOleDate(clock_.LocalNow()) - 1.0);

  // CMD_DROP closes the connection at once, without waiting for the clock.
  sim_.QueueAnswer(CMD_DROP);
  session_->PostPacket(CMD_EVENT, Bytes(27, 1));
  ASSERT_TRUE(
      sim_.WaitUntil([](const ServerSimulator& sim) { return !sim.ClientConnected(); }, 5000));
  EXPECT_FALSE(session_->Online());
  Settle();
  EXPECT_EQ(sim_.Connections(), 1);

  // The next connection begins with its hello group, numbered on from the
  // event; the event the drop did not confirm follows with the next number.
  clock_.Advance(kPastReconnectDelay);
  ASSERT_TRUE(sim_.WaitForPackets(10, 5000));
  packets = OrderedOfConnection(sim_.Packets(), 2);
  ASSERT_EQ(packets.size(), 5u);
  EXPECT_EQ(CodesOf(std::vector<ServerPacket>(packets.begin(), packets.begin() + 4)), kHelloCodes);
  for (uint64_t i = 0; i < 5; ++i)
    EXPECT_EQ(packets[i].sequence, 5 + i);
  EXPECT_EQ(packets[4].code, CMD_EVENT);
  EXPECT_EQ(packets[4].payload, Bytes(27, 1));
  EXPECT_TRUE(sim_.Violations().empty());
}

// The figures the session keeps for the metrics: packets written, answers,
// the ring's depth, the online flag, and every way an online session goes
// offline counted once under its cause.
TEST_F(SessionTest, MetricsCountPacketsAnswersAndEveryDropUnderItsCause) {
  StartOnline();
  EXPECT_TRUE(metrics_.serverOnline.load());
  ASSERT_TRUE(Eventually([&] { return metrics_.serverAnswers.load() == 4u; }));
  EXPECT_EQ(metrics_.packetsSent.load(), 4u) << "the hello group";
  EXPECT_EQ(metrics_.lastServerAnswerMs.load(), clock_.MonotonicMs());
  PostEventAndWait();
  ASSERT_TRUE(Eventually([&] { return metrics_.serverAnswers.load() == 5u; }));
  EXPECT_EQ(metrics_.packetsSent.load(), 5u);
  EXPECT_EQ(metrics_.sendRingPackets.load(), 0);

  struct Case {
    const char* what;
    std::function<void()> drop;
    SessionDropCause cause;
  };
  const auto post = [&] { session_->PostPacket(CMD_EVENT, Bytes(27, 0)); };
  const Case cases[] = {
      {"CMD_DROP", [&] { sim_.QueueAnswer(CMD_DROP), post(); }, SessionDropCause::kServerCommand},
      {"CMD_SERVER_DISCONNECT", [&] { sim_.QueueAnswer(CMD_SERVER_DISCONNECT), post(); },
       SessionDropCause::kServerCommand},
      {"half a frame, then a close", [&] { sim_.QueueMalformed(Malformed::kHalfFrame), post(); },
       SessionDropCause::kReadFailure},
      {"a connection reset before a packet is written",
       [&] {
         sim_.CloseClient(/*reset=*/true);
         ASSERT_TRUE(
             sim_.WaitUntil([](const ServerSimulator& s) { return !s.ClientConnected(); }, 5000));
         post();
       },
       SessionDropCause::kWriteFailure},
      {"a server that stops answering", [&] { sim_.SetSilent(true), post(); },
       SessionDropCause::kErrors},
  };
  uint64_t expected[kSessionDropCauses] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.drop();
    ASSERT_TRUE(Eventually([&] { return !session_->Online(); }));
    ++expected[static_cast<int>(c.cause)];
    for (int cause = 0; cause < kSessionDropCauses; ++cause)
      EXPECT_EQ(metrics_.sessionDrops[cause].load(), expected[cause]) << "cause " << cause;
    EXPECT_FALSE(metrics_.serverOnline.load());
    sim_.SetSilent(false);
    // The next connection: four hello packets, the data packets the last one
    // left unanswered or unconfirmed and, the clock having moved, one
    // keep-alive test, all answered before the next case begins.
    const uint64_t answers = metrics_.serverAnswers.load();
    const int connection = sim_.Connections() + 1;
    clock_.Advance(kPastReconnectDelay);
    ASSERT_TRUE(Eventually([&] {
      const auto packets = OfConnection(sim_.Packets(), connection);
      return packets.size() >= 5 && packets.back().code == CMD_TEST &&
             metrics_.serverAnswers.load() == answers + packets.size();
    }));
    EXPECT_TRUE(metrics_.serverOnline.load());
  }

  // Stopping is no drop.
  session_->Stop();
  EXPECT_FALSE(metrics_.serverOnline.load());
  for (int cause = 0; cause < kSessionDropCauses; ++cause)
    EXPECT_EQ(metrics_.sessionDrops[cause].load(), expected[cause]) << "cause " << cause;

  // Packets posted while no connection takes them wait in the ring, counted there.
  DriverMetrics idleMetrics;
  cl::Options options;
  options.metrics = &idleMetrics;
  cl idle(state_, window_, clock_, options);
  idle.PostPacket(CMD_EVENT, Bytes(27, 0));
  idle.PostPacket(CMD_EVENT, Bytes(27, 0));
  EXPECT_EQ(idleMetrics.sendRingPackets.load(), 2);
}

TEST_F(SessionTest, AfterReconnectionTheHelloGroupThenTheRingInOrderAcrossTheWrap) {
  StartOnline();
  // The server goes away; the next keep-alive test finds the connection closed.
  sim_.Stop();
  clock_.Advance(600);
  ASSERT_TRUE(Eventually([&] { return !session_->Online(); }));

  // The ring's head is at slot 0 still (the hello group is kept apart), so
  // 400 packets fill it; the next is refused and its number used up.
  for (uint64_t n = 0; n < 400; ++n) {
    const PostResult posted = session_->PostPacket(CMD_EVENT, Bytes(27, static_cast<uint8_t>(n)));
    ASSERT_TRUE(posted.queued) << n;
    ASSERT_EQ(posted.sequence, n);
  }
  const PostResult refused = session_->PostPacket(CMD_EVENT, Bytes(27, 0));
  EXPECT_FALSE(refused.queued);
  EXPECT_EQ(refused.sequence, 400u);
  EXPECT_EQ(session_->QueuedPackets(), 400u);

  // The failed attempts in between leave no hello group behind.
  for (int attempt = 0; attempt < 3; ++attempt) {
    clock_.Advance(kPastReconnectDelay);
    ASSERT_TRUE(window_.WaitForText(kLogConnecting, 2 + attempt));
  }
  ASSERT_TRUE(sim_.Start(sim_.Port()));
  clock_.Advance(kPastReconnectDelay);
  ASSERT_TRUE(sim_.WaitUntil(
      [](const ServerSimulator& sim) { return OfConnection(sim.Packets(), 2).size() >= 404; },
      20000))
      << sim_.Packets().size() << " packets, " << sim_.Connections() << " connections, "
      << session_->QueuedPackets() << " queued";
  Settle();
  // Without the keep-alive tests the moved clock makes due.
  std::vector<ServerPacket> packets;
  for (const ServerPacket& packet : OfConnection(sim_.Packets(), 2)) {
    if (packet.code != CMD_TEST)
      packets.push_back(packet);
  }
  ASSERT_EQ(packets.size(), 404u);
  EXPECT_EQ(CodesOf(std::vector<ServerPacket>(packets.begin(), packets.begin() + 4)), kHelloCodes);
  // Numbered on from the first connection's hello group, strictly increasing.
  for (uint64_t i = 0; i < 404; ++i)
    ASSERT_EQ(packets[i].sequence, 4 + i) << i;
  for (uint64_t i = 4; i < 404; ++i) {
    ASSERT_EQ(packets[i].code, CMD_EVENT) << i;
    ASSERT_EQ(packets[i].payload, Bytes(27, static_cast<uint8_t>(i - 4))) << i;
  }
  EXPECT_TRUE(sim_.Violations().empty());
}

TEST_F(SessionTest, KeepAliveTestsOnlyAfterAcceptanceWithAnEmptyRingAndSpacedOut) {
  sim_.SetAccept(false);
  StartOnline();
  clock_.Advance(1000);
  Settle();
  auto codes = sim_.Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), CMD_TEST), 0) << "no test before acceptance";

  // The next answer accepts the session; the clock is already past the interval.
  sim_.QueueAnswer(CMD_ACCEPTED);
  session_->PostPacket(CMD_PORT_STATE, PortStatePayload("12", 1));
  auto tests = [](const ServerSimulator& sim) {
    const auto codes = sim.Codes();
    return std::count(codes.begin(), codes.end(), CMD_TEST);
  };
  ASSERT_TRUE(sim_.WaitUntil([&](const ServerSimulator& sim) { return tests(sim) == 1; }, 5000));
  Settle();
  EXPECT_EQ(tests(sim_), 1) << "the clock has not moved: no second test";

  // With packets in the ring, the test waits until the ring is empty.
  for (int i = 0; i < 30; ++i)
    session_->PostPacket(CMD_EVENT, Bytes(27, 0));
  clock_.Advance(501);
  ASSERT_TRUE(sim_.WaitUntil([&](const ServerSimulator& sim) { return tests(sim) == 2; }, 5000));
  Settle();
  const auto packets = sim_.Packets();
  EXPECT_EQ(tests(sim_), 2);
  ASSERT_GE(packets.size(), 31u);
  for (size_t i = packets.size() - 31; i + 1 < packets.size(); ++i)
    EXPECT_EQ(packets[i].code, CMD_EVENT) << i;
  EXPECT_EQ(packets.back().code, CMD_TEST);
  for (const ServerPacket& packet : packets) {
    if (packet.code == CMD_TEST) {
      EXPECT_EQ(packet.sequence, 0u);
      EXPECT_EQ(packet.wireSize, 39u);
    }
  }
  // The tests did not use up sequence numbers: the hello group had 0-3, the
  // port state 4, the events 5-34.
  EXPECT_EQ(packets[packets.size() - 2].sequence, 34u);
}

TEST_F(SessionTest, AnswersFramedWith0xF0CountLikeOthers) {
  sim_.SetF0Framing(true);
  StartOnline();
  clock_.Advance(501);
  ASSERT_TRUE(sim_.WaitUntil(
      [](const ServerSimulator& sim) { return sim.Codes().back() == CMD_TEST; }, 5000));
  EXPECT_EQ(session_->NetworkErrors(), 0);
}

TEST_F(SessionTest, QueryIsAnsweredByOneReplyBehindTheQueuedPackets) {
  StartOnline();
  sim_.QueueAnswer(CMD_QUERY);
  for (int i = 0; i < 3; ++i)
    session_->PostPacket(CMD_EVENT, Bytes(27, 0));
  ASSERT_TRUE(sim_.WaitForPackets(8, 5000));
  Settle();
  const auto packets = sim_.Packets();
  ASSERT_EQ(packets.size(), 8u);
  EXPECT_EQ(CodesOf(packets),
            (std::vector<int32_t>{CMD_HELLO, CMD_PORT_STATE, CMD_FIRST_NUMBER, CMD_VERSION,
                                  CMD_EVENT, CMD_EVENT, CMD_EVENT, CMD_QUERY_REPLY}));
  EXPECT_EQ(packets[7].wireSize, 39u);
  EXPECT_TRUE(packets[7].payload.empty());
  EXPECT_EQ(packets[7].sequence, 7u);
}

TEST_F(SessionTest, SilentServerDropsTheSessionAfterMoreThan20MissingAnswers) {
  sim_.SetSilent(true);
  StartSession();
  ASSERT_TRUE(window_.WaitForText(kLogNetworkErrors));
  EXPECT_TRUE(Eventually([&] { return !session_->Online(); }));
  EXPECT_EQ(window_.Count(kLogConnecting), 1);
  clock_.Advance(kPastReconnectDelay);
  ASSERT_TRUE(window_.WaitForText(kLogConnecting, 2));
  const auto texts = window_.Texts();
  EXPECT_EQ(
      std::vector<std::string>(texts.begin(), texts.begin() + 4),
      (std::vector<std::string>{kLogConnecting, kLogConnected, kLogNetworkErrors, kLogConnecting}));
}

TEST_F(SessionTest, ServerDisconnectHoldsTheNextAttemptForTheFullDelay) {
  StartOnline();
  sim_.QueueAnswer(CMD_SERVER_DISCONNECT);
  session_->PostPacket(CMD_EVENT, Bytes(27, 0));
  ASSERT_TRUE(window_.WaitForText(kLogServerDisconnect));
  EXPECT_FALSE(session_->Online());
  EXPECT_EQ(session_->NetworkErrors(), 0);
  clock_.Advance(5000);
  Settle();
  EXPECT_EQ(window_.Count(kLogConnecting), 1) << "not more than 5000 ms yet";
  clock_.Advance(1);
  ASSERT_TRUE(window_.WaitForText(kLogConnecting, 2));
  ASSERT_TRUE(
      sim_.WaitUntil([](const ServerSimulator& sim) { return sim.Connections() == 2; }, 5000));
}

TEST_F(SessionTest, DeniedIsLoggedOnceAndNoAttemptFollows) {
  sim_.SetDeny(true);
  StartSession();
  ASSERT_TRUE(window_.WaitForText(kLogDenied));
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(kPastReconnectDelay);
    Settle();
  }
  EXPECT_EQ(window_.Count(kLogDenied), 1);
  EXPECT_EQ(window_.Count(kLogConnecting), 1);
  EXPECT_EQ(sim_.Connections(), 1);
  EXPECT_FALSE(sim_.ClientConnected());
  EXPECT_FALSE(session_->Online());
  // Producers go on posting; nothing is sent.
  EXPECT_TRUE(session_->PostPacket(CMD_EVENT, Bytes(27, 0)).queued);
}

TEST_F(SessionTest, AFailedWriteKeepsThePacketAtTheHead) {
  StartOnline();
  sim_.CloseClient(/*reset=*/true);
  ASSERT_TRUE(
      sim_.WaitUntil([](const ServerSimulator& sim) { return !sim.ClientConnected(); }, 5000));
  const PostResult posted = session_->PostPacket(CMD_EVENT, Bytes(27, 9));
  ASSERT_TRUE(Eventually([&] { return !session_->Online(); }));
  EXPECT_EQ(session_->QueuedPackets(), 1u);
  EXPECT_FALSE(session_->PacketWritten(posted.sequence));
  EXPECT_GE(session_->NetworkErrors(), 1);

  clock_.Advance(kPastReconnectDelay);
  ASSERT_TRUE(sim_.WaitForPackets(9, 5000));
  const auto packets = OrderedOfConnection(sim_.Packets(), 2);
  ASSERT_EQ(packets.size(), 5u);
  EXPECT_EQ(CodesOf(std::vector<ServerPacket>(packets.begin(), packets.begin() + 4)), kHelloCodes);
  EXPECT_EQ(packets[4].code, CMD_EVENT);
  EXPECT_EQ(packets[4].payload, Bytes(27, 9));
  // The session marks the packet once its write has returned, which may be
  // just after the server has read it.
  EXPECT_TRUE(Eventually([&] { return session_->PacketWritten(posted.sequence); }));
}

// A server that goes down with packets it has read but not yet handled (a
// crash with them in its receive buffer) never answers them. The data
// packets it left unanswered, or answered with something that is no packet,
// go again first on the next connection, right after its hello group; those it
// confirmed do not. Hello packets belong to their connection and are not
// repeated. Each data packet is confirmed once, by the server that took it.
TEST_F(SessionTest, DataPacketsAServerLeftUnconfirmedGoFirstAfterTheNextHelloGroup) {
  enum class Answer { kNone, kConfirm, kNoPacket };
  struct Case {
    const char* name;
    // How the first server answers before it goes: nothing, or everything
    // as usual, or the data packets with a frame that holds no packet.
    Answer answer;
  };
  for (const Case& c : {Case{"unanswered", Answer::kNone}, Case{"confirmed", Answer::kConfirm},
                        Case{"data answered with no packet", Answer::kNoPacket}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(confirmedMutex_);
      confirmed_.clear();
    }
    const uint64_t answers = metrics_.serverAnswers.load();
    platform::TcpListener crashing;
    ASSERT_TRUE(crashing.Listen("127.0.0.1", 0, nullptr));
    const uint16_t port = crashing.Port();
    WriteIni(port);
    StartSession();
    platform::WakeSignal never;
    ASSERT_EQ(crashing.WaitForClient(&never, 5000), platform::IoResult::kOk);
    platform::TcpConnection peer(crashing.AcceptWaiting(), &never);
    ASSERT_TRUE(Eventually([&] { return session_->Online(); }));
    const PostResult first = session_->PostPacket(CMD_EVENT, Bytes(27, 1));
    const PostResult second = session_->PostPacket(CMD_MEASUREMENT, Bytes(23, 2));

    // The four hello packets and both data packets, each answered as the case says.
    Bytes input;
    for (int i = 0; i < 6; ++i) {
      const Bytes packet = ReadPacket(peer, input, 5000);
      ASSERT_FALSE(packet.empty()) << i;
      if (c.answer == Answer::kConfirm ||
          (c.answer == Answer::kNoPacket && !IsDataCode(PacketCode(packet)))) {
        ASSERT_TRUE(AnswerAsTheServer(peer, packet));
      } else if (c.answer == Answer::kNoPacket) {
        // A whole frame whose content lacks the packet's start marker.
        Bytes content = BuildPacket(CMD_SPOOL_ACK, 0, {});
        content[0] = 0;
        const Bytes answer = BuildFrame(content);
        ASSERT_EQ(peer.WriteAll(answer.data(), answer.size(), 1000), platform::IoResult::kOk);
      }
    }
    std::vector<uint64_t> confirmed;
    if (c.answer == Answer::kConfirm) {
      ASSERT_TRUE(Eventually([&] { return metrics_.serverAnswers.load() == answers + 6; }));
      confirmed = {first.sequence, second.sequence};
    } else if (c.answer == Answer::kNoPacket) {
      // One more event, confirmed: once its answer is read, so are the two
      // before it, and it settles only itself.
      const PostResult third = session_->PostPacket(CMD_EVENT, Bytes(27, 3));
      ASSERT_TRUE(AnswerAsTheServer(peer, ReadPacket(peer, input, 5000)));
      confirmed = {third.sequence};
      ASSERT_TRUE(Eventually([&] { return Confirmed() == confirmed; }));
    } else {
      Settle();
    }
    EXPECT_EQ(Confirmed(), confirmed);
    peer.Close();
    crashing.Close();
    // With nothing left to send, the next keep-alive test finds the connection gone.
    clock_.Advance(501);
    ASSERT_TRUE(Eventually([&] { return !session_->Online(); }));

    ServerSimulator after;
    ASSERT_TRUE(after.Start(port));
    clock_.Advance(kPastReconnectDelay);
    const size_t expected = c.answer == Answer::kConfirm ? 4 : 6;
    ASSERT_TRUE(after.WaitForPackets(expected, 5000));
    Settle();
    // The keep-alive test that the moved clock makes due at once is left out.
    std::vector<ServerPacket> packets;
    for (const ServerPacket& packet : after.Packets()) {
      if (packet.code != CMD_TEST)
        packets.push_back(packet);
    }
    ASSERT_EQ(packets.size(), expected);
    EXPECT_EQ(CodesOf(std::vector<ServerPacket>(packets.begin(), packets.begin() + 4)),
              kHelloCodes);
    if (c.answer != Answer::kConfirm) {
      EXPECT_EQ(packets[4].code, CMD_EVENT);
      EXPECT_EQ(packets[4].payload, Bytes(27, 1));
      EXPECT_EQ(packets[5].code, CMD_MEASUREMENT);
      EXPECT_EQ(packets[5].sequence, packets[4].sequence + 1);
    }
    if (c.answer != Answer::kConfirm) {
      confirmed.push_back(first.sequence);
      confirmed.push_back(second.sequence);
    }
    EXPECT_EQ(Confirmed(), confirmed) << "confirmed once each";
    EXPECT_TRUE(after.Violations().empty());
    session_.reset();
  }
}

// The server's session commands as answers to a data packet confirm nothing:
// CMD_DROP and CMD_SERVER_DISCONNECT send it again first on the next
// connection, where it is confirmed; after CMD_DENIED no connection follows
// and it stays unconfirmed.
TEST_F(SessionTest, ASessionCommandAnsweringADataPacketLeavesItUnconfirmed) {
  struct Case {
    int32_t answer;
    bool reconnects;
  };
  StartOnline();
  EXPECT_TRUE(Confirmed().empty()) << "hello packets are no data";
  const uint64_t plain = PostEventAndWait();
  ASSERT_TRUE(Eventually([&] { return Confirmed() == std::vector<uint64_t>{plain}; }));
  uint8_t fill = 0;
  for (const Case c :
       {Case{CMD_DROP, true}, Case{CMD_SERVER_DISCONNECT, true}, Case{CMD_DENIED, false}}) {
    SCOPED_TRACE(c.answer);
    const std::vector<uint64_t> before = Confirmed();
    const int connections = sim_.Connections();
    sim_.QueueAnswer(c.answer);
    const Bytes payload(27, ++fill);
    const PostResult posted = session_->PostPacket(CMD_EVENT, payload);
    ASSERT_TRUE(Eventually([&] { return !session_->Online(); }));
    clock_.Advance(kPastReconnectDelay);
    if (!c.reconnects) {
      Settle();
      EXPECT_EQ(sim_.Connections(), connections);
      EXPECT_EQ(Confirmed(), before);
      continue;
    }
    ASSERT_TRUE(Eventually([&] {
      const auto packets = OfConnection(sim_.Packets(), connections + 1);
      return packets.size() >= 5 && sim_.AnswersSent() == static_cast<int>(sim_.Packets().size());
    }));
    const auto packets = OfConnection(sim_.Packets(), connections + 1);
    EXPECT_EQ(CodesOf(std::vector<ServerPacket>(packets.begin(), packets.begin() + 4)),
              kHelloCodes);
    EXPECT_EQ(packets[4].code, CMD_EVENT);
    EXPECT_EQ(packets[4].payload, payload);
    std::vector<uint64_t> expected = before;
    expected.push_back(posted.sequence);
    ASSERT_TRUE(Eventually([&] { return Confirmed() == expected; })) << Confirmed().size();
  }
  EXPECT_TRUE(sim_.Violations().empty());
}

// At most cl::kMostUnanswered packets wait for answers: a server that reads
// but does not answer gets no more, and each answer lets one more go. Nothing
// is given up meanwhile; every event arrives once, in order.
TEST_F(SessionTest, AtMostTheUnansweredCapWaitsForAnswers) {
  timings_.errorLimit = 1000000;  // missing answers do not end the connection here
  timings_.readTimeoutMs = 10;
  platform::TcpListener listener;
  ASSERT_TRUE(listener.Listen("127.0.0.1", 0, nullptr));
  WriteIni(listener.Port());
  StartSession();
  platform::WakeSignal never;
  ASSERT_EQ(listener.WaitForClient(&never, 5000), platform::IoResult::kOk);
  platform::TcpConnection peer(listener.AcceptWaiting(), &never);
  ASSERT_TRUE(Eventually([&] { return session_->Online(); }));
  constexpr size_t kEvents = cl::kMostUnanswered + 10;
  for (size_t i = 0; i < kEvents; ++i)
    ASSERT_TRUE(session_->PostPacket(CMD_EVENT, Bytes(27, static_cast<uint8_t>(i))).queued);

  Bytes input;
  std::vector<Bytes> received;
  const auto receive = [&](size_t count) {
    for (size_t i = 0; i < count; ++i) {
      received.push_back(ReadPacket(peer, input, 5000));
      ASSERT_FALSE(received.back().empty()) << received.size();
    }
  };
  receive(cl::kMostUnanswered);  // the hello group and the first events
  EXPECT_TRUE(ReadPacket(peer, input, 200).empty()) << "no more before an answer";
  EXPECT_EQ(session_->QueuedPackets(), kEvents + cl::kHelloPackets - cl::kMostUnanswered)
      << "the hello group is no ring packet";

  ASSERT_TRUE(AnswerAsTheServer(peer, received[0]));
  receive(1);
  EXPECT_TRUE(ReadPacket(peer, input, 200).empty()) << "one answer, one more packet";

  // Every answer at last. The session reads one answer a step in which it
  // sends (a packet, or a keep-alive test once the clock has moved): the rest
  // follow, and every event is confirmed once, in order.
  for (size_t i = 1; i < received.size(); ++i)
    ASSERT_TRUE(AnswerAsTheServer(peer, received[i]));
  // Confirmed by the poster's numbers, 0 on; on the wire they follow the
  // hello group's.
  std::vector<uint64_t> expected;
  std::vector<uint64_t> expectedOnTheWire;
  for (uint64_t sequence = 0; sequence < kEvents; ++sequence) {
    expected.push_back(sequence);
    expectedOnTheWire.push_back(cl::kHelloPackets + sequence);
  }
  for (int round = 0; round < 1000 && Confirmed() != expected; ++round) {
    const Bytes packet = ReadPacket(peer, input, 20);
    if (packet.empty()) {
      clock_.Advance(501);
      continue;
    }
    received.push_back(packet);
    ASSERT_TRUE(AnswerAsTheServer(peer, packet));
  }
  EXPECT_EQ(Confirmed(), expected);
  std::vector<uint64_t> events;
  for (size_t i = 0; i < received.size(); ++i) {
    const int32_t code = PacketCode(received[i]);
    if (i < cl::kHelloPackets)
      EXPECT_EQ(code, kHelloCodes[i]) << i;
    else if (code != CMD_TEST)
      events.push_back(PacketSequence(received[i]));
  }
  EXPECT_EQ(events, expectedOnTheWire) << "each event once, in order";
  EXPECT_TRUE(session_->Online());
}

TEST_F(SessionTest, AChangedPortTakesEffectAtTheNextAttempt) {
  ServerSimulator other;
  ASSERT_TRUE(other.Start(0));
  StartOnline();
  WriteIni(other.Port());
  sim_.QueueAnswer(CMD_DROP);
  session_->PostPacket(CMD_EVENT, Bytes(27, 0));
  ASSERT_TRUE(Eventually([&] { return !session_->Online(); }));
  clock_.Advance(kPastReconnectDelay);
  ASSERT_TRUE(other.WaitForPackets(5, 5000));
  std::vector<int32_t> expected = kHelloCodes;
  expected.push_back(CMD_EVENT);
  // A keep-alive test may follow once the session is idle: the clock has
  // gone past its interval.
  std::vector<int32_t> codes = CodesOf(other.Packets());
  std::erase(codes, CMD_TEST);
  EXPECT_EQ(codes, expected) << "the dropped event after the hello group";
  EXPECT_EQ(sim_.Connections(), 1);
}

// A server that accepts and closes at once, attempt after attempt (starting
// up, overloaded): no hello group is left behind by any of them. The first
// connection that holds carries one hello group first, then the events in
// the order they were posted, its numbers strictly increasing.
TEST_F(SessionTest, ConnectionsThatCloseAtOnceLeaveNoHelloGroupBehind) {
  sim_.SetCloseOnAccept(true);
  StartSession();
  for (uint8_t n = 0; n < 3; ++n)
    ASSERT_TRUE(session_->PostPacket(CMD_EVENT, Bytes(27, n)).queued);
  constexpr int kFailedConnections = 5;
  for (int attempt = 2; attempt <= kFailedConnections; ++attempt) {
    ASSERT_TRUE(
        Eventually([&] { return sim_.Connections() == attempt - 1 && !session_->Online(); }));
    clock_.Advance(kPastReconnectDelay);
    ASSERT_TRUE(window_.WaitForText(kLogConnecting, attempt));
  }
  ASSERT_TRUE(Eventually([&] { return sim_.Connections() == kFailedConnections; }));
  sim_.SetCloseOnAccept(false);
  ASSERT_TRUE(Eventually([&] { return !session_->Online(); }));
  clock_.Advance(kPastReconnectDelay);
  ASSERT_TRUE(sim_.WaitUntil(
      [](const ServerSimulator& sim) {
        return OfConnection(sim.Packets(), kFailedConnections + 1).size() >= 7;
      },
      5000));
  Settle();
  std::vector<ServerPacket> packets;
  for (const ServerPacket& packet : OfConnection(sim_.Packets(), kFailedConnections + 1)) {
    if (packet.code != CMD_TEST)
      packets.push_back(packet);
  }
  ASSERT_EQ(packets.size(), 7u);
  EXPECT_EQ(CodesOf(std::vector<ServerPacket>(packets.begin(), packets.begin() + 4)), kHelloCodes);
  for (size_t i = 4; i < 7; ++i)
    EXPECT_EQ(packets[i].payload, Bytes(27, static_cast<uint8_t>(i - 4))) << i;
  for (size_t i = 1; i < packets.size(); ++i)
    EXPECT_GT(packets[i].sequence, packets[i - 1].sequence) << i;
  EXPECT_TRUE(sim_.Violations().empty());
}

// A server that trickles a large answer is given up once the answer's time
// (a base and a share per KiB) has run out, not after the minutes the whole
// answer would take; the next attempt follows the usual rule.
TEST_F(SessionTest, AnAnswerThatTricklesInIsGivenUp) {
  // Each 50000-byte chunk may take three reads of 1 s: 20 kB a second keeps
  // every chunk within that, so only the answer's own time ends it.
  timings_.readTimeoutMs = 1000;
  timings_.answerBodyBaseMs = 200;
  timings_.answerBodyMsPerKiB = 1;  // 1 MB: about 1.2 s in all, against 50 s at its pace
  StartOnline();
  sim_.QueueMalformed(Malformed::kSlowBody);
  const auto asked = std::chrono::steady_clock::now();
  session_->PostPacket(CMD_EVENT, Bytes(27, 7));
  ASSERT_TRUE(Eventually([&] { return !session_->Online(); }, 10000));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  EXPECT_EQ(metrics_.sessionDrops[static_cast<int>(SessionDropCause::kReadFailure)].load(), 1u);
  clock_.Advance(kPastReconnectDelay);
  ASSERT_TRUE(sim_.WaitUntil(
      [](const ServerSimulator& sim) { return OfConnection(sim.Packets(), 2).size() >= 5; }, 5000));
  EXPECT_EQ(OfConnection(sim_.Packets(), 2)[4].payload, Bytes(27, 7)) << "sent again";
}

TEST_F(SessionTest, AnUnreachableServerLogsOneLinePerAttempt) {
  sim_.Stop();  // its port now refuses connections
  StartSession();
  ASSERT_TRUE(window_.WaitForText(kLogConnecting));
  for (int attempt = 2; attempt <= 3; ++attempt) {
    Settle();
    EXPECT_EQ(window_.Count(kLogConnecting), attempt - 1);
    clock_.Advance(kPastReconnectDelay);
    ASSERT_TRUE(window_.WaitForText(kLogConnecting, attempt));
  }
  Settle();
  EXPECT_EQ(window_.Texts(), std::vector<std::string>(3, kLogConnecting));
}

TEST_F(SessionTest, BadFramesFromTheServerNeverStopTheSession) {
  struct Case {
    const char* name;
    Malformed kind;
    bool closes;  // the driver gives the connection up
  };
  const Case cases[] = {
      {"wrong marker", Malformed::kWrongMarker, false},
      {"zero length", Malformed::kZeroLength, false},
      {"negative length", Malformed::kNegativeLength, true},
      {"length above the bound", Malformed::kHugeLength, true},
      {"garbage", Malformed::kGarbage, true},
      {"half a frame, then closed", Malformed::kHalfFrame, true},
      {"a 120000-byte answer", Malformed::kBigBody, false},
  };
  // Missing answers after the in-step cases must not drop the session by the
  // error count here: each case shows what the frame itself does.
  timings_.errorLimit = 1000000;
  // No keep-alive test either: one sent between the reconnection and the probe
  // would take the malformed answer meant for the probe.
  timings_.testIntervalMs = 0x7FFFFFFF;
  StartOnline();
  bool reconnected = true;  // the connection has just been made
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection's hello group sent and every packet so far answered: the
    // malformed frame answers the probe, not a packet whose answer is still
    // on its way, and the probe is not posted before the hello group.
    ASSERT_TRUE(Eventually([&] {
      const auto packets = sim_.Packets();
      const auto current = OfConnection(packets, sim_.Connections());
      const bool helloDone =
          !reconnected || std::any_of(current.begin(), current.end(),
                                      [](const ServerPacket& p) { return p.code == CMD_VERSION; });
      return session_->Online() && session_->QueuedPackets() == 0 && helloDone &&
             sim_.AnswersSent() == static_cast<int>(packets.size());
    }));
    reconnected = c.closes;
    sim_.QueueMalformed(c.kind);
    const uint64_t probe = session_->PostPacket(CMD_EVENT, Bytes(27, 0)).sequence;
    ASSERT_TRUE(Eventually([&] { return session_->PacketWritten(probe); }));
    const int connections = sim_.Connections();
    if (c.closes) {
      ASSERT_TRUE(
          sim_.WaitUntil([](const ServerSimulator& sim) { return !sim.ClientConnected(); }, 5000));
      ASSERT_TRUE(Eventually([&] { return !session_->Online(); }));
      Settle();
      EXPECT_EQ(sim_.Connections(), connections) << "the usual delay before the next attempt";
      clock_.Advance(kPastReconnectDelay);
    } else {
      Settle();
      EXPECT_TRUE(session_->Online());
    }
    // The session is back in business, after a reconnection at most.
    const Bytes next(27, static_cast<uint8_t>(0x40 + (&c - cases)));
    session_->PostPacket(CMD_EVENT, next);
    ASSERT_TRUE(Eventually([&] {
      for (const ServerPacket& packet : sim_.Packets()) {
        if (packet.code == CMD_EVENT && packet.payload == next)
          return true;
      }
      return false;
    }));
    EXPECT_EQ(sim_.Connections(), connections + (c.closes ? 1 : 0));
  }
  EXPECT_TRUE(sim_.Violations().empty());
}

TEST_F(SessionTest, SpoolAckDeletesTheLastSpoolFileOnlyWhenItExists) {
  StartOnline();
  const std::string spool = dir_.File("5265C00.dd8");
  dir_.Write("5265C00.dd8", "x");
  state_.SetLastSpoolPath(spool);
  state_.SetSpoolResendTime(12345.0);
  clock_.Advance(60000);
  PostEventAndWait();  // answered with CMD_SPOOL_ACK
  const double dayBefore = ToOleDate(clock_.LocalNow()) - 1.0;
  ASSERT_TRUE(Eventually([&] { return state_.SpoolResendTime() == dayBefore; }));
  EXPECT_FALSE(platform::FileExists(spool));

  // Gone already: nothing changes, not even the re-send time.
  state_.SetSpoolResendTime(777.0);
  PostEventAndWait();
  PostEventAndWait();  // its answer is handled before the next packet goes
  EXPECT_EQ(state_.SpoolResendTime(), 777.0);
}

// --- Shutdown from another thread. ---

TEST_F(SessionTest, StopEndsAConnectInProgress) {
  // A listener whose backlog is full lets a further connect hang.
  platform::TcpListener full;
  ASSERT_TRUE(full.Listen("127.0.0.1", 0, nullptr, 0));
  std::vector<std::unique_ptr<platform::TcpConnection>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::make_unique<platform::TcpConnection>());
    if (!waiting.back()->Connect("127.0.0.1", full.Port(), 100, nullptr))
      break;
  }
  WriteIni(full.Port());
  timings_.connectTimeoutMs = 20000;
  StartSession();
  ASSERT_TRUE(window_.WaitForText(kLogConnecting));
  Settle();
  EXPECT_FALSE(session_->Online());
  const auto start = std::chrono::steady_clock::now();
  session_->Stop();
  session_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(SessionTest, StopEndsAReadInProgressAndNothingReachesTheWindowAfter) {
  sim_.SetSilent(true);
  timings_.readTimeoutMs = 20000;
  StartSession();
  ASSERT_TRUE(sim_.WaitForPackets(1, 5000));
  Settle();
  const auto start = std::chrono::steady_clock::now();
  session_->Stop();
  EXPECT_FALSE(session_->Online());
  const auto texts = window_.Texts();
  session_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(window_.Texts(), texts);
  EXPECT_FALSE(sim_.ClientConnected() && sim_.Connections() > 1);
}

TEST_F(SessionTest, StopReleasesAHandOffTheWindowNeverRuns) {
  // The window thread (this one) is busy and never runs the hand-off.
  HandOffWindow handOff(window_, [] {});
  StartSession(&handOff);
  Settle();
  const auto start = std::chrono::steady_clock::now();
  session_->Stop();
  handOff.Close();
  session_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(window_.Texts().empty());
  EXPECT_EQ(window_.Advances(), 0);
}

TEST_F(SessionTest, HandOffRunsTheWindowCallsOnTheWindowThread) {
  std::mutex mutex;
  std::condition_variable woken;
  bool wake = false;
  HandOffWindow handOff(window_, [&] {
    std::lock_guard lock(mutex);
    wake = true;
    woken.notify_all();
  });
  StartSession(&handOff);
  // This thread plays the window thread's event loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (window_.Count(kLogConnected) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::unique_lock lock(mutex);
    woken.wait_for(lock, std::chrono::milliseconds(10), [&] { return wake; });
    wake = false;
    lock.unlock();
    handOff.RunPending();
  }
  EXPECT_EQ(window_.Texts(), (std::vector<std::string>{kLogConnecting, kLogConnected}));
  session_->Stop();
  handOff.Close();
  session_.reset();
}

}  // namespace
}  // namespace tessar
