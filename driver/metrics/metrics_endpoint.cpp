/*
 * Serves the driver's metrics over HTTP for Prometheus. Start builds a collectable over the shared
 * DriverMetrics and an exposer on the configured address. Each scrape calls Collect, which reads
 * the atomics with relaxed loads and turns monotonic stamps into ages or wall-clock seconds. Stop
 * knocks on the listening port from a helper thread while the exposer is destroyed. Start returns
 * at once when already running, Stop when not running; the destructor stops.
 */
#include "metrics/metrics_endpoint.h"

#include <CivetServer.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "metrics/metrics_names.h"
#include "platform/tcp.h"
#include "platform/wake_signal.h"
#include "tessar_version.h"

namespace tessar {
namespace {

// While the endpoint stops, its listening port is connected to this often:
// see MetricsEndpoint::Stop.
constexpr uint32_t kKnockIntervalMs = 10;
// Each knock gives up its connect after this long, so one knock cannot hold the loop much beyond
// it.
constexpr uint32_t kKnockTimeoutMs = 100;

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The exposition carries doubles, so each atomic is read once and converted; values above 2^53
// lose their low bits.
double Load(const std::atomic<uint64_t>& value) {
  return static_cast<double>(value.load(std::memory_order_relaxed));
}

double Load(const std::atomic<int64_t>& value) {
  return static_cast<double>(value.load(std::memory_order_relaxed));
}

double Load(const std::atomic<bool>& value) {
  return value.load(std::memory_order_relaxed) ? 1 : 0;
}

// The type picks which value field is filled: Counter fills the counter, any other type the gauge.
// Labels default to none for single-value families.
ClientMetric Sample(MetricType type, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric sample;
  sample.label = std::move(labels);
  if (type == MetricType::Counter)
    sample.counter.value = value;
  else
    sample.gauge.value = value;
  return sample;
}

MetricFamily Family(const char* name, const char* help, MetricType type,
                    std::vector<ClientMetric> samples) {
  return MetricFamily{name, help, type, std::move(samples)};
}

MetricFamily Family(const char* name, const char* help, MetricType type, double value) {
  return Family(name, help, type, {Sample(type, value)});
}

// The driver's figures as the Prometheus client library serialises them,
// read at the moment of the scrape.
class DriverCollectable : public prometheus::Collectable {
 public:
  DriverCollectable(const DriverMetrics& metrics, const platform::Clock& clock, std::string home)
      : metrics_(metrics), clock_(clock), home_(std::move(home)) {}

