/*
 * Reads one frame into `reply`: the header in one timed read, then the body chunk by chunk under a
 * single deadline. Every exit is sorted into packet, nothing or broken for the caller.
 */
#include "netlink/receive_reply.h"

#include <algorithm>
#include <new>

namespace tessar {

using platform::IoResult;

ReplyOutcome ReceiveReply(platform::ByteStream& stream, const ReplyLimits& limits, Bytes& reply) {
  reply.clear();
  uint8_t header[kFrameHeaderSize];
  size_t received = 0;
  const IoResult headerRead =
      stream.ReadExact(header, sizeof header, limits.readTimeoutMs, received);
  // A timeout with no bytes leaves the stream between frames. Any partial header leaves it
  // mid-frame, so it counts as broken.
  if (headerRead != IoResult::kOk)
    return headerRead == IoResult::kTimeout && received == 0 ? ReplyOutcome::kNothing
                                                             : ReplyOutcome::kBroken;
  const FrameHeader frame = ParseFrameHeader(header);
  // The bytes after a header with a wrong marker are not skipped: the next
  // read starts right after these 21 bytes.
  if (!frame.markerValid || frame.length == 0)
    return ReplyOutcome::kNothing;
  if (frame.length < 0 || frame.length > limits.maxFrameLength)
    return ReplyOutcome::kBroken;
  const auto length = static_cast<size_t>(frame.length);
  try {
    // Even a length within the bound can fail to allocate, and that too closes the connection.
    reply.resize(length);
  } catch (const std::bad_alloc&) {
    reply.clear();
    return ReplyOutcome::kBroken;
  }
  const platform::Clock& clock = limits.clock ? *limits.clock : platform::SystemClock();
  const uint64_t deadline =
      clock.MonotonicMs() + limits.bodyBaseMs + uint64_t{limits.bodyMsPerKiB} * (length / 1024);
  size_t filled = 0;
  while (filled < length) {
    const size_t chunkEnd = filled + std::min(kBodyChunkSize, length - filled);
    // Bytes from a timed-out read are counted, so the next attempt resumes where the last one
    // stopped. Any other failure ends the chunk at once.
    for (int attempt = 0; filled < chunkEnd && attempt < limits.chunkAttempts; ++attempt) {
      const uint64_t now = clock.MonotonicMs();
      if (now >= deadline)
        break;
      const uint32_t wait =
          static_cast<uint32_t>(std::min<uint64_t>(limits.readTimeoutMs, deadline - now));
      const IoResult read = stream.ReadExact(&reply[filled], chunkEnd - filled, wait, received);
      filled += received;
      if (read != IoResult::kOk && read != IoResult::kTimeout)
        break;
    }
    if (filled < chunkEnd) {
      reply.clear();
      return ReplyOutcome::kBroken;
    }
  }
  return ReplyOutcome::kPacket;
}

}  // namespace tessar
