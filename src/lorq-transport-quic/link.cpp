// The facade of the engine: Link and LinkListener, whose operations reach the strand through
// wait_on_strand.
#include "lorq-transport-quic/conn_core.h"
#include "lorq-transport-quic/endpoint_core.h"

namespace lorq::quic {

// Puts connections and listeners in callers' hands while their state stays on the endpoint's
// strand. An awaited operation copies the shared core into its frame and wraps its work in a step,
// which waits on the strand and answers an empty optional for as long as it has to wait.
// Connecting builds an endpoint and one client connection on it; binding builds a server endpoint,
// from which accepting takes connections that are ready. A read of bytes already received and a
// write made from the strand itself can finish without that wait. Letting go of a link or listener
// only posts the closing work to the strand.
std::size_t live_connection_count() { return detail::live_connections.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------
// Link and LinkListener

using detail::ConnCore;
using detail::EndpointCore;
using detail::endpoint_closed_error;
using detail::EndpointHold;
using detail::strand_enlist;
using detail::wait_on_strand;
using detail::abandoned;
using detail::io_error;
using detail::SockAddr;
using detail::to_endpoint;
using detail::to_sockaddr;

// The endpoint hold is shared: links accepted from one listener each carry a copy of that
// listener's hold, while a connecting link brings one of its own.
Link::Link(std::shared_ptr<ConnCore> core, std::shared_ptr<EndpointHold> endpoint)
    : core_(std::move(core)), endpoint_(std::move(endpoint)) {}

// The connection held so far is released first and lingers like that of a destroyed link. Without
// the self check, a link assigned to itself would give its own connection away. The source is left
// empty, so its destructor posts nothing.
Link& Link::operator=(Link&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    endpoint_ = std::move(other.endpoint_);
  }
  return *this;
}

Link::~Link() { release(); }

void Link::release() {
  if (core_) {
    // Taken before the post, because the handler's captures move core_ out and the order in which
    // a call's arguments are evaluated is not fixed.
    auto strand = core_->strand();
    // The lingering connection holds the endpoint until it has closed.
    asio::post(strand, [core = std::move(core_), hold = std::move(endpoint_)]() mutable {
      core->linger(std::move(hold));
    });
  }
  // After the post both pointers are already empty; the resets matter for a link without a
  // connection, which drops its endpoint hold here with nothing to linger.
  core_.reset();
  endpoint_.reset();
}

bool Link::is_client() const { return core_ && core_->is_client(); }

// Returns before the setting takes effect. The handler owns a reference to the core, so the link
// may be gone by the time it runs; on an empty link the call does nothing.
void Link::keep_alive(bool wanted) {
  if (!core_) return;
  asio::post(core_->strand(), [core = core_, wanted] { core->set_keep_alive(wanted); });
}

asio::awaitable<Expected<Link, IoError>> Link::connect(std::shared_ptr<const ClientCrypto> crypto,
                                                       SocketAddress bind_address, SocketAddress remote,
                                                       std::chrono::milliseconds idle_timeout) {
  EndpointOptions options;
  options.idle_timeout = idle_timeout;
  auto link = co_await connect(std::move(crypto), bind_address, remote, std::move(options));
  co_return link;
}

asio::awaitable<Expected<Link, IoError>> Link::connect(std::shared_ptr<const ClientCrypto> crypto,
                                                       SocketAddress bind_address, SocketAddress remote,
                                                       EndpointOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto endpoint = std::make_shared<EndpointCore>(executor, false, options);
  // An IPv6 remote cannot be reached from this IPv4 endpoint: bind, but connect nowhere.
  const bool ipv6 = remote.ip.is_v6();
  if (auto opened = endpoint->open(bind_address, ipv6 ? nullptr : &remote); !opened)
    co_return unexpected(std::move(opened).error());
  // Made as soon as the socket is open, so the error returns below drop the hold on their way out.
  // A bind failure is reported ahead of a bad server name, and that ahead of an IPv6 remote.
  auto hold = std::make_shared<EndpointHold>(endpoint);
  if (!is_valid_server_name(crypto->server_name))
    co_return unexpected(io_error("invalid TLS server name \"" + crypto->server_name + "\""));
  if (ipv6) co_return unexpected(io_error("IPv6 remote address " + remote.ip.to_string() +
                                          " is not reachable from this IPv4 QUIC endpoint"));
  // Reached only once the checks have passed: a rejected connect never starts its endpoint.
  endpoint->start();

  auto core = std::make_shared<ConnCore>(*endpoint, true);
  const SockAddr remote_address = to_sockaddr(to_endpoint(remote));
  bool started = false;
  // The first run starts the handshake and sends the first flight; later runs only look at how far
  // it has come. The started flag lives in the step, which is why the lambda is mutable.
  auto step = [core, endpoint, crypto, remote_address,
               started]() mutable -> std::optional<Expected<void, IoError>> {
    if (!started) {
      started = true;
      auto ok = core->start_client(crypto, remote_address);
      if (!ok) return Expected<void, IoError>(unexpected(std::move(ok).error()));
      // Only a client that started is registered, so a failed start leaves no connection on the
      // endpoint. The flush can itself close the connection on a fatal error, which the checks
      // below then see in this same run.
      endpoint->add_connection(core);
      core->flush();
    }
    // Both are asked for, since a connection may finish its handshake and die before this step
    // runs again; that one is reported with its error text and not handed out as a link.
    if (core->handshake_done() && core->alive()) return Expected<void, IoError>{};
    if (!core->alive()) return Expected<void, IoError>(unexpected(io_error(core->error_text())));
    return std::nullopt;
  };
  auto result = co_await wait_on_strand<Expected<void, IoError>>(core->strand(), core, &core->waiters(),
                                                                 std::move(step), abandoned("connect"));
  if (!result) co_return unexpected(std::move(result).error());
  co_return Link(std::move(core), std::move(hold));
}

namespace {

// Runs a posted first step of a write, and what its completion resumes at once, under a hold on
// the connection's flush: a coroutine that goes on writing leaves its writes in a few batches.
// A read's step is not held: the credit it returns goes out at once, so the peer hears of the
// window without waiting for what the reader goes on to do.
auto holding_flush(const std::shared_ptr<detail::ConnCore>& core) {
  // The hold covers everything run() resumes before it returns, so a loop of small writes shares
  // its flushes. The number of writes that wait is bounded by max_owed_writes: with its value of
  // 16, a longer loop still sends along the way.
  return [core](auto&& run) {
    core->hold_flush();
    run();
    core->release_flush();
  };
}

}  // namespace

// The copy of the core keeps the connection object alive through the wait, even if the link is
// moved from or destroyed meanwhile.
asio::awaitable<Expected<void, IoError>> Link::ensure_stream() {
  auto core = core_;
  auto step = [core] { return core->step_ensure_stream(); };
  auto result = co_await wait_on_strand<Expected<void, IoError>>(core->strand(), core, &core->waiters(),
                                                                 std::move(step), abandoned("stream wait"));
  co_return result;
}

// The memory behind `into` must stay valid until the read completes, as the bytes are copied in
// when they arrive, possibly from the strand.
asio::awaitable<Expected<std::size_t, IoError>> Link::read_some(MutBytes into) {
  auto core = core_;
  // Bytes already received are taken at once; the strand is needed only to wait for more.
  if (!into.empty()) {
    // A count of zero means only that nothing was buffered: the end of the stream and errors are
    // left to step_read. An empty buffer goes straight to that step, as zero bytes taken would say
    // nothing about the stream.
    if (const std::size_t count = core->take_received(into); count > 0) co_return count;
  }
  // The wait of wait_on_strand, in this frame: a read, made for every packet, costs no frame of
  // its own below this one.
  std::optional<Expected<std::size_t, IoError>> result;
  // Writes into the coroutine's own frame, which stays in place while the wait is pending. Each
  // run replaces the result, and an empty one keeps the wait going.
  auto until = [&result, core, into] {
    result = core->step_read(into);
    return result.has_value();
  };
  auto enlist = strand_enlist(core->strand(), core, &core->waiters());  // named: see wait_on_strand
  std::error_code ec;
  // redirect_error leaves a failed wait in ec instead of throwing, so it comes back to the reader
  // as an error value.
  co_await sync::async_wait_until(std::move(enlist), std::move(until), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !result) co_return unexpected(read_abandoned_error().get<RuntimeError::Io>()->error);
  co_return std::move(*result);
}

// The buffers are taken by value and moved into the step, so they outlive a wait for room, when
// send_high_water (4 MiB) of earlier bytes is still queued.
asio::awaitable<Expected<void, IoError>> Link::write(ByteVector head, ByteVector tail) {
  auto core = core_;
  auto step = [core, head = std::move(head), tail = std::move(tail)]() mutable {
    return core->step_write(head, tail);
  };
  auto result = co_await wait_on_strand<Expected<void, IoError>>(core->strand(), core, &core->waiters(),
                                                                 std::move(step), abandoned("write"),
                                                                 holding_flush(core));
  co_return result;
}

// An empty link answers an empty executor, on which nothing can be posted.
asio::any_io_executor Link::strand() const { return core_ ? core_->strand() : asio::any_io_executor(); }

// The reference is weak: a hold does not keep the connection alive, and once that is gone both
// hold and release do nothing.
void Link::FlushHold::hold() const {
  if (auto core = core_.lock()) core->hold_flush();
}

void Link::FlushHold::release() const {
  if (auto core = core_.lock()) core->release_flush();
}

// An empty answer means the write has not completed here. Off the strand the buffers are
// untouched, so the caller can pass the same ones to write. The link must own a connection, as
// core_ is used unchecked.
std::optional<Expected<void, IoError>> Link::try_write(ByteVector& head, ByteVector& tail) {
  if (!sync::running_in_strand(core_->strand())) return std::nullopt;
  return core_->step_write(head, tail);
}

// The started flag is kept between runs of the step, so one call of finish can tell its first run
// from those after a wake-up. An abandoned wait also answers false, so false alone does not say
// why delivery is unconfirmed.
asio::awaitable<bool> Link::finish() {
  auto core = core_;
  auto step = [core, started = false]() mutable { return core->step_finish(started); };
  const bool delivered =
      co_await wait_on_strand<bool>(core->strand(), core, &core->waiters(), std::move(step), [] { return false; });
  co_return delivered;
}

// The numbers are read on the strand, where the connection changes them. An abandoned call yields
// default Stats, which look like those of an unused connection.
asio::awaitable<Link::Stats> Link::stats() {
  auto core = core_;
  auto step = [core]() -> std::optional<Stats> { return core->stats(); };
  auto result = co_await wait_on_strand<Stats>(core->strand(), core, &core->waiters(), std::move(step), [] { return Stats{}; });
  co_return result;
}

LinkListener& LinkListener::operator=(LinkListener&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    endpoint_ = std::move(other.endpoint_);
  }
  return *this;
}

