// QUIC endpoints: TLS failures that leave the listener serving, refusals at bind and connect,
// the listener's address, and closing every endpoint of a context.
#include <gtest/gtest.h>

#include <asio/execution/context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/query.hpp>

#include <string>

#include "quic/quic_support.h"

namespace {

using namespace lorq;
using namespace lorq::test;

// Falls back to a labelled description when the error is not the I/O alternative, for which get
// returns null. A comparison with the expected text then fails with a readable message instead of
// dereferencing null.
std::string io_text(const RuntimeError& error) {
  const auto* io = error.get<RuntimeError::Io>();
  return io ? io->error.message : "not an I/O error: " + error.to_string();
}

// One way for certificate verification to fail. The flag picks which certificate the failing
// client trusts, server_name is what it verifies against, and text must equal the I/O error
// message exactly, trailing space included.
struct TlsFailure {
  const char* label;
  std::string server_name;
  bool trust_other_certificate;
  const char* text;
};

// A failing client, then a good client, against one pending accept: the accept skips the
// failed handshake and returns the good connection.
asio::awaitable<void> tls_failure_then_good_client(TlsFailure row) {
  auto executor = co_await asio::this_coro::executor;
  auto listener = bind_listener(executor);
  const auto port = listener->local_addr()->port;
  // Another name, so that the server certificate does not even claim this issuer.
  const TestCertificate other = make_test_certificate("other.example", "127.0.0.1");

  // The closure captures row, other and port by reference and its coroutine reads them after
  // suspending. All of them, and the closure itself, live in this coroutine's frame, which waits
  // for the group below before it ends.
  auto clients = [&]() -> asio::awaitable<std::unique_ptr<QuicConnection>> {
    const ByteVector& trusted =
        row.trust_other_certificate ? other.certificate_der : server_certificate().certificate_der;
    // The address dialled is the listener's in each case; only the name and the trusted
    // certificate vary. An attempt cut off after 5 s also fails, but its message would not match
    // row.text.
    auto bad = co_await within(QuicConnection::connect(client_config(row.server_name, trusted), loopback(port), 1024), 5s);
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(io_text(bad.error()), row.text);
    }
    // Starts only after the failed attempt has finished, so the accept meets the bad handshake
    // first.
    auto good = co_await within(QuicConnection::connect(client_config(), loopback(port), 1024), 5s);
    EXPECT_TRUE(good);
    // A null pointer carries the failure out, so that the enclosing coroutine can stop before
    // using the client.
    co_return good ? std::move(*good) : nullptr;
  };
  // With the deferred token nothing runs yet: both operations start when the group is awaited. The
  // accept's 10 s cover the two client attempts of at most 5 s each.
  auto client_op = asio::co_spawn(executor, clients(), asio::experimental::deferred);
  auto accept_op = asio::co_spawn(executor, within(listener->accept(), 10s), asio::experimental::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(client_op), std::move(accept_op));
  // Waiting for all gives the completion order, then an exception pointer and a result for each
  // operation, in the order they were passed to the group.
  auto [order, e1, client, e2, server] =
      co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  (void)e1;
  (void)e2;
  CO_ASSERT_TRUE(client != nullptr);
  CO_ASSERT_TRUE(server);
  // A packet crossing from this client to the accepted connection shows that the two are ends of
  // the same connection. It takes 40 + 2 + 3 = 45 bytes, well under the 1024-byte limit.
  EXPECT_TRUE(co_await client->write_packet(make_packet(1, 2, 3)));
  auto packet = co_await within((*server)->read_packet(), 5s);
  EXPECT_TRUE(packet && *packet == make_packet(1, 2, 3));
}

TEST(QuicListener, TlsFailuresFailTheClientAndLeaveTheListenerServing) {
  // The first row keeps a matching name and changes only the trust; the other two keep the right
  // trust and change only the name. Each failure therefore has a single cause.
  const TlsFailure rows[] = {
      {"untrusted certificate", "localhost", true,
       "The certificate is NOT trusted. The certificate issuer is unknown. "},
      {"DNS name mismatch", "other.example", false,
       "The certificate is NOT trusted. The name in the certificate does not match the expected. "},
      {"IP address mismatch", "127.0.0.2", false,
       "The certificate is NOT trusted. The name in the certificate does not match the expected. "},
  };
  for (const TlsFailure& row : rows) {
    SCOPED_TRACE(row.label);
    run_quic(tls_failure_then_good_client(row));
  }
}

