/*
 * Carries packets over the single stream of a QUIC link and turns the link's IoErrors into
 * RuntimeErrors. A connection obtains its stream lazily: the first read or write goes through
 * ensure_stream, which sets an atomic flag, and later calls go straight to the stream. Writes
 * serialize a packet and check its size before its bytes reach the link, so a refused packet
 * leaves nothing half written. The listener wraps each accepted link in a server-side connection
 * with the listener's own packet limit.
 */
#include "lorq-transport-quic/quic.h"

#include "lorq-transport-quic/send_buffer.h"

namespace lorq {

namespace {

RuntimeError io(IoError error) { return RuntimeError::Io{std::move(error)}; }

// Adapts the link's flush hold to the transport-neutral WriteHold, so that code which knows only a
// WriteHome can hold and release the flush.
class LinkWriteHold final : public WriteHold {
 public:
  explicit LinkWriteHold(quic::Link::FlushHold hold) : hold_(std::move(hold)) {}
  void hold() override { hold_.hold(); }
  void release() override { hold_.release(); }

 private:
  quic::Link::FlushHold hold_;
};

}  // namespace

// Takes a single trust anchor. More can be appended to trust_anchors afterwards, and idle_timeout
// keeps its default until the caller sets it.
QuicClientConfig::QuicClientConfig(std::string server_name, ByteVector trusted_certificate_der,
                                   SocketAddress bind_address)
    : server_name(std::move(server_name)), bind_address(bind_address) {
  trust_anchors.push_back(std::move(trusted_certificate_der));
}

QuicServerConfig::QuicServerConfig(ByteVector certificate_der, ByteVector private_key_pkcs8_der,
                                   SocketAddress listen_address)
    : private_key_pkcs8_der(std::move(private_key_pkcs8_der)), listen_address(listen_address) {
  certificate_chain.push_back(std::move(certificate_der));
}

RuntimeResult<std::shared_ptr<const quic::ClientCrypto>> quic_client_crypto_config(const QuicClientConfig& config) {
  auto crypto = quic::make_client_crypto(config.server_name, config.trust_anchors);
  if (!crypto) return unexpected(io(std::move(crypto).error()));
  return std::move(*crypto);
}

RuntimeResult<std::shared_ptr<const quic::ServerCrypto>> quic_server_crypto_config(const QuicServerConfig& config) {
  auto crypto = quic::make_server_crypto(config.certificate_chain, config.private_key_pkcs8_der);
  if (!crypto) return unexpected(io(std::move(crypto).error()));
  return std::move(*crypto);
}

asio::awaitable<RuntimeResult<std::unique_ptr<QuicConnection>>> QuicConnection::connect(
    QuicClientConfig config, SocketAddress remote, std::uint64_t max_packet_size) {
  // The credentials are built first, so an unusable trust anchor is reported before a link is
  // attempted.
  auto crypto = quic_client_crypto_config(config);
  if (!crypto) co_return unexpected(std::move(crypto).error());
  auto link = co_await quic::Link::connect(std::move(*crypto), config.bind_address, remote, config.idle_timeout);
  if (!link) co_return unexpected(io(std::move(link).error()));
  co_return std::make_unique<QuicConnection>(std::move(*link), max_packet_size, true);
}

// home_ takes the strand and the flush hold from link_, so link_ has to be declared, and thereby
// initialized, before it.
QuicConnection::QuicConnection(quic::Link link, std::uint64_t max_packet_size, bool is_client)
    : link_(std::move(link)),
      home_(std::make_shared<const WriteHome>(
          WriteHome{link_.strand(), {}, {}, std::make_shared<LinkWriteHold>(link_.flush_hold())})),
      max_packet_size_(max_packet_size),
      is_client_(is_client) {}

asio::awaitable<RuntimeStatus> QuicConnection::ensure_stream() {
  // A read and a write may both find the flag unset and both ask the link. The link answers the
  // later one with the stream that already exists, so storing true twice does no harm.
  if (has_stream_.load(std::memory_order_acquire)) co_return RuntimeStatus{};
  auto opened = co_await link_.ensure_stream();
  if (!opened) co_return unexpected(io(std::move(opened).error()));
  has_stream_.store(true, std::memory_order_release);
  co_return RuntimeStatus{};
}

// Once the stream exists, a read and a write are the awaitables of their own step, without a
// frame that first makes sure of the stream: these two run for every packet.
asio::awaitable<RuntimeResult<Packet>> QuicConnection::read_packet() {
  // The inner awaitable works on link_ itself, so the connection has to outlive the read.
  if (has_stream_.load(std::memory_order_acquire)) return read_packet_from_stream(link_, read_buffer_, max_packet_size_);
  return read_first_packet();
}

asio::awaitable<RuntimeResult<Packet>> QuicConnection::read_first_packet() {
  if (auto stream = co_await ensure_stream(); !stream) {
    const auto* failure = stream.error().get<RuntimeError::Io>();
    // A read given up while it still waited for the stream reports the same error as one given up
    // while waiting for bytes.
    if (failure && failure->error.kind == IoErrorKind::Interrupted) co_return unexpected(read_abandoned_error());
    co_return unexpected(std::move(stream).error());
  }
  co_return co_await read_packet_from_stream(link_, read_buffer_, max_packet_size_);
}

asio::awaitable<RuntimeStatus> QuicConnection::write_packet(Packet packet) {
  // write_on_stream takes the packet by value: it lives in that coroutine's frame after this plain
  // function and its parameter are gone.
  if (has_stream_.load(std::memory_order_acquire)) return write_on_stream(std::move(packet));
  return write_first_packet(std::move(packet));
}

asio::awaitable<RuntimeStatus> QuicConnection::write_first_packet(Packet packet) {
  if (auto stream = co_await ensure_stream(); !stream) co_return unexpected(std::move(stream).error());
  co_return co_await write_on_stream(std::move(packet));
}

// A large body goes as an array of its own, queued without a copy; a small one would be copied
// behind the header and metadata anyway, so the packet is serialized as one array at once.
// `tail` takes the large body.
RuntimeResult<ByteVector> QuicConnection::stream_bytes(Packet& packet, ByteVector& tail) const {
  const bool whole = packet.body.size() < quic::SendBuffer::coalesce_limit;
  auto head = lift(whole ? packet_serialize(packet) : packet_serialize_head(packet));
  if (!head) return unexpected(std::move(head).error());
  const std::uint64_t size = head->size() + (whole ? 0 : std::uint64_t{packet.body.size()});
  // The limit covers header, metadata and body together. The check comes before the body is moved
  // out, so a packet that is too large still has its body when try_write_now returns false.
  if (size > max_packet_size_) return unexpected(RuntimeError(RuntimeError::FrameTooLarge{size, max_packet_size_}));
  if (!whole) tail = std::move(packet.body);
  return head;
}

asio::awaitable<RuntimeStatus> QuicConnection::write_on_stream(Packet packet) {
  ByteVector tail;
  auto head = stream_bytes(packet, tail);
  if (!head) co_return unexpected(std::move(head).error());
  auto written = co_await link_.write(std::move(*head), std::move(tail));
  if (!written) co_return unexpected(io(std::move(written).error()));
  co_return RuntimeStatus{};
}

// False does not tell the cause: a missing stream, a refused packet and a link error look alike.
// The caller still has the packet and learns the error by sending it through write_packet.
bool QuicConnection::try_write_now(Packet& packet) {
  if (!has_stream_.load(std::memory_order_acquire)) return false;
  ByteVector tail;
  auto head = stream_bytes(packet, tail);
  if (!head) return false;
  auto written = link_.try_write(*head, tail);
  if (written && *written) return true;
  if (!tail.empty()) packet.body = std::move(tail);  // left as it came
  return false;
}

asio::awaitable<RuntimeStatus> QuicConnection::write_packets(std::vector<Packet>& packets, std::size_t& written) {
  written = 0;
  if (auto stream = co_await ensure_stream(); !stream) co_return unexpected(std::move(stream).error());
  // Every packet that passes its checks joins one array; the first that fails ends the batch
  // after those before it are written.
  ByteVector bytes;
  std::size_t joined = 0;
  RuntimeStatus failure;
  for (const Packet& packet : packets) {
    auto head = packet_serialize_head(packet);
    if (!head) {
      failure = unexpected(RuntimeError::protocol(std::move(head).error()));
      break;
    }
    const std::uint64_t size = head->size() + std::uint64_t{packet.body.size()};
    if (size > max_packet_size_) {
      failure = unexpected(RuntimeError(RuntimeError::FrameTooLarge{size, max_packet_size_}));
      break;
    }
    bytes.insert(bytes.end(), head->begin(), head->end());
    bytes.insert(bytes.end(), packet.body.begin(), packet.body.end());
    ++joined;
  }
  // With five packets of which the third is too large, the first two go out, `written` becomes 2
  // and the third's error is returned. If the link refuses the array, `written` stays 0 and the
  // link's error takes precedence.
  if (joined > 0) {
    ByteVector no_tail;
    auto sent = co_await link_.write(std::move(bytes), std::move(no_tail));
    if (!sent) co_return unexpected(io(std::move(sent).error()));
    written = joined;
  }
  co_return failure;
}

asio::awaitable<RuntimeStatus> QuicConnection::close() {
  // Without a stream nothing was written, and a client does not open one merely to finish it.
  if (!has_stream_.load(std::memory_order_acquire)) co_return RuntimeStatus{};
  (void)co_await link_.finish();
  co_return RuntimeStatus{};
}

RuntimeResult<std::unique_ptr<QuicListener>> QuicListener::bind(asio::any_io_executor executor,
                                                                 QuicServerConfig config,
                                                                 std::uint64_t max_packet_size) {
  auto crypto = quic_server_crypto_config(config);
  if (!crypto) return unexpected(std::move(crypto).error());
  auto endpoint = quic::LinkListener::bind(std::move(executor), std::move(*crypto), config.listen_address,
                                           config.idle_timeout);
  if (!endpoint) return unexpected(io(std::move(endpoint).error()));
  return std::unique_ptr<QuicListener>(new QuicListener(std::move(*endpoint), max_packet_size));
}

RuntimeResult<SocketAddress> QuicListener::local_addr() const {
  auto address = endpoint_.local_addr();
  if (!address) return unexpected(io(std::move(address).error()));
  return *address;
}

asio::awaitable<RuntimeResult<std::unique_ptr<TransportConnection>>> QuicListener::accept() {
  auto link = co_await endpoint_.accept();
  if (!link) {
    if (link.error().kind == IoErrorKind::EndpointClosed)
      co_return unexpected(RuntimeError::internal(std::string(quic::endpoint_closed_text)));
    co_return unexpected(io(std::move(link).error()));
  }
  co_return std::unique_ptr<TransportConnection>(
      std::make_unique<QuicConnection>(std::move(*link), max_packet_size_, false));
}

}  // namespace lorq
