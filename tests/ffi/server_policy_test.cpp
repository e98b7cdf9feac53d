// The host admission callback of a bound server, seen from a client on the C++ runtime over
// QUIC on loopback, so that the refusing SESSION_OPEN_ACK's code and text can be read: a
// refusal's diagnostic made valid UTF-8, a failing callback's status in its text, and a request
// left waiting while its connection goes away, which a later completion no longer finds.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "lorq-ffi/accept_calls.h"
#include "lorq-ffi/bridge.h"
#include "lorq-ffi/server_calls.h"
#include "lorq-ffi/server_policy.h"
#include "lorq-ffi/transport_store.h"
#include "lorq-runtime/client/client_connection.h"
#include "lorq-transport-quic/quic.h"
#include "store_fixture.h"
#include "support/test_certificates.h"

namespace lorq::ffi {
namespace {

using test::describe;
using test::kMaxPacket;

// What the callback does, by the SESSION_OPEN's open_param0.
enum Mode : std::uint32_t { RejectWithBadText = 1, FailMinusOne = 2, FailSeven = 3, KeepWaiting = 4 };

// Atomic because the callback stores it while the test body reads it from its own thread. 0 means
// that no request was kept.
std::atomic<std::uint64_t> kept_request{0};

// Returning 0 takes the request on; another value refuses the open and shows up in the refusal
// text. The codes 97, 98 and 99 differ from the tested ones, so a failed check in here can be told
// from an expected refusal.
std::int32_t begin_policy(void*, std::uint64_t request_id, lorq_bytes input) {
  if (input.len != 48) return 99;
  // Joins the low two bytes of open_param0, least significant first: mode 3 arrives as 3, 0 and
  // gives 3 | 0 << 8 = 3. The length check above makes both reads valid.
  const std::uint32_t mode = input.ptr[16] | input.ptr[17] << 8;
  switch (mode) {
    case RejectWithBadText: {
      // Two bytes are not valid UTF-8: 0xff occurs in no sequence, and 0xc3 opens a two-byte
      // sequence that the text ends before finishing. Static storage keeps the bytes alive after
      // the callback returns, as the completion holds only a pointer.
      static const std::uint8_t text[] = {'a', 0xff, 'b', 0xc3};
      lorq_server_policy_completion completion{};
      completion.request_id = request_id;
      completion.reject_code = 0x20005;
      completion.diagnostic = lorq_bytes{text, sizeof text};
      // The request is completed from inside its own begin callback, before that has returned.
      return is_ok(server_policy_complete(completion)) ? 0 : 98;
    }
    case FailMinusOne: return -1;
    case FailSeven: return 7;
    // Reports success without completing, so the request stays live until its connection ends.
    case KeepWaiting: kept_request = request_id; return 0;
    default: return 97;
  }
}

// One server, listener and certificate serve the whole suite; each test makes its own client
// connection with connect() and picks the callback's behaviour through the mode given to open().
class ServerPolicy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stores_ = new test::OwnStores;
    certificate_ = new lorq::test::TestCertificate(lorq::test::make_test_certificate("localhost", "127.0.0.1"));
    const QuicServerConfig config(certificate_->certificate_der, certificate_->private_key_pkcs8_der,
                                  SocketAddress{asio::ip::make_address("127.0.0.1"), 0});
    auto listener = QuicListener::bind(FfiRuntime::handle().executor(), config, kMaxPacket);
    ASSERT_TRUE(listener);
    // Binding to port 0 lets the system choose a free port. It has to be read here, before the
    // listener is moved into the store entry.
    port_ = (*listener)->local_addr()->port;
    StoredListener stored;
    stored.endpoint_text = "quic://127.0.0.1:" + std::to_string(port_);
    stored.listener = std::shared_ptr<TransportListener>(std::move(*listener));
    stored.max_packet_size = kMaxPacket;
    const lorq_transport_handle handle = stores_->transports.insert(transport_listener_kind, std::move(stored));

    // Static because params keeps a pointer to the array. Profile 2 is the one that open() asks
    // for.
    static const std::uint16_t profiles[] = {2};
    lorq_server_bind_params params{};
    params.id = 4001;
    params.generation = 1;
    params.listener = handle;
    params.profile_ids = profiles;
    params.profile_id_count = 1;
    params.max_in_flight = 4;
    params.default_in_flight = 2;
    params.policy_begin = begin_policy;
    ASSERT_EQ(describe(status_ok), describe(server_bind(stores_->ctx, params, &server_)));
    // A background accept takes the connections; it never reports, since nothing is admitted.
    lorq_accept_params begin{};
    begin.source = server_;
    begin.id = 4002;
    begin.generation = 1;
    ASSERT_EQ(describe(status_ok), describe(server_accept_begin(stores_->ctx, begin, &pending_)));
  }
  static void TearDownTestSuite() {
    (void)server_accept_release(stores_->ctx, pending_);
    (void)client_close_connection_for_tests();
    // Last, because releasing the accept and tearing down the server both go through these stores.
    delete stores_;
    delete certificate_;
  }
  static lorq_status client_close_connection_for_tests() {
    // Acts on server_, the bound server's handle. The lock ends on return, before the stores are
    // deleted.
    auto store = stores_->handles.lock();
    return store->connection_teardown(server_);
  }

