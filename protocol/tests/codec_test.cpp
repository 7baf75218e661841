// The codec: every message kind survives a round trip; truncated, oversized, trailing and
// garbage input is rejected with a ProtocolError and never read past its end.
#include <gtest/gtest.h>

#include "protocol/messages.h"
#include "tests/support/case_name.h"

namespace qxproto {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

// The first row holds a non-null value of each column's type and the second the edge values, so
// one result exercises every alternative a Value can hold. The malformed cases below cut up the
// encoding of this same result.
ResultSet sampleRows() {
  ResultSet rs;
  rs.columns = {{"result", ValueType::kDouble},
                {"name", ValueType::kText},
                {"n", ValueType::kInteger},
                {"at", ValueType::kTimestamp},
                {"ok", ValueType::kBoolean}};
  // Text with a comma, quotes and a newline must pass unescaped. -9'000'000'000 does not fit in 32
  // bits and Timestamp{-1} is one microsecond before 1970, so a codec that drops the high half or
  // the sign fails here.
  rs.rows.push_back({Value(1.25), Value("a,\"b\"\n"), Value(std::int64_t{-9'000'000'000}),
                     Value(Timestamp{-1}), Value(true)});
  // A null under a double column shows that a value's own type may differ from its column's. Null
  // and empty text hold different alternatives, so they compare unequal and must not be merged on
  // the way.
  rs.rows.push_back(
      {Value(), Value(""), Value(0), Value(Timestamp{1'700'000'000'000'000}), Value(false)});
  return rs;
}

struct RoundTripCase {
  const char* name;
  Message message;
};

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Equality covers the request id as well as the body. The second half checks that the frame's
// length field counts the payload alone: a frame of kFrameHeaderSize + 20 bytes must announce 20.
TEST_P(RoundTrip, DecodeOfEncodeIsTheSameMessage) {
  const Message& m = GetParam().message;
  EXPECT_EQ(decode(encode(m)), m);
  const std::string framed = encodeFrame(m);
  // An ASSERT, because parseFrameHeader gets a bare pointer without a size: going on with a
  // shorter string would read past its end.
  ASSERT_GE(framed.size(), kFrameHeaderSize);
  EXPECT_EQ(parseFrameHeader(reinterpret_cast<const unsigned char*>(framed.data())),
            framed.size() - kFrameHeaderSize);
}

// Besides one row per message kind, some rows probe limits: Ping carries the largest 32-bit id,
// one Times session ends in a counter with all 64 bits set, AliasList contains an empty name and
// one Error has a negative code.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, RoundTrip,
    testing::Values(
        RoundTripCase{"Hello", {1, Hello{kMagic, kVersion, "qxsql"}}},
        RoundTripCase{"LoginStart", {2, LoginStart{"n,,n=Administrator,r=abc"}}},
        RoundTripCase{"LoginFinish", {3, LoginFinish{"c=biws,r=abcdef,p=cHJvb2Y="}}},
        RoundTripCase{"ListAliases", {4, ListAliases{}}},
        RoundTripCase{"OpenDatabase", {5, OpenDatabase{"Bench"}}},
        RoundTripCase{"CloseDatabase", {6, CloseDatabase{7}}},
        RoundTripCase{"DropTable", {7, DropTable{1, "speedtest1_1"}}},
        RoundTripCase{"StartTransaction", {8, StartTransaction{1}}},
        RoundTripCase{"Commit", {9, Commit{1}}}, RoundTripCase{"Rollback", {10, Rollback{1}}},
        RoundTripCase{"Execute", {11, Execute{1, "SELECT 1 AS result FROM #Dummy;\r\n", 30000}}},
        RoundTripCase{"OpenTable", {12, OpenTable{1, "SpeedTestLocking", true}}},
        RoundTripCase{"CloseTable", {13, CloseTable{3}}},
        RoundTripCase{"CloseInactive", {14, CloseInactive{}}},
        RoundTripCase{"Ping", {0xFFFFFFFF, Ping{}}},
        RoundTripCase{"SetLabel", {15, SetLabel{"qxtest L3 S2 C1"}}},
        RoundTripCase{"ReadTimes", {16, ReadTimes{true}}},
        RoundTripCase{"HelloReply", {1, HelloReply{kMagic, kVersion, "qxdb"}}},
        RoundTripCase{"LoginChallenge", {2, LoginChallenge{"r=abcdef,s=c2FsdA==,i=4096"}}},
        RoundTripCase{"LoginDone", {3, LoginDone{"v=c2ln"}}},
        RoundTripCase{"AliasListEmpty", {4, AliasList{}}},
        RoundTripCase{"AliasList", {4, AliasList{{"Bench", "Other", ""}}}},
        RoundTripCase{"Handle", {5, Handle{42}}}, RoundTripCase{"Ok", {6, Ok{}}},
        RoundTripCase{"ResultEmpty", {11, Result{}}},
        RoundTripCase{"ResultRows", {11, Result{sampleRows()}}},
        RoundTripCase{"TimesEmpty", {16, Times{}}},
        RoundTripCase{
            "Times",
            {16, Times{{{7, "qxtest L1 S1 C1", 3, 9000, 5000, 100, 200, 300, 4, 2, 10, 70, 40},
                        {8, "", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ~0ull}}}}},
        RoundTripCase{"ErrorNegativeCode", {11, Error{-1, "x"}}},
        RoundTripCase{"Error", {11, Error{err::kNoSuchTable, "Table does not exist."}}}),
    qxtestsupport::CaseName());

// Gives the payload without the frame header, which is what decode() takes. The parameter type
// lets the cases below write a message as a plain braced list.
std::string payloadOf(const Message& m) {
  return encode(m);
}

struct MalformedCase {
  const char* name;
  std::string payload;
};

class Malformed : public testing::TestWithParam<MalformedCase> {};

// Checks the code and the text, so a ProtocolError raised for some other reason does not pass. An
// exception of another type is not caught here and fails the test.
TEST_P(Malformed, IsRejectedAsProtocolError) {
  try {
    decode(GetParam().payload);
    FAIL() << "decoded malformed input";
  } catch (const ProtocolError& e) {
    EXPECT_EQ(e.code(), err::kProtocol);
    EXPECT_NE(std::string(e.what()).find("Malformed message"), std::string::npos) << e.what();
  }
}

// Works on its own copy, so the shared kExecute stays intact and calls can be nested to patch
// several bytes. The index is not checked: `at` must be below the size.
std::string withByte(std::string s, std::size_t at, char byte) {
  s[at] = byte;
  return s;
}

// The offsets used below follow from this layout: 1 byte of kind, 4 of id and 4 of handle, so the
// SQL length occupies bytes 9 to 12 and the text starts at 13.
const std::string kExecute = payloadOf({11, Execute{1, "SELECT 1", 0}});
const std::string kResult = payloadOf({11, Result{sampleRows()}});

// The literals with zero bytes need their explicit length, since a string built from a bare
// pointer ends at the first zero. HugeRowCount, for instance, is 19 bytes: 5 of kind and id, 4 of
// column count, 4 of name length, the name "x", 1 of column type and 4 of row count, 0x7FFFFFFF,
// with no row behind it. UnknownValueType announces one row and then gives type 9, while ValueType
// ends at 5.
INSTANTIATE_TEST_SUITE_P(
    Inputs, Malformed,
    testing::Values(
        MalformedCase{"Empty", ""}, MalformedCase{"KindOnly", std::string("\x0B", 1)},
        MalformedCase{"UnknownKind", std::string("\x42\0\0\0\1", 5)},
        MalformedCase{"TruncatedExecute", kExecute.substr(0, kExecute.size() - 1)},
        MalformedCase{"TrailingByte", kExecute + "x"},
        // The sql length says 2^32-1 bytes follow: must not read or allocate that.
        MalformedCase{
            "StringLengthPastEnd",
            withByte(withByte(withByte(withByte(kExecute, 9, '\xFF'), 10, '\xFF'), 11, '\xFF'), 12,
                     '\xFF')},
        MalformedCase{"BooleanNotZeroOrOne",
                      payloadOf({12, OpenTable{1, "t", true}}).substr(0, 18) + "\x02"},
        MalformedCase{"HugeColumnCount", std::string("\x87\0\0\0\1\xFF\xFF\xFF\xFF", 9)},
        MalformedCase{"RowsWithoutColumns", std::string("\x87\0\0\0\1\0\0\0\0\0\0\0\1", 13)},
        MalformedCase{"HugeRowCount",
                      std::string("\x87\0\0\0\1\0\0\0\1\0\0\0\1x\x01\x7F\xFF\xFF\xFF", 19)},
        MalformedCase{"UnknownValueType",
                      std::string("\x87\0\0\0\1\0\0\0\1\0\0\0\1x\x01\0\0\0\1\x09", 20)},
        MalformedCase{"TruncatedResult", kResult.substr(0, kResult.size() / 2)},
        MalformedCase{"HugeAliasCount", std::string("\x84\0\0\0\1\x40\0\0\0", 9)},
        // One session announced, fewer bytes than one session's counters follow.
        MalformedCase{"HugeTimesCount",
                      std::string("\x88\0\0\0\1\0\0\0\1", 9) + std::string(40, '\0')}),
    qxtestsupport::CaseName());

TEST(Malformed, EveryPrefixOfAValidMessageIsRejected) {
  // A cut anywhere in a message, as a broken peer could send it, is an error, never a crash.
  for (const std::string& whole : {kExecute, kResult}) {
    // Starts at the empty payload and stops one short of the full size, because the whole message
    // is valid. The view shares the full buffer, so a decoder that reads beyond the cut would find
    // the real bytes and succeed, which shows up as a missing exception.
    for (std::size_t n = 0; n < whole.size(); ++n)
      EXPECT_THROW(decode(std::string_view(whole).substr(0, n)), ProtocolError) << "prefix " << n;
  }
}

struct HeaderCase {
  const char* name;
  std::uint32_t length;
  int expectedCode;  // 0: accepted
};

class FrameHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(FrameHeader, LimitsAreEnforced) {
  const std::uint32_t n = GetParam().length;
  // The header is built by hand, most significant byte first (256 becomes 0, 0, 1, 0), so the byte
  // order is pinned without relying on encodeFrame.
  const unsigned char h[4] = {static_cast<unsigned char>(n >> 24),
                              static_cast<unsigned char>(n >> 16),
                              static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  if (GetParam().expectedCode == 0) {
    EXPECT_EQ(parseFrameHeader(h), n);
    return;
  }
  try {
    parseFrameHeader(h);
    FAIL() << "accepted length " << n;
  } catch (const ProtocolError& e) {
    EXPECT_EQ(e.code(), GetParam().expectedCode);
  }
}

// The limit is inclusive: kMaxFrameSize passes and one more is refused. Zero has a different error
// code from the lengths that are too large, so the two refusals stay distinguishable.
INSTANTIATE_TEST_SUITE_P(
    Lengths, FrameHeader,
    testing::Values(HeaderCase{"Zero", 0, err::kProtocol}, HeaderCase{"One", 1, 0},
                    HeaderCase{"AtLimit", kMaxFrameSize, 0},
                    HeaderCase{"OverLimit", kMaxFrameSize + 1, err::kFrameTooLarge},
                    HeaderCase{"Max", 0xFFFFFFFF, err::kFrameTooLarge}),
    qxtestsupport::CaseName());

TEST(Encode, MessageOverTheFrameLimitIsRefused) {
  // The SQL text alone fills the limit, so the kind, id and remaining fields push the message over
  // it.
  const Message big{1, Execute{1, std::string(kMaxFrameSize, 'x'), 0}};
  try {
    encode(big);
    FAIL() << "encoded an oversized message";
  } catch (const ProtocolError& e) {
    EXPECT_EQ(e.code(), err::kFrameTooLarge);
  }
}

// On the wire the values follow the row count with no width per row, so a row of two values under
// one column would shift whatever is read after it. The encoder therefore has to refuse it.
TEST(Encode, RowOfTheWrongWidthIsRefused) {
  ResultSet rs;
  rs.columns = {{"a", ValueType::kInteger}};
  rs.rows = {{Value(1), Value(2)}};
  EXPECT_THROW(encode({1, Result{rs}}), ProtocolError);
}

}  // namespace
}  // namespace qxproto