  std::vector<MetricFamily> Collect() const override {
    const DriverMetrics& m = metrics_;
    constexpr MetricType kCounter = MetricType::Counter;
    constexpr MetricType kGauge = MetricType::Gauge;
    // One labelled sample per cause, index i named by kDropCauses[i]; the counter array and the
    // name table share the index, so both need kSessionDropCauses entries.
    std::vector<ClientMetric> drops;
    for (int cause = 0; cause < kSessionDropCauses; ++cause)
      drops.push_back(Sample(kCounter, Load(m.sessionDrops[cause]),
                             {{metric::kCauseLabel, metric::kDropCauses[cause]}}));
    std::vector<ClientMetric> refused;
    for (int reason = 0; reason < kTcpRefusals; ++reason)
      refused.push_back(Sample(kCounter, Load(m.tcpRefused[reason]),
                               {{metric::kReasonLabel, metric::kTcpRefusalReasons[reason]}}));
    // Every scrape builds all families afresh. Values are read one at a time, so a scrape is no
    // single snapshot: two figures may come from moments apart.
    return {
        Family(metric::kReceiverLinkUp, "1 while the serial link to the receiver is up", kGauge,
               Load(m.receiverLinkUp)),
        Family(metric::kServerOnline, "1 while the message-server session is online", kGauge,
               Load(m.serverOnline)),
        Family(
            metric::kMessages, "Receiver messages accepted, by producer", kCounter,
            {Sample(kCounter, Load(m.receiverMessages),
                    {{metric::kSourceLabel, metric::kSourceReceiver}}),
             Sample(kCounter, Load(m.tcpMessages), {{metric::kSourceLabel, metric::kSourceTcp}})}),
        Family(metric::kTcpDuplicates, "Lines of the local TCP service dropped as repeats",
               kCounter, Load(m.tcpDuplicates)),
        Family(metric::kTcpRefused,
               "Connections to the local TCP service closed at once without a greeting, by "
               "reason: an address TcpAllow does not name, no descriptor free, no thread",
               kCounter, std::move(refused)),
        Family(metric::kTcpClosedForRoom,
               "Idle connections of the local TCP service closed to make room for a newcomer",
               kCounter, Load(m.tcpClosedForRoom)),
        Family(metric::kEventsPosted, "Events queued for the message server as they were made",
               kCounter, Load(m.eventsPosted)),
        Family(metric::kMeasurementsPosted,
               "Measurements queued for the message server as they were made", kCounter,
               Load(m.measurementsPosted)),
        Family(metric::kPacketsSent,
               "Packets written to the message-server connection, keep-alive tests included",
               kCounter, Load(m.packetsSent)),
        Family(metric::kServerAnswers, "Packets the message server answered with", kCounter,
               Load(m.serverAnswers)),
        Family(metric::kSessionDrops, "Times the online server session went offline, by cause",
               kCounter, std::move(drops)),
        Family(metric::kUndeliveredEvents,
               "Events stored in the journal that the message server has not confirmed yet", kGauge,
               Load(m.undeliveredEvents)),
        Family(metric::kJournalBytes, "Size of the delivery journal file", kGauge,
               Load(m.journalBytes)),
        Family(metric::kStorageAvailable,
               "1 while the delivery journal stores; 0: nothing new is accepted", kGauge,
               Load(m.storageAvailable)),
        Family(metric::kStorageFailures, "Times the delivery journal stopped storing", kCounter,
               Load(m.storageFailures)),
        Family(metric::kAcceptsHeld,
               "Messages left in the receiver or lines held unanswered because nothing could be "
               "accepted",
               kCounter, Load(m.acceptHeld)),
        Family(metric::kSpoolFiles, "Spool files of earlier versions waiting to be taken in",
               kGauge, Load(m.spoolFiles)),
        Family(metric::kSpoolImported, "Spool files taken into the delivery journal", kCounter,
               Load(m.spoolResent)),
        Family(metric::kSendRingPackets, "Packets waiting in the send ring", kGauge,
               Load(m.sendRingPackets)),
        Family(metric::kIncomingQueueMessages, "Accepted messages waiting to be decoded", kGauge,
               Load(m.incomingQueueMessages)),
        Family(metric::kZoneRecords, "Transmitter records in sost.mem", kGauge,
               Load(m.zoneRecords)),
        Family(metric::kSinceReceiverMessage,
               "Seconds since the last message taken from the receiver (since the start before "
               "the first)",
               kGauge, SecondsSince(m.lastReceiverMessageMs)),
        Family(metric::kSinceServerAnswer,
               "Seconds since the message server last answered (since the start before the first)",
               kGauge, SecondsSince(m.lastServerAnswerMs)),
        Family(metric::kStartTime, "Start of the driver, seconds since 1970-01-01 UTC", kGauge,
               Load(m.startUnixSeconds)),
        Family(metric::kOldestUndelivered,
               "Seconds the oldest event the message server has not confirmed has waited (since "
               "the start for events from before it); 0 when none waits",
               kGauge, Age(m.oldestUndeliveredMs)),
        Family(metric::kLastStorageFailure,
               "When the delivery journal last could not store: its failure, or once it stores "
               "again the failure's end; seconds since 1970-01-01 UTC, 0 when not since the start",
               kGauge, UnixSecondsOf(m.lastStorageFailureMs)),
        Family(metric::kInfo, "Always 1: the driver's home directory and version", kGauge,
               {Sample(kGauge, 1,
                       {{metric::kHomeLabel, home_}, {metric::kVersionLabel, kProgramVersion}})}),
    };
  }

 private:
  // A zero stamp means nothing happened yet, so the age counts from the start. For example, start
  // at 5000 ms and now 65000 ms give 60.0 s. A clock not past the stamp gives 0 instead of a
  // wrapped difference.
  double SecondsSince(const std::atomic<uint64_t>& stampMs) const {
    uint64_t since = stampMs.load(std::memory_order_relaxed);
    if (since == 0)
      since = metrics_.startMonotonicMs.load(std::memory_order_relaxed);
    const uint64_t now = clock_.MonotonicMs();
    return now > since ? static_cast<double>(now - since) / 1000.0 : 0.0;
  }

  // Seconds from `stampMs` to now; 0 while nothing is stamped.
  double Age(const std::atomic<uint64_t>& stampMs) const {
    // Unlike SecondsSince, a zero stamp gives 0 rather than the age of the start; a stamp of 10000
    // with now at 13500 gives 3.5 s.
    const uint64_t since = stampMs.load(std::memory_order_relaxed);
    const uint64_t now = clock_.MonotonicMs();
    return since != 0 && now > since ? static_cast<double>(now - since) / 1000.0 : 0.0;
  }

  // A monotonic stamp as wall-clock time, through the start's two stamps;
  // 0 while nothing is stamped.
  double UnixSecondsOf(const std::atomic<uint64_t>& stampMs) const {
    // For example, a start at monotonic 5000 ms and Unix 1,000,000 s puts a stamp at 65000 ms at
    // 1,000,060 s. The difference is taken in doubles, so a stamp before the start gives an
    // earlier time rather than wrapping.
    const uint64_t stamp = stampMs.load(std::memory_order_relaxed);
    if (stamp == 0)
      return 0;
    const auto start =
        static_cast<double>(metrics_.startMonotonicMs.load(std::memory_order_relaxed));
    return Load(metrics_.startUnixSeconds) + (static_cast<double>(stamp) - start) / 1000.0;
  }

