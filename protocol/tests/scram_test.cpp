// SCRAM-SHA-256: the RFC 7677 test vector, a full exchange between our two halves, and the
// failures — wrong password and unknown user must look the same to the client.
#include "protocol/scram.h"

#include <gtest/gtest.h>

#include "tests/support/case_name.h"

namespace qxproto::scram {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

// Feeds the client the published server messages and compares its replies byte for byte, so the
// result does not depend on our own server half agreeing with it.
TEST(Scram, Rfc7677Vector) {
  // RFC 7677 section 3: user "user", password "pencil", fixed nonces and salt.
  const std::string salt = *base64Decode("W22ZaJ0SNY7soEsUEjb6gQ==");
  const Credentials creds = makeCredentials("pencil", salt, 4096);
  Server server(
      [&](const std::string& u) -> std::optional<Credentials> {
        if (u == "user") return creds;
        return std::nullopt;
      },
      "seed");
  // The nonce is passed in because an empty one would be replaced by a random one, and the proof,
  // which covers the nonce, could then not match the vector.
  Client client("user", "pencil", "rOprNGfwEbeRWgbNEkqO");
  EXPECT_EQ(client.clientFirst(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  const std::string serverFirst =
      "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
  // "biws" is the base64 form of "n,,", the header that opened the client's first message.
  EXPECT_EQ(client.clientFinal(serverFirst),
            "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
            "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  EXPECT_TRUE(client.verifyServerFinal("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
  // Only the first character differs, 7 for 6, which changes a single bit of the signature. The
  // text is still valid base64 of the same length, so the comparison itself has to reject it.
  EXPECT_FALSE(client.verifyServerFinal("v=7rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
}

struct ExchangeCase {
  const char* name;
  std::string user;
  std::string password;
  bool accepted;
};

class Exchange : public testing::TestWithParam<ExchangeCase> {};

// Runs the four messages in protocol order between both halves. A refused login also gets through
// serverFirst and clientFinal without an exception; the refusal appears only as an empty result of
// serverFinal, the same for a wrong password and an unknown user.
TEST_P(Exchange, OutcomeAndServerProof) {
  // The empty salt makes makeCredentials draw a random one, so client and server agree only if the
  // salt travels correctly in the server's first message.
  const Credentials admin = makeCredentials("s3cret,=pw", {}, 4096);
  Server server(
      [&](const std::string& u) -> std::optional<Credentials> {
        if (u == "Administrator" || u == "odd,=name") return admin;
        return std::nullopt;
      },
      "seed");
  Client client(GetParam().user, GetParam().password);
  const std::string serverFirst = server.serverFirst(client.clientFirst());
  EXPECT_EQ(server.user(), GetParam().user);
  const auto serverFinal = server.serverFinal(client.clientFinal(serverFirst));
  // Stops here on a mismatch. An accepted login must also convince the client, which is why the
  // server's signature is checked next.
  ASSERT_EQ(serverFinal.has_value(), GetParam().accepted);
  if (serverFinal) {
    EXPECT_TRUE(client.verifyServerFinal(*serverFinal));
  }
}

// A comma separates attributes, so "odd,=name" travels as "odd=2C=3Dname" and must reach the
// lookup and user() unescaped. The password holds the same characters but is never sent, so it
// needs no escaping.
INSTANTIATE_TEST_SUITE_P(
    Logins, Exchange,
    testing::Values(ExchangeCase{"Right", "Administrator", "s3cret,=pw", true},
                    ExchangeCase{"EscapedUserName", "odd,=name", "s3cret,=pw", true},
                    ExchangeCase{"WrongPassword", "Administrator", "s3cret", false},
                    ExchangeCase{"EmptyPassword", "Administrator", "", false},
                    ExchangeCase{"UnknownUser", "Nobody", "s3cret,=pw", false},
                    ExchangeCase{"UserNameCaseMatters", "administrator", "s3cret,=pw", false}),
    qxtestsupport::CaseName());

// A real user's stored salt is the same at each login. If a made-up salt changed between attempts
// or server objects, asking twice would reveal that the user does not exist, so the seed and the
// name must determine it, not the client's nonce.
TEST(Scram, UnknownUserGetsAStableSaltLikeAKnownOne) {
  Server a([](const std::string&) { return std::nullopt; }, "seed");
  Server b([](const std::string&) { return std::nullopt; }, "seed");
  // Cuts out the part from ",s=" up to ",i=": "r=x1abc,s=QUJD,i=4096" gives ",s=QUJD". The nonces
  // differ between the two replies and must stay out of the comparison.
  const auto saltOf = [](const std::string& serverFirst) {
    const auto s = serverFirst.find(",s=");
    return serverFirst.substr(s, serverFirst.find(",i=") - s);
  };
  EXPECT_EQ(saltOf(a.serverFirst("n,,n=ghost,r=x1")), saltOf(b.serverFirst("n,,n=ghost,r=x2")));
}

TEST(Scram, ReplayedProofWithAnotherNonceFails) {
  const Credentials creds = makeCredentials("pw");
  const auto lookup = [&](const std::string&) -> std::optional<Credentials> { return creds; };
  Server first(lookup, "seed");
  Client client("u", "pw");
  const std::string clientFinal = client.clientFinal(first.serverFirst(client.clientFirst()));
  // Proves that the message is good in its own login; otherwise the refusal further down would
  // show nothing.
  ASSERT_TRUE(first.serverFinal(clientFinal));
  Server second(lookup, "seed");  // a new login: a new server nonce
  // The second server needs its own first step before it can judge a final message. The refusal
  // expected next is an empty result, not a ScramError: a well-formed message with another login's
  // nonce counts as a failed proof.
  second.serverFirst(client.clientFirst());
  EXPECT_FALSE(second.serverFinal(clientFinal));
}

struct BadMessageCase {
  const char* name;
  std::string clientFirst;
  std::string clientFinal;  // empty: the first message alone must fail
};

class BadMessage : public testing::TestWithParam<BadMessageCase> {};

TEST_P(BadMessage, ThrowsScramError) {
  // One iteration keeps the derivation cheap, and each case gets a new server, so no state carries
  // over between messages.
  Server server([](const std::string&) { return makeCredentials("pw", "salt", 1); }, "seed");
  if (GetParam().clientFinal.empty()) {
    EXPECT_THROW(server.serverFirst(GetParam().clientFirst), ScramError);
  } else {
    // Must succeed: an exception here is not caught and fails the test, so the case cannot pass
    // because of the wrong message.
    server.serverFirst(GetParam().clientFirst);
    EXPECT_THROW(server.serverFinal(GetParam().clientFinal), ScramError);
  }
}

// In a user name "=" may only begin "=2C" or "=3D", so "a=2Xb" is malformed. "***" lies outside
// the base64 alphabet, and "AAAA" decodes to 3 bytes where a proof has 32.
INSTANTIATE_TEST_SUITE_P(
    Messages, BadMessage,
    testing::Values(BadMessageCase{"Empty", "", ""},
                    BadMessageCase{"ChannelBindingRequested", "p=x,,n=u,r=a", ""},
                    BadMessageCase{"MissingNonce", "n,,n=u", ""},
                    BadMessageCase{"BadEscape", "n,,n=a=2Xb,r=a", ""},
                    BadMessageCase{"ExtraAttribute", "n,,n=u,r=a,x=1", ""},
                    BadMessageCase{"FinalWithoutProof", "n,,n=u,r=a", "c=biws,r=a"},
                    BadMessageCase{"FinalBadBase64Proof", "n,,n=u,r=a", "c=biws,r=a,p=***"},
                    BadMessageCase{"FinalShortProof", "n,,n=u,r=a", "c=biws,r=a,p=AAAA"},
                    BadMessageCase{"FinalOtherBinding", "n,,n=u,r=a", "c=eSws,r=a,p=AAAA"}),
    qxtestsupport::CaseName());

// Each message has one fault: a foreign nonce, a zero iteration count, an empty salt. The same
// client is used throughout, so a refused message must not stop it from judging the next one.
TEST(Scram, ClientRejectsServerNonceThatDoesNotExtendItsOwn) {
  Client client("u", "pw", "mynonce");
  client.clientFirst();
  EXPECT_THROW(client.clientFinal("r=othernonce123,s=c2FsdA==,i=4096"), ScramError);
  EXPECT_THROW(client.clientFinal("r=mynonce123,s=c2FsdA==,i=0"), ScramError);
  EXPECT_THROW(client.clientFinal("r=mynonce123,s=,i=4096"), ScramError);
}

// Records what the client asks for instead of deriving: shows which counts would be derived.
class CountingSource : public SaltedPasswordSource {
 public:
  std::string saltedPassword(const std::string&, const std::string&, const std::string&,
                             std::uint32_t iterations) override {
    asked.push_back(iterations);
    // 32 bytes is the length of a real salted password, so clientFinal can go on and build its
    // proof. The proof is worthless, but no server checks it in these tests.
    return std::string(32, 'k');
  }
  std::vector<std::uint32_t> asked;
};

struct IterationCase {
  const char* name;
  std::string sent;  // the server's "i=" value
  bool accepted;
  std::string errorPart;  // refused: a piece the error must contain
};

class IterationCount : public testing::TestWithParam<IterationCase> {};

TEST_P(IterationCount, AcceptedUpToTheCapAndRefusedBeforeAnyDerivation) {
  const IterationCase& c = GetParam();
  CountingSource source;
  Client client("u", "pw", "mynonce", &source);
  client.clientFirst();
  // The counter covers the whole process and other tests derive keys too, so only the difference
  // across this login means anything.
  const std::uint64_t derivedBefore = derivationCount();
  const std::string serverFirst = "r=mynonce123,s=c2FsdA==,i=" + c.sent;
  if (c.accepted) {
    EXPECT_NO_THROW(client.clientFinal(serverFirst));
    // Converted only for accepted counts: the 30-digit case would make stoul throw. Comparing
    // whole vectors also shows that the source was asked exactly once.
    const std::vector<std::uint32_t> derivedFor{static_cast<std::uint32_t>(std::stoul(c.sent))};
    EXPECT_EQ(source.asked, derivedFor);
  } else {
    try {
      client.clientFinal(serverFirst);
      // ADD_FAILURE does not leave the test as FAIL would, so the checks on the source and the
      // counter still run.
      ADD_FAILURE() << "accepted i=" << c.sent;
    } catch (const ScramError& e) {
      EXPECT_NE(std::string(e.what()).find(c.errorPart), std::string::npos) << e.what();
    }
    EXPECT_TRUE(source.asked.empty());
  }
  EXPECT_EQ(derivationCount(), derivedBefore) << "the source alone supplies the key";
}

// About 1.2e29, far beyond 64 bits. The error must repeat these digits as sent, so the client
// cannot take them from a converted number.
const std::string kHuge = "123456789012345678901234567890";
const std::string kMalformed = "malformed iteration count";

// The cap itself is allowed and 1000001 is not. The space after "1000001 " keeps a longer number
// from matching. "01000" would read as 1000 but is refused for its leading zero, as malformed and
// not as too large.
INSTANTIATE_TEST_SUITE_P(
    Counts, IterationCount,
    testing::Values(
        IterationCase{"One", "1", true, ""}, IterationCase{"Default", "4096", true, ""},
        IterationCase{"ExactlyTheCap", "1000000", true, ""},
        IterationCase{"OneAboveTheCap", "1000001", false, "asks for 1000001 "},
        IterationCase{"Billion", "1000000000", false,
                      "asks for 1000000000 iterations of the password hash; this client allows "
                      "at most 1000000"},
        IterationCase{"BeyondAnyInteger", kHuge, false, "asks for " + kHuge + " iterations"},
        IterationCase{"Zero", "0", false, kMalformed},
        IterationCase{"LeadingZero", "01000", false, kMalformed},
        IterationCase{"Negative", "-1", false, kMalformed},
        IterationCase{"Empty", "", false, kMalformed}),
    qxtestsupport::CaseName());

TEST(Scram, KeyFromASourceSignsLikeADerivedOne) {
  // RFC 7677 again, with the salted password supplied by a source instead of derived.
  struct Kept : SaltedPasswordSource {
    std::string saltedPassword(const std::string&, const std::string& password,
                               const std::string& salt, std::uint32_t iterations) override {
      // The qualification is needed: inside the struct the plain name finds the member with four
      // parameters and hides the free function.
      return scram::saltedPassword(password, salt, iterations);
    }
  } kept;
  // `kept` is declared before the client and so destroyed after it, as the client's pointer to its
  // source requires.
  Client client("user", "pencil", "rOprNGfwEbeRWgbNEkqO", &kept);
  client.clientFirst();
  EXPECT_EQ(client.clientFinal("r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                               "s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"),
            "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
            "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  EXPECT_TRUE(client.verifyServerFinal("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
}

TEST(Base64, RoundTripsAndRejectsMalformed) {
  // Lengths 0 to 6 cover groups with no, one and two padding characters. The last string has an
  // explicit length because it starts with a zero byte.
  for (const std::string& raw : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba",
                                                         "foobar", std::string("\0\xff\x80", 3)})
    EXPECT_EQ(base64Decode(base64Encode(raw)), raw);
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  // The bad inputs are a missing or surplus padding character, padding inside or at the start of a
  // group, and a character outside the alphabet.
  for (const std::string& bad :
       std::vector<std::string>{"Zm9", "Zm9v=", "Z=9v", "Zm=v", "Zm9v!A==", "=AAA"})
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace qxproto::scram
