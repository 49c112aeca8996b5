// The receiver port commands of the setup page: stop, start, scan and the
// port selection that writes ComPort back into the configuration file. Only
// the operator's choice in the port list writes ComPort; a scan only lists.
#include <exception>

#include "common/profile_file.h"
#include "frame/driver_core.h"
#include "frame/operator_texts.h"
#include "frame/password_gate.h"
#include "platform/serial_probe.h"

namespace tessar {

void DriverCore::PostPortState(const std::string& portName) {
  const Bytes payload = PortStatePayload(PortTextOf(portName), state_.ReceiverLinkState());
  link_.PostPacket(CMD_PORT_STATE, payload);
  if (options_.watchPortPosts)
    options_.watchPortPosts(CMD_PORT_STATE, payload);
}

void DriverCore::StopReceiverPort(const PortOperator& op) {
  const int result = op.runPasswordGate();
  // A stop of the whole driver may have come while the gate was open.
  if (shutDown_)
    return;
  if (result == kGateAccepted) {
    // Whatever the link state: a session left open would keep the port and
    // live on unreachable, and the next start could not open the port. The
    // closed session is never used again; the supervision cycle sees no
    // session, hence activity 0, from its next tick.
    portOpener_.Cancel();
    if (session_ != nullptr)
      receiver_->CloseComm(session_);
    session_ = nullptr;
    portRunning_ = false;
    portInUse_.clear();
  } else if (result != kGateCancelled) {
    op.showNotice(texts::kAccessDenied);
  }
  PostPortState("COM" + state_.PortText());
}

void DriverCore::StartReceiverPort(const std::string& listText, const PortOperator& op) {
  const std::string portText = PortTextOf(listText);
  const std::optional<int> port = PortNumberOf(portText);
  if (!port) {
    op.showNotice(texts::kNoPortToStart);
    if (shutDown_)
      return;
  } else {
    state_.SetPortText(portText);
    portRunning_ = true;
    OpenPort(*port, listText);
  }
  PostPortState("COM" + state_.PortText());
}

std::vector<ScannedPort> DriverCore::ScanPorts() const {
  return WithPortInUse(tessar::ScanPorts(options_.zntlogDirectory, platform::ProbeSerialPort),
                       portInUse_, options_.zntlogDirectory);
}

void DriverCore::SelectPort(const std::string& listText) {
  // An empty list names no port: the configuration keeps the one it has.
  if (portRunning_ || listText.empty())
    return;
  try {
    ProfileFile profile = ProfileFile::Load(options_.configurationPath);
    profile.WriteString(kMainSection, kComPortKey, listText);
    std::string error;
    if (!profile.Save(options_.configurationPath, &error))
      return;
    // The port text goes straight to its digits: the session thread reads it
    // at any time and must never see the whole name as the port text.
    state_.SetPortText(PortTextOf(listText));
    configuration_.comPort = listText;
    PostPortState(listText);
  } catch (const std::exception&) {
  }
}

}  // namespace tessar
