// The exported functions against the receiver simulator on an in-memory line.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>

#include "link_fixture.h"
#include "timing.h"

namespace zntlink::testing {
namespace {

using tessar::tools::Fault;
using tessar::tools::ReceiverSimulator;
using Codes = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

const SYSTEMTIME kMessageTime = {2003, 7, 0, 9, 10, 30, 48, 0};

// Returns the codes from index `from` to the end; `from` must not exceed the size of `all`.
Codes Tail(const Codes& all, size_t from) {
  return Codes(all.begin() + static_cast<long>(from), all.end());
}

class ApiTest : public LinkTest {};

// The first six request codes are the init sequence; the getters then read what those answers
// stored.
TEST_F(ApiTest, OpenRunsTheInitSequenceAndBringsTheLinkUp) {
  Open();
  const Codes codes = line->receiver.RequestCodes();
  ASSERT_GE(codes.size(), 6u);
  EXPECT_EQ(Codes(codes.begin(), codes.begin() + 6), (Codes{"S3", "H0", "H1", "S2", "S0", "D0"}));
  EXPECT_EQ(ZNT_GetActivity(session), 1);
  EXPECT_EQ(ZNT_GetCommPort(session), kPort);
  EXPECT_EQ(line->LastBaudRate(), 9600u);
  // Two RTS escapes: the session has two LineControlGroup entries, and each group's default
  // startEscape is kEscapeSetRts.
  EXPECT_EQ(line->Escapes(), (std::vector<uint32_t>{kEscapeSetRts, kEscapeSetRts}));

  FirmwareInfo firmware{};
  ASSERT_EQ(ZNT_GetFirmware(session, &firmware), 1);
  EXPECT_EQ(firmware.major, 3u);
  EXPECT_EQ(firmware.minor, 7u);
  EXPECT_EQ(firmware.serial, 0x00A1B2C3u);
  EXPECT_EQ(ZNT_GetTroubles(session), 0x10000006);
  EXPECT_EQ(ZNT_GetSlotNum(session), 8);
  EXPECT_EQ(ZNT_GetSlotNumActive(session), 2);

  // The link-status entry, then the session entry; no power or slot entry for
  // the first connection.
  const std::string log = SessionLog();
  EXPECT_NE(log.find(" Communication is established\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" Session is established\r\n Chipware: 3.7,Serial#: 00A1B2C3\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Power status"), std::string::npos);
  EXPECT_EQ(log.find("Slot status"), std::string::npos);
}

TEST_F(ApiTest, OpenFailures) {
  struct Case {
    const char* name;
    int port;
    int baud;
    std::function<void(MemoryLine&)> prepare;
    int error;
  } cases[] = {
      {"no such port", 6, 9600, nullptr, ZNT_ERR_RESOURCE},
      {"port 0", 0, 9600, nullptr, ZNT_ERR_RESOURCE},
      {"line settings rejected", kPort, 0, nullptr, ZNT_ERR_LINE_SETTINGS},
      {"receiver silent", kPort, 9600,
       [](MemoryLine& l) { l.receiver.SetFault(Fault::kSilent, true); }, ZNT_ERR_LINK},
      {"CTS missing", kPort, 9600, [](MemoryLine& l) { l.receiver.SetFault(Fault::kCtsOff, true); },
       ZNT_ERR_LINK},
  };
  // Each failure is met many times, as by a driver that tries again every few
  // seconds: every failed open releases its session and its port.
  constexpr int kAttempts = 20;
  // Taken before any case, so every one of the 101 failed opens below must have released its
  // session for the count to match at the end.
  const size_t sessionsBefore = LiveSessionsForTesting();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own line installed under kPort for this iteration only, so a fault set by
    // one case cannot reach the next.
    auto caseLine = std::make_shared<MemoryLine>();
    MemoryPortInstaller caseInstaller(caseLine, kPort);
    if (c.prepare)
      c.prepare(*caseLine);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      int error = -1;
      ASSERT_EQ(ZNT_InitCommEx(c.port, c.baud, &error), nullptr) << attempt;
      ASSERT_EQ(error, c.error) << attempt;
      ASSERT_FALSE(caseLine->IsOpen()) << attempt;
    }
  }
  // The short form fails the same way for a port with no installed line, without reporting an
  // error code.
  EXPECT_EQ(ZNT_InitComm(6), nullptr);
  EXPECT_EQ(LiveSessionsForTesting(), sessionsBefore);
}

TEST_F(ApiTest, FailedFirstConnectionWritesOnlyTheSessionCompletedEntry) {
  line->receiver.SetFault(Fault::kSilent, true);
  int error = 0;
  // Three S3 frames because the attempt count is kDefaultLinkTimeouts[kTimeoutAttempts], index 2,
  // which holds 3.
  EXPECT_EQ(ZNT_InitCommEx(kPort, 9600, &error), nullptr);
  EXPECT_EQ(error, ZNT_ERR_LINK);
  const std::string log = SessionLog();
  EXPECT_NE(log.find(" Session is completed\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Session is established"), std::string::npos);
  // One attempt at the link: the first init request, three times.
  EXPECT_EQ(line->receiver.RequestCodes(), (Codes{"S3", "S3", "S3"}));
}

TEST_F(ApiTest, PollsAndHandsMessagesOverOneAtATime) {
  Open();
  // A one-millisecond query wait makes the LINK thread poll almost continuously.
  SetQueryWait(1);
  ASSERT_TRUE(WaitForRequests("D0", 3));
  // Without messages every poll is S0, S2, H1, D0: no D2, no D1.
  Codes idle = line->receiver.RequestCodes();
  // Drops everything before the first S0 after the six init codes, so the remaining codes start on
  // a poll boundary; the loop then checks each full group of four and skips a trailing partial
  // group.
  idle.erase(idle.begin(), std::find(idle.begin() + 6, idle.end(), "S0"));
  for (size_t i = 0; i + 4 <= idle.size(); i += 4) {
    EXPECT_EQ(Codes(idle.begin() + static_cast<long>(i), idle.begin() + static_cast<long>(i) + 4),
              (Codes{"S0", "S2", "H1", "D0"}));
  }

  // The first message has kind 3 in slot 1 with a five-byte body, and the second has kind 2 in
  // slot 2 with a three-byte body.
  const Bytes first = ReceiverSimulator::Kind3Message(1, kMessageTime, {0, 0, 0x07, 0xB2, 0x04});
  const Bytes second = ReceiverSimulator::Kind2Message(2, kMessageTime, {0x45, 0x7B, 0x00});
  // Both messages are stored while the LINK thread is stalled, so every count
  // it reads afterwards is 2.
  line->HoldReads(true);
  // Waits until the LINK thread is actually blocked in a read before adding messages, so no poll
  // can count just one of them.
  ASSERT_TRUE(line->WaitForHeldRead());
  line->receiver.AddMessage(first);
  line->receiver.AddMessage(second);
  line->HoldReads(false);
  ASSERT_TRUE(WaitUntil([&] { return CountRequests("D1") == 1; }));
  EXPECT_EQ(ZNT_GetMsgNum(session), 2);

  // Present and not taken: the polls fetch nothing more and acknowledge nothing.
  size_t mark = line->receiver.RequestCodes().size();
  ASSERT_TRUE(WaitForRequests("D0", 3));
  for (const auto& code : Tail(line->receiver.RequestCodes(), mark)) {
    EXPECT_TRUE(code != "D1" && code != "D2") << code;
  }

  // The buffer is eight bytes larger than ReceiverMessage and filled with 0xEE, so any byte
  // written past a record's length shows.
  uint8_t record[sizeof(ReceiverMessage) + 8];
  std::memset(record, 0xEE, sizeof record);
  // No poll may run between the two hand-overs below.
  line->HoldReads(true);
  ASSERT_TRUE(line->WaitForHeldRead());
  mark = line->receiver.RequestCodes().size();
  ASSERT_EQ(ZNT_GetMsg(session, reinterpret_cast<ReceiverMessage*>(record)), 1);
  // Bytes 1 to 9 come from kMessageTime: kind 3, slot 1, second 48, minute 30, hour 10, day 9,
  // month 7, then year 2003 as 0xD3, 0x07, low byte first. The body follows from byte 10,
  // zero-filled up to kMessageCapacity (23).
  const Bytes expectedFirst = {0x00, 3,    1,    48, 30, 10, 9, 7, 0xD3, 0x07, 0x00, 0x00,
                               0x07, 0xB2, 0x04, 0,  0,  0,  0, 0, 0,    0,    0};
  EXPECT_EQ(Bytes(record, record + 23), expectedFirst);
  EXPECT_EQ(record[23], 0xEE) << "nothing written past the 23 bytes of a kind-3 record";
  EXPECT_EQ(ZNT_GetMsg(session, reinterpret_cast<ReceiverMessage*>(record)), 0)
      << "taken, not present";
  line->HoldReads(false);

  // The next poll acknowledges before it counts and fetches the next message.
  ASSERT_TRUE(WaitUntil([&] {
    std::memset(record, 0xEE, sizeof record);
    return ZNT_GetMsg(session, reinterpret_cast<ReceiverMessage*>(record)) == 1;
  }));
  Codes afterTake = Tail(line->receiver.RequestCodes(), mark);
  // After the take, the next poll sends D2 first to acknowledge, then D0 to count, then D1 to
  // fetch the second message.
  auto d2 = std::find(afterTake.begin(), afterTake.end(), "D2");
  ASSERT_NE(d2, afterTake.end());
  EXPECT_EQ(Codes(d2, d2 + 3), (Codes{"D2", "D0", "D1"}));
  // The kind-2 record is the same ten header bytes followed by the three body bytes, 13 bytes in
  // all.
  EXPECT_EQ(Bytes(record, record + 13),
            (Bytes{0x45, 2, 2, 48, 30, 10, 9, 7, 0xD3, 0x07, 0x45, 0x7B, 0x00}));
  EXPECT_EQ(record[13], 0xEE) << "a kind-2 record is 13 bytes";
  // Msg counts messages that were fetched, here both of them.
  EXPECT_EQ(session->Statistics().Msg, 2u);

  // The receiver empties only after the second acknowledgement, and the session's count follows
  // one poll later.
  ASSERT_TRUE(WaitUntil([&] { return line->receiver.StoredMessages() == 0; }));
  ASSERT_TRUE(WaitUntil([&] { return ZNT_GetMsgNum(session) == 0; }));
  EXPECT_EQ(ZNT_GetMsg(session, reinterpret_cast<ReceiverMessage*>(record)), 0);
  EXPECT_NE(MessageLog().find("Obj 123"), std::string::npos) << MessageLog();
}

TEST_F(ApiTest, GetMsgWithACountButNoFetchedMessageLeavesTheRecordAlone) {
  Open();
  // With queries this rare, the count stays as written below and no fetch can fill in a message.
  SetQueryWait(100000);  // no polls: the count is known, the message not fetched
  {
    // Written under stateGuard, as the LINK thread's answer handlers write it.
    std::lock_guard guard(session->stateGuard);
    session->receiver.messageCount = 3;
  }
  ReceiverMessage record;
  std::memset(&record, 0x5A, sizeof record);
  // A count alone is not a present message: the call returns 0, leaves the record untouched and
  // sets no error.
  EXPECT_EQ(ZNT_GetMsg(session, &record), 0);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&record)[0], 0x5A);
  EXPECT_EQ(ZNT_GetLastError(session), 0);
}

