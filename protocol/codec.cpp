// Encoder and decoder of the qxdb messages. All integers are big-endian; strings and lists carry
// a u32 count first. The decoder checks every length against the bytes that are left before it
// reads or allocates, so no input can make it read out of bounds or reserve more than it holds.
#include <bit>
#include <cstring>

#include "protocol/messages.h"

namespace qxproto {
namespace {

// Wire codes by variant index of Body.
constexpr std::uint8_t kKindCodes[] = {
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
    0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11,        // requests
    0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0xFF,  // replies
};
// Indexed by the position of the alternative in Body, like kKindCodes, so both tables must keep
// the order in which Body lists its types.
constexpr const char* kKindNames[] = {
    "Hello",
    "LoginStart",
    "LoginFinish",
    "ListAliases",
    "OpenDatabase",
    "CloseDatabase",
    "DropTable",
    "StartTransaction",
    "Commit",
    "Rollback",
    "Execute",
    "OpenTable",
    "CloseTable",
    "CloseInactive",
    "Ping",
    "SetLabel",
    "ReadTimes",
    "HelloReply",
    "LoginChallenge",
    "LoginDone",
    "AliasList",
    "Handle",
    "Ok",
    "Result",
    "Times",
    "Error",
};
// These checks catch a table that is too short or too long after Body changes, but not two entries
// in the wrong order.
static_assert(std::size(kKindCodes) == std::variant_size_v<Body>);
static_assert(std::size(kKindNames) == std::variant_size_v<Body>);

// Appends fields to one growing string. Nothing is aligned or padded, so the order of the calls is
// the wire format.
class Writer {
 public:
  void u8(std::uint8_t v) { out_ += static_cast<char>(v); }
  // High byte first: 0x1234 becomes 12 34.
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  // The shifts 24, 16, 8 and 0 bring each byte to the bottom in turn, and the cast drops the bits
  // above it.
  void u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) u8(static_cast<std::uint8_t>(v >> s));
  }
  void u64(std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) u8(static_cast<std::uint8_t>(v >> s));
  }
  // The size is checked before it is narrowed to 32 bits. This bounds a single field or list;
  // encode() checks the sum.
  void count(std::size_t n) {
    if (n > kMaxFrameSize)
      throw ProtocolError(err::kFrameTooLarge, "Message exceeds the frame size limit.");
    u32(static_cast<std::uint32_t>(n));
  }
  // The count is in bytes and no terminator follows: "ab" becomes 00 00 00 02 61 62, and an empty
  // string is four zero bytes.
  void str(const std::string& s) {
    count(s.size());
    out_ += s;
  }
  void boolean(bool b) { u8(b ? 1 : 0); }
  // Moves the buffer out, so this is the last call on a Writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads from a view it does not own, so the payload must outlive the Reader. Strings are copied