asio::awaitable<void> ip_literal_name() {
  auto listener = bind_listener(co_await asio::this_coro::executor);
  const auto port = listener->local_addr()->port;
  auto connect_op = asio::co_spawn(co_await asio::this_coro::executor,
                                   QuicConnection::connect(client_config("127.0.0.1"), loopback(port), 1024),
                                   asio::experimental::deferred);
  auto accept_op = asio::co_spawn(co_await asio::this_coro::executor, listener->accept(), asio::experimental::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(connect_op), std::move(accept_op));
  auto [order, e1, client, e2, server] =
      co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  (void)e1;
  (void)e2;
  // The conditional keeps error() from being called on a successful result, since the message
  // operand is evaluated only on failure but must be valid for both outcomes.
  EXPECT_TRUE(client) << (client ? "" : client.error().to_string());
  EXPECT_TRUE(server);
}

TEST(QuicListener, IpLiteralServerNameIsVerifiedAgainstTheIpAddressName) { run_quic(ip_literal_name()); }

TEST(QuicListener, BindRefusesUnusableKeys) {
  asio::io_context io;
  const TestCertificate other = make_test_certificate();
  const auto& cert = server_certificate();
  // A null text means that only the kind of the error is checked, not its wording.
  struct Row {
    const char* label;
    ByteVector certificate;
    ByteVector key;
    const char* text;
  };
  // In the first row both parts parse on their own and only the pairing is wrong; each of the
  // other rows spoils one part and keeps the other valid.
  const Row rows[] = {
      {"key of another certificate", cert.certificate_der, other.private_key_pkcs8_der,
       "The certificate and the given key do not match."},
      {"key that does not parse", cert.certificate_der, ByteVector{1, 2, 3}, nullptr},
      {"certificate that does not parse", ByteVector{4, 5, 6}, cert.private_key_pkcs8_der, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The context is never run: bind reports these errors directly in its result.
    auto listener = QuicListener::bind(io.get_executor(), QuicServerConfig(row.certificate, row.key, loopback()), 1024);
    ASSERT_FALSE(listener);
    ASSERT_TRUE(listener.error().is<RuntimeError::Io>());
    if (row.text) {
      EXPECT_EQ(io_text(listener.error()), row.text);
    }
  }
}

TEST(QuicListener, PortZeroReportsTheChosenPort) {
  asio::io_context io;
  auto listener = bind_listener(io.get_executor());
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->kind(), RuntimeTransportKind::Quic);
  auto address = listener->local_addr();
  ASSERT_TRUE(address);
  EXPECT_EQ(address->ip, asio::ip::make_address("127.0.0.1"));
  EXPECT_NE(address->port, 0);

  // A second bind on the same port gets the operating system's own error.
  auto taken = QuicListener::bind(
      io.get_executor(),
      QuicServerConfig(server_certificate().certificate_der, server_certificate().private_key_pkcs8_der, *address),
      1024);
  ASSERT_FALSE(taken);
  // The expected text comes from the system category, not a literal, so it follows the platform's
  // wording. The first listener is still held here, which is what keeps the port taken.
  EXPECT_EQ(io_text(taken.error()), std::system_category().message(EADDRINUSE));
}

// A connect that must fail by itself, with the exact message expected.
struct Refusal {
  const char* label;
  std::string server_name;
  SocketAddress remote;  // port 0 is replaced by the listener's
  const char* text;
};

asio::awaitable<void> refused_connect(Refusal row) {
  auto listener = bind_listener(co_await asio::this_coro::executor);
  // The row was passed by value, so filling in the port changes only this coroutine's copy. A row
  // that names its own port, such as the closed one, keeps it.
  if (row.remote.port == 0) row.remote.port = listener->local_addr()->port;
  auto client = co_await within(QuicConnection::connect(client_config(row.server_name), row.remote, 1024), 5s);
  CO_ASSERT_FALSE(client);
  EXPECT_EQ(io_text(client.error()), row.text);
}