LinkListener::~LinkListener() { release(); }

// Unlike a link, the listener drops its endpoint hold at once and does not pass it to the handler.
// Links already accepted have their own copies and go on working.
void LinkListener::release() {
  if (core_) {
    auto strand = core_->strand();
    asio::post(strand, [core = std::move(core_)] { core->stop_accepting(); });
  }
  core_.reset();
  endpoint_.reset();
}

Expected<LinkListener, IoError> LinkListener::bind(asio::any_io_executor executor,
                                                   std::shared_ptr<const ServerCrypto> crypto,
                                                   SocketAddress listen_address,
                                                   std::chrono::milliseconds idle_timeout) {
  EndpointOptions options;
  options.idle_timeout = idle_timeout;
  return bind(std::move(executor), std::move(crypto), listen_address, options);
}

Expected<LinkListener, IoError> LinkListener::bind(asio::any_io_executor executor,
                                                   std::shared_ptr<const ServerCrypto> crypto,
                                                   SocketAddress listen_address, const EndpointOptions& options) {
  auto endpoint = std::make_shared<EndpointCore>(std::move(executor), true, options);
  // Set before the endpoint starts, so no handshake can arrive ahead of the credentials.
  endpoint->set_server_crypto(std::move(crypto));
  LORQ_TRY(endpoint->open(listen_address, nullptr));
  endpoint->start();
  LinkListener listener;
  listener.core_ = endpoint;
  listener.endpoint_ = std::make_shared<EndpointHold>(endpoint);
  return listener;
}

