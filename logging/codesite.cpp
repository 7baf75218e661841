// The logger's transport is one non-blocking UDP socket to loopback, opened on first use. A
// datagram is self-contained, so messages from many threads never mix; a send that fails (no
// buffer space, nothing listening) is dropped: delivery is best effort by design.
//
// A call only stamps, formats and queues its message; one logger thread at the lowest priority
// sends the datagrams, so a worker's trace costs it no system call on its way to the server.
// The queue is one FIFO (order per thread follows) and bounded: a caller that finds it full
// sends the queued messages and its own itself, in order, rather than dropping or waiting for a
// thread that may be starved. At exit the Logger's destructor sends what is still queued, and
// later calls send directly. The queue, its thread and the socket are never destroyed, so the
// detached thread cannot outlive what it uses.
#include "logging/codesite.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "sync/mutex.h"

namespace qxlog {

Logger CodeSite;

namespace {

constexpr std::uint16_t kDefaultPort = 16100;
constexpr std::string_view kMagic = "QXLOG1";
constexpr char kSep = '\x1f';
// Keeps a datagram well inside the 64 KiB UDP limit; longer texts are cut.
constexpr std::size_t kMaxText = 60000;

std::uint16_t logPort() {
  const char* env = std::getenv("QX_LOG_PORT");
  if (env == nullptr || *env == '\0') return kDefaultPort;
  char* end = nullptr;
  const long v = std::strtol(env, &end, 10);
  if (*end != '\0' || v <= 0 || v > 65535) return kDefaultPort;
  return static_cast<std::uint16_t>(v);
}

class UdpSender {
 public:
  UdpSender() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(logPort());
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A connected datagram socket skips the per-send route lookup. With no viewer, the kernel's
    // "port unreachable" answer only surfaces as an error on a later send, which is ignored.
    if (fd_ >= 0) {
      (void)::connect(fd_, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
    }
  }
  ~UdpSender() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send(const std::string& datagram) const {
    if (fd_ < 0) return;
    // Result ignored on purpose: a message no viewer receives is lost silently. With no viewer,
    // every other send only collects the previous datagram's "port unreachable" and sends
    // nothing, which makes logging cheaper, never dearer, without a viewer. The price: the
    // first message after a viewer starts may be lost, like those sent before it started.
    (void)::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
};

const UdpSender& sender() {
  static const UdpSender* s = new UdpSender;  // never closed: the logger thread may still send
  return *s;
}

// Messages waiting for the logger thread. Holds about a second's worth of a whole test run's
// trace; a burst beyond that is sent by the callers themselves.
constexpr std::size_t kQueueCapacity = 8192;

// Room kept in the queue and in each capture from the start, so that a burst of messages
// (a hundred workers' start) seldom grows a vector while the workers wait for their turn.
constexpr std::size_t kInitialRoom = 1024;

class Dispatcher {
 public:
  Dispatcher() { queue_.reserve(kInitialRoom); }

  // Queues `m` for the logger thread (started on first use); sends it at once when the queue is
  // full, when no thread could be started or after shutDown().
  void post(LogMessage m) {
    qxsync::UniqueLock l(mu_);
    if (!started_ && !direct_) start();
    if (direct_ || queue_.size() >= kQueueCapacity) {
      l.unlock();
      sendAllWith(&m);
      return;
    }
    queue_.push_back(std::move(m));
    const bool wake = idle_;
    idle_ = false;
    l.unlock();
    if (wake) cv_.notify_one();  // one wake-up per burst: later messages find the thread awake
  }

  // Sends everything queued so far, in this thread; from then on every message is sent by its
  // caller. The logger thread stays blocked for the rest of the process.
  void shutDown() {
    {
      qxsync::MutexLock l(mu_);
      direct_ = true;
    }
    sendAllWith(nullptr);
  }