TEST(QuicListener, ConnectRefusals) {
  // A port nobody listens on: bind a socket, note its port, close it.
  std::uint16_t closed_port = 0;
  {
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The port has to be read while the socket is open; leaving the block closes it and frees the
    // port.
    closed_port = socket.local_endpoint().port();
  }
  const Refusal rows[] = {
      {"IPv6 remote", "localhost", SocketAddress{asio::ip::make_address("::1"), 0},
       "IPv6 remote address ::1 is not reachable from this IPv4 QUIC endpoint"},
      {"invalid server name", "bad name!", loopback(), "invalid TLS server name \"bad name!\""},
      {"nobody listening", "localhost", loopback(closed_port), "Connection refused"},
  };
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.label);
    run_quic(refused_connect(row));
  }
}

TEST(QuicServerName, Syntax) {
  for (const char* name : {"localhost", "a.b-c.example", "xn--bcher-kva.example", "example.com.", "a1",
                           "127.0.0.1", "::1", "fe80::1"}) {
    EXPECT_TRUE(quic::is_valid_server_name(name)) << name;
  }
  // A label of 64 characters, one more than DNS allows.
  const std::string long_label = std::string(64, 'a') + ".example";
  std::string long_name;
  while (long_name.size() < 254) long_name += "abcdefg.";
  // The loop stops at 32 × 8 = 256 characters and this makes 263, over the DNS limit for a whole
  // name. Each label has only 7 characters, so the total length alone is at fault.
  long_name += "example";
  // The last entry passes its length explicitly, because construction from a plain C string would
  // stop at the NUL and give the valid-looking "a".
  for (const std::string& name : {std::string(), std::string("-a.example"), std::string("a-.example"),
                                  std::string("a..b"), std::string("a_b.example"), std::string("bad name"),
                                  std::string("1.2.3"), std::string("."), long_label, long_name,
                                  std::string("a\0b", 3)}) {
    EXPECT_FALSE(quic::is_valid_server_name(name)) << name;
  }
}

}  // namespace

namespace {

// A server that never answers: the handshake has no time-out of its own, so the connect waits
// until its caller gives up.
asio::awaitable<void> silent_server() {
  // The socket is bound but never read. Keeping it open matters: datagrams to a closed port would
  // bring "Connection refused" instead of silence.
  asio::ip::udp::socket silent(co_await asio::this_coro::executor,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = silent.local_endpoint().port();
  auto client = co_await within(QuicConnection::connect(client_config(), loopback(port), 1024), 300ms);
  CO_ASSERT_FALSE(client);
  const auto* io = client.error().get<RuntimeError::Io>();
  CO_ASSERT_TRUE(io != nullptr);
  // Interrupted marks an operation given up by its caller, which tells this outcome from a refusal
  // or a TLS failure.
  EXPECT_EQ(io->error.kind, IoErrorKind::Interrupted);
}

TEST(QuicListener, HandshakeWaitsAsLongAsItsCaller) { run_quic(silent_server()); }

}  // namespace

// Closing every endpoint of an execution context ends what waits on them: a pending accept and
// a read on an accepted connection, though their listener and connections are still held.
TEST(QuicListener, ClosingTheContextsEndpointsEndsTheirWaits) {
  run_quic([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto listener = bind_listener(executor);
    auto pair = co_await connect_pair(*listener);
    CO_ASSERT_TRUE(pair);
    auto accept = asio::co_spawn(executor, within(listener->accept(), 10s), asio::experimental::deferred);
    auto read = asio::co_spawn(executor, within(pair->server->read_packet(), 10s), asio::experimental::deferred);
    // Endpoints are closed by execution context, so the context is obtained from the executor;
    // neither the listener nor the connections are named.
    quic::close_endpoints(asio::query(executor, asio::execution::context));
    auto group = asio::experimental::make_parallel_group(std::move(accept), std::move(read));
    auto [order, e1, accepted, e2, packet] =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    (void)e1;
    (void)e2;
    CO_ASSERT_FALSE(accepted);
    // Comparing the text separates the closed endpoint from an accept that merely ran into its 10
    // s limit.
    EXPECT_EQ(accepted.error().to_string(), RuntimeError::internal("QUIC endpoint closed").to_string());
    EXPECT_FALSE(packet);
  }());
}