// Asks the endpoint directly on the caller's thread, without a trip through the strand.
Expected<SocketAddress, IoError> LinkListener::local_addr() const {
  if (!core_) return unexpected(endpoint_closed_error());
  return core_->local_addr();
}

asio::awaitable<Expected<Link, IoError>> LinkListener::accept() const {
  auto core = core_;
  // This copy holds the endpoint while the accept waits, even if the listener is destroyed, and is
  // what the new link receives.
  auto hold = endpoint_;
  if (!core) co_return unexpected(endpoint_closed_error());
  auto step = [core, hold]() -> std::optional<Expected<Link, IoError>> {
    // Ready connections are looked at before the closed state, so one still queued when accepting
    // stops is handed out ahead of the error.
    if (auto conn = core->take_ready()) {
      conn->set_accepted();
      return Expected<Link, IoError>(Link(std::move(conn), hold));
    }
    if (core->accept_closed())
      return Expected<Link, IoError>(unexpected(endpoint_closed_error()));
    return std::nullopt;
  };
  // Waits on the endpoint's own list of accept waiters; events of a single connection wake that
  // connection's list instead.
  auto result = co_await wait_on_strand<Expected<Link, IoError>>(core->strand(), core, &core->accept_waiters(),
                                                                 std::move(step), abandoned("accept"));
  co_return result;
}


namespace detail {

// Runs on the strand like the public operations, with read and write choosing the directions to
// shut and code passed on to the connection.
asio::awaitable<Expected<void, IoError>> LinkTestAccess::shutdown_stream(Link& link, bool read, bool write,
                                                                         std::uint64_t code) {
  auto core = link.core_;
  auto step = [core, read, write, code]() -> std::optional<Expected<void, IoError>> {
    return core->shutdown_stream(read, write, code);
  };
  auto result = co_await wait_on_strand<Expected<void, IoError>>(core->strand(), core, &core->waiters(),
                                                                 std::move(step), abandoned("stream shutdown"));
  co_return result;
}

asio::awaitable<Expected<void, IoError>> LinkTestAccess::open_extra_stream(Link& link, bool bidi) {
  auto core = link.core_;
  auto step = [core, bidi]() -> std::optional<Expected<void, IoError>> { return core->open_extra_stream(bidi); };
  auto result = co_await wait_on_strand<Expected<void, IoError>>(core->strand(), core, &core->waiters(),
                                                                 std::move(step), abandoned("stream open"));
  co_return result;
}

}  // namespace detail
}  // namespace lorq::quic