  const DriverMetrics& metrics_;
  const platform::Clock& clock_;
  const std::string home_;
};

// The directory the driver runs in, as the system names it (links resolved).
std::string CurrentHome() {
  std::error_code error;
  const std::filesystem::path home = std::filesystem::current_path(error);
  // Unlike the driver program's own helper, a failure here gives an empty string, which the info
  // family's home label then carries.
  return error ? std::string() : home.string();
}

// The web server's own words for why it could not start, caught while the
// endpoint starts on this thread.
thread_local std::string* startMessages = nullptr;

// While startMessages points at Start's local string, each message is appended with "; " between
// them; at other times, or on other threads, messages are only swallowed.
int KeepStartMessage(const mg_connection*, const char* message) {
  if (startMessages != nullptr && message != nullptr) {
    if (!startMessages->empty())
      *startMessages += "; ";
    *startMessages += message;
  }
  return 1;  // handled: nothing is printed
}

}  // namespace

struct MetricsEndpoint::Serving {
  // The collectable outlives the exposer, whose threads read it.
  std::shared_ptr<DriverCollectable> collectable;
  std::unique_ptr<prometheus::Exposer> exposer;
  // Where a client on this computer reaches the endpoint.
  std::string localAddress;
};

MetricsEndpoint::MetricsEndpoint(const DriverMetrics& metrics, const platform::Clock& clock)
    : metrics_(metrics), clock_(clock) {}

MetricsEndpoint::~MetricsEndpoint() {
  Stop();
}

void MetricsEndpoint::Stop() {
  if (!serving_)
    return;
  // The web server's listening thread looks at its stop flag only between
  // waits of up to 2 s for a new connection. A connection now and then while
  // it stops ends that wait, so the stop is not held up by it; each one is
  // closed at once and costs the server a read of its end.
  const std::string address = serving_->localAddress;
  const uint16_t port = Port();
  platform::WakeSignal stopped;
  std::thread knocker;
  try {
    // The thread connects once before its first wait and then once per interval until `stopped` is
    // signalled; it captures address, port and `stopped` by reference, all of which live until the
    // join.
    knocker = std::thread([&] {
      do {
        platform::TcpConnection knock;
        knock.Connect(address, port, kKnockTimeoutMs, nullptr);
      } while (!stopped.Wait(kKnockIntervalMs));
    });
  } catch (const std::system_error&) {
    // No thread to be had: the stop waits the web server out.
  }
  // Destroying the exposer stops its web server and waits for it, while the knocks keep the accept
  // wait short.
  serving_->exposer.reset();
  // Signalled only after the exposer is gone, so knocking covers the whole stop; the join must
  // follow so the thread never outlives the locals it uses.
  stopped.Set();
  if (knocker.joinable())
    knocker.join();
  serving_.reset();
}

bool MetricsEndpoint::Start(const Settings& settings, std::string* error) {
  if (serving_)
    return true;
  auto serving = std::make_unique<Serving>();
  // An empty home in the settings falls back to the current directory as resolved when the
  // endpoint starts.
  serving->collectable = std::make_shared<DriverCollectable>(
      metrics_, clock_, settings.home.empty() ? CurrentHome() : settings.home);
  // For the stop knocks, a wildcard listener is reached through the loopback address; any other
  // address is knocked on as given.
  serving->localAddress = settings.address == "0.0.0.0" ? "127.0.0.1" : settings.address;
  CivetCallbacks callbacks;
  callbacks.log_message = KeepStartMessage;
  std::string messages;
  // startMessages is thread-local, so only messages logged on this thread while the exposer is
  // built are caught.
  startMessages = &messages;
  try {
    // With keep-alive off, each connection ends after one answer.
    serving->exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{
            "listening_ports", settings.address + ":" + std::to_string(settings.port),
            "num_threads", std::to_string(settings.threads), "request_timeout_ms",
            std::to_string(settings.requestTimeoutMs), "enable_keep_alive", "no"},
        &callbacks);
  } catch (const std::exception& e) {
    // The pointer is cleared before returning, so the callback never writes into this finished
    // frame. The web server's own words are preferred over the exception's text.
    startMessages = nullptr;
    if (error != nullptr)
      *error = messages.empty() ? e.what() : messages;
    return false;
  }
  startMessages = nullptr;
  serving->exposer->RegisterCollectable(serving->collectable);
  serving_ = std::move(serving);
  return true;
}

bool MetricsEndpoint::Running() const {
  return serving_ != nullptr;
}

uint16_t MetricsEndpoint::Port() const {
  if (!serving_)
    return 0;
  const std::vector<int> ports = serving_->exposer->GetListeningPorts();
  // The first port the web server reports, which Stop's knocks also use; 0 when it reports none or
  // the endpoint is not running.
  return ports.empty() ? 0 : static_cast<uint16_t>(ports.front());
}

}  // namespace tessar
