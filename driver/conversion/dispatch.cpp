/*
 * Forwards online checks and packet posts to the attached session; with none attached, it reports
 * offline and returns a default PostResult.
 */
#include "conversion/dispatch.h"

namespace tessar {

bool SessionLink::Online() const {
  const cl* session = session_.load();
  return session && session->Online();
}

PostResult SessionLink::PostPacket(int32_t code, const Bytes& payload) {
  cl* session = session_.load();
  return session ? session->PostPacket(code, payload) : PostResult{};
}

}  // namespace tessar
