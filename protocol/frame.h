// Framing of the qxdb wire protocol: every message travels as a u32 big-endian payload length
// followed by that many payload bytes, never more than kMaxFrameSize. Owned by the protocol
// layer; pure functions and constants, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "protocol/error_codes.h"

namespace qxproto {

inline constexpr std::uint32_t kMagic = 0x51584442;  // "QXDB"
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::uint32_t kMaxFrameSize = 16u * 1024 * 1024;  // payload bytes

// Malformed input from the other side. code() is err::kProtocol or err::kFrameTooLarge.
class ProtocolError : public std::runtime_error {
 public:
  ProtocolError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Payload length from a frame header (4 bytes). Throws ProtocolError when it is zero or over the
// limit.
inline std::uint32_t parseFrameHeader(const unsigned char* header) {
  const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (n == 0) throw ProtocolError(err::kProtocol, "Empty frame.");
  if (n > kMaxFrameSize)
    throw ProtocolError(err::kFrameTooLarge, "Frame of " + std::to_string(n) +
                                                 " bytes exceeds the limit of " +
                                                 std::to_string(kMaxFrameSize) + " bytes.");
  return n;
}

// Header + payload. Throws ProtocolError when the payload is empty or over the limit.
inline std::string frame(const std::string& payload) {
  if (payload.empty() || payload.size() > kMaxFrameSize)
    throw ProtocolError(payload.empty() ? err::kProtocol : err::kFrameTooLarge,
                        "Cannot frame a payload of " + std::to_string(payload.size()) + " bytes.");
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.reserve(kFrameHeaderSize + n);
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += payload;
  return out;
}

}  // namespace qxproto