// out, so the decoded message does not depend on the payload afterwards.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  std::uint8_t u8() {
    need(1);
    return static_cast<std::uint8_t>(in_[pos_++]);
  }
  std::uint16_t u16() {
    need(2);
    // byte() looks ahead from pos_ without moving it, so pos_ advances only once the whole value
    // is read.
    std::uint16_t v = static_cast<std::uint16_t>((byte(0) << 8) | byte(1));
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    need(4);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte(i);
    pos_ += 4;
    return v;
  }
  std::uint64_t u64() {
    need(8);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte(i);
    pos_ += 8;
    return v;
  }
  // A count of items each at least minItemBytes long: checked against what is left.
  std::uint32_t count(std::size_t minItemBytes) {
    const std::uint32_t n = u32();
    // Dividing what is left avoids the overflow that n * minItemBytes could have. With 12 bytes
    // left and items of at least 5, 12 / 5 allows 2, so a count of 3 fails. A minimum of 0 turns
    // the check off and leaves the bound to the caller.
    if (minItemBytes > 0 && n > left() / minItemBytes) fail("count exceeds the message");
    return n;
  }
  // count(1) has already ensured that n bytes are left; without that, substr() would quietly
  // return a shorter string and pos_ would run past the end.
  std::string str() {
    const std::uint32_t n = count(1);
    std::string s(in_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  // Only 0 and 1 are accepted, the two values Writer::boolean() produces.
  bool boolean() {
    const std::uint8_t b = u8();
    if (b > 1) fail("bad boolean");
    return b == 1;
  }
  // Called after the last field: bytes left over mean that the two sides disagree about the
  // layout.
  void end() const {
    if (pos_ != in_.size()) fail("trailing bytes");
  }
  std::size_t left() const { return in_.size() - pos_; }
  // Static, so that code without a Reader at hand can use it, and noreturn, so that functions may
  // end in it without a return value.
  [[noreturn]] static void fail(const std::string& what) {
    throw ProtocolError(err::kProtocol, "Malformed message: " + what + ".");
  }

 private:
  // The cast to unsigned char matters where char is signed: 0xFF would otherwise widen to
  // 0xFFFFFFFF and spoil the bits already gathered. There is no bounds check here; callers run
  // need() first.
  std::uint32_t byte(std::size_t i) const { return static_cast<unsigned char>(in_[pos_ + i]); }
  // pos_ never passes the end of the input, so the subtraction in left() cannot wrap around.
  void need(std::size_t n) const {
    if (left() < n) fail("truncated");
  }
  std::string_view in_;
  std::size_t pos_ = 0;
};

// Treats kBoolean as the highest code. A value type added after it is refused here until this
// bound moves.
ValueType valueType(std::uint8_t code) {
  if (code > static_cast<std::uint8_t>(ValueType::kBoolean)) Reader::fail("unknown value type");
  return static_cast<ValueType>(code);
}

// One type byte, then the payload that the type calls for. A null matches none of the branches and
// is the type byte alone; an integer takes 9 bytes in all and a boolean 2.
void writeValue(Writer& w, const Value& v) {
  w.u8(static_cast<std::uint8_t>(v.type()));
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::int64_t>)
          w.u64(static_cast<std::uint64_t>(x));
        else if constexpr (std::is_same_v<T, double>)
          w.u64(std::bit_cast<std::uint64_t>(x));
        else if constexpr (std::is_same_v<T, std::string>)
          w.str(x);
        else if constexpr (std::is_same_v<T, Timestamp>)
          w.u64(static_cast<std::uint64_t>(x.micros));
        else if constexpr (std::is_same_v<T, bool>)
          w.boolean(x);
      },
      v.storage());
}

// The counterpart of writeValue(): the type byte decides how many bytes follow, so both must treat
// each type alike.
Value readValue(Reader& r) {
  switch (valueType(r.u8())) {
    case ValueType::kNull:
      return Value();
    case ValueType::kInteger:
      return Value(static_cast<std::int64_t>(r.u64()));
    // The double travels as its bit pattern, so negative zero, infinities and NaNs pass unchanged.
    case ValueType::kDouble:
      return Value(std::bit_cast<double>(r.u64()));
    case ValueType::kText:
      return Value(r.str());
    case ValueType::kTimestamp:
      return Value(Timestamp{static_cast<std::int64_t>(r.u64())});
    case ValueType::kBoolean:
      return Value(r.boolean());
  }
  // valueType() has already refused codes above the last type; this call closes the path on which
  // the switch returns nothing.
  Reader::fail("unknown value type");
}

// Column names and types come first, then the values row by row. The rows carry no count of their
// own, since the reader takes their width from the number of columns.
void writeResultSet(Writer& w, const ResultSet& rs) {
  w.count(rs.columns.size());
  for (const auto& c : rs.columns) {
    w.str(c.name);
    w.u8(static_cast<std::uint8_t>(c.type));
  }
  w.count(rs.rows.size());
  for (const auto& row : rs.rows) {
    // One row that is too short or too long would shift every value after it, so the mismatch is
    // refused on the sending side.
    if (row.size() != rs.columns.size())
      throw ProtocolError(err::kProtocol, "Result row width does not match its columns.");
    for (const auto& v : row) writeValue(w, v);
  }
}