 private:
  void start() REQUIRES(mu_) {
    started_ = true;
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::exception&) {
      direct_ = true;  // no thread to be had: every caller sends its own messages
    }
  }

  void run() {
    // Lowest priority: the thread runs when the tool's own threads wait, never ahead of them.
    const auto tid = static_cast<id_t>(::gettid());
    (void)::setpriority(PRIO_PROCESS, tid, 19);  // best effort
    std::vector<LogMessage> batch;
    batch.reserve(kInitialRoom);
    for (;;) {
      {
        qxsync::UniqueLock l(mu_);
        while (queue_.empty()) {
          idle_ = true;
          cv_.wait(l.native());
        }
      }
      qxsync::MutexLock s(sendMu_);
      {
        qxsync::MutexLock l(mu_);
        batch.swap(queue_);
      }
      for (const LogMessage& m : batch) sender().send(encodeDatagram(m));
      batch.clear();
    }
  }

  // Sends the queue and then `last` (if any) in this thread. Whoever sends holds sendMu_ from
  // taking the queue to its last datagram, so batches leave in the order they were queued.
  void sendAllWith(const LogMessage* last) EXCLUDES(sendMu_, mu_) {
    qxsync::MutexLock s(sendMu_);
    std::vector<LogMessage> batch;
    {
      qxsync::MutexLock l(mu_);
      batch.swap(queue_);
    }
    for (const LogMessage& m : batch) sender().send(encodeDatagram(m));
    if (last != nullptr) sender().send(encodeDatagram(*last));
  }