  static std::shared_ptr<ClientConnection> connect() {
    // Uses the name and the certificate made in the suite's setup; local port 0 leaves the choice
    // to the system.
    const QuicClientConfig config("localhost", certificate_->certificate_der,
                                  SocketAddress{asio::ip::make_address("0.0.0.0"), 0});
    const SocketAddress address{asio::ip::make_address("127.0.0.1"), port_};
    auto connection = run_on_transport_runtime(
        [config, address]() -> asio::awaitable<RuntimeResult<std::shared_ptr<ClientConnection>>> {
          auto connected = co_await QuicConnection::connect(config, address, kMaxPacket);
          if (!connected) co_return unexpected(std::move(connected).error());
          co_return ClientConnection::connect(std::unique_ptr<TransportConnection>(std::move(*connected)));
        },
        10000, WriteHomePtr{});
    EXPECT_TRUE(connection);
    // Null after a failure, already recorded by the EXPECT above, so callers must check before
    // use.
    return connection ? *connection : nullptr;
  }

  // Opens a session with that mode: the runtime's error, or none when admitted.
  static StatusResult<RuntimeResult<ClientSession>> open(std::shared_ptr<ClientConnection> connection, Mode mode,
                                                         std::uint32_t timeout_ms = 10000) {
    SessionOpenOptions options;
    options.profile = 2;
    options.schema_id = token_delta_schema_id;
    options.schema_version = token_delta_schema_version;
    options.requested_in_flight = 1;
    options.open_param0 = mode;
    // Two layers of result keep two failures apart: the outer one says that the task did not
    // finish, for instance at the timeout, and the inner one holds the server's answer. A refusal
    // is therefore a successful run with an error inside.
    return run_on_transport_runtime(
        [connection, options]() -> asio::awaitable<RuntimeResult<RuntimeResult<ClientSession>>> {
          co_return co_await ClientConnection::open_session(connection, options);
        },
        timeout_ms, WriteHomePtr{});
  }

  static inline test::OwnStores* stores_ = nullptr;
  static inline lorq::test::TestCertificate* certificate_ = nullptr;
  static inline std::uint16_t port_ = 0;
  static inline lorq_handle server_{};
  static inline lorq_handle pending_{};
};

TEST_F(ServerPolicy, RefusalsCarryTheCodeAndText) {
  struct Case {
    Mode mode;
    std::uint32_t code;
    std::string text;
  };
  // Each bad byte becomes U+FFFD, written ef bf bd. The first literal is split before "b" because
  // a hex escape would otherwise take the letter as another digit. The callback's -1 appears as
  // its unsigned 32-bit value, 4294967295.
  const Case cases[] = {
      {RejectWithBadText, 0x20005, "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
      {FailMinusOne, 0x10002, "server policy begin callback failed with status 4294967295"},
      {FailSeven, 0x10002, "server policy begin callback failed with status 7"},
  };
  // All cases share one connection, so the later ones also show that a refused open leaves it
  // usable.
  auto connection = connect();
  ASSERT_TRUE(connection);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto opened = open(connection, c.mode);
    ASSERT_TRUE(opened) << describe(opened.error());
    ASSERT_FALSE(*opened);
    const auto* rejected = opened->error().get<RuntimeError::SessionOpenRejected>();
    ASSERT_NE(rejected, nullptr) << opened->error().to_string();
    EXPECT_EQ(rejected->code, c.code);
    EXPECT_EQ(rejected->text, c.text);
  }
  EXPECT_EQ(live_policy_request_count(), 0u);
}

TEST_F(ServerPolicy, ARequestWhoseConnectionEndsIsGoneForItsCompletion) {
  // Cleared so that the check below proves the callback ran for this open.
  kept_request = 0;
  {
    auto connection = connect();
    ASSERT_TRUE(connection);
    // The client gives up waiting; dropping its connection ends the QUIC connection.
    auto opened = open(connection, KeepWaiting, 500);
    // Cancelled where it waited: the open itself fails inside the task.
    EXPECT_TRUE(!opened || !*opened);
  }
  ASSERT_NE(kept_request.load(), 0u);
  // The server learns of the connection's end on its own threads, so the count is polled, at most
  // 500 times 10 ms, about five seconds.
  for (int i = 0; i < 500 && live_policy_request_count() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(live_policy_request_count(), 0u);

  lorq_server_policy_completion completion{};
  completion.request_id = kept_request;
  // Even an acceptance is turned down once the request is gone.
  completion.accept = 1;
  EXPECT_EQ(describe(make_status(3, 5, 0, 176)), describe(server_policy_complete(completion)));
}

}  // namespace
}  // namespace lorq::ffi
