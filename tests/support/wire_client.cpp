// Blocking request/reply over one socket; replies come in request order, so a reply with another
// id than the request's means the stream is out of step and the connection is unusable.
#include "tests/support/wire_client.h"

#include <poll.h>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "protocol/scram.h"

namespace qxtestsupport {

using namespace qxproto;

namespace {
// Local failures use the same exception type as the server's error replies, so callers tell them
// apart by code. As this never returns, `request` can use its optional reply right after the check
// for an empty one.
[[noreturn]] void lost(const std::string& what) {
  throw WireError(err::kLostConnection, what);
}
}  // namespace

// A failed resolve skips the connect and leaves its error in `ec`, so one check covers both steps.
// `asio::connect` tries the resolved endpoints in turn until one accepts.
WireClient::WireClient(const std::string& host, std::uint16_t port, bool handshake) : socket_(io_) {
  asio::error_code ec;
  asio::ip::tcp::resolver resolver(io_);
  const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (!ec) asio::connect(socket_, endpoints, ec);
  if (ec) lost("Cannot connect to " + host + ":" + std::to_string(port) + ": " + ec.message());
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  if (!handshake) return;
  const Body reply = request(Hello{kMagic, kVersion, "qxtest-wire"});
  const auto* hello = std::get_if<HelloReply>(&reply);
  if (hello == nullptr || hello->magic != kMagic || hello->version != kVersion)
    throw WireError(err::kProtocol, "The server did not answer the qxdb handshake.");
}

// Takes two round trips with one `scram::Client`, which has to live through both: its final
// message answers the server's challenge, and it then checks the server's closing proof.
void WireClient::login(const std::string& user, const std::string& password) {
  scram::Client client(user, password);
  const Body challenge = request(LoginStart{client.clientFirst()});
  const auto* first = std::get_if<LoginChallenge>(&challenge);
  if (first == nullptr) throw WireError(err::kProtocol, "Unexpected reply to the login.");
  std::string clientFinal;
  try {
    clientFinal = client.clientFinal(first->serverFirst);
  } catch (const scram::ScramError& e) {  // e.g. more iterations than scram::kMaxIterations
    throw WireError(err::kProtocol, std::string("Login failed: ") + e.what() + ".");
  }
  const Body done = request(LoginFinish{clientFinal});
  const auto* final = std::get_if<LoginDone>(&done);
  if (final == nullptr || !client.verifyServerFinal(final->serverFinal))
    throw WireError(err::kProtocol,
                    "Login failed: the server did not prove that it knows the credentials.");
}

// An Error reply is thrown before the ids are compared, so the server's own code and message reach
// the caller whatever id the reply carries.
Body WireClient::request(Body body) {
  const std::uint32_t id = nextId_++;
  sendRaw(encodeFrame(Message{id, std::move(body)}));
  auto reply = readMessage();
  if (!reply) lost("The server closed the connection.");
  if (const auto* e = std::get_if<Error>(&reply->body)) throw WireError(e->code, e->message);
  if (reply->requestId != id)
    throw WireError(err::kProtocol, "Reply out of step with its request.");
  return std::move(reply->body);
}

std::vector<std::string> WireClient::listAliases() {
  Body reply = request(ListAliases{});
  if (auto* list = std::get_if<AliasList>(&reply)) return std::move(list->names);
  throw WireError(err::kProtocol, "Unexpected reply to the alias list.");
}

std::uint32_t WireClient::openDatabase(const std::string& alias) {
  const Body reply = request(OpenDatabase{alias});
  if (const auto* h = std::get_if<Handle>(&reply)) return h->handle;
  throw WireError(err::kProtocol, "Unexpected reply to opening a database.");
}

// `timeoutMs` only travels in the request; the wait for the reply has no limit on this side.
ResultSet WireClient::execute(std::uint32_t db, const std::string& sql, std::uint32_t timeoutMs) {
  Body reply = request(Execute{db, sql, timeoutMs});
  if (auto* r = std::get_if<Result>(&reply)) return std::move(r->rows);
  throw WireError(err::kProtocol, "Unexpected reply to a statement.");
}

void WireClient::sendRaw(const std::string& bytes) {
  asio::error_code ec;
  asio::write(socket_, asio::buffer(bytes), ec);
  if (ec) lost("Connection lost: " + ec.message());
}

// A close or reset before the first header byte is a normal end and gives nullopt. Once part of a
// frame has arrived, the same event throws, because the message is cut short.
std::optional<Message> WireClient::readMessage() {
  unsigned char header[kFrameHeaderSize];
  asio::error_code ec;
  const std::size_t got = asio::read(socket_, asio::buffer(header), ec);
  if ((ec == asio::error::eof || ec == asio::error::connection_reset) && got == 0)
    return std::nullopt;
  if (ec) lost("Connection lost: " + ec.message());
  std::string payload(parseFrameHeader(header), '\0');
  asio::read(socket_, asio::buffer(payload.data(), payload.size()), ec);
  if (ec) lost("Connection lost: " + ec.message());
  return decode(payload);
}

// `readMessage` takes exactly one frame from the socket and buffers nothing beyond it, so polling
// the descriptor misses no input. A hang-up also counts as readable, while a failed poll returns
// false like a timeout.
bool WireClient::waitForInput(int timeoutMs) {
  pollfd p{socket_.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

void WireClient::abort() {
  asio::error_code ec;
  // Must come before the close: a linger time of zero makes the close discard unsent data and
  // reset the connection instead of ending it in order.
  socket_.set_option(asio::socket_base::linger(true, 0), ec);  // close with RST
  socket_.close(ec);
}

}  // namespace qxtestsupport