// One request call with the frame code and payload it must send and the result it must return in
// each receiver mode.
struct RequestCase {
  const char* name;
  std::function<int(CommSession*)> call;  // returns the result as an int
  const char* code;
  Bytes payload;
  int accepted;  // result when the receiver accepts
  int refused;   // result when it refuses
};

// Matches the password the receiver is reset to before each case.
const uint8_t kPassword[4] = {'0', '0', '0', '0'};
const uint8_t kNewPassword[4] = {'1', '2', '3', '4'};
const uint8_t kSetup[3] = {0xA1, 0xA2, 0xA3};

std::vector<RequestCase> RequestCases() {
  // Sent as {7, 58, 9, 10, 12, 0xEA, 0x07}: second, minute, hour, day, month, then 2026 as 0xEA,
  // 0x07, low byte first. The day of week 4 and the milliseconds are not sent.
  static const SYSTEMTIME time = {2026, 12, 4, 10, 9, 58, 7, 0};
  // The 32 masks are 0x80 to 0x9F; the H5 payload is the password, slot 3, mask index 16, then the
  // masks.
  Bytes masks(32);
  for (size_t i = 0; i < masks.size(); ++i)
    masks[i] = static_cast<uint8_t>(0x80 + i);
  Bytes h5 = {'0', '0', '0', '0', 3, 16};
  h5.insert(h5.end(), masks.begin(), masks.end());
  // Password-carrying setters return 2 when refused and the others 1; getters return -1, except
  // GetSlotMasks, which still fills its record. SetSystemValue sends 1, the index and only the low
  // byte of the value, so 0x1FE goes out as 0xFE; its getter sends 0, the index and 0.
  return {
      {"SetTime",
       [](CommSession* s) { return ZNT_SetTime(s, &time); },
       "S1",
       {7, 58, 9, 10, 12, 0xEA, 0x07},
       1,
       1},
      {"ChangePassword",
       [](CommSession* s) { return ZNT_ChangePassword(s, kPassword, kNewPassword); },
       "S4",
       {'0', '0', '0', '0', '1', '2', '3', '4'},
       1,
       2},
      {"SetSlotSetup",
       [](CommSession* s) { return ZNT_SetSlotSetup(s, 2, kSetup, 3, kPassword); },
       "H3",
       {'0', '0', '0', '0', 2, 0xA1, 0xA2, 0xA3},
       1,
       2},
      {"SetSlotSetup, length 0",
       [](CommSession* s) { return ZNT_SetSlotSetup(s, 7, kSetup, 0, kPassword); },
       "H3",
       {'0', '0', '0', '0', 7},
       1,
       2},
      {"SetSlotMasks",
       [masks](CommSession* s) { return ZNT_SetSlotMasks(s, 3, 16, masks.data(), 32, kPassword); },
       "H5", h5, 1, 2},
      {"SetSlotMode",
       [](CommSession* s) { return ZNT_SetSlotMode(s, 4, 1, kPassword); },
       "H6",
       {'0', '0', '0', '0', 4, 1},
       1,
       2},
      {"SetSystemValue",
       [](CommSession* s) { return ZNT_SetSystemValue(s, 4, 0x1FE); },
       "S5",
       {1, 4, 0xFE},
       1,
       1},
      {"SetRtcOption",
       [](CommSession* s) { return ZNT_SetRtcOption(s, 0x102); },
       "S7",
       {1, 2},
       1,
       1},
      {"SetRtcDayOfWeek, only the low byte counts",
       [](CommSession* s) { return ZNT_SetRtcDayOfWeek(s, 0x101); },
       "S6",
       {1, 1},
       1,
       1},
      {"Shutdown", [](CommSession* s) { return ZNT_Shutdown(s, 1); }, "S9", {1}, 1, 1},
      {"GetSystemValue",
       [](CommSession* s) { return ZNT_GetSystemValue(s, 4); },
       "S5",
       {0, 4, 0},
       0xFE,
       -1},
      {"GetRtcOption", [](CommSession* s) { return ZNT_GetRtcOption(s); }, "S7", {0}, 2, -1},
      {"GetRtcDayOfWeek", [](CommSession* s) { return ZNT_GetRtcDayOfWeek(s); }, "S6", {0}, 1, -1},
      {"GetSlotSetup",
       [](CommSession* s) { return ZNT_GetSlotSetup(s, 2) != nullptr ? 1 : 0; },
       "H2",
       {2},
       1,
       0},
      // A refusal is still an answer: the record is filled from it.
      {"GetSlotMasks",
       [](CommSession* s) { return ZNT_GetSlotMasks(s, 3, 16) != nullptr ? 1 : 0; },
       "H4",
       {3, 16},
       1,
       1},
  };
}

