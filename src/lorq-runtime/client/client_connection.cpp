/*
 * Opens and resumes sessions over one transport connection, matching control answers to requests
 * by their order. open_session() wraps open_steps(), which under `handshake_lock_` settles the
 * hello, writes SESSION_OPEN, reads the acknowledgement, records it in the lifecycle table and
 * registers the session with the connection handle. An open can be abandoned while it waits, so
 * `hello_` and `owed_open_acks_` remember which answers are still to come, and the next open takes
 * or discards those before it reads its own. resume_session() is the same open with a ticket's id
 * and token.
 */
#include "lorq-runtime/client/client_connection.h"

#include "lorq-core/utf8.h"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <string>

#include "lorq-runtime/packet.h"
#include "lorq-runtime/session_transport.h"

namespace lorq {

namespace {

using detail::sentence;

// Abandonment is told apart from other write errors because the packet may still go out and be
// answered, so the record of it has to stay.
bool is_abandoned(const RuntimeError& error) { return error == operation_abandoned_error(); }

// Validates the answer to `hello`.
RuntimeStatus check_hello_answer(const Packet& packet, const ClientHello& hello) {
  if (packet.header.message_type != static_cast<std::uint8_t>(MessageType::ServerHelloAck))
    return unexpected(sentence("client expected SERVER_HELLO_ACK"));
  if (!packet.body.empty()) return unexpected(sentence("SERVER_HELLO_ACK body must be empty without extensions"));
  auto ack = lift(decode_server_hello_ack(packet.metadata));
  if (!ack) return unexpected(std::move(ack).error());
  LORQ_TRY(lift(check_server_hello_ack(*ack, hello)));
  return {};
}

}  // namespace

// Counts a SESSION_OPEN_ACK as owed when the open that armed it ends without having taken it.
class OwedOpenAck {
 public:
  explicit OwedOpenAck(ClientConnection& connection) : connection_(connection) {}
  OwedOpenAck(const OwedOpenAck&) = delete;
  OwedOpenAck& operator=(const OwedOpenAck&) = delete;
  // Runs on every way out of the open, including destruction of a suspended coroutine, so no
  // return path has to do the counting itself.
  ~OwedOpenAck() {
    if (armed_) ++connection_.owed_open_acks_;
  }
  void arm() { armed_ = true; }
  void clear() { armed_ = false; }