  qxsync::Mutex sendMu_ ACQUIRED_BEFORE(mu_);  // held by whoever sends a batch; taken before mu_
  qxsync::Mutex mu_;
  std::condition_variable cv_;
  std::vector<LogMessage> queue_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;  // the logger thread was asked for
  bool idle_ GUARDED_BY(mu_) = false;     // the logger thread waits and needs a notification
  bool direct_ GUARDED_BY(mu_) = false;  // no logger thread (could not start, or shut down at exit)
};

Dispatcher& dispatcher() {
  static auto* d = new Dispatcher;  // never destroyed: its thread is detached
  return *d;
}

// A message's wall time (shown by the viewer) and its monotonic time (what a measurement between
// two messages uses: a wall-clock step must not enter it).
struct Stamp {
  std::int64_t wall;
  std::int64_t steady;
};
Stamp stampNow() {
  using namespace std::chrono;
  return {duration_cast<microseconds>(system_clock::now().time_since_epoch()).count(),
          duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count()};
}

// Captures: registered while alive. The counter lets the common path skip the lock.
std::atomic<int> captureCount{0};
qxsync::Mutex captureMutex;
std::vector<LogCapture*>& captures() REQUIRES(captureMutex) {
  static std::vector<LogCapture*> v;
  return v;
}

qxsync::Mutex localeMutex;
std::locale& localeSlot() REQUIRES(localeMutex) {
  static std::locale loc = [] {
    try {
      return std::locale("");
    } catch (const std::exception&) {
      return std::locale::classic();
    }
  }();
  return loc;
}

}  // namespace

std::locale numberLocale() {
  qxsync::MutexLock lock(localeMutex);
  return localeSlot();
}

void setNumberLocale(const std::locale& locale) {
  qxsync::MutexLock lock(localeMutex);
  localeSlot() = locale;
}

std::string formatGrouped(long double value, int precision, const std::locale& locale) {
  return fmt::format(locale, "{:.{}Lf}", static_cast<double>(value), precision);
}

Logger::~Logger() {
  dispatcher().shutDown();
}

// Each form stamps its message before composing the text: the time is that of the call.
void Logger::Send(std::string_view Msg) {
  const Stamp at = stampNow();
  deliver(at.wall, at.steady, std::string(Msg));
}

void Logger::Send(std::string_view Msg, std::string_view Value) {
  const Stamp at = stampNow();
  deliver(at.wall, at.steady, fmt::format("{} = {}", Msg, Value));
}

void Logger::Send(std::string_view Msg, std::uint32_t Value, bool /*AsHex*/) {
  const Stamp at = stampNow();
  deliver(at.wall, at.steady, fmt::format("{} = {}", Msg, Value));
}

void Logger::Send(std::string_view Msg, long double Value, int Precision) {
  const Stamp at = stampNow();
  deliver(at.wall, at.steady,
          fmt::format("{} = {}", Msg, formatGrouped(Value, Precision, numberLocale())));
}

void Logger::deliver(std::int64_t timeMicros, std::int64_t steadyMicros, std::string text) {
  LogMessage m;
  m.timeMicros = timeMicros;
  m.steadyMicros = steadyMicros;
  thread_local const auto tid = static_cast<std::uint64_t>(::gettid());  // one syscall per thread
  m.thread = tid;
  m.type = MessageType::kInfo;
  m.text = std::move(text);
  if (captureCount.load(std::memory_order_acquire) > 0) {
    qxsync::MutexLock lock(captureMutex);
    for (LogCapture* c : captures()) c->add(m);
  }
  dispatcher().post(std::move(m));
}

std::string encodeDatagram(const LogMessage& message) {
  std::string out;
  const std::size_t textLen = std::min(message.text.size(), kMaxText);
  out.reserve(textLen + 64);
  out.append(kMagic);
  out.push_back(kSep);
  out.append(std::to_string(message.timeMicros));
  out.push_back(kSep);
  out.append(std::to_string(message.thread));
  out.push_back(kSep);
  out.append(std::to_string(static_cast<int>(message.type)));
  out.push_back(kSep);
  out.append(message.text, 0, textLen);
  return out;
}

bool decodeDatagram(std::string_view d, LogMessage& out) {
  std::string_view fields[4];
  for (auto& f : fields) {
    const auto pos = d.find(kSep);
    if (pos == std::string_view::npos) return false;
    f = d.substr(0, pos);
    d.remove_prefix(pos + 1);
  }
  if (fields[0] != kMagic) return false;
  try {
    std::size_t used = 0;
    out.timeMicros = std::stoll(std::string(fields[1]), &used);
    if (used != fields[1].size()) return false;
    out.thread = std::stoull(std::string(fields[2]), &used);
    if (used != fields[2].size()) return false;
    if (fields[3] != "1") return false;
  } catch (const std::exception&) {
    return false;
  }
  out.type = MessageType::kInfo;
  out.text.assign(d);
  return true;
}

std::string viewerLine(const LogMessage& m) {
  const std::time_t secs = static_cast<std::time_t>(m.timeMicros / 1000000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string text;
  text.reserve(m.text.size());
  for (char c : m.text) {
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else {
      text.push_back(c);
    }
  }
  return fmt::format("{}.{:03d} [thread {}] Info: {}", stamp, (m.timeMicros / 1000) % 1000,
                     m.thread, text);
}

LogCapture::LogCapture() {
  messages_.reserve(kInitialRoom);
  qxsync::MutexLock lock(captureMutex);
  captures().push_back(this);
  captureCount.fetch_add(1, std::memory_order_release);
}

LogCapture::~LogCapture() {
  qxsync::MutexLock lock(captureMutex);
  auto& v = captures();
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
  captureCount.fetch_sub(1, std::memory_order_release);
}

void LogCapture::add(const LogMessage& message) {
  qxsync::MutexLock lock(mutex_);
  messages_.push_back(message);
}

std::vector<LogMessage> LogCapture::messages() const {
  qxsync::MutexLock lock(mutex_);
  return messages_;
}

std::vector<std::string> LogCapture::texts() const {
  qxsync::MutexLock lock(mutex_);
  std::vector<std::string> out;
  out.reserve(messages_.size());
  for (const auto& m : messages_) out.push_back(m.text);
  return out;
}

}  // namespace qxlog