TEST_F(ApiTest, EveryRequestSendsItsExactPayloadAndReturnsItsResult) {
  Open();
  // A query wait this long keeps polls out of the recorded requests.
  SetQueryWait(100000);
  for (bool refuse : {false, true}) {
    line->receiver.SetFault(Fault::kStatusRefused, refuse);
    for (const auto& c : RequestCases()) {
      SCOPED_TRACE(std::string(c.name) + (refuse ? " (refused)" : " (accepted)"));
      // The password is reset every case because an accepted ChangePassword switches it to 1234,
      // and later cases still send 0000.
      line->receiver.SetPassword({'0', '0', '0', '0'});
      // Clearing first lets the check below prove the call sent exactly one frame, with no
      // retries.
      line->receiver.ClearRequests();
      EXPECT_EQ(c.call(session), refuse ? c.refused : c.accepted);
      const auto requests = line->receiver.Requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].code, c.code);
      EXPECT_EQ(requests[0].payload, c.payload);
    }
  }
  // A refusal is an answer, not a failure, so no error code is left behind.
  EXPECT_EQ(ZNT_GetLastError(session), 0);
}

TEST_F(ApiTest, SlotSetupAndMasksPointIntoTheAnswer) {
  Open();
  SetQueryWait(100000);
  const uint8_t data[4] = {0x21, 0x22, 0x23, 0x24};
  // A setup of length 4, then read back through the pointer into the H2 answer.
  ASSERT_EQ(ZNT_SetSlotSetup(session, 1, data, 4, kPassword), 1);
  const uint8_t* setup = ZNT_GetSlotSetup(session, 1);
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(Bytes(setup, setup + 4), Bytes(data, data + 4));

  uint8_t masks[32];
  for (int i = 0; i < 32; ++i)
    masks[i] = static_cast<uint8_t>(i * 3);
  // Exactly 32 masks, the only count the setter accepts, written at slot 1, index 5.
  ASSERT_EQ(ZNT_SetSlotMasks(session, 1, 5, masks, 32, kPassword), 1);
  const SlotMasks* read = ZNT_GetSlotMasks(session, 1, 5);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->count, 32);
  EXPECT_EQ(Bytes(read->masks, read->masks + 32), Bytes(masks, masks + 32));
}

