// Fuzzes the protocol decoder the way a session reads its socket: a frame header, then that many
// payload bytes, again and again. Besides not crashing, a payload that decodes must re-encode to
// bytes that decode and encode to the same bytes: the codec agrees with itself.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/harnesses.h"
#include "protocol/messages.h"

namespace qxfuzz {

int frameDecoder(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  while (size - pos >= qxproto::kFrameHeaderSize) {
    std::uint32_t n = 0;
    try {
      n = qxproto::parseFrameHeader(data + pos);
    } catch (const qxproto::ProtocolError&) {
      return 0;  // the session closes the connection here
    }
    pos += qxproto::kFrameHeaderSize;
    if (n > size - pos) return 0;  // the rest never arrives
    const std::string_view payload(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    qxproto::Message m;
    try {
      m = qxproto::decode(payload);
    } catch (const qxproto::ProtocolError&) {
      continue;
    }
    const std::string once = qxproto::encode(m);
    const std::string twice = qxproto::encode(qxproto::decode(once));
    if (once != twice) {
      std::fprintf(stderr, "re-encoding a decoded %s message changed its bytes\n",
                   qxproto::kindName(m.body));
      std::abort();
    }
  }
  return 0;
}

}  // namespace qxfuzz

#ifdef QX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qxfuzz::frameDecoder(data, size);
}
#endif