 private:
  ClientConnection& connection_;
  bool armed_ = false;
};

std::uint16_t cache_object_bitmap(const std::vector<std::uint8_t>& kinds) {
  std::uint16_t bitmap = 0;
  for (std::uint8_t kind : kinds)
    if (kind >= 1 && kind <= 16) bitmap = static_cast<std::uint16_t>(bitmap | (1u << (kind - 1)));
  return bitmap;
}

ClientHello client_hello_for(const SessionOpenOptions& options) {
  ClientHello hello;
  hello.min_version = 1;
  hello.max_version = 1;
  hello.supported_wire_format_bitmap = 1;
  hello.supported_profile_bitmap = 3;
  hello.supported_payload_kind_bitmap = 0x73;
  hello.supported_cache_object_bitmap = cache_object_bitmap(options.cache_object_kinds);
  hello.hello_param1 = 1;
  // Saturates instead of truncating to 16 bits: 70000 is sent as 65535, not as 4464.
  hello.hello_param5 = static_cast<std::uint16_t>(std::min<std::uint32_t>(options.open_param0, 65535));
  hello.hello_param8 = options.requested_session_id;
  return hello;
}

SessionOpen session_open_for(const SessionOpenOptions& options, std::uint32_t resume_token_bytes) {
  SessionOpen open;
  open.requested_session_id = options.requested_session_id;
  open.requested_profile = options.profile;
  open.session_priority_class = options.session_priority_class;
  open.flags = options.allow_resume ? session_open_flag_allow_resume : 0;
  open.schema_id = options.schema_id;
  open.schema_version = options.schema_version;
  open.open_param0 = options.open_param0;
  open.requested_in_flight = options.requested_in_flight;
  open.open_param1 = options.open_param1;
  open.resume_token_bytes = resume_token_bytes;
  open.requested_session_id_u64 = options.requested_session_id;
  return open;
}

ClientConnection::ClientConnection(std::unique_ptr<TransportConnection> transport, WallClockPtr clock)
    : handle_(std::move(transport)), clock_(std::move(clock)) {}

std::shared_ptr<ClientConnection> ClientConnection::connect(std::unique_ptr<TransportConnection> transport,
                                                            WallClockPtr clock) {
  return std::make_shared<ClientConnection>(std::move(transport), std::move(clock));
}

asio::awaitable<RuntimeStatus> ClientConnection::exchange_hello(std::uint16_t cache_bitmap,
                                                                const SessionOpenOptions& options) {
  auto guard = co_await hello_state_.lock();
  if (!guard) co_return unexpected(operation_abandoned_error());
  if (hello_.sent) {
    // Later opens may use only what the one hello announced. With 101 sent, 001 passes, while 010
    // leaves a bit over and is refused.
    if ((cache_bitmap & ~hello_.sent->supported_cache_object_bitmap) != 0)
      co_return unexpected(sentence("session cache hints exceed the established CLIENT_HELLO capability"));
    if (hello_.answered) co_return RuntimeStatus();
    // An abandoned open sent this hello; its answer is still on its way.
  } else {
    const ClientHello hello = client_hello_for(options);
    LORQ_CO_TRY_ASSIGN(Packet packet,
                       record_packet(PacketHeader::make(MessageType::ClientHello), encode_client_hello(hello)));
    // Recorded before the write, so that an open abandoned during it leaves the hello marked as
    // sent. Any other write error clears the record and the next open sends a new hello.
    hello_.sent = hello;
    auto written = co_await handle_.write_packet(std::move(packet));
    if (!written) {
      if (!is_abandoned(written.error())) hello_.sent.reset();
      co_return unexpected(std::move(written).error());
    }
  }
  auto answer = co_await handle_.recv_control();
  // An error here leaves `sent` set and `answered` false, so the next open skips the write and
  // waits for this same answer.
  if (!answer) co_return unexpected(std::move(answer).error());
  if (auto checked = check_hello_answer(*answer, *hello_.sent); !checked) {
    // The answer has been used up, so keeping the record would make the next open wait for one
    // that is not owed. Clearing it makes that open start with a new hello.
    hello_.sent.reset();
    co_return unexpected(std::move(checked).error());
  }
  hello_.answered = true;
  co_return RuntimeStatus();
}

asio::awaitable<RuntimeStatus> ClientConnection::discard_owed_open_acks() {
  while (owed_open_acks_ > 0) {
    auto stale = co_await handle_.recv_control();
    if (!stale) co_return unexpected(std::move(stale).error());
    if (stale->header.message_type != static_cast<std::uint8_t>(MessageType::SessionOpenAck))
      co_return unexpected(sentence("client expected SESSION_OPEN_ACK"));
    // Lowered only once an acknowledgement is really taken, so the count stays right if the loop
    // is abandoned. With 2 owed and one read, 1 remains, and the waiting open's OwedOpenAck adds
    // its own to make 2.
    --owed_open_acks_;
  }
  co_return RuntimeStatus();
}

asio::awaitable<RuntimeResult<ClientSession>> ClientConnection::open_session(std::shared_ptr<ClientConnection> connection,
                                                                             SessionOpenOptions options,
                                                                             std::optional<ResumeRequest> resume) {
  auto opened = co_await open_steps(std::move(connection), std::move(options), std::move(resume));
  // A failure found in a control packet is found inside the connection driver's step, which
  // resumed the open there: the caller continues from its own executor, as after a success.
  if (!opened && !sync::is_cancelled(co_await asio::this_coro::cancellation_state)) {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
  }
  co_return opened;
}

asio::awaitable<RuntimeResult<ClientSession>> ClientConnection::open_steps(std::shared_ptr<ClientConnection> connection,
                                                                           SessionOpenOptions options,
                                                                           std::optional<ResumeRequest> resume) {
  // The reference stays valid across every await because the `connection` parameter lives in the
  // coroutine frame.
  ClientConnection& c = *connection;
  // Held to the end, so a second open cannot write or read control packets in between and take
  // this one's acknowledgement.
  auto handshake = co_await c.handshake_lock_.lock();
  if (!handshake) co_return unexpected(operation_abandoned_error());

  const std::uint16_t cache_bitmap = cache_object_bitmap(options.cache_object_kinds);
  if (auto hello = co_await c.exchange_hello(cache_bitmap, options); !hello)
    co_return unexpected(std::move(hello).error());

  const ByteVector token = resume ? resume->resume_token : ByteVector{};
  // Must come before the cast below, which would silently cut a longer size down to 32 bits.
  if (token.size() > 0xFFFFFFFFu) co_return unexpected(sentence("session resume token exceeds wire length"));
  const auto token_bytes = static_cast<std::uint32_t>(token.size());
  LORQ_CO_TRY_ASSIGN(Packet packet, record_packet(PacketHeader::make(MessageType::SessionOpen),
                                                  encode_session_open(session_open_for(options, token_bytes)), token));

  // Declared after `handshake` and so destroyed before it, which means the count still changes
  // under the lock. It is armed before the write because the open can be abandoned during it.
  OwedOpenAck owed(c);
  owed.arm();
  if (auto written = co_await c.handle_.write_packet(std::move(packet)); !written) {
    // After an abandoned write the acknowledgement is still counted as owed; after any other write
    // error none is expected.
    if (!is_abandoned(written.error())) owed.clear();
    co_return unexpected(std::move(written).error());
  }
  // Acknowledgements come in the order of the SESSION_OPENs: first those of abandoned opens.
  if (auto discarded = co_await c.discard_owed_open_acks(); !discarded)
    co_return unexpected(std::move(discarded).error());

  auto answer = co_await c.handle_.recv_control();
  if (!answer) co_return unexpected(std::move(answer).error());
  if (answer->header.message_type != static_cast<std::uint8_t>(MessageType::SessionOpenAck))
    co_return unexpected(sentence("client expected SESSION_OPEN_ACK"));
  // The acknowledgement is off the queue now, whatever the checks below decide. Left armed, a
  // later error would make the next open discard its own answer as a stale one.
  owed.clear();
  auto ack = lift(decode_session_open_ack(answer->metadata));
  if (!ack) co_return unexpected(std::move(ack).error());
  LORQ_CO_TRY(lift(check_resumed_session_open_ack(token_bytes, *ack)));
  // Added in 64 bits, so lengths of 0xFFFFFFFF and 1 give 0x100000000 instead of wrapping to 0 and
  // matching an empty body.
  if (answer->body.size() != std::uint64_t{ack->resume_token_bytes} + ack->diagnostic_bytes)
    co_return unexpected(sentence("SESSION_OPEN_ACK body length does not match token and extension lengths"));
  // Comes before the test for diagnostic bytes, because a rejection may carry them: its whole body
  // becomes the error text, with invalid UTF-8 tolerated.
  if (is_rejected_session_status(ack->session_status))
    co_return unexpected(RuntimeError(RuntimeError::SessionOpenRejected{ack->session_error_code, utf8_lossy(answer->body)}));
  if (ack->diagnostic_bytes != 0)
    co_return unexpected(sentence("accepted SESSION_OPEN_ACK has an unsupported extension body"));

  std::optional<RecoveryState> recovery;
  if (ack->resume_token_bytes != 0) {
    if (options.resume_token_capacity != 0 && ack->resume_token_bytes > options.resume_token_capacity)
      co_return unexpected(sentence("SESSION_OPEN_ACK resume token exceeds client capacity"));
    RecoveryState state;
    // The length check above keeps this range inside the body. With diagnostic bytes ruled out,
    // the token is the entire body.
    state.resume_token.assign(answer->body.begin(), answer->body.begin() + ack->resume_token_bytes);
    state.session_id = ack->session_id;
    state.resume_window_ms = ack->resume_window_ms;
    if (resume) state.carried_high_water = resume->carried_high_water;
    recovery = std::move(state);
  }

  // The session keeps only its own entry: everything it applies later (its close, the close
  // acknowledgement, the route of a FLOW_UPDATE it receives) names its own session id, since the
  // driver routes to it only packets that carry that id.
  SessionLifecycle own_lifecycle;
  {
    // The lock covers only the table update and the copy, and is released before the wait for
    // registration.
    auto table = co_await c.lifecycle_mutex_.lock();
    if (!table) co_return unexpected(operation_abandoned_error());
    LORQ_CO_TRY(lift(c.lifecycle_.on_session_open_ack(*ack)));
    own_lifecycle = c.lifecycle_.of_session(ack->session_id);
  }

  // Uses the id from the acknowledgement, not the requested one, which may be 0 to let the server
  // choose.
  auto registered = co_await c.handle_.register_session(ack->session_id);
  if (!registered) co_return unexpected(std::move(registered).error());
  ClientSession session(ack->session_id, std::make_unique<SessionTransport>(std::move(*registered)),
                        std::move(own_lifecycle), ack->max_in_flight, std::move(recovery));
  session.set_clock(c.clock_);
  co_return std::move(session);
}

asio::awaitable<RuntimeResult<ClientSession>> ClientConnection::resume_session(std::shared_ptr<ClientConnection> connection,
                                                                               SessionOpenOptions options,
                                                                               RecoveryTicket ticket) {
  // The ticket overrides the caller's options here: the id must name the session being resumed,
  // and the flag keeps resuming allowed for it.
  options.requested_session_id = ticket.session_id;
  options.allow_resume = 1;
  ResumeRequest resume;
  resume.resume_token = std::move(ticket.resume_token);
  resume.carried_high_water = ticket.high_water;
  co_return co_await open_session(std::move(connection), std::move(options), std::move(resume));
}

}  // namespace lorq