TEST_F(ApiTest, BadArgumentsSendNothing) {
  Open();
  SetQueryWait(100000);
  const uint8_t masks[33] = {};
  struct Case {
    const char* name;
    std::function<bool(CommSession*)> failed;  // true when the call gave its failure value
    int error;
  } cases[] = {
      {"SetTime without a record", [](CommSession* s) { return ZNT_SetTime(s, nullptr) == 0; },
       ZNT_ERR_TIME},
      {"ChangePassword null",
       [](CommSession* s) { return ZNT_ChangePassword(s, kPassword, nullptr) == 0; },
       ZNT_ERR_ARGUMENT},
      {"GetSlotSetup slot 8", [](CommSession* s) { return ZNT_GetSlotSetup(s, 8) == nullptr; },
       ZNT_ERR_ARGUMENT},
      {"GetSlotSetup slot -1",
       [](CommSession* s) { return ZNT_GetSlotSetup(s, static_cast<unsigned>(-1)) == nullptr; },
       ZNT_ERR_ARGUMENT},
      {"SetSlotSetup length 16",
       [](CommSession* s) { return ZNT_SetSlotSetup(s, 0, kSetup, 16, kPassword) == 0; },
       ZNT_ERR_ARGUMENT},
      {"SetSlotSetup no data",
       [](CommSession* s) { return ZNT_SetSlotSetup(s, 0, nullptr, 1, kPassword) == 0; },
       ZNT_ERR_ARGUMENT},
      {"GetSlotMasks mask 17", [](CommSession* s) { return ZNT_GetSlotMasks(s, 0, 17) == nullptr; },
       ZNT_ERR_ARGUMENT},
      {"SetSlotMasks 31 masks",
       [&](CommSession* s) { return ZNT_SetSlotMasks(s, 0, 0, masks, 31, kPassword) == 0; },
       ZNT_ERR_ARGUMENT},
      {"SetSlotMasks 33 masks",
       [&](CommSession* s) { return ZNT_SetSlotMasks(s, 0, 0, masks, 33, kPassword) == 0; },
       ZNT_ERR_ARGUMENT},
      {"SetSlotMasks no password",
       [&](CommSession* s) { return ZNT_SetSlotMasks(s, 0, 0, masks, 32, nullptr) == 0; },
       ZNT_ERR_ARGUMENT},
      {"SetSlotMode mode 2",
       [](CommSession* s) { return ZNT_SetSlotMode(s, 0, 2, kPassword) == 0; }, ZNT_ERR_ARGUMENT},
      {"GetSystemValue index 5", [](CommSession* s) { return ZNT_GetSystemValue(s, 5) == -1; },
       ZNT_ERR_ARGUMENT},
      {"SetSystemValue index 5", [](CommSession* s) { return ZNT_SetSystemValue(s, 5, 1) == 0; },
       ZNT_ERR_ARGUMENT},
      {"SetRtcDayOfWeek 0", [](CommSession* s) { return ZNT_SetRtcDayOfWeek(s, 0) == 0; },
       ZNT_ERR_ARGUMENT},
      {"SetRtcDayOfWeek 8", [](CommSession* s) { return ZNT_SetRtcDayOfWeek(s, 8) == 0; },
       ZNT_ERR_ARGUMENT},
      {"Shutdown mode 2", [](CommSession* s) { return ZNT_Shutdown(s, 2) == 0; }, ZNT_ERR_ARGUMENT},
      {"GetFirmware null", [](CommSession* s) { return ZNT_GetFirmware(s, nullptr) == 0; },
       ZNT_ERR_ARGUMENT},
      {"GetTime null", [](CommSession* s) { return ZNT_GetTime(s, nullptr) == 0; },
       ZNT_ERR_ARGUMENT},
      {"GetSlotInfo null", [](CommSession* s) { return ZNT_GetSlotInfo(s, nullptr) == 0; },
       ZNT_ERR_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared each case so the checked error belongs to this call alone.
    session->lastError = 0;
    line->receiver.ClearRequests();
    EXPECT_TRUE(c.failed(session));
    EXPECT_EQ(ZNT_GetLastError(session), c.error);
    // Validation happens before the request slot is used, so a bad argument never reaches the
    // line.
    EXPECT_TRUE(line->receiver.Requests().empty());
  }
}

// A null handle gets a fixed default from each call: 0 or null for most, 8 from GetSlotNum and -1
// from GetSlotNumActive and GetRtcOption.
TEST_F(ApiTest, NullHandle) {
  SYSTEMTIME t{};
  LinkTimeouts timeouts{};
  LinkStatistics stats{};
  EXPECT_EQ(ZNT_CloseComm(nullptr), 0);
  EXPECT_EQ(ZNT_GetActivity(nullptr), 0);
  EXPECT_EQ(ZNT_GetCommPort(nullptr), 0);
  EXPECT_EQ(ZNT_GetLastError(nullptr), 0);
  EXPECT_EQ(ZNT_GetTimeouts(nullptr, &timeouts), 0);
  EXPECT_EQ(ZNT_SetTimeouts(nullptr, &timeouts), 0);
  EXPECT_EQ(ZNT_GetStatistics(nullptr, &stats), 0);
  EXPECT_EQ(ZNT_GetSlotNum(nullptr), 8);
  EXPECT_EQ(ZNT_GetTroubles(nullptr), 0);
  EXPECT_EQ(ZNT_GetSlotNumActive(nullptr), -1);
  EXPECT_EQ(ZNT_GetMsgNum(nullptr), 0);
  EXPECT_EQ(ZNT_GetTime(nullptr, &t), 0);
  EXPECT_EQ(ZNT_SetTime(nullptr, &t), 0);
  EXPECT_EQ(ZNT_GetRtcOption(nullptr), -1);
  EXPECT_EQ(ZNT_GetSlotMasks(nullptr, 0, 0), nullptr);
}

TEST_F(ApiTest, ASecondRequestWhileOneIsInProgressFailsAtOnce) {
  Open();
  SetQueryWait(100000);
  line->HoldReads(true);
  // With reads held, this call stays inside its request and keeps the slot claimed.
  auto first = std::async(std::launch::async, [&] { return ZNT_GetRtcOption(session); });
  // The S7 frame has gone out, so the first request is certainly in progress.
  ASSERT_TRUE(WaitUntil([&] { return CountRequests("S7") == 1; }));
  session->lastError = 0;
  // Both calls find the slot claimed and fail at once with their failure values, sending no S5.
  EXPECT_EQ(ZNT_GetSystemValue(session, 1), -1);
  EXPECT_EQ(ZNT_SetRtcOption(session, 1), 0);
  EXPECT_EQ(ZNT_GetLastError(session), 0) << "the error code is unchanged";
  line->HoldReads(false);
  // Zero is the receiver's default RTC option, answered once reads resume.
  EXPECT_EQ(first.get(), 0) << "the receiver's default option";
  EXPECT_EQ(CountRequests("S5"), 0u);
}

TEST_F(ApiTest, ALateAnswerReachesNobody) {
  Open();
  SetQueryWait(100000);
  // Callers now give up after 30 ms of waiting for their answer.
  Timing().requestWaitMs = 30;
  // Two indices with distinct values, so an answer for index 0 (0x11) cannot pass for one for
  // index 1 (0x22).
  ASSERT_EQ(ZNT_SetSystemValue(session, 0, 0x11), 1);
  ASSERT_EQ(ZNT_SetSystemValue(session, 1, 0x22), 1);

  line->HoldReads(true);
  EXPECT_EQ(ZNT_GetSystemValue(session, 0), -1) << "gave up after the wait";
  EXPECT_NE(SessionLog().find("COM5> QueryTimeout\r\n"), std::string::npos) << SessionLog();
  // Released only after the caller gave up, so the answer to the abandoned request arrives with
  // nobody waiting.
  line->HoldReads(false);  // the LINK thread now completes the abandoned request

  Timing().requestWaitMs = 500;
  // The ticket check keeps the late 0x11 answer from being delivered to this later request.
  EXPECT_EQ(ZNT_GetSystemValue(session, 1), 0x22) << "its own answer, not the late one";
  EXPECT_EQ(ZNT_GetSystemValue(session, 0), 0x11);
}

// One fault, how many answers it spoils, the expected result and the expected change in each
// counter.
struct RetryCase {
  const char* name;
  Fault fault;
  int faultyAnswers;
  int result;
  LinkStatistics delta;  // TxFrm, RxFrm, Crc, TmOut, Link, Msg
};

TEST_F(ApiTest, RetriesAndStatistics) {
  Open();
  SetQueryWait(100000);
  // Sets the option to 2 so each successful read below returns 2.
  ASSERT_EQ(ZNT_SetRtcOption(session, 2), 1);
  const RetryCase cases[] = {
      {"clean", Fault::kSilent, 0, 2, {1, 1, 0, 0, 0, 0}},
      {"noise before the answer", Fault::kNoiseBefore, 1, 2, {1, 1, 0, 0, 0, 0}},
      {"a lone 0xFA before the answer", Fault::kLoneEndMarkerBefore, 1, 2, {1, 1, 0, 0, 0, 0}},
      {"bad CRC once", Fault::kCorruptCrc, 1, 2, {2, 2, 1, 0, 0, 0}},
      {"status 0x15 once", Fault::kStatusRetry, 1, 2, {2, 2, 0, 0, 0, 0}},
      {"wrong code twice", Fault::kWrongCode, 2, 2, {3, 3, 0, 0, 0, 0}},
      {"silent twice", Fault::kSilent, 2, 2, {3, 1, 0, 2, 0, 0}},
      {"status 0x15 three times", Fault::kStatusRetry, 3, -1, {3, 3, 0, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the link after a case that took it down, so the next request runs against a live
    // link.
    if (ZNT_GetActivity(session) == 0)
      session->linkUp = 1;  // as the next Connect would
    if (c.faultyAnswers > 0)
      line->receiver.SetFaultForAnswers(c.fault, c.faultyAnswers);
    const LinkStatistics before = session->Statistics();
    EXPECT_EQ(ZNT_GetRtcOption(session), c.result);
    const LinkStatistics after = session->Statistics();
    EXPECT_EQ(after.TxFrm - before.TxFrm, c.delta.TxFrm);
    EXPECT_EQ(after.RxFrm - before.RxFrm, c.delta.RxFrm);
    EXPECT_EQ(after.Crc - before.Crc, c.delta.Crc);
    EXPECT_EQ(after.TmOut - before.TmOut, c.delta.TmOut);
    EXPECT_EQ(after.Link - before.Link, c.delta.Link);
  }
}

TEST_F(ApiTest, PortFailuresEndTheAttempt) {
  Open();
  SetQueryWait(100000);
  // Each failure lasts exactly the three attempts of one request, so the
  // reconnection that follows it finds a working line.
  struct Case {
    const char* name;
    std::function<void(MemoryLine&)> fail;
    const char* debugLine;
    uint32_t txFrm;  // request frames counted as written
    uint32_t tmOut;
    bool reopened;  // a failed device is opened again before the next Connect
  } cases[] = {
      {"write fails at once", [](MemoryLine& l) { l.FailWrites(WriteOutcome::kFailedAtStart, 3); },
       "WriteError= 0x0\n", 0, 0, true},
      {"write fails while busy",
       [](MemoryLine& l) { l.FailWrites(WriteOutcome::kFailedWhileBusy, 3); }, "WriteError= 0x0\n",
       0, 0, true},
      {"write runs out of time", [](MemoryLine& l) { l.FailWrites(WriteOutcome::kIncomplete, 3); },
       "WriteTimeout: 0 bytes sent\n", 0, 0, false},
      {"read fails", [](MemoryLine& l) { l.FailReads(3); }, "ReadError= 0x0\n", 3, 3, true},
  };
  // A one-millisecond idle wait lets the reconnection after each case follow quickly.
  SetIdleWait(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with the link back in Query after the previous case's loss.
    ASSERT_TRUE(WaitForQuery());
    const LinkStatistics before = session->Statistics();
    const int opensBefore = line->OpenCount();
    // Cleared so the per-attempt counts below cover this case only.
    ResetDebugLines();
    c.fail(*line);
    EXPECT_EQ(ZNT_GetRtcOption(session), -1);
    const LinkStatistics after = session->Statistics();
    EXPECT_EQ(after.TxFrm - before.TxFrm, c.txFrm);
    EXPECT_EQ(after.TmOut - before.TmOut, c.tmOut);
    EXPECT_EQ(after.Link - before.Link, 1u);
    // The failed request sent the link back to Idle.
    EXPECT_EQ(ZNT_GetLastError(session), ZNT_ERR_LINK);
    // Waiting for Query again ensures the reconnection, and any reopen of the port, has happened
    // before the debug lines are read.
    ASSERT_TRUE(WaitForQuery());
    const auto debug = DebugLines();
    EXPECT_EQ(std::count(debug.begin(), debug.end(), c.debugLine), 3) << "one per attempt";
    // Only a failing device is reopened; a write that merely runs out of time leaves the port
    // open.
    EXPECT_EQ(line->OpenCount() - opensBefore, c.reopened ? 1 : 0);
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "Port failed, reopened,HANDLE= 0x1234\n"),
              c.reopened ? 1 : 0);
  }
  // A write that fails at once sets error 9, also when a later attempt succeeds.
  ASSERT_TRUE(WaitForQuery());
  session->lastError = 0;
  // One failed write: the retry succeeds and returns 0, yet the error code stays ZNT_ERR_WRITE.
  line->FailWrites(WriteOutcome::kFailedAtStart, 1);
  EXPECT_EQ(ZNT_GetRtcOption(session), 0);
  EXPECT_EQ(ZNT_GetLastError(session), ZNT_ERR_WRITE);
}

TEST_F(ApiTest, DebugLinesOfASession) {
  // Debug output comes on with the first open, after that open's "Memory allocated".
  Open();
  // The first session is opened and closed, then the lines cleared, so the lines checked come from
  // the second session.
  ZNT_CloseComm(session);
  ResetDebugLines();
  Open();
  SetQueryWait(100000);
  // One corrupt answer makes the retried request succeed while leaving its CRC line in the debug
  // output.
  line->receiver.SetFaultForAnswers(Fault::kCorruptCrc, 1);
  EXPECT_EQ(ZNT_GetRtcOption(session), 0);
  ZNT_CloseComm(session);
  session = nullptr;
  const auto debug = DebugLines();
  auto has = [&](const std::string& text) {
    return std::find(debug.begin(), debug.end(), text) != debug.end();
  };
  auto hasPrefix = [&](const std::string& prefix) {
    return std::any_of(debug.begin(), debug.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  for (const char* text :
       {"Memory allocated\n", "Port opened,HANDLE= 0x1234\n", "Frame environment created\n",
        "Events created\n", "Thread TIMER: CREATED\n", "Thread COMM:  CREATED\n",
        "Thread COMM:  START\n", "Vertex_Query->Signaled\n", "Frame Receive CRC Error\n",
        "Threads stoping...\n", "COM port closing...\n", "Port closed,HANDLE= 0xffffffff\n"}) {
    EXPECT_TRUE(has(text)) << text;
  }
  for (const char* prefix : {"MODEM thread id= 0x", "LINK thread id= 0x", "Thread MODEM closed (",
                             "Thread LINK closed (", "  TxFrm: "}) {
    EXPECT_TRUE(hasPrefix(prefix)) << prefix;
  }
}

// A fetched message is still present when the request loses the link, and it must survive the
// reconnection.
TEST_F(ApiTest, ARequestThatFailsEveryAttemptBringsTheLinkUpAgainThroughConnect) {
  Open();
  SetIdleWait(20);
  SetQueryWait(1);
  const Bytes message = ReceiverSimulator::Kind2Message(3, kMessageTime, {0x45, 0x7B, 0x00});
  line->receiver.AddMessage(message);
  ASSERT_TRUE(WaitUntil([&] { return CountRequests("D1") == 1; }));

  // Three silent S7 answers spoil every attempt of the request, using the default count of three.
  line->receiver.SetFaultForCode(Fault::kSilent, "S7", 3);
  EXPECT_EQ(ZNT_GetRtcOption(session), -1);
  EXPECT_EQ(session->Statistics().Link, 1u);
  EXPECT_EQ(ZNT_GetLastError(session), ZNT_ERR_LINK);
  EXPECT_NE(SessionLog().find(" Communication is lost\r\n"), std::string::npos);

  // After the idle wait the link is established again, as after a failed poll.
  ASSERT_TRUE(WaitUntil([&] { return ZNT_GetActivity(session) == 1; }));
  ASSERT_TRUE(WaitUntil([&] {
    const std::string log = SessionLog();
    return log.find(" Communication is established", log.find(" Communication is lost")) !=
           std::string::npos;
  }));
  const Codes codes = line->receiver.RequestCodes();
  // The reverse iterator's base points just past the last S7, so the codes that follow are those
  // of the reconnection.
  const auto lastS7 = std::find(codes.rbegin(), codes.rend(), "S7").base();
  // Guards the six-code slice below against running past the end.
  ASSERT_GE(codes.end() - lastS7, 6);
  EXPECT_EQ(Codes(lastS7, lastS7 + 6), (Codes{"S3", "H0", "H1", "S2", "S0", "D0"}));
  ReceiverMessage record{};
  ASSERT_TRUE(WaitUntil([&] { return ZNT_GetMsg(session, &record) == 1; }));
  EXPECT_EQ(record.kind, 2);
  EXPECT_EQ(record.slot, 3);
}

TEST_F(ApiTest, LinkLossAndRecoveryWhenTheReceiverFallsSilent) {
  Open();
  LinkTimeouts t;
  ZNT_GetTimeouts(session, &t);
  // Polls nearly continuously and retries the link after only 5 ms in Idle.
  t.queryWait = 1;
  t.idleWait = 5;
  ZNT_SetTimeouts(session, &t);
  // Every exchange now times out, so the next poll takes the link down.
  line->receiver.SetFault(Fault::kSilent, true);
  ASSERT_TRUE(WaitUntil([&] { return ZNT_GetActivity(session) == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return ZNT_GetLastError(session) == ZNT_ERR_LINK; }));
  // The message count reads 0 while the link is down.
  EXPECT_EQ(ZNT_GetMsgNum(session), 0);
  line->receiver.SetFault(Fault::kSilent, false);
  ASSERT_TRUE(WaitUntil([&] { return ZNT_GetActivity(session) == 1; }));
  const std::string log = SessionLog();
  EXPECT_NE(log.find(" Communication is lost\r\n"), std::string::npos);
  EXPECT_EQ(session->Statistics().Link, 1u);
}

TEST_F(ApiTest, ZeroAttemptsFailEveryExchangeAtOnce) {
  Open();
  // With zero attempts no exchange is ever tried, so the first poll fails and the link goes down.
  SetAttempts(0);
  SetQueryWait(1);
  ASSERT_TRUE(WaitUntil([&] { return ZNT_GetActivity(session) == 0; }));
  // The link is marked down a moment before the loss is counted.
  EXPECT_TRUE(WaitUntil([&] { return session->Statistics().Link == 1u; }));
}

TEST_F(ApiTest, LineEvents) {
  Open();
  SetQueryWait(1);
  // CTS alone: the link is initialised again.
  line->receiver.ClearRequests();
  // CTS is still present, so the event leads to a fresh init sequence, starting with S3, and back
  // to Query.
  line->RaiseEvent(kEventCts);
  ASSERT_TRUE(WaitUntil([&] { return CountRequests("S3") >= 1; }));
  ASSERT_TRUE(WaitUntil([&] { return session->linkState == kLinkQuery; }));
  EXPECT_EQ(ZNT_GetActivity(session), 1);

  // CTS falls: the link is lost at once.
  line->receiver.SetFault(Fault::kCtsOff, true);
  line->RaiseEvent(kEventCts);
  ASSERT_TRUE(WaitUntil([&] { return ZNT_GetActivity(session) == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return ZNT_GetLastError(session) == ZNT_ERR_LINK; }));

  // CTS back: up again.
  line->receiver.SetFault(Fault::kCtsOff, false);
  line->RaiseEvent(kEventCts);
  ASSERT_TRUE(WaitUntil([&] { return ZNT_GetActivity(session) == 1; }));

  // A CTS change while DSR is also on counts as a loss of the line; Connect,
  // which only needs CTS, brings the link straight back.
  line->SetExtraModemStatus(kModemDsr);
  line->RaiseEvent(kEventCts);
  ASSERT_TRUE(WaitUntil([&] { return session->Statistics().Link == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return ZNT_GetActivity(session) == 1; }));
  // Events outside the mask change nothing.
  line->RaiseEvent(kEventRing);
  // Gives the MODEM thread time to react if it wrongly would, before the state is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ZNT_GetActivity(session), 1);
  EXPECT_EQ(session->Statistics().Link, 2u);
}

TEST_F(ApiTest, PowerAndSlotChangesAfterOpenAreLogged) {
  Open();
  SetQueryWait(1);
  // Power status 0x02 becomes the low byte of the troubles value; slot 2's status becomes 0x05.
  line->receiver.SetPowerStatus(0x02);
  line->receiver.SetSlotStatus({0, 0, 0x05, 0, 0, 0, 0, 0});
  ASSERT_TRUE(WaitUntil([&] { return (ZNT_GetTroubles(session) & 0xFF) == 0x02; }));
  ASSERT_TRUE(
      WaitUntil([&] { return SessionLog().find("Slot2: Rmv St_Lost") != std::string::npos; }));
  const std::string log = SessionLog();
  EXPECT_NE(log.find(" Power status changes (0x02): AC_Lost\r\n"), std::string::npos) << log;
  EXPECT_NE(
      log.find(" Slot status changed! Dump: 00 00 05 00 00 00 00 00\r\n  Slot2: Rmv St_Lost\r\n"),
      std::string::npos)
      << log;
  SlotInfo info{};
  ASSERT_EQ(ZNT_GetSlotInfo(session, &info), 1);
  // Slot 1's type comes from the simulator's initial slot setup, read during the init sequence.
  EXPECT_EQ(info.slots[1].type, 2);
  EXPECT_EQ(info.slots[2].status, 0x05);
}

TEST_F(ApiTest, ClockIsReadAndSet) {
  // The fields are year, month, day of week, day, hour, minute, second and milliseconds, so the
  // clock is 2025-03-14 08:09:10.
  line->receiver.SetClock({2025, 3, 0, 14, 8, 9, 10, 0});
  Open();
  SYSTEMTIME t;
  // Filled with 0xFF so fields the getter does not write stay visible.
  std::memset(&t, 0xFF, sizeof t);
  ASSERT_EQ(ZNT_GetTime(session, &t), 1);
  EXPECT_EQ(t.wYear, 2025);
  EXPECT_EQ(t.wMonth, 3);
  EXPECT_EQ(t.wDay, 14);
  EXPECT_EQ(t.wHour, 8);
  EXPECT_EQ(t.wMinute, 9);
  // A two-second margin for the simulated clock moving between setting and reading.
  EXPECT_LE(t.wSecond, 12);
  EXPECT_EQ(t.wDayOfWeek, 0xFFFF) << "left as the caller had it";
  EXPECT_EQ(t.wMilliseconds, 0xFFFF);
  // Sends the host's own time to the receiver as an S1 request.
  EXPECT_EQ(ZNT_SetSystemTime(session), 1);
  EXPECT_EQ(line->receiver.Requests().back().code, "S1");
}

TEST_F(ApiTest, CloseTwiceAndUseAfterClose) {
  Open();
  SetQueryWait(1);
  line->receiver.AddMessage(ReceiverSimulator::Kind2Message(0, kMessageTime, {1, 2, 3}));
  ASSERT_TRUE(WaitUntil([&] { return CountRequests("D1") >= 1; }));
  // The counters passed in here are added to what comes after, as the close entry below shows.
  LinkStatistics preset = {100, 200, 3, 4, 5, 6};
  ASSERT_EQ(ZNT_GetStatistics(session, &preset), 1);
  EXPECT_EQ(ZNT_GetStatistics(session, nullptr), 0);

  EXPECT_EQ(ZNT_CloseComm(session), 1);
  // A second close finds nothing open and returns 0.
  EXPECT_EQ(ZNT_CloseComm(session), 0);
  EXPECT_FALSE(line->IsOpen());
  const auto escapes = line->Escapes();
  // The last two escapes clear RTS, one for each line group's default closeEscape.
  EXPECT_EQ(std::vector<uint32_t>(escapes.end() - 2, escapes.end()),
            (std::vector<uint32_t>{kEscapeClearRts, kEscapeClearRts}));

  // After close, getters still answer from the session's stored values; requests fail with
  // ZNT_ERR_TIME and write no log entry.
  EXPECT_EQ(ZNT_GetActivity(session), 0);
  ReceiverMessage record{};
  EXPECT_EQ(ZNT_GetMsg(session, &record), 0);
  const std::string logBefore = SessionLog();
  SYSTEMTIME t{};
  EXPECT_EQ(ZNT_SetTime(session, &t), 0);
  EXPECT_EQ(ZNT_GetLastError(session), ZNT_ERR_TIME);
  EXPECT_EQ(SessionLog(), logBefore);
  EXPECT_EQ(ZNT_GetCommPort(session), kPort);
  LinkTimeouts timeouts{};
  EXPECT_EQ(ZNT_GetTimeouts(session, &timeouts), 1);
  EXPECT_EQ(timeouts.queryWait, 1u);

  // The close entry reports the counters the caller passed in plus what came after.
  const auto completed = logBefore.find(" Session is completed\r\n");
  ASSERT_NE(completed, std::string::npos) << logBefore;
  EXPECT_NE(logBefore.find("  TxFrm: 1", completed), std::string::npos) << logBefore;
  EXPECT_NE(logBefore.find("  Link:  5          Msg:   6       \r\n", completed), std::string::npos)
      << logBefore;

  const auto debug = DebugLines();
  for (const char* expected :
       {"Threads stoping...\n", "COM port closing...\n", "Port closed,HANDLE= 0xffffffff\n"}) {
    EXPECT_NE(std::find(debug.begin(), debug.end(), expected), debug.end()) << expected;
  }
  session = nullptr;
}

TEST_F(ApiTest, GettersSeeWholeRecordsWhileTheClockIsRewritten) {
  // The receiver's clock jumps between two times that differ in every field.
  const SYSTEMTIME a = {2001, 1, 0, 1, 1, 1, 1, 0};
  const SYSTEMTIME b = {2022, 12, 0, 22, 22, 22, 22, 0};
  std::atomic<bool> flip{false};
  // exchange returns the old flag and stores its inverse, so successive reads alternate b, a, b,
  // a.
  line->receiver.SetTimeSource([&] { return flip.exchange(!flip.load()) ? a : b; });
  Open();
  // A zero query wait rewrites the stored clock as often as possible while the loop reads it.
  SetQueryWait(0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (std::chrono::steady_clock::now() < deadline) {
    SYSTEMTIME t{};
    ASSERT_EQ(ZNT_GetTime(session, &t), 1);
    // A record mixing fields from both times would match neither, showing a read of the clock
    // while it was half rewritten.
    const bool isA =
        t.wYear == 2001 && t.wMonth == 1 && t.wDay == 1 && t.wHour == 1 && t.wMinute == 1;
    const bool isB =
        t.wYear == 2022 && t.wMonth == 12 && t.wDay == 22 && t.wHour == 22 && t.wMinute == 22;
    ASSERT_TRUE(isA || isB) << t.wYear << "-" << t.wMonth << "-" << t.wDay << " " << t.wHour << ":"
                            << t.wMinute;
  }
}

TEST_F(ApiTest, ClosingDuringAnAnswerIsNoLinkLoss) {
  Open();
  SetQueryWait(1);
  // Answers trickle in a byte every 3 ms, as they do at 9600 baud.
  line->SetByteDelay(3);
  // More than two bytes waiting means an answer is arriving, so the close lands in the middle of a
  // read.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(line->mutex);
    return line->input.size() > 2;
  }));
  const uint32_t timeoutsBefore = session->Statistics().TmOut;
  EXPECT_EQ(ZNT_CloseComm(session), 1);
  const LinkStatistics after = session->Statistics();
  session = nullptr;
  // A read cut short by the close is counted neither as a timeout nor as a link loss, and it logs
  // no communication entry.
  EXPECT_EQ(after.Link, 0u);
  EXPECT_EQ(after.TmOut, timeoutsBefore);
  const std::string log = SessionLog();
  const auto established = log.find(" Session is established");
  ASSERT_NE(established, std::string::npos) << log;
  EXPECT_EQ(log.find(" Communication is", established), std::string::npos) << log;
  EXPECT_NE(log.find(" Session is completed", established), std::string::npos) << log;
}

TEST_F(ApiTest, AChangedAttemptsValueTakesEffectAtTheNextAttempt) {
  Open();
  SetQueryWait(100000);
  line->receiver.SetFault(Fault::kSilent, true);
  line->HoldReads(true);
  const uint32_t sentBefore = session->Statistics().TxFrm;
  auto request = std::async(std::launch::async, [&] { return ZNT_GetRtcOption(session); });
  ASSERT_TRUE(line->WaitForHeldRead());  // the first attempt waits for its answer
  // Lowered while the first attempt is still waiting, so no second attempt follows it.
  SetAttempts(1);
  line->HoldReads(false);
  EXPECT_EQ(request.get(), -1);
  // Only the first frame went out, proving the new count was read before the next attempt.
  EXPECT_EQ(session->Statistics().TxFrm - sentBefore, 1u);
}

TEST_F(ApiTest, ASecondRequestFailsAtOnceAlsoWhenItNeedsTheSharedBuffer) {
  Open();
  SetQueryWait(100000);
  // A long wait keeps the first call from giving up while reads are held.
  Timing().requestWaitMs = 5000;
  line->HoldReads(true);
  auto first = std::async(std::launch::async, [&] { return ZNT_GetSlotSetup(session, 1); });
  ASSERT_TRUE(line->WaitForHeldRead());
  // Both calls carry a password and need the shared request buffer; they fail without waiting for
  // the first call.
  EXPECT_EQ(ZNT_ChangePassword(session, kPassword, kNewPassword), 0);
  EXPECT_EQ(ZNT_SetSlotMode(session, 1, 1, kPassword), 0);
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the second requests did not wait for the first";
  line->HoldReads(false);
  EXPECT_NE(first.get(), nullptr);
  // Neither refused request reached the line.
  EXPECT_EQ(CountRequests("S4") + CountRequests("H6"), 0u);
}

TEST_F(ApiTest, ALineThatNeverFinishesAFrameTakesTheLinkDownUntilItStops) {
  // A short first-byte wait and a fast line keep the frame limit short.
  Timing().readTimeoutMs = 20;
  Open(115200);
  SetIdleWait(10);
  SetQueryWait(1);
  const uint32_t timeoutsBefore = session->Statistics().TmOut;
  // The line sends bytes endlessly without closing a frame, so each read ends at the frame limit.
  line->SetBabble(true);
  ASSERT_TRUE(WaitUntil([&] { return ZNT_GetActivity(session) == 0; }));
  EXPECT_EQ(session->Statistics().Link, 1u);
  // At least one link attempt of three reads, each ended as a timeout.
  EXPECT_GE(session->Statistics().TmOut - timeoutsBefore, 3u) << "each read ended as a timeout";
  EXPECT_TRUE(WaitUntil([&] { return ZNT_GetLastError(session) == ZNT_ERR_LINK; }));
  line->SetBabble(false);
  ASSERT_TRUE(WaitUntil([&] { return ZNT_GetActivity(session) == 1; }));
}

TEST_F(ApiTest, ARefusedFetchInventsNoMessage) {
  Open();
  SetQueryWait(1);
  // Every fetch is refused, far more times than the test polls.
  line->receiver.SetFaultForCode(Fault::kStatusRefused, "D1", 1000);
  line->receiver.AddMessage(ReceiverSimulator::Kind2Message(4, kMessageTime, {1, 2, 3}));
  ASSERT_TRUE(WaitForRequests("D1", 3));
  ReceiverMessage record{};
  EXPECT_EQ(ZNT_GetMsg(session, &record), 0);
  EXPECT_EQ(session->Statistics().Msg, 0u);
  // Without a fetched message there is nothing to hand over, count or acknowledge.
  EXPECT_EQ(CountRequests("D2"), 0u) << "nothing was taken, so nothing is acknowledged";

  line->receiver.SetFault(Fault::kStatusRefused, false);
  // Once fetches are accepted, the same stored message comes through.
  ASSERT_TRUE(WaitUntil([&] { return ZNT_GetMsg(session, &record) == 1; }));
  EXPECT_EQ(record.slot, 4);
  EXPECT_EQ(record.body[0], 1);
}

TEST_F(ApiTest, AMissingLineWaitsTheIdleWaitBetweenConnectAttempts) {
  Open();
  SetQueryWait(1);
  // An idle wait of a minute makes any Connect during the short check below a failure of the test.
  SetIdleWait(60000);
  const size_t escapesBefore = line->Escapes().size();
  line->receiver.SetFault(Fault::kCtsOff, true);
  line->RaiseEvent(kEventCts);
  ASSERT_TRUE(WaitUntil([&] { return ZNT_GetActivity(session) == 0; }));
  // One Connect (two escapes) finds CTS missing; then the LINK thread waits in Idle.
  ASSERT_TRUE(WaitUntil([&] {
    // The state is Idle with the wake event clear: the LINK thread sits in its idle wait.
    return line->Escapes().size() >= escapesBefore + 2 && session->linkState == kLinkIdle &&
           !session->wakeEvent.IsSet();
  }));
  const size_t escapes = line->Escapes().size();
  // 100 ms with no new escapes shows that no Connect was attempted while the line stayed missing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(line->Escapes().size(), escapes) << "no Connect while the line stays missing";

  // The line's return wakes it at once.
  line->receiver.SetFault(Fault::kCtsOff, false);
  // The CTS event ends the minute-long idle wait at once instead of letting it run out.
  line->RaiseEvent(kEventCts);
  ASSERT_TRUE(WaitUntil([&] { return ZNT_GetActivity(session) == 1; }));
}

}  // namespace
}  // namespace zntlink::testing