ResultSet readResultSet(Reader& r) {
  ResultSet rs;
  const std::uint32_t ncols = r.count(5);  // name length + type
  rs.columns.reserve(ncols);
  for (std::uint32_t i = 0; i < ncols; ++i) {
    Column c;
    c.name = r.str();
    c.type = valueType(r.u8());
    rs.columns.push_back(std::move(c));
  }
  // A row of no columns takes no bytes: bound the count by the frame limit instead.
  const std::uint32_t nrows = r.count(ncols == 0 ? 0 : ncols);
  // Must stand before the reserve: without columns the count above was not checked against the
  // input. With columns, each value takes at least its type byte, so 30 bytes left and 3 columns
  // allow at most 10 rows.
  if (ncols == 0 && nrows != 0) Reader::fail("rows without columns");
  rs.rows.reserve(nrows);
  for (std::uint32_t i = 0; i < nrows; ++i) {
    std::vector<Value> row;
    row.reserve(ncols);
    for (std::uint32_t j = 0; j < ncols; ++j) row.push_back(readValue(r));
    rs.rows.push_back(std::move(row));
  }
  return rs;
}

// Every counter of a session's times but its id and label, in wire order.
constexpr std::uint64_t SessionTimes::*kTimesCounters[] = {
    &SessionTimes::requests, &SessionTimes::busyNs,   &SessionTimes::cpuNs,   &SessionTimes::lockNs,
    &SessionTimes::writeNs,  &SessionTimes::syncNs,   &SessionTimes::writes,  &SessionTimes::syncs,
    &SessionTimes::queuedNs, &SessionTimes::clientNs, &SessionTimes::readyNs,
};

// Has an overload for each message type, picked by std::visit in encode(). The order of the fields
// must match the case in readBody() for the same type. It holds a reference, so the temporary made
// in encode() fills that function's Writer.
struct BodyWriter {
  Writer& w;
  void operator()(const Hello& m) {
    w.u32(m.magic);
    w.u16(m.version);
    w.str(m.clientName);
  }
  void operator()(const LoginStart& m) { w.str(m.clientFirst); }
  void operator()(const LoginFinish& m) { w.str(m.clientFinal); }
  void operator()(const ListAliases&) {}
  void operator()(const OpenDatabase& m) { w.str(m.alias); }
  void operator()(const CloseDatabase& m) { w.u32(m.db); }
  void operator()(const DropTable& m) {
    w.u32(m.db);
    w.str(m.table);
  }
  void operator()(const StartTransaction& m) { w.u32(m.db); }
  void operator()(const Commit& m) { w.u32(m.db); }
  void operator()(const Rollback& m) { w.u32(m.db); }
  void operator()(const Execute& m) {
    w.u32(m.db);
    w.str(m.sql);
    w.u32(m.timeoutMs);
  }
  void operator()(const OpenTable& m) {
    w.u32(m.db);
    w.str(m.table);
    w.boolean(m.exclusive);
  }
  void operator()(const CloseTable& m) { w.u32(m.table); }
  void operator()(const CloseInactive&) {}
  void operator()(const Ping&) {}
  void operator()(const SetLabel& m) { w.str(m.label); }
  void operator()(const ReadTimes& m) { w.boolean(m.every); }
  void operator()(const HelloReply& m) {
    w.u32(m.magic);
    w.u16(m.version);
    w.str(m.serverName);
  }
  void operator()(const LoginChallenge& m) { w.str(m.serverFirst); }
  void operator()(const LoginDone& m) { w.str(m.serverFinal); }
  void operator()(const AliasList& m) {
    w.count(m.names.size());
    for (const auto& n : m.names) w.str(n);
  }
  void operator()(const Handle& m) { w.u32(m.handle); }
  void operator()(const Ok&) {}
  void operator()(const Result& m) { writeResultSet(w, m.rows); }
  // Both directions walk kTimesCounters, so a counter added to that table is written, read and
  // included in the minimum size together.
  void operator()(const Times& m) {
    w.count(m.sessions.size());
    for (const auto& t : m.sessions) {
      w.u64(t.session);
      w.str(t.label);
      for (auto counter : kTimesCounters) w.u64(t.*counter);
    }
  }
  // The signed code travels as its two's complement bits: -1 is FF FF FF FF, and readBody() casts
  // it back.
  void operator()(const Error& m) {
    w.u32(static_cast<std::uint32_t>(m.code));
    w.str(m.message);
  }
};

