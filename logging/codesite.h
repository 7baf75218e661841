// The diagnostic logger: one process-wide object, CodeSite, with the four message forms of the
// tool. Each message becomes one UDP datagram to 127.0.0.1:$QX_LOG_PORT (default 16100) for a
// viewer (qxlogview), sent by a logger thread of low priority; with no viewer the message is lost
// silently. Safe from any number of threads; messages of one thread keep their order.
#pragma once

#include <cstdint>
#include <locale>
#include <string>
#include <string_view>
#include <vector>

#include "sync/mutex.h"

namespace qxlog {

enum class MessageType : std::uint8_t { kInfo = 1 };

// One message as it travels to the viewer.
struct LogMessage {
  std::int64_t timeMicros = 0;  // wall clock, microseconds since the Unix epoch
  std::uint64_t thread = 0;     // sending thread (the kernel's thread id)
  MessageType type = MessageType::kInfo;
  std::string text;
  // Monotonic clock at the call, microseconds: for the time between two messages of this
  // process (captures). Not sent to the viewer.
  std::int64_t steadyMicros = 0;
};

// A call stamps its message (time, thread) when it is made, hands it to the test captures and
// queues it for sending; it never waits for the network. Messages still queued when the program
// ends are sent by the destructor.
class Logger {
 public:
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Form A: the text as it stands.
  void Send(std::string_view Msg);
  // Form B: "<Msg> = <Value>".
  void Send(std::string_view Msg, std::string_view Value);
  // Form C: "<Msg> = <Value>" in decimal. `AsHex` is always false in this tool and is ignored.
  void Send(std::string_view Msg, std::uint32_t Value, bool AsHex);
  // Form D: "<Msg> = <Value>" with `Precision` decimals and the user's locale's separators
  // (thousands grouping included): 1234.5678 under en_GB with precision 2 is "1,234.57".
  void Send(std::string_view Msg, long double Value, int Precision);

 private:
  void deliver(std::int64_t timeMicros, std::int64_t steadyMicros, std::string text);
};

// The global logger. Exists before main() and lives to the end of the program.
extern Logger CodeSite;

// The user's locale for numbers (std::locale(""), the classic one when the environment names
// none that exists). Resolved once; tests may replace it with setNumberLocale().
std::locale numberLocale();
void setNumberLocale(const std::locale& locale);

// `value` with `precision` decimals, grouped thousands and the separators of `locale`.
std::string formatGrouped(long double value, int precision, const std::locale& locale);

// Encodes and decodes the datagram; decode returns false for anything that is not a message.
std::string encodeDatagram(const LogMessage& message);
bool decodeDatagram(std::string_view datagram, LogMessage& out);

// The viewer's line for a message: local time, thread, type, text (CR and LF shown as \r \n).
std::string viewerLine(const LogMessage& message);

// Test seam: while a LogCapture lives, every message sent by any thread is also appended to it,
// in the order the logger took them. Captures may nest; each sees every message.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogMessage> messages() const;
  std::vector<std::string> texts() const;

 private:
  friend class Logger;
  void add(const LogMessage& message);
  mutable qxsync::Mutex mutex_;
  std::vector<LogMessage> messages_ GUARDED_BY(mutex_);
};

}  // namespace qxlog