// The case labels repeat the values of kKindCodes by hand and nothing compares the two at compile
// time, so a new kind needs an entry in each. Every case must consume all its fields, or decode()
// reports trailing bytes.
Body readBody(std::uint8_t kind, Reader& r) {
  switch (kind) {
    case 0x01: {
      Hello m;
      m.magic = r.u32();
      m.version = r.u16();
      m.clientName = r.str();
      return m;
    }
    case 0x02:
      return LoginStart{r.str()};
    case 0x03:
      return LoginFinish{r.str()};
    case 0x04:
      return ListAliases{};
    case 0x05:
      return OpenDatabase{r.str()};
    case 0x06:
      return CloseDatabase{r.u32()};
    case 0x07: {
      DropTable m;
      m.db = r.u32();
      m.table = r.str();
      return m;
    }
    case 0x08:
      return StartTransaction{r.u32()};
    case 0x09:
      return Commit{r.u32()};
    case 0x0A:
      return Rollback{r.u32()};
    case 0x0B: {
      Execute m;
      m.db = r.u32();
      m.sql = r.str();
      m.timeoutMs = r.u32();
      return m;
    }
    case 0x0C: {
      OpenTable m;
      m.db = r.u32();
      m.table = r.str();
      m.exclusive = r.boolean();
      return m;
    }
    case 0x0D:
      return CloseTable{r.u32()};
    case 0x0E:
      return CloseInactive{};
    case 0x0F:
      return Ping{};
    case 0x10:
      return SetLabel{r.str()};
    case 0x11:
      return ReadTimes{r.boolean()};
    case 0x81: {
      HelloReply m;
      m.magic = r.u32();
      m.version = r.u16();
      m.serverName = r.str();
      return m;
    }
    case 0x82:
      return LoginChallenge{r.str()};
    case 0x83:
      return LoginDone{r.str()};
    case 0x84: {
      AliasList m;
      // Even an empty name takes the 4 bytes of its count, so n is bounded by the input before the
      // reserve.
      const std::uint32_t n = r.count(4);
      m.names.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) m.names.push_back(r.str());
      return m;
    }
    case 0x85:
      return Handle{r.u32()};
    case 0x86:
      return Ok{};
    case 0x87:
      return Result{readResultSet(r)};
    case 0x88: {
      Times m;
      // id, label length and the counters: 8 + 4 + 8 * 11 bytes at least
      const std::uint32_t n = r.count(8 + 4 + 8 * std::size(kTimesCounters));
      // A session takes at least 100 bytes, so with 250 bytes left a count above 2 has already
      // failed before memory is set aside.
      m.sessions.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        SessionTimes t;
        t.session = r.u64();
        t.label = r.str();
        for (auto counter : kTimesCounters) t.*counter = r.u64();
        m.sessions.push_back(std::move(t));
      }
      return m;
    }
    case 0xFF: {
      Error m;
      m.code = static_cast<std::int32_t>(r.u32());
      m.message = r.str();
      return m;
    }
    default:
      // Replies and requests share this switch; whether a kind fits the direction it came from is
      // not checked here.
      Reader::fail("unknown message kind " + std::to_string(kind));
  }
}

}  // namespace

// The body must hold a value, because the index of a valueless variant lies outside the table.
std::uint8_t kindOf(const Body& body) {
  return kKindCodes[body.index()];
}
// Points to a string literal, so the caller neither frees it nor has to keep the body alive.
const char* kindName(const Body& body) {
  return kKindNames[body.index()];
}

// The kind byte and the request id form a header of 5 bytes ahead of the body: a Ping with id 7 is
// 0F 00 00 00 07.
std::string encode(const Message& m) {
  Writer w;
  w.u8(kindOf(m.body));
  w.u32(m.requestId);
  std::visit(BodyWriter{w}, m.body);
  std::string out = w.take();
  // Each field may pass its own check in Writer::count() while the sum is still too large, so the
  // finished message is measured again.
  if (out.size() > kMaxFrameSize)
    throw ProtocolError(err::kFrameTooLarge, "Message of " + std::to_string(out.size()) +
                                                 " bytes exceeds the frame size limit.");
  return out;
}

std::string encodeFrame(const Message& m) {
  return frame(encode(m));
}

// Reads in the order encode() writes. The kind is kept aside until the request id has been read,
// because the body comes after both. Malformed input throws a ProtocolError, so a partly filled
// message is never returned.
Message decode(std::string_view payload) {
  Reader r(payload);
  const std::uint8_t kind = r.u8();
  Message m;
  m.requestId = r.u32();
  m.body = readBody(kind, r);
  r.end();
  return m;
}

}  // namespace qxproto
