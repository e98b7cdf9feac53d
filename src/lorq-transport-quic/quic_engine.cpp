// The QUIC engine: ngtcp2 connections with GnuTLS, on Asio UDP sockets and timers.
//
// This is the one file that calls ngtcp2. An EndpointCore owns a non-blocking UDP socket and
// the connections on it; a ConnCore owns one ngtcp2_conn with its TLS session and the buffers of
// its one bidirectional stream. Both live on the endpoint's strand. Nothing here calls ngtcp2
// from inside an ngtcp2 callback: callbacks record what happened, and the work (flow-control
// credit, freeing acknowledged data, waking waiters, sending) runs after the call returns.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <system_error>
#include <unordered_map>

#include "lorq-core/format.h"
#include "lorq-transport-quic/quic_link.h"
#include "lorq-transport-quic/strand_wait.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace lorq::quic {

// TLS client settings shared by reference. The credentials belong to this object and are freed
// with it, which is why copying is deleted. A ConnCore keeps a shared pointer to it for as long as
// its TLS session refers to the credentials and the server name.
struct ClientCrypto {
  gnutls_certificate_credentials_t credentials = nullptr;
  std::string server_name;

  ClientCrypto() = default;
  ClientCrypto(const ClientCrypto&) = delete;
  ClientCrypto& operator=(const ClientCrypto&) = delete;
  ~ClientCrypto() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }
};

struct ServerCrypto {
  gnutls_certificate_credentials_t credentials = nullptr;

  ServerCrypto() = default;
  ServerCrypto(const ServerCrypto&) = delete;
  ServerCrypto& operator=(const ServerCrypto&) = delete;
  ~ServerCrypto() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }
};

namespace {

// TLS 1.3 only (RFC 9001), with the ciphers and groups ngtcp2's GnuTLS helper supports.
constexpr char tls_priority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Transport settings. ngtcp2 leaves every limit at zero; these are the layer's own defaults.
constexpr std::uint64_t max_bidi_streams = 100;
// Receive windows announced at the start: 2 MiB for the stream and 4 MiB for the whole connection.
// The two maxima below are the ceilings up to which ngtcp2 may grow them by itself.
constexpr std::uint64_t initial_stream_window = 2ull << 20;
constexpr std::uint64_t initial_connection_window = 4ull << 20;
constexpr std::uint64_t max_stream_window = 16ull << 20;
constexpr std::uint64_t max_connection_window = 24ull << 20;
// The round-trip time assumed until the first sample. The loss timers of the handshake derive from
// it, so it decides how soon a lost first packet is sent again.
constexpr ngtcp2_duration initial_rtt = 10 * NGTCP2_MILLISECONDS;

// Length of the connection IDs chosen here. A short-header packet carries its destination ID
// without a length, so EndpointCore::on_datagram must give the decoder this same value to find the
// connection.
constexpr std::size_t cid_length = 16;
// Datagrams received per recvmmsg call, and the largest datagram accepted.
constexpr std::size_t recv_batch = 16;
constexpr std::size_t recv_slot_size = 65536;
// On loopback the path MTU is the interface's (usually 64 KiB) and the kernel knows it: datagrams
// that large cut the per-packet work that bounds a stream's speed.
constexpr std::size_t max_loopback_udp_payload = 65000;
// One UDP_SEGMENT send carries at most 64 segments and 64 KiB.
constexpr std::size_t max_batch_segments = 64;
// Room for one batch. flush() goes on filling it only while another whole datagram of the path's
// size fits: at 1452 bytes that makes at most 44 datagrams (63888 bytes), at the loopback size of
// 65000 exactly one.
constexpr std::size_t tx_buffer_size = 65000;
// The number of queued chunks offered to ngtcp2 in one call. Chunks beyond it are offered in a
// later pass of flush().
constexpr std::size_t max_stream_vecs = 32;
// A write waits while this many queued bytes have not been handed to QUIC yet.
constexpr std::uint64_t send_high_water = 4ull << 20;
// Small writes join the last queued chunk while it is unsent and below this size.
constexpr std::size_t coalesce_limit = 64 * 1024;
// At this many connections a server ignores packets that would open another. Lingering connections
// count too, as they stay in conns_ until they die.
constexpr std::size_t max_server_connections = 4096;
// A dropped connection lingers at most this long to deliver what was written to it.
constexpr auto linger_limit = std::chrono::seconds(3);
// Received stream bytes keep this much room once they have all been read; a larger backlog's
// room is released then.
constexpr std::size_t rx_retained_capacity = 256 * 1024;

IoError io_error(std::string text) { return IoError{IoErrorKind::Other, std::move(text)}; }

std::string decimal(std::uint64_t value) {
  std::string out;
  append_decimal(out, value);
  return out;
}

// The Interrupted kind lets the layers above tell a wait given up by its own caller from a failure
// of the connection; QuicConnection::read_first_packet tests for it.
IoError abandoned_error(std::string_view what) {
  return IoError{IoErrorKind::Interrupted, std::string(what) + " abandoned by its caller"};
}

// Reads the same clock as the Asio steady timer, in nanoseconds since its epoch, so that
// arm_timer() can turn an ngtcp2 expiry into a time point directly.
ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The datum only borrows the vector's memory, so `bytes` must outlive the GnuTLS call that reads
// it. The cast is needed because the datum's pointer is not const, although the data is only read.
gnutls_datum_t datum_of(const ByteVector& bytes) {
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

bool is_ip_literal(const std::string& name) {
  std::array<std::uint8_t, 16> scratch{};
  return inet_pton(AF_INET, name.c_str(), scratch.data()) == 1 ||
         inet_pton(AF_INET6, name.c_str(), scratch.data()) == 1;
}

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

SockAddr to_sockaddr(const asio::ip::udp::endpoint& endpoint) {
  SockAddr out;
  std::memcpy(&out.storage, endpoint.data(), endpoint.size());
  out.length = static_cast<socklen_t>(endpoint.size());
  return out;
}

asio::ip::udp::endpoint to_endpoint(const SocketAddress& address) {
  return asio::ip::udp::endpoint(address.ip, address.port);
}

// Describes the end of a connection that ngtcp2 reports as draining. The 256 codes from
// NGTCP2_CRYPTO_ERROR on carry a TLS alert as their offset: NGTCP2_CRYPTO_ERROR + 42 is printed
// with the name of alert 42, or as the number 42 if GnuTLS has no name for it. An idle close
// returns a text of its own, since the peer did not close anything. A reason phrase, if the peer
// sent one, is appended as it came.
std::string peer_close_text(const ngtcp2_connection_close_error& error) {
  std::string text = "QUIC connection closed by the peer with ";
  switch (error.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      text += "application error code ";
      text += decimal(error.error_code);
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return "QUIC connection idle time-out";
    default:
      if (error.error_code >= NGTCP2_CRYPTO_ERROR && error.error_code < NGTCP2_CRYPTO_ERROR + 256) {
        const auto alert = static_cast<gnutls_alert_description_t>(error.error_code - NGTCP2_CRYPTO_ERROR);
        const char* name = gnutls_alert_get_strname(alert);
        text += "TLS alert ";
        text += name ? name : decimal(error.error_code - NGTCP2_CRYPTO_ERROR);
      } else {
        text += "transport error code ";
        text += decimal(error.error_code);
      }
  }
  if (error.reasonlen > 0) {
    text += ": ";
    text.append(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TLS settings

Expected<std::shared_ptr<const ClientCrypto>, IoError> make_client_crypto(
    std::string server_name, const std::vector<ByteVector>& trust_anchors) {
  auto crypto = std::make_shared<ClientCrypto>();
  crypto->server_name = std::move(server_name);
  int rv = gnutls_certificate_allocate_credentials(&crypto->credentials);
  if (rv < 0) return unexpected(io_error(gnutls_strerror(rv)));
  for (const ByteVector& der : trust_anchors) {
    const gnutls_datum_t datum = datum_of(der);
    rv = gnutls_certificate_set_x509_trust_mem(crypto->credentials, &datum, GNUTLS_X509_FMT_DER);
    if (rv < 0) return unexpected(io_error(gnutls_strerror(rv)));
    // The call returns how many certificates it added. Zero is no library error, yet the anchor is
    // missing, so it is reported like a certificate that was not found.
    if (rv == 0) return unexpected(io_error(gnutls_strerror(GNUTLS_E_NO_CERTIFICATE_FOUND)));
  }
  return std::shared_ptr<const ClientCrypto>(std::move(crypto));
}

Expected<std::shared_ptr<const ServerCrypto>, IoError> make_server_crypto(
    const std::vector<ByteVector>& certificate_chain, const ByteVector& private_key_pkcs8_der) {
  if (certificate_chain.empty()) return unexpected(io_error(gnutls_strerror(GNUTLS_E_NO_CERTIFICATE_FOUND)));
  auto crypto = std::make_shared<ServerCrypto>();
  int rv = gnutls_certificate_allocate_credentials(&crypto->credentials);
  if (rv < 0) return unexpected(io_error(gnutls_strerror(rv)));

  // All handles start as null, so release() can run after a failure at any step and free just
  // those that were created.
  std::vector<gnutls_x509_crt_t> chain(certificate_chain.size(), nullptr);
  gnutls_x509_privkey_t key = nullptr;
  auto release = [&] {
    for (auto crt : chain)
      if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  };
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const gnutls_datum_t datum = datum_of(certificate_chain[i]);
    rv = gnutls_x509_crt_init(&chain[i]);
    if (rv >= 0) rv = gnutls_x509_crt_import(chain[i], &datum, GNUTLS_X509_FMT_DER);
    if (rv < 0) {
      release();
      return unexpected(io_error(gnutls_strerror(rv)));
    }
  }
  const gnutls_datum_t key_datum = datum_of(private_key_pkcs8_der);
  rv = gnutls_x509_privkey_init(&key);
  if (rv >= 0)
    rv = gnutls_x509_privkey_import_pkcs8(key, &key_datum, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  if (rv >= 0)
    rv = gnutls_certificate_set_x509_key(crypto->credentials, chain.data(), static_cast<int>(chain.size()), key);
  // GnuTLS keeps its own copies of the chain and the key, so the handles are freed on success and
  // on failure alike. Only then is rv examined.
  release();
  if (rv < 0) return unexpected(io_error(gnutls_strerror(rv)));
  return std::shared_ptr<const ServerCrypto>(std::move(crypto));
}

namespace detail {

class ConnCore;

// A connection ID as a map key.
struct CidKey {
  std::uint8_t length = 0;
  // The unused tail stays zero. That lets the defaulted comparison look at the whole array: two
  // short IDs are equal when their lengths and their used bytes match.
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> data{};

  CidKey(const std::uint8_t* bytes, std::size_t count) : length(static_cast<std::uint8_t>(count)) {
    std::memcpy(data.data(), bytes, std::min<std::size_t>(count, NGTCP2_MAX_CIDLEN));
  }
  explicit CidKey(const ngtcp2_cid& cid) : CidKey(cid.data, cid.datalen) {}
  bool operator==(const CidKey&) const = default;
};

struct CidHash {
  std::size_t operator()(const CidKey& key) const noexcept {
    std::uint64_t hash = 1469598103934665603ull;
    for (std::size_t i = 0; i < key.length; ++i) hash = (hash ^ key.data[i]) * 1099511628211ull;
    return static_cast<std::size_t>(hash);
  }
};

// After Sent or Dropped the caller may go on; a dropped batch is left to QUIC's loss recovery.
// Blocked means that the endpoint has kept a copy of what did not go out and sends it later by
// itself, so the caller must stop producing datagrams until then.
enum class SendOutcome { Sent, Blocked, Dropped };

// One UDP socket with the connections on it. Datagrams are read in batches and routed by
// connection ID on a server, or to the single connection on a client. Each connection touched is
// marked dirty, and process_dirty() then runs its after_events() once, however many datagrams came
// for it. After start() the changing state belongs to the strand; local_ is fixed by then, so
// local_addr() may be asked from another thread.
class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor executor, bool is_server, std::chrono::milliseconds idle_timeout)
      : strand_(asio::make_strand(executor)), socket_(strand_), is_server_(is_server),
        idle_timeout_(static_cast<ngtcp2_duration>(idle_timeout.count()) * NGTCP2_MILLISECONDS) {
    tx_buffer_.resize(tx_buffer_size);
    rx_buffer_.resize(recv_batch * recv_slot_size);
  }

  Expected<void, IoError> open(const SocketAddress& bind_address, const SocketAddress* connect_to);
  void start();

  const Strand& strand() const { return strand_; }
  bool is_server() const { return is_server_; }
  // The idle time-out that the endpoint's connections announce.
  ngtcp2_duration idle_timeout() const { return idle_timeout_; }
  const SockAddr& local() const { return local_; }
  Expected<SocketAddress, IoError> local_addr() const;

  std::uint8_t* tx_buffer() { return tx_buffer_.data(); }
  bool send_blocked() const { return blocked_; }
  void want_flush(std::shared_ptr<ConnCore> conn);
  SendOutcome send(const std::uint8_t* data, std::size_t length, std::size_t segment, const ngtcp2_addr& to);
  // Reading the flag clears it, so a refusal is consumed by the first client flush() that asks.
  bool take_refused() { return std::exchange(refused_, false); }

  void add_connection(std::shared_ptr<ConnCore> conn) { conns_.push_back(std::move(conn)); }
  void map_cid(const CidKey& key, const std::shared_ptr<ConnCore>& conn) { by_cid_[key] = conn; }
  void unmap_cid(const CidKey& key) { by_cid_.erase(key); }
  void forget(ConnCore* conn);
  void mark_dirty(const std::shared_ptr<ConnCore>& conn);
  void on_handshake_done(const std::shared_ptr<ConnCore>& conn);

  // Waiters on incoming connections (server).
  WaitList& accept_waiters() { return accept_waiters_; }
  std::shared_ptr<ConnCore> take_ready();
  bool accept_closed() const { return closed_ || !accepting_; }

  void set_server_crypto(std::shared_ptr<const ServerCrypto> crypto) { server_crypto_ = std::move(crypto); }

  // The listener is gone: refuse new connections and drop those not yet accepted.
  void stop_accepting();
  // The last holder is gone: close every connection and the socket.
  void shutdown();

 private:
  void wait_readable();
  void on_readable();
  void on_datagram(std::uint8_t* data, std::size_t length, const SockAddr& from);
  void process_dirty();
  void wait_writable();
  void fail(const std::string& text);

  Strand strand_;
  asio::ip::udp::socket socket_;
  bool is_server_;
  ngtcp2_duration idle_timeout_;
  // A connected socket already knows its peer, and send() then leaves the destination address out.
  bool connected_ = false;
  SockAddr local_;
  std::shared_ptr<const ServerCrypto> server_crypto_;

  // This list, the ID map and the queues hold strong references, while a ConnCore points back with
  // a plain pointer. die() takes a connection out of the list and the map, so a reference that
  // survives elsewhere leads to a connection without ngtcp2 state.
  std::vector<std::shared_ptr<ConnCore>> conns_;
  std::unordered_map<CidKey, std::shared_ptr<ConnCore>, CidHash> by_cid_;
  std::deque<std::shared_ptr<ConnCore>> ready_;
  WaitList accept_waiters_;
  bool accepting_ = true;
  bool closed_ = false;
  bool refused_ = false;
  // Cleared at the first refusal of segmentation offload and not set again: later batches go to
  // sendmmsg directly.
  bool gso_ = true;

  std::vector<std::uint8_t> tx_buffer_;
  // The part of a batch that the socket had no room for. It is a copy, because tx_buffer_ is
  // shared by all connections of the endpoint and overwritten by the next flush. blocked_ is set
  // while it waits.
  std::vector<std::uint8_t> pending_;
  std::size_t pending_segment_ = 0;
  SockAddr pending_to_;
  bool blocked_ = false;
  std::vector<std::shared_ptr<ConnCore>> want_flush_;

  std::vector<std::uint8_t> rx_buffer_;
  std::array<mmsghdr, recv_batch> rx_msgs_{};
  std::array<iovec, recv_batch> rx_iov_{};
  std::array<SockAddr, recv_batch> rx_from_{};
  std::vector<std::shared_ptr<ConnCore>> dirty_;
  // While this is set, mark_dirty() only queues. That keeps after_events() from running while
  // on_readable() still walks the received datagrams or conns_, and keeps process_dirty() from
  // nesting in itself.
  bool processing_ = false;
};

// Holds an endpoint open: the listener and every Link share one EndpointHold.
struct EndpointHold {
  std::shared_ptr<EndpointCore> core;

  explicit EndpointHold(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
  // The last holder may go away on any thread, so the shutdown is posted to the strand. The
  // handler carries its own reference to the core, which thereby outlives this object.
  ~EndpointHold() {
    asio::post(core->strand(), [core = core] { core->shutdown(); });
  }
};

// The stream bytes received and not yet read. The strand appends; a reader on any thread takes
// what is there without a trip through the strand, and the strand later returns the
// flow-control credit of what was taken.
class RxBytes {
 public:
  void append(const std::uint8_t* data, std::size_t length) {
    std::lock_guard lock(mutex_);
    if (pos_ == bytes_.size()) {
      bytes_.clear();
      pos_ = 0;
    }
    bytes_.insert(bytes_.end(), data, data + length);
  }

  // Copies up to into.size() bytes out. `post_credit` is set when the taker must have the strand
  // return the credit (once per batch of takes).
  std::size_t take(MutBytes into, bool& post_credit) {
    std::lock_guard lock(mutex_);
    const std::size_t count = std::min(bytes_.size() - pos_, into.size());
    if (count == 0) return 0;
    std::memcpy(into.data(), bytes_.data() + pos_, count);
    pos_ += count;
    if (pos_ == bytes_.size()) {
      if (bytes_.capacity() > rx_retained_capacity) {
        ByteVector().swap(bytes_);
      } else {
        bytes_.clear();
      }
      pos_ = 0;
    } else if (pos_ >= (1u << 20) && pos_ * 2 >= bytes_.size()) {
      // Drops the consumed front only once it is at least 1 MiB and at least half of the vector.
      // Each erase then moves no more bytes than it frees, which keeps the copying proportional to
      // the data read. With 3 MiB buffered and no more arriving, it happens when 1.5 MiB have been
      // read.
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
    // Three takes of 10 bytes before the strand gets to run leave credit_ at 30 but ask for one
    // post only, since credit_posted_ stays true until take_credit() collects the sum.
    credit_ += count;
    post_credit = !std::exchange(credit_posted_, true);
    return count;
  }

  // The credit of the bytes taken since the last call.
  std::uint64_t take_credit() {
    std::lock_guard lock(mutex_);
    credit_posted_ = false;
    return std::exchange(credit_, 0);
  }

  void release() {
    std::lock_guard lock(mutex_);
    bytes_.clear();
    bytes_.shrink_to_fit();
    pos_ = 0;
  }

 private:
  std::mutex mutex_;
  ByteVector bytes_;
  std::size_t pos_ = 0;
  std::uint64_t credit_ = 0;
  bool credit_posted_ = false;
};

// Counts ConnCore objects from constructor to destructor, so a connection that has ended but is
// still referenced, for example by a Link, is included.
std::atomic<std::size_t> live_connections{0};

// One QUIC connection and its stream. Datagrams and timer expiries go into ngtcp2, its callbacks
// note the results in fields, and after_events() acts on them. The Link operations are step
// functions that return nullopt while there is no answer yet; after_events() and die() wake the
// waiters so that the steps are tried again. conn_ is null before the start and after the end.
// Once it has ended, error_ holds the reason, and bytes already received can still be read.
class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  ConnCore(EndpointCore& endpoint, bool is_client)
      : endpoint_(&endpoint),
        strand_(endpoint.strand()),
        is_client_(is_client),
        timer_(strand_),
        linger_timer_(strand_) {
    // ngtcp2's TLS helpers find the connection through this reference, whose address init_tls()
    // stores in the GnuTLS session. The object must therefore stay where it is, which the deleted
    // copy operations ensure.
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<ConnCore*>(ref->user_data)->conn_;
    };
    conn_ref_.user_data = this;
    live_connections.fetch_add(1, std::memory_order_relaxed);
  }
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;
  ~ConnCore() {
    release_quic();
    live_connections.fetch_sub(1, std::memory_order_relaxed);
  }

  const Strand& strand() const { return strand_; }
  bool is_client() const { return is_client_; }
  WaitList& waiters() { return waiters_; }
  bool alive() const { return conn_ != nullptr; }
  bool handshake_done() const { return handshake_done_; }
  bool accepted() const { return accepted_; }
  void set_accepted() { accepted_ = true; }
  const std::string& error_text() const { return error_; }

  Expected<void, IoError> start_client(std::shared_ptr<const ClientCrypto> crypto, const SockAddr& remote);
  bool start_server(const ngtcp2_pkt_hd& header, const SockAddr& remote,
                    std::shared_ptr<const ServerCrypto> crypto);

  void on_datagram(const std::uint8_t* data, std::size_t length, const SockAddr& from);
  // After a batch of datagrams, a timer or a change of the endpoint: frees acknowledged data,
  // returns flow-control credit, sends what is due and wakes the waiters.
  void after_events();
  void flush();
  // The endpoint reports that the peer's port refused our datagrams.
  void on_refused();

  // Steps of the Link operations, run on the strand.
  std::optional<Expected<void, IoError>> step_ensure_stream();
  std::optional<Expected<std::size_t, IoError>> step_read(MutBytes into);
  std::optional<Expected<void, IoError>> step_write(ByteVector& head, ByteVector& tail);
  std::optional<bool> step_finish(bool& started);
  Link::Stats stats();
  // Without waiting, from any thread: up to into.size() received bytes, 0 when none are there.
  std::size_t take_received(MutBytes into) {
    bool post_credit = false;
    const std::size_t count = rx_.take(into, post_credit);
    // Returning credit calls into ngtcp2 and may send, so it has to happen on the strand. The
    // captured reference keeps the connection until the handler has run.
    if (post_credit) asio::post(strand_, [self = shared_from_this()] { self->return_credit(); });
    return count;
  }

  // A client sends a PING whenever a third of the idle time-out has passed without an
  // ack-eliciting packet while `wanted` holds; a server leaves keep-alive to its clients.
  void set_keep_alive(bool wanted);

  // The owning Link is gone: deliver what was written, then close with an application
  // CONNECTION_CLOSE (0). `hold` keeps the endpoint open until then.
  void linger(std::shared_ptr<EndpointHold> hold);
  // Closes with an application CONNECTION_CLOSE (code 0) and ends with `text`.
  void close_by_application(const std::string& text);

  // ngtcp2 callbacks
  void cb_stream_open(std::int64_t stream_id);
  void cb_stream_data(std::uint32_t flags, std::int64_t stream_id, const std::uint8_t* data, std::size_t length);
  void cb_acked(std::int64_t stream_id, std::uint64_t offset, std::uint64_t length);
  void cb_stream_close(std::int64_t stream_id);
  void cb_stream_reset(std::int64_t stream_id, std::uint64_t code);
  void cb_stop_sending(std::int64_t stream_id);
  void cb_handshake_completed() { handshake_done_ = true; handshake_news_ = true; }
  int cb_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length);
  void cb_remove_cid(const ngtcp2_cid* cid);

 private:
  Expected<void, IoError> init_tls(bool client, gnutls_certificate_credentials_t credentials);
  void on_read_error(int rv);
  std::string tls_failure_text();
  void close_with(const ngtcp2_connection_close_error& error, std::string text);
  void die(std::string text);
  void release_quic();
  void reclaim();
  // Appends bytes to the send queue.
  void queue(ByteVector& bytes);
  // Gives ngtcp2 back the flow-control credit of the bytes read since the last call.
  void return_credit();
  std::size_t gather(ngtcp2_vec* vec, bool& all);
  void advance(ngtcp2_ssize length);
  // After a write of `length` stream bytes with `flags`: notes whether the end went out.
  void note_fin(std::uint32_t flags, ngtcp2_ssize length) {
    // advance() must have run before: the end went out only if ngtcp2 took every byte offered with
    // it. If 100 bytes were offered with the flag and 60 were taken, tx_sent_ is still short of
    // tx_end_, nothing is noted, and a later pass offers the flag again.
    if (!(flags & NGTCP2_WRITE_STREAM_FLAG_FIN) || fin_sent_ || tx_sent_ != tx_end_) return;
    fin_sent_ = true;
    fin_with_last_byte_ = length > 0;
  }
  bool send_batch(std::size_t length, std::size_t segment, const ngtcp2_path& path);
  void arm_timer();
  void on_timer();
  std::uint64_t unsent() const { return tx_end_ - tx_sent_; }
  // True once the peer has acknowledged every queued byte and the end of the stream, or has
  // stopped the stream, or there is no stream.
  bool all_delivered();
  // The latest time by which this side acknowledges a packet received at `received`.
  ngtcp2_tstamp ack_due(ngtcp2_tstamp received);
  // While lingering: closes once everything is delivered and acknowledged, or sets the time of
  // the next look.
  void check_linger();

  EndpointCore* endpoint_;  // valid while the connection is alive
  Strand strand_;
  bool is_client_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::shared_ptr<const void> crypto_;  // keeps the credentials alive for the TLS session
  SockAddr remote_;
  // The keys under which a server endpoint routes to this connection, kept so that die() can unmap
  // them. A client leaves the list empty, as its endpoint has a single connection.
  std::vector<CidKey> cids_;

  bool handshake_done_ = false;
  // Set by the callback and consumed once in after_events(), so that a server connection enters
  // the ready queue a single time, while handshake_done_ stays true.
  bool handshake_news_ = false;
  bool accepted_ = false;
  bool flushing_ = false;
  std::string error_;

  // The stream.
  std::int64_t stream_id_ = -1;
  // Streams the peer opened besides the one in use. The callback only lists them; after_events()
  // shuts them down, because ngtcp2 must not be called from within its callback.
  std::vector<std::int64_t> foreign_streams_;
  std::uint64_t foreign_credit_ = 0;
  RxBytes rx_;
  bool rx_fin_ = false;
  // The time of the datagram being read, and of the one that completed the peer's stream.
  ngtcp2_tstamp rx_ts_ = 0;
  ngtcp2_tstamp rx_fin_ts_ = UINT64_MAX;
  // An acknowledgement covering the peer's end of stream has gone out.
  bool rx_fin_acked_ = false;
  std::string rx_error_;
  // Queued bytes: tx_.front() starts at stream offset tx_base_; tx_sent_ bytes were handed to
  // ngtcp2 and stay here until acknowledged (tx_acked_). The cursor is the chunk and offset of
  // tx_sent_.
  std::deque<ByteVector> tx_;
  std::uint64_t tx_base_ = 0;
  std::uint64_t tx_sent_ = 0;
  std::uint64_t tx_end_ = 0;
  std::uint64_t tx_acked_ = 0;
  std::size_t cursor_chunk_ = 0;
  std::size_t cursor_offset_ = 0;
  bool fin_wanted_ = false;
  bool fin_sent_ = false;
  // The end of the stream went in the same frame as the last byte.
  bool fin_with_last_byte_ = false;
  bool fin_acked_ = false;
  // What all_delivered() said when the connection ended.
  bool delivered_ = false;
  bool tx_stopped_ = false;
  bool stream_closed_ = false;
  bool stream_blocked_ = false;

  WaitList waiters_;
  asio::steady_timer timer_;
  // The expiry that the Asio timer waits for, UINT64_MAX when it waits for none. A timer handler
  // compares it with the expiry it was started for and so notices when another wait has replaced
  // it.
  ngtcp2_tstamp timer_armed_ = UINT64_MAX;
  bool expiry_posted_ = false;
  bool dirty_ = false;

  // After the Link is gone.
  bool lingering_ = false;
  // When delivery was first seen to be complete. It starts the grace period in which the peer's
  // own end of stream may still arrive.
  ngtcp2_tstamp delivered_at_ = UINT64_MAX;
  ngtcp2_tstamp linger_wake_ = UINT64_MAX;
  asio::steady_timer linger_timer_;
  friend class EndpointCore;
};

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks: they record, and never call back into ngtcp2.

namespace {

ConnCore* core_of(void* user_data) { return static_cast<ConnCore*>(user_data); }

void rand_cb(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
}

int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                             void* user_data) {
  return core_of(user_data)->cb_new_cid(cid, token, length);
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  core_of(user_data)->cb_remove_cid(cid);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  core_of(user_data)->cb_handshake_completed();
  return 0;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
  core_of(user_data)->cb_stream_open(stream_id);
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                        const std::uint8_t* data, std::size_t length, void* user_data, void*) {
  core_of(user_data)->cb_stream_data(flags, stream_id, data, length);
  return 0;
}

int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                std::uint64_t length, void* user_data, void*) {
  core_of(user_data)->cb_acked(stream_id, offset, length);
  return 0;
}

int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data,
                    void*) {
  core_of(user_data)->cb_stream_close(stream_id);
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code,
                    void* user_data, void*) {
  core_of(user_data)->cb_stream_reset(stream_id, code);
  return 0;
}

int stream_stop_sending_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
  core_of(user_data)->cb_stop_sending(stream_id);
  return 0;
}

// The cryptographic work goes to ngtcp2's GnuTLS helpers; the callbacks defined here cover random
// bytes, connection IDs, the end of the handshake and the stream. The two sides differ in who
// creates and who receives the first Initial packet, and only a client can receive a Retry.
ngtcp2_callbacks make_callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_connection_id_cb;
  cb.remove_connection_id = remove_connection_id_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_stream_data_offset_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.stream_stop_sending = stream_stop_sending_cb;
  return cb;
}

bool is_loopback(const sockaddr* address) {
  if (address->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
  if (address->sa_family == AF_INET6)
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  return false;
}

// The largest UDP payload the loopback route carries unfragmented, from the kernel's route MTU;
// 0 when it is no larger than what path MTU discovery reaches anyway.
std::size_t loopback_udp_payload() {
  // Measured once per process and then kept, also when the result is 0. Connecting a UDP socket
  // sends nothing; it makes the kernel choose the route whose MTU is read afterwards. An MTU of
  // 65536 gives 65508, which is cut to 65000; an MTU of 1500 gives 1472, which is above 1452 and
  // returned as it is. If a step fails, the 0 leaves ngtcp2's own sizes in place.
  static const std::size_t size = [] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::size_t{0};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int mtu = 0;
    socklen_t length = sizeof mtu;
    const bool known = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                       getsockopt(fd, IPPROTO_IP, IP_MTU, &mtu, &length) == 0;
    close(fd);
    if (!known || mtu - 28 <= 1452) return std::size_t{0};
    return std::min<std::size_t>(max_loopback_udp_payload, static_cast<std::size_t>(mtu - 28));
  }();
  return size;
}

void make_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, const sockaddr* remote,
                   ngtcp2_duration idle_timeout) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.initial_rtt = initial_rtt;
  // The caller's own time-out decides how long a handshake may take.
  settings.handshake_timeout = UINT64_MAX;
  settings.max_window = max_connection_window;
  settings.max_stream_window = max_stream_window;
  if (is_loopback(remote) && loopback_udp_payload() > 0) {
    // With shaping off, ngtcp2 does not start at its small default and probe upwards, but uses
    // this size from the start, bounded by what the peer says it accepts. That is done on loopback
    // alone, where the route's MTU is known beforehand; on another path such datagrams could be
    // too large to arrive.
    settings.max_tx_udp_payload_size = loopback_udp_payload();
    settings.no_tx_udp_payload_size_shaping = 1;
  }

  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = max_bidi_streams;
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_local = initial_stream_window;
  params.initial_max_stream_data_bidi_remote = initial_stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = initial_connection_window;
  params.max_idle_timeout = idle_timeout;
  params.max_udp_payload_size = NGTCP2_DEFAULT_MAX_RECV_UDP_PAYLOAD_SIZE;
  params.max_datagram_frame_size = 0;
}

bool random_cid(ngtcp2_cid& cid, std::size_t length) {
  cid.datalen = length;
  return gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, length) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ConnCore

Expected<void, IoError> ConnCore::init_tls(bool client, gnutls_certificate_credentials_t credentials) {
  int rv = gnutls_init(&tls_, (client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) {
    // Leaves nothing for release_quic() to free, as no session was made.
    tls_ = nullptr;
    return unexpected(io_error(gnutls_strerror(rv)));
  }
  rv = gnutls_priority_set_direct(tls_, tls_priority, nullptr);
  if (rv < 0) return unexpected(io_error(gnutls_strerror(rv)));
  rv = client ? ngtcp2_crypto_gnutls_configure_client_session(tls_)
              : ngtcp2_crypto_gnutls_configure_server_session(tls_);
  if (rv != 0) return unexpected(io_error("QUIC TLS session setup failed"));
  gnutls_session_set_ptr(tls_, &conn_ref_);
  rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials);
  if (rv < 0) return unexpected(io_error(gnutls_strerror(rv)));
  if (!client) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_IGNORE);
  return {};
}

Expected<void, IoError> ConnCore::start_client(std::shared_ptr<const ClientCrypto> crypto, const SockAddr& remote) {
  crypto_ = crypto;
  remote_ = remote;
  LORQ_TRY(init_tls(true, crypto->credentials));
  const std::string& name = crypto->server_name;
  // RFC 6066: no SNI for an IP literal; the certificate's IP address SAN is verified instead.
  if (!is_ip_literal(name)) {
    const int rv = gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, name.data(), name.size());
    if (rv < 0) return unexpected(io_error(gnutls_strerror(rv)));
  }
  // GnuTLS now checks the chain and the name by itself during the handshake. A mismatch makes the
  // handshake fail, and tls_failure_text() reads the details back. GnuTLS keeps only the pointer
  // to the name, which stays valid because crypto_ holds the settings.
  gnutls_session_set_verify_cert(tls_, name.c_str(), 0);

  ngtcp2_cid dcid, scid;
  // A client invents both IDs. Its destination ID serves only until the server has answered with
  // an ID of its own.
  if (!random_cid(dcid, cid_length) || !random_cid(scid, cid_length))
    return unexpected(io_error("random number generator failed"));
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  make_settings(settings, params, remote_.get(), endpoint_->idle_timeout());
  const ngtcp2_callbacks callbacks = make_callbacks(true);
  SockAddr local = endpoint_->local();
  ngtcp2_path path{{local.get(), local.length}, {remote_.get(), remote_.length}, nullptr};
  const int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                        &settings, &params, nullptr, this);
  if (rv != 0) {
    conn_ = nullptr;
    return unexpected(io_error(ngtcp2_strerror(rv)));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

bool ConnCore::start_server(const ngtcp2_pkt_hd& header, const SockAddr& remote,
                            std::shared_ptr<const ServerCrypto> crypto) {
  crypto_ = crypto;
  remote_ = remote;
  if (!init_tls(false, crypto->credentials)) return false;
  ngtcp2_cid scid;
  if (!random_cid(scid, cid_length)) return false;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  make_settings(settings, params, remote_.get(), endpoint_->idle_timeout());
  // The server has to repeat the destination ID of the client's first packet in its transport
  // parameters; a client that finds another value there ends the handshake.
  params.original_dcid = header.dcid;
  const ngtcp2_callbacks callbacks = make_callbacks(false);
  SockAddr local = endpoint_->local();
  ngtcp2_path path{{local.get(), local.length}, {remote_.get(), remote_.length}, nullptr};
  // The roles of the IDs are mirrored here: the client's source ID is the one this side sends to,
  // and scid is the one this side has chosen for itself.
  const int rv = ngtcp2_conn_server_new(&conn_, &header.scid, &scid, &path, header.version, &callbacks,
                                        &settings, &params, nullptr, this);
  if (rv != 0) {
    conn_ = nullptr;
    return false;
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  auto self = shared_from_this();
  // Until the client has seen scid, it addresses its packets to the ID it invented, so both must
  // lead here. They are mapped last, when no step can fail any more, so an unsuccessful start
  // leaves no entry for them.
  for (const CidKey key : {CidKey(scid), CidKey(header.dcid)}) {
    endpoint_->map_cid(key, self);
    cids_.push_back(key);
  }
  return true;
}

int ConnCore::cb_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length) {
  // ngtcp2 asks for further IDs to announce to the peer, each with a stateless reset token. If the
  // random generator fails, the callback reports a failure rather than hand out a predictable ID.
  // Only a server maps the new ID, because a client endpoint gives every datagram to its one
  // connection.
  if (!random_cid(*cid, length)) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  if (endpoint_->is_server()) {
    const CidKey key(*cid);
    endpoint_->map_cid(key, shared_from_this());
    cids_.push_back(key);
  }
  return 0;
}

void ConnCore::cb_remove_cid(const ngtcp2_cid* cid) {
  if (!endpoint_->is_server()) return;
  const CidKey key(*cid);
  endpoint_->unmap_cid(key);
  std::erase(cids_, key);
}

void ConnCore::cb_stream_open(std::int64_t stream_id) {
  // The server takes the client's first bidirectional stream (ids 0, 4, 8, ...) as its stream.
  if (!is_client_ && stream_id_ < 0 && (stream_id & 0x3) == 0) {
    // A server's step_ensure_stream() waits for this assignment; after_events() wakes it once the
    // datagram has been read.
    stream_id_ = stream_id;
    return;
  }
  foreign_streams_.push_back(stream_id);
}

void ConnCore::cb_stream_data(std::uint32_t flags, std::int64_t stream_id, const std::uint8_t* data,
                              std::size_t length) {
  if (stream_id != stream_id_) {
    foreign_credit_ += length;  // a stream nobody reads must not eat the connection's window
    return;
  }
  // Nobody reads a lingering connection any more.
  if (!lingering_) rx_.append(data, length);
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) && !rx_fin_) {
    rx_fin_ = true;
    rx_fin_ts_ = rx_ts_;
  }
}

void ConnCore::cb_acked(std::int64_t stream_id, std::uint64_t offset, std::uint64_t length) {
  if (stream_id != stream_id_) return;
  // Suppose tx_end_ is 100 and the last frame carried the bytes from 60 on together with the end.
  // Its acknowledgement reports offset 60 and length 40, so tx_acked_ becomes 100 and fin_acked_
  // is set below.
  tx_acked_ = std::max(tx_acked_, offset + length);
  // ngtcp2 reports an acknowledged frame that adds no byte only when it carries the end of the
  // stream; a frame that carries the last byte carries the end when both were sent together.
  if (fin_sent_ && (length == 0 || (fin_with_last_byte_ && offset + length >= tx_end_))) fin_acked_ = true;
}

void ConnCore::cb_stream_close(std::int64_t stream_id) {
  if (stream_id == stream_id_) stream_closed_ = true;
}

void ConnCore::cb_stream_reset(std::int64_t stream_id, std::uint64_t code) {
  // Only the first error is kept. Bytes that are already in rx_ are still handed out before
  // step_read() reports it.
  if (stream_id == stream_id_ && rx_error_.empty())
    rx_error_ = "QUIC stream reset by the peer with application error code " + decimal(code);
}

void ConnCore::cb_stop_sending(std::int64_t stream_id) {
  if (stream_id == stream_id_) tx_stopped_ = true;
}

void ConnCore::on_datagram(const std::uint8_t* data, std::size_t length, const SockAddr& from) {
  if (!conn_) return;
  SockAddr local = endpoint_->local();
  // The path names the datagram's own source address rather than remote_, so ngtcp2 notices when
  // the peer's address has changed and can validate the new one.
  ngtcp2_path path{{local.get(), local.length},
                   {const_cast<sockaddr*>(from.get()), from.length},
                   nullptr};
  ngtcp2_pkt_info info{};
  rx_ts_ = now_ns();
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, data, length, rx_ts_);
  if (rv != 0) on_read_error(rv);
}

std::string ConnCore::tls_failure_text() {
  // The causes are tried from the most specific to the least: the client's own verdict on the
  // certificate, the error of the TLS library, the alert. This reads tls_ and conn_, so
  // on_read_error() must ask for the text before close_with() releases them.
  if (tls_ && is_client_) {
    const unsigned status = gnutls_session_get_verify_cert_status(tls_);
    if (status != 0) {
      gnutls_datum_t out{};
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
        std::string text(reinterpret_cast<const char*>(out.data), out.size);
        gnutls_free(out.data);
        return text;
      }
    }
  }
  const int tls_error = ngtcp2_conn_get_tls_error(conn_);
  if (tls_error != 0) return gnutls_strerror(tls_error);
  const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
  if (alert != 0) {
    const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
    return std::string("TLS handshake failed: ") + (name ? name : decimal(alert));
  }
  return "TLS handshake failed";
}

void ConnCore::on_read_error(int rv) {
  // Draining means that the peer has closed already, so no packet is sent. A connection that
  // ngtcp2 wants dropped, or would have answered with a Retry, is given up without a packet too.
  // Every other error is told to the peer in a CONNECTION_CLOSE by close_with().
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error error;
      ngtcp2_conn_get_connection_close_error(conn_, &error);
      die(peer_close_text(error));
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      die("QUIC connection dropped");
      return;
    case NGTCP2_ERR_CRYPTO: {
      std::string text = tls_failure_text();
      ngtcp2_connection_close_error error;
      ngtcp2_connection_close_error_default(&error);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(conn_),
                                                                  nullptr, 0);
      close_with(error, std::move(text));
      return;
    }
    default: {
      ngtcp2_connection_close_error error;
      ngtcp2_connection_close_error_default(&error);
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
      close_with(error, rv == NGTCP2_ERR_CALLBACK_FAILURE && !handshake_done_ ? tls_failure_text()
                                                                                : ngtcp2_strerror(rv));
    }
  }
}

void ConnCore::close_with(const ngtcp2_connection_close_error& error, std::string text) {
  if (!conn_) return;
  // In the closing or draining period a close has already been sent or received, so no second one
  // is written. The send below passes the packet's length as the segment too, which marks a single
  // datagram. If writing or sending the packet fails, the connection ends all the same.
  if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    std::array<std::uint8_t, 2048> packet;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, packet.data(),
                                                              packet.size(), &error, now_ns());
    if (n > 0) endpoint_->send(packet.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n), ps.path.remote);
  }
  die(std::move(text));
}

void ConnCore::close_by_application(const std::string& text) {
  if (!conn_) return;
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
  close_with(error, text);
}

void ConnCore::die(std::string text) {
  // A started connection ends here, also when it comes through close_with(); a second call does
  // nothing. The order matters: delivered_ is computed while conn_ can still be asked, the
  // endpoint forgets the connection before its state is released, and the waiters are woken last,
  // when error_ is set and alive() is false, so that a retried step finds its final answer.
  // Received bytes stay in rx_ for the reader.
  if (!conn_) return;
  error_ = std::move(text);
  delivered_ = all_delivered();
  auto self = shared_from_this();  // the endpoint may hold the last reference
  for (const CidKey& key : cids_) endpoint_->unmap_cid(key);
  cids_.clear();
  endpoint_->forget(this);
  timer_.cancel();
  timer_armed_ = UINT64_MAX;
  linger_timer_.cancel();  // its handler lets go of the endpoint
  release_quic();
  waiters_.wake();
}

void ConnCore::release_quic() {
  // The ngtcp2 connection goes first, since it refers to the TLS session. Moving tx_base_ and
  // tx_sent_ up to tx_end_ leaves an empty queue in which nothing counts as unsent.
  if (conn_) ngtcp2_conn_del(conn_);
  conn_ = nullptr;
  if (tls_) gnutls_deinit(tls_);
  tls_ = nullptr;
  // ngtcp2 no longer refers to the queued bytes.
  tx_.clear();
  tx_base_ = tx_sent_ = tx_end_;
  cursor_chunk_ = cursor_offset_ = 0;
}

void ConnCore::linger(std::shared_ptr<EndpointHold> hold) {
  // If the connection has already ended, returning drops `hold`, and with the last hold the
  // endpoint shuts down.
  if (!conn_) return;
  lingering_ = true;
  rx_.release();
  // The peer sees the end of the stream after the last byte written.
  if (stream_id_ >= 0 && !tx_stopped_) fin_wanted_ = true;
  linger_timer_.expires_after(linger_limit);
  // `hold` lives in this handler. When the connection ends earlier, die() cancels the timer; the
  // handler then runs with an error, finds conn_ null, does nothing and lets go of the endpoint.
  // Otherwise it fires at the limit and closes the connection with whatever is still undelivered.
  linger_timer_.async_wait([self = shared_from_this(), hold = std::move(hold)](std::error_code) {
    self->close_by_application("QUIC connection closed by this endpoint");
  });
  flush();
  check_linger();
}

bool ConnCore::all_delivered() {
  if (stream_id_ < 0 || tx_stopped_ || stream_closed_) return true;
  if (!fin_sent_ || tx_acked_ < tx_end_) return false;
  if (fin_acked_) return true;
  // Every byte is acknowledged and nothing is in flight: the frame with the end of the stream
  // was acknowledged too, whatever ngtcp2 merged it with when it sent it again.
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  return stat.bytes_in_flight == 0;
}

// ngtcp2 holds back an acknowledgement of application packets for at most the smaller of the
// max_ack_delay it announced and an eighth of the smoothed round-trip time; any packet it
// writes after that carries the acknowledgement.
ngtcp2_tstamp ConnCore::ack_due(ngtcp2_tstamp received) {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  // With an announced max_ack_delay of 25 ms and a smoothed round trip of 80 ms, the delay is the
  // smaller of 25 and 10, so 10 ms.
  const ngtcp2_duration delay =
      std::min<ngtcp2_duration>(ngtcp2_conn_get_local_transport_params(conn_)->max_ack_delay, stat.smoothed_rtt / 8);
  return received + delay;
}

void ConnCore::check_linger() {
  if (!lingering_ || !conn_) return;
  // Each look decides anew. It returns because something is still owed, sets linger_wake_ for a
  // later look, or closes. Clearing the old time first keeps an outdated wake-up from being armed
  // again.
  linger_wake_ = UINT64_MAX;
  if (!all_delivered()) return;
  // A datagram still waiting for the socket must go out before the close.
  if (endpoint_->send_blocked()) {
    endpoint_->want_flush(shared_from_this());
    return;
  }
  const ngtcp2_tstamp now = now_ns();
  // Kept from the first look on, so that repeated looks do not extend the grace period.
  if (delivered_at_ == UINT64_MAX) delivered_at_ = now;
  if (rx_fin_) {
    // Our acknowledgement of the peer's end of stream goes out before the close, or the peer,
    // still waiting for it, would see its stream fail.
    if (!rx_fin_acked_) linger_wake_ = std::max(ack_due(rx_fin_ts_), now);
  } else if (stream_id_ >= 0 && rx_error_.empty()) {
    // A peer that finishes on seeing our end is given one probe time-out for its end to arrive.
    const ngtcp2_tstamp grace_end = delivered_at_ + ngtcp2_conn_get_pto(conn_);
    // If delivery was complete at 100 ms and the probe time-out is 30 ms, looks before 130 ms wait
    // on. The look at 130 ms leaves linger_wake_ unset and closes, even if the peer's end has not
    // come.
    if (now < grace_end) linger_wake_ = grace_end;
  }
  if (linger_wake_ != UINT64_MAX) {
    arm_timer();
    return;
  }
  close_by_application("QUIC connection closed by this endpoint");
}

void ConnCore::set_keep_alive(bool wanted) {
  if (!conn_ || !is_client_) return;
  ngtcp2_duration period = 0;  // 0 turns keep-alive off
  if (wanted) {
    // The shorter of the two announced time-outs applies; 0 announces none.
    ngtcp2_duration idle = endpoint_->idle_timeout();
    // Null until the peer's transport parameters have arrived; this side's own time-out is used
    // alone then.
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
    if (remote && remote->max_idle_timeout > 0 && (idle == 0 || remote->max_idle_timeout < idle))
      idle = remote->max_idle_timeout;
    if (idle == 0) return;
    // With 30 s here and 12 s announced by the peer, idle is 12 s and the period 4 s. The lower
    // bound of 1 keeps a tiny time-out from giving 0, which would turn keep-alive off.
    period = std::max<ngtcp2_duration>(idle / 3, 1);
  }
  ngtcp2_conn_set_keep_alive_timeout(conn_, period);
  arm_timer();
}

void ConnCore::on_refused() {
  // Before the handshake is done, a refusal means that nobody listens at the remote port, and
  // waiting on would be pointless. Later it is ignored, and loss recovery or the idle time-out
  // decides whether the peer is gone.
  if (conn_ && !handshake_done_) die(std::system_category().message(ECONNREFUSED));
}

void ConnCore::reclaim() {
  if (stream_closed_) {
    // ngtcp2 has let go of the stream: nothing queued is needed any more.
    tx_.clear();
    tx_base_ = tx_sent_ = tx_end_;
    cursor_chunk_ = cursor_offset_ = 0;
    return;
  }
  // ngtcp2 keeps pointers into the chunks until their bytes are acknowledged, so a chunk is freed
  // only when it is acknowledged to its last byte. With chunks of 100 and 50 bytes from offset 0
  // and tx_acked_ at 120, the first goes, tx_base_ becomes 100 and the second stays. The cursor's
  // index moves down with each chunk removed, so that it keeps naming the same bytes.
  while (!tx_.empty() && tx_base_ + tx_.front().size() <= tx_acked_) {
    tx_base_ += tx_.front().size();
    tx_.pop_front();
    if (cursor_chunk_ > 0) --cursor_chunk_;
  }
}

void ConnCore::after_events() {
  // Cleared before the work, so that an event raised during it can put the connection on the
  // endpoint's list again.
  dirty_ = false;
  if (conn_) {
    // Freeing chunks, returning credit and shutting down foreign streams come before flush(), so
    // that its packets already carry the window updates and resets. check_linger() comes after it,
    // because it depends on what flush() has sent.
    reclaim();
    if (foreign_credit_ > 0) {
      ngtcp2_conn_extend_max_offset(conn_, foreign_credit_);
      foreign_credit_ = 0;
    }
    for (std::int64_t id : foreign_streams_) ngtcp2_conn_shutdown_stream(conn_, id, 0);
    foreign_streams_.clear();
    flush();
    check_linger();
  }
  // flush() or check_linger() may have ended the connection, so conn_ is tested again here. The
  // news is consumed in any case.
  if (std::exchange(handshake_news_, false) && conn_ && !is_client_)
    endpoint_->on_handshake_done(shared_from_this());
  waiters_.wake();
}

std::size_t ConnCore::gather(ngtcp2_vec* vec, bool& all) {
  // Points `vec` at the unsent bytes without copying them, starting inside the cursor's chunk.
  // `all` tells whether the offer reaches the end of the queue; only then may the end of the
  // stream go with it. An empty queue gives a count of 0 with `all` true, which lets the end go
  // out alone.
  std::size_t count = 0;
  std::size_t chunk = cursor_chunk_;
  std::size_t offset = cursor_offset_;
  while (chunk < tx_.size() && count < max_stream_vecs) {
    ByteVector& bytes = tx_[chunk];
    vec[count].base = bytes.data() + offset;
    vec[count].len = bytes.size() - offset;
    ++count;
    ++chunk;
    offset = 0;
  }
  all = chunk == tx_.size();
  return count;
}

void ConnCore::advance(ngtcp2_ssize length) {
  // ngtcp2 reports -1 when a packet carried no stream frame, and 0 for a frame with the end alone;
  // neither moves the cursor.
  if (length <= 0) return;
  auto left = static_cast<std::uint64_t>(length);
  tx_sent_ += left;
  // Takes chunks of 100 and 50 bytes with the cursor in the first at 80 and a length of 40: 20
  // bytes finish the first chunk and the other 20 leave the cursor in the second at 20. Landing
  // exactly on a chunk's end moves on to the next, so a later queue() that starts a new chunk
  // finds the cursor already there.
  while (left > 0) {
    const std::size_t rest = tx_[cursor_chunk_].size() - cursor_offset_;
    if (left >= rest) {
      left -= rest;
      ++cursor_chunk_;
      cursor_offset_ = 0;
    } else {
      cursor_offset_ += static_cast<std::size_t>(left);
      left = 0;
    }
  }
}

bool ConnCore::send_batch(std::size_t length, std::size_t segment, const ngtcp2_path& path) {
  if (length == 0) return true;
  // Dropped counts as progress, because QUIC sends lost data again; only Blocked stops flush().
  return endpoint_->send(endpoint_->tx_buffer(), length, segment, path.remote) != SendOutcome::Blocked;
}

// Writes one burst of at most max_packets datagrams into the endpoint's shared buffer. Datagrams
// of equal size are collected and leave as one batch. Stream bytes are offered in each pass until
// the queue, flow control or ngtcp2 has no more to give. The call may end the connection, so a
// caller that goes on using conn_ must test it again.
void ConnCore::flush() {
  if (!conn_ || flushing_) return;
  // The datagrams held back by the endpoint must go first. The connection registers itself, and
  // wait_writable() marks it dirty once the socket has taken them.
  if (endpoint_->send_blocked()) {
    endpoint_->want_flush(shared_from_this());
    return;
  }
  flushing_ = true;
  // The peer may have opened its window since the last flush, so a stream that was blocked gets
  // another try.
  stream_blocked_ = false;
  const std::size_t mtu = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // A send quantum of 14520 bytes at a path size of 1452 allows 10 datagrams. A quantum smaller
  // than one datagram still allows one, or nothing would ever be sent.
  const std::size_t max_packets = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / mtu, 1,
                                                          std::min(max_batch_segments, tx_buffer_size / mtu));
  std::uint8_t* const buffer = endpoint_->tx_buffer();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  const ngtcp2_tstamp ts = now_ns();
  std::size_t used = 0, in_batch = 0, segment = 0, total = 0;
  bool blocked = false;
  int fatal_error = 0;

  while (total < max_packets) {
    std::array<ngtcp2_vec, max_stream_vecs> vec;
    std::size_t vec_count = 0;
    std::int64_t stream_id = -1;
    // MORE lets ngtcp2 keep a packet open after it has taken stream bytes, so that further data
    // can share it. The pass after the last byte offers no stream (stream_id is -1), and ngtcp2
    // finishes the packet then.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (stream_id_ >= 0 && !stream_blocked_ && !tx_stopped_ && !fin_sent_ &&
        (tx_sent_ < tx_end_ || fin_wanted_)) {
      bool all = false;
      vec_count = gather(vec.data(), all);
      stream_id = stream_id_;
      // The end may go only with an offer that reaches the last queued byte. With more than
      // max_stream_vecs chunks left it waits for a later pass.
      if (fin_wanted_ && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize stream_bytes = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, buffer + used, mtu, &stream_bytes,
                                                     flags, stream_id, vec.data(), vec_count, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // The next pass goes on without the stream, so that acknowledgements and other frames
        // still leave while flow control holds the data back.
        stream_blocked_ = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The write side is gone, so nothing of the queue is offered from now on; later writes
        // fail in step_write(), and all_delivered() no longer waits.
        tx_stopped_ = true;
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        // This is no failure: the bytes were taken into a packet that is not finished, and there
        // is no datagram to send yet. The cursor must move now, or the next pass would offer the
        // same bytes a second time.
        advance(stream_bytes);
        note_fin(flags, stream_bytes);
        continue;
      }
      fatal_error = static_cast<int>(n);
      break;
    }
    if (stream_bytes >= 0) {
      advance(stream_bytes);
      note_fin(flags, stream_bytes);
    }
    // ngtcp2 has nothing to send, or congestion control or pacing holds it back.
    if (n == 0) break;
    const auto size = static_cast<std::size_t>(n);
    ++total;
    if (in_batch > 0 && size > segment) {
      // A longer datagram cannot follow shorter segments: send the batch and start anew.
      if (!send_batch(used, segment, ps.path)) {
        blocked = true;
        break;
      }
      // The new datagram was written behind the batch just sent and moves to the front of the
      // buffer. With one of 1200 bytes followed by one of 1452, the first leaves alone and the
      // second moves from offset 1200 to 0. The ranges can overlap, hence memmove.
      std::memmove(buffer, buffer + used, size);
      used = 0;
      in_batch = 0;
    }
    if (in_batch == 0) segment = size;
    used += size;
    ++in_batch;
    // The kernel cuts a batch at fixed steps of `segment`, so a shorter datagram has to be its
    // last. The other two tests end the batch at the segment limit, or when another datagram of
    // full size would no longer fit into the buffer.
    if (size < segment || in_batch == max_batch_segments || used + mtu > tx_buffer_size) {
      if (!send_batch(used, segment, ps.path)) {
        blocked = true;
        break;
      }
      used = 0;
      in_batch = 0;
    }
  }
  if (!blocked && in_batch > 0) blocked = !send_batch(used, segment, ps.path);
  // Tells ngtcp2 when this burst was written; it paces the next one from there.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  flushing_ = false;
  // A complete write at or after the acknowledgement's due time carried it.
  if (rx_fin_ && !rx_fin_acked_ && !blocked && fatal_error == 0 && ts >= ack_due(rx_fin_ts_)) rx_fin_acked_ = true;

  if (fatal_error != 0) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, fatal_error, nullptr, 0);
    close_with(error, ngtcp2_strerror(fatal_error));
    return;
  }
  // A refusal reaches the endpoint as a socket error, perhaps during the sends just made, and
  // ngtcp2 knows nothing of it. It is looked at after the loop, because on_refused() may release
  // conn_.
  if (is_client_ && endpoint_->take_refused()) {
    on_refused();
    if (!conn_) return;
  }
  arm_timer();
}

// The Asio timer moves only to an earlier time: a later expiry is left to the armed timer,
// which re-arms when it fires early. Each move costs a system call, and ngtcp2's expiry moves
// on nearly every packet. A due expiry is posted instead.
void ConnCore::arm_timer() {
  if (!conn_) return;
  // ngtcp2's own expiry and the next linger look share one timer, which serves the earlier of the
  // two.
  const ngtcp2_tstamp expiry = std::min(ngtcp2_conn_get_expiry(conn_), linger_wake_);
  if (expiry == UINT64_MAX) return;
  if (expiry <= now_ns()) {
    if (!expiry_posted_) {
      // One posted run is enough, however many calls find the expiry due before it has run.
      // Posting also keeps on_timer() from running inside the flush() that armed it.
      expiry_posted_ = true;
      asio::post(strand_, [self = shared_from_this()] {
        self->expiry_posted_ = false;
        self->on_timer();
      });
    }
    return;
  }
  // Armed for 100 ms, a new expiry at 130 ms changes nothing: the timer fires at 100 ms,
  // on_timer() finds nothing due and arms it for 130 ms. A new expiry at 70 ms replaces the wait.
  if (expiry >= timer_armed_) return;
  timer_armed_ = expiry;
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([self = shared_from_this(), expiry](std::error_code ec) {
    // A wait that was replaced may already have been queued as completed and then carries no
    // error. Comparing the expiry catches that case as well.
    if (ec || self->timer_armed_ != expiry) return;
    self->timer_armed_ = UINT64_MAX;
    self->on_timer();
  });
}

void ConnCore::on_timer() {
  if (!conn_) return;
  const ngtcp2_tstamp now = now_ns();
  // The timer can fire before ngtcp2's expiry, either because the expiry has moved on since or
  // because lingering asked for an earlier look. Only a due look runs after_events(); otherwise
  // the timer is just armed again.
  if (ngtcp2_conn_get_expiry(conn_) > now) {
    if (linger_wake_ <= now) {
      linger_wake_ = UINT64_MAX;
      after_events();
      return;
    }
    arm_timer();
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    die("QUIC connection idle time-out");
    return;
  }
  if (rv != 0) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
    close_with(error, ngtcp2_strerror(rv));
    return;
  }
  // Handling an expiry only changes ngtcp2's state. The probes and retransmissions it calls for
  // are written by the flush() in after_events().
  after_events();
}

std::optional<Expected<void, IoError>> ConnCore::step_ensure_stream() {
  // An existing stream is an answer even when the connection has ended, so that bytes already
  // received can still be read. The read or write that follows meets the error itself.
  if (stream_id_ >= 0) return Expected<void, IoError>{};
  if (!conn_) return Expected<void, IoError>(unexpected(io_error(error_)));
  if (!is_client_) return std::nullopt;
  std::int64_t id = -1;
  const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  // The peer allows no further stream at the moment; the step is tried again after the next wake.
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
  if (rv != 0) return Expected<void, IoError>(unexpected(io_error(ngtcp2_strerror(rv))));
  // Opening reserves an ID locally and sends nothing. The server learns of the stream with the
  // first bytes written to it.
  stream_id_ = id;
  return Expected<void, IoError>{};
}

std::optional<Expected<std::size_t, IoError>> ConnCore::step_read(MutBytes into) {
  bool post_credit = false;
  // The answers come in a fixed order: bytes, then a reset, then the regular end as 0, then the
  // loss of the connection. Bytes received before an error are thus handed out first, and a stream
  // that ended properly reads as ended even after the connection has closed. This runs on the
  // strand, so the credit is returned directly and post_credit is not needed; a handler posted
  // earlier then finds a credit of 0.
  if (const std::size_t count = rx_.take(into, post_credit); count > 0) {
    return_credit();
    return Expected<std::size_t, IoError>(count);
  }
  if (!rx_error_.empty()) return Expected<std::size_t, IoError>(unexpected(io_error(rx_error_)));
  if (rx_fin_) return Expected<std::size_t, IoError>(std::size_t{0});
  if (!conn_) return Expected<std::size_t, IoError>(unexpected(io_error(error_)));
  return std::nullopt;
}

void ConnCore::return_credit() {
  const std::uint64_t credit = rx_.take_credit();
  if (credit == 0 || !conn_) return;
  // Extending the offsets lets ngtcp2 announce larger windows, and flush() sends the announcement.
  // Once the stream has closed, only the connection's window still matters, and its update leaves
  // with a later packet.
  if (!stream_closed_) {
    ngtcp2_conn_extend_max_stream_offset(conn_, stream_id_, credit);
    ngtcp2_conn_extend_max_offset(conn_, credit);
    flush();
  } else {
    ngtcp2_conn_extend_max_offset(conn_, credit);
  }
}

std::optional<Expected<void, IoError>> ConnCore::step_write(ByteVector& head, ByteVector& tail) {
  if (!conn_) return Expected<void, IoError>(unexpected(io_error(error_)));
  if (fin_wanted_) return Expected<void, IoError>(unexpected(io_error("QUIC stream already finished")));
  if (tx_stopped_) return Expected<void, IoError>(unexpected(io_error("QUIC stream stopped by the peer")));
  // The test looks only at what is queued already. With 3 MiB unsent, a write of 10 MiB is still
  // taken whole, and the next one waits until unsent() has fallen below 4 MiB. While it waits,
  // head and tail stay untouched, because the step runs again with them.
  if (unsent() >= send_high_water) return std::nullopt;
  if (head.empty() && tail.empty()) return Expected<void, IoError>{};
  queue(head);
  queue(tail);
  flush();
  // Success means queued, not delivered. If the connection fails afterwards, a later write or
  // step_finish() shows it.
  return Expected<void, IoError>{};
}

void ConnCore::queue(ByteVector& bytes) {
  if (bytes.empty()) return;
  const std::size_t size = bytes.size();
  // A small write joins the last chunk while no byte of it has been handed to ngtcp2.
  if (!tx_.empty() && size < coalesce_limit && tx_end_ - tx_.back().size() >= tx_sent_ &&
      tx_.back().size() + size <= coalesce_limit) {
    // Growing the vector can move its bytes, which is allowed only while ngtcp2 holds no pointer
    // into them. With tx_end_ at 150, a last chunk of 50 bytes starts at 100, so it may grow as
    // long as tx_sent_ is at most 100.
    tx_.back().insert(tx_.back().end(), bytes.begin(), bytes.end());
  } else {
    tx_.push_back(std::move(bytes));
  }
  tx_end_ += size;
}

std::optional<bool> ConnCore::step_finish(bool& started) {
  if (!started) {
    // `started` lives in the caller's step, so the end is asked for in the first run only, and the
    // runs after a wake just look at the outcome.
    started = true;
    if (conn_ && !fin_wanted_) {
      fin_wanted_ = true;
      flush();
    }
  }
  // Tested after the flush, which may itself have ended the connection. delivered_ holds what was
  // true just before the state was released, so a connection that closed after full delivery still
  // counts as delivered.
  if (!conn_) return delivered_;
  if (all_delivered()) return true;
  return std::nullopt;
}

Link::Stats ConnCore::stats() {
  Link::Stats stats;
  if (!conn_) return stats;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  stats.smoothed_rtt_ns = cs.smoothed_rtt;
  stats.max_udp_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  return stats;
}

// ---------------------------------------------------------------------------------------------
// EndpointCore

Expected<void, IoError> EndpointCore::open(const SocketAddress& bind_address, const SocketAddress* connect_to) {
  std::error_code ec;
  const auto local = to_endpoint(bind_address);
  socket_.open(local.protocol(), ec);
  if (!ec) socket_.bind(local, ec);
  // Connecting makes the kernel discard datagrams from other senders and report a refused port as
  // ECONNREFUSED, which ConnCore::on_refused() depends on.
  if (!ec && connect_to) socket_.connect(to_endpoint(*connect_to), ec);
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) return unexpected(io_error(ec.message()));
  connected_ = connect_to != nullptr;
  const int fd = socket_.native_handle();
  // Larger socket buffers absorb bursts; the kernel caps them at its own maximum.
  const int buffer_size = 4 << 20;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  // Path MTU discovery probes need the don't-fragment bit.
  if (local.protocol() == asio::ip::udp::v4()) {
    const int pmtud = IP_PMTUDISC_DO;
    (void)setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtud, sizeof pmtud);
  } else {
    const int pmtud = IPV6_PMTUDISC_DO;
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtud, sizeof pmtud);
  }
  // Asked back from the socket, because a bind port of 0 lets the system choose. Connections put
  // this address into their paths.
  const auto bound = socket_.local_endpoint(ec);
  if (ec) return unexpected(io_error(ec.message()));
  local_ = to_sockaddr(bound);
  for (std::size_t i = 0; i < recv_batch; ++i) {
    rx_iov_[i] = iovec{rx_buffer_.data() + i * recv_slot_size, recv_slot_size};
  }
  return {};
}

void EndpointCore::start() {
  // Posted, because the socket is waited on and read on the strand, and the caller may be
  // elsewhere.
  asio::post(strand_, [self = shared_from_this()] { self->wait_readable(); });
}

Expected<SocketAddress, IoError> EndpointCore::local_addr() const {
  asio::ip::udp::endpoint endpoint;
  std::memcpy(endpoint.data(), &local_.storage, local_.length);
  endpoint.resize(local_.length);
  return SocketAddress{endpoint.address(), endpoint.port()};
}

void EndpointCore::wait_readable() {
  if (closed_) return;
  // One wait reports one readiness, and on_readable() starts the next. The handler's reference
  // keeps the endpoint alive in between, so the cycle ends only when shutdown() or fail() sets
  // closed_ and closes the socket.
  socket_.async_wait(asio::ip::udp::socket::wait_read, [self = shared_from_this()](std::error_code ec) {
    if (self->closed_) return;
    if (ec) {
      self->fail(ec.message());
      return;
    }
    self->on_readable();
  });
}

void EndpointCore::on_readable() {
  const int fd = socket_.native_handle();
  processing_ = true;
  // At most 16 rounds of 16 datagrams, 256 in all, are read per wake-up. The strand then gets to
  // other work, and a socket that still holds data reports itself readable again at once.
  for (int round = 0; round < 16; ++round) {
    for (std::size_t i = 0; i < recv_batch; ++i) {
      msghdr& h = rx_msgs_[i].msg_hdr;
      // recvmmsg writes the address length and the flags back into the header, so each header is
      // rebuilt for every round.
      h = msghdr{};
      h.msg_name = &rx_from_[i].storage;
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &rx_iov_[i];
      h.msg_iovlen = 1;
      rx_msgs_[i].msg_len = 0;
    }
    const int n = recvmmsg(fd, rx_msgs_.data(), recv_batch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == ECONNREFUSED) {
        // A refused datagram shows up as an error of a later call on the socket. It is noted for
        // flush() to find, and reading goes on. mark_dirty() only queues here, so conns_ does not
        // change under the loop.
        refused_ = true;
        for (auto& conn : conns_) mark_dirty(conn);
        continue;
      }
      // The text is made first, because process_dirty() makes system calls that change errno. The
      // connections still act on the datagrams of earlier rounds before fail() ends them.
      const std::string text = std::system_category().message(errno);
      processing_ = false;
      process_dirty();
      fail(text);
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (rx_msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      rx_from_[i].length = rx_msgs_[i].msg_hdr.msg_namelen;
      on_datagram(rx_buffer_.data() + static_cast<std::size_t>(i) * recv_slot_size, rx_msgs_[i].msg_len,
                  rx_from_[i]);
    }
    // Fewer datagrams than asked for means that the socket is empty; stopping here spares a call
    // that would return EAGAIN.
    if (static_cast<std::size_t>(n) < recv_batch) break;
  }
  processing_ = false;
  process_dirty();
  wait_readable();
}

void EndpointCore::on_datagram(std::uint8_t* data, std::size_t length, const SockAddr& from) {
  if (!is_server_) {
    if (!conns_.empty()) {
      // The copied pointer keeps the connection alive: reading the datagram may end it and take it
      // out of conns_.
      auto conn = conns_.front();
      conn->on_datagram(data, length, from);
      mark_dirty(conn);
    }
    return;
  }
  ngtcp2_version_cid vc;
  // A datagram that cannot be decoded, or whose QUIC version ngtcp2 does not support, is dropped
  // without an answer.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, length, cid_length) != 0) return;
  if (auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
    auto conn = it->second;
    conn->on_datagram(data, length, from);
    mark_dirty(conn);
    return;
  }
  if (!accepting_ || closed_ || !server_crypto_ || conns_.size() >= max_server_connections) return;
  ngtcp2_pkt_hd header;
  // Only a packet that can open a connection passes. Late packets for connections already
  // forgotten end here.
  if (ngtcp2_accept(&header, data, length) != 0) return;
  auto conn = std::make_shared<ConnCore>(*this, false);
  if (!conn->start_server(header, from, server_crypto_)) {
    for (const CidKey& key : conn->cids_) by_cid_.erase(key);
    return;
  }
  conns_.push_back(conn);
  // ngtcp2_accept() has only looked at the header, so the new connection reads the same datagram
  // in full.
  conn->on_datagram(data, length, from);
  mark_dirty(conn);
}

void EndpointCore::mark_dirty(const std::shared_ptr<ConnCore>& conn) {
  if (conn->dirty_) return;
  conn->dirty_ = true;
  dirty_.push_back(conn);
  // Outside a batch, as when wait_writable() resumes connections, the work is done at once.
  if (!processing_) process_dirty();
}

void EndpointCore::process_dirty() {
  processing_ = true;
  // Walks by index and reads the size anew each time: after_events() can mark further connections,
  // which are appended to dirty_ and may move its storage. That is also why the pointer is copied.
  // Connections added this way are handled in the same run.
  for (std::size_t i = 0; i < dirty_.size(); ++i) {
    auto conn = dirty_[i];
    conn->after_events();
  }
  dirty_.clear();
  processing_ = false;
}

void EndpointCore::forget(ConnCore* conn) {
  std::erase_if(conns_, [conn](const auto& c) { return c.get() == conn; });
  std::erase_if(ready_, [conn](const auto& c) { return c.get() == conn; });
}

void EndpointCore::on_handshake_done(const std::shared_ptr<ConnCore>& conn) {
  // The handshake may complete after the listener has gone. The client is then told so, rather
  // than left with a connection that nobody accepts.
  if (!accepting_ || closed_) {
    conn->close_by_application("QUIC listener closed");
    return;
  }
  ready_.push_back(conn);
  accept_waiters_.wake();
}

std::shared_ptr<ConnCore> EndpointCore::take_ready() {
  while (!ready_.empty()) {
    auto conn = ready_.front();
    ready_.pop_front();
    if (conn->alive()) return conn;
  }
  return nullptr;
}

void EndpointCore::stop_accepting() {
  if (!accepting_) return;
  accepting_ = false;
  ready_.clear();
  // Closing a connection removes it from conns_ through forget(), so the loop needs a copy.
  // Accepted connections go on, as their Links hold the endpoint open.
  auto conns = conns_;
  for (auto& conn : conns)
    if (!conn->accepted()) conn->close_by_application("QUIC listener closed");
  accept_waiters_.wake();
}

void EndpointCore::shutdown() {
  if (closed_) return;
  accepting_ = false;
  ready_.clear();
  auto conns = conns_;
  // The connections close while closed_ is still false. send() discards everything once it is set,
  // and the peers would get no CONNECTION_CLOSE.
  for (auto& conn : conns) conn->close_by_application(std::string(endpoint_closed_text));
  closed_ = true;
  conns_.clear();
  by_cid_.clear();
  want_flush_.clear();
  std::error_code ec;
  socket_.close(ec);
  accept_waiters_.wake();
}

void EndpointCore::fail(const std::string& text) {
  if (closed_) return;
  // Unlike in shutdown(), closed_ comes first and the connections die without a packet, because
  // the socket itself has failed.
  closed_ = true;
  accepting_ = false;
  ready_.clear();
  auto conns = conns_;
  for (auto& conn : conns) conn->die(text);
  conns_.clear();
  by_cid_.clear();
  want_flush_.clear();
  std::error_code ec;
  socket_.close(ec);
  accept_waiters_.wake();
}

void EndpointCore::want_flush(std::shared_ptr<ConnCore> conn) {
  if (std::find(want_flush_.begin(), want_flush_.end(), conn) == want_flush_.end())
    want_flush_.push_back(std::move(conn));
}

// Sends `length` bytes as datagrams of `segment` bytes: with one segmented sendmsg or, once that
// has been refused, with sendmmsg. A single datagram (segment >= length) goes through a plain
// sendmsg either way. What the socket has no room for is copied to pending_ and sent when it
// becomes writable; after other errors the rest of the batch is dropped.
SendOutcome EndpointCore::send(const std::uint8_t* data, std::size_t length, std::size_t segment,
                               const ngtcp2_addr& to) {
  if (closed_) return SendOutcome::Dropped;
  const int fd = socket_.native_handle();
  auto fill_name = [&](msghdr& msg) {
    if (!connected_ && to.addr) {
      msg.msg_name = to.addr;
      msg.msg_namelen = to.addrlen;
    }
  };
  ssize_t n = -1;
  if (segment >= length || gso_) {
    iovec iov{const_cast<std::uint8_t*>(data), length};
    msghdr msg{};
    fill_name(msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    if (segment < length) {
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto seg = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
    do {
      n = sendmsg(fd, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && segment < length && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
      gso_ = false;  // no segmentation offload here: send the datagrams one by one below
    } else if (n >= 0) {
      return SendOutcome::Sent;
    }
  }
  if (!gso_ && segment < length) {
    std::array<mmsghdr, max_batch_segments> msgs{};
    std::array<iovec, max_batch_segments> iovs{};
    std::size_t count = 0;
    for (std::size_t off = 0; off < length && count < max_batch_segments; off += segment, ++count) {
      iovs[count] = iovec{const_cast<std::uint8_t*>(data) + off, std::min(segment, length - off)};
      fill_name(msgs[count].msg_hdr);
      msgs[count].msg_hdr.msg_iov = &iovs[count];
      msgs[count].msg_hdr.msg_iovlen = 1;
    }
    std::size_t sent = 0;
    while (sent < count) {
      const int r = sendmmsg(fd, msgs.data() + sent, static_cast<unsigned>(count - sent), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      sent += static_cast<std::size_t>(r);
    }
    if (sent == count) return SendOutcome::Sent;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (errno == ECONNREFUSED) refused_ = true;
      return SendOutcome::Dropped;
    }
    // With 10 datagrams of 1200 bytes and 4 taken, done is 4800. The 7200 bytes left start at a
    // datagram boundary, so they can be cut with the same segment later. Setting n to -1 leads
    // them into the common path below, where errno is still that of sendmmsg.
    const std::size_t done = sent * segment;
    data += done;
    length -= done;
    n = -1;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    pending_.assign(data, data + length);
    pending_segment_ = segment;
    pending_to_ = SockAddr{};
    if (to.addr) {
      std::memcpy(&pending_to_.storage, to.addr, to.addrlen);
      pending_to_.length = to.addrlen;
    }
    blocked_ = true;
    wait_writable();
    return SendOutcome::Blocked;
  }
  if (errno == ECONNREFUSED) refused_ = true;
  return SendOutcome::Dropped;  // lost datagrams are QUIC's to recover
}

void EndpointCore::wait_writable() {
  socket_.async_wait(asio::ip::udp::socket::wait_write, [self = shared_from_this()](std::error_code ec) {
    if (ec || self->closed_) return;
    self->blocked_ = false;
    // The bytes are moved out first, because send() fills pending_ again if the socket is still
    // full.
    ByteVector pending = std::move(self->pending_);
    self->pending_.clear();
    const ngtcp2_addr to{self->pending_to_.length ? self->pending_to_.get() : nullptr,
                         self->pending_to_.length};
    // Still blocked: send() has started another wait, and the connections stay registered for it.
    if (self->send(pending.data(), pending.size(), self->pending_segment_, to) == SendOutcome::Blocked) return;
    // Taken into a local list, because the flushes that mark_dirty() starts can block again and
    // register connections anew.
    auto conns = std::move(self->want_flush_);
    self->want_flush_.clear();
    for (auto& conn : conns) self->mark_dirty(conn);
  });
}

}  // namespace detail

std::size_t live_connection_count() { return detail::live_connections.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------------
// Link and LinkListener

using detail::ConnCore;
using detail::EndpointCore;
using detail::EndpointHold;
using detail::wait_on_strand;

Link::Link(std::shared_ptr<ConnCore> core, std::shared_ptr<EndpointHold> endpoint)
    : core_(std::move(core)), endpoint_(std::move(endpoint)) {}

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
    // The strand is copied before core_ is moved into the handler. Posting lets a Link be dropped
    // on any thread, while the lingering itself starts on the strand.
    auto strand = core_->strand();
    // The lingering connection holds the endpoint until it has closed.
    asio::post(strand, [core = std::move(core_), hold = std::move(endpoint_)]() mutable {
      core->linger(std::move(hold));
    });
  }
  core_.reset();
  endpoint_.reset();
}

bool Link::is_client() const { return core_ && core_->is_client(); }

void Link::keep_alive(bool wanted) {
  if (!core_) return;
  asio::post(core_->strand(), [core = core_, wanted] { core->set_keep_alive(wanted); });
}

asio::awaitable<Expected<Link, IoError>> Link::connect(std::shared_ptr<const ClientCrypto> crypto,
                                                       SocketAddress bind_address, SocketAddress remote,
                                                       std::chrono::milliseconds idle_timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto endpoint = std::make_shared<EndpointCore>(executor, false, idle_timeout);
  // An IPv6 remote cannot be reached from this IPv4 endpoint: bind, but connect nowhere.
  const bool ipv6 = remote.ip.is_v6();
  if (auto opened = endpoint->open(bind_address, ipv6 ? nullptr : &remote); !opened)
    co_return unexpected(std::move(opened).error());
  // Made only once open() has succeeded. From here on each failing return drops it, and the
  // shutdown() it posts closes the socket and the connection.
  auto hold = std::make_shared<EndpointHold>(endpoint);
  if (!is_valid_server_name(crypto->server_name))
    co_return unexpected(io_error("invalid TLS server name \"" + crypto->server_name + "\""));
  if (ipv6) co_return unexpected(io_error("IPv6 remote address " + remote.ip.to_string() +
                                          " is not reachable from this IPv4 QUIC endpoint"));
  endpoint->start();

  auto core = std::make_shared<ConnCore>(*endpoint, true);
  const SockAddr remote_address = to_sockaddr(to_endpoint(remote));
  bool started = false;
  auto step = [core, endpoint, crypto, remote_address,
               started]() mutable -> std::optional<Expected<void, IoError>> {
    if (!started) {
      started = true;
      auto ok = core->start_client(crypto, remote_address);
      if (!ok) return Expected<void, IoError>(unexpected(std::move(ok).error()));
      // Registered before the first flush(), since die() has to find the connection in conns_ and
      // the server's reply is routed to the front of that list. Later runs of the step only look
      // at the outcome of the handshake.
      endpoint->add_connection(core);
      core->flush();
    }
    if (core->handshake_done() && core->alive()) return Expected<void, IoError>{};
    if (!core->alive()) return Expected<void, IoError>(unexpected(io_error(core->error_text())));
    return std::nullopt;
  };
  Expected<void, IoError> abandoned = unexpected(abandoned_error("connect"));
  auto result = co_await wait_on_strand<Expected<void, IoError>>(core->strand(), core, &core->waiters(),
                                                                 std::move(step), std::move(abandoned));
  if (!result) co_return unexpected(std::move(result).error());
  co_return Link(std::move(core), std::move(hold));
}

asio::awaitable<Expected<void, IoError>> Link::ensure_stream() {
  auto core = core_;
  auto step = [core] { return core->step_ensure_stream(); };
  Expected<void, IoError> abandoned = unexpected(abandoned_error("stream wait"));
  auto result = co_await wait_on_strand<Expected<void, IoError>>(core->strand(), core, &core->waiters(),
                                                                 std::move(step), std::move(abandoned));
  co_return result;
}

asio::awaitable<Expected<std::size_t, IoError>> Link::read_some(MutBytes into) {
  auto core = core_;
  // Bytes already received are taken at once; the strand is needed only to wait for more.
  if (!into.empty()) {
    if (const std::size_t count = core->take_received(into); count > 0) co_return count;
  }
  // The step writes into the caller's buffer from the strand, so `into` must stay valid until the
  // read returns. An empty `into` can take no bytes and waits for the end of the stream or an
  // error.
  auto step = [core, into] { return core->step_read(into); };
  Expected<std::size_t, IoError> abandoned = unexpected(read_abandoned_error().get<RuntimeError::Io>()->error);
  auto result = co_await wait_on_strand<Expected<std::size_t, IoError>>(
      core->strand(), core, &core->waiters(), std::move(step), std::move(abandoned));
  co_return result;
}

asio::awaitable<Expected<void, IoError>> Link::write(ByteVector head, ByteVector tail) {
  auto core = core_;
  // The step owns head and tail and is mutable, because step_write() moves them into the queue in
  // the run that accepts the write; the runs before that leave them in place.
  auto step = [core, head = std::move(head), tail = std::move(tail)]() mutable {
    return core->step_write(head, tail);
  };
  Expected<void, IoError> abandoned = unexpected(abandoned_error("write"));
  auto result = co_await wait_on_strand<Expected<void, IoError>>(core->strand(), core, &core->waiters(),
                                                                 std::move(step), std::move(abandoned));
  co_return result;
}

asio::awaitable<bool> Link::finish() {
  auto core = core_;
  auto step = [core, started = false]() mutable { return core->step_finish(started); };
  // The last argument is the result of an abandoned wait, which thus counts as not delivered.
  const bool delivered =
      co_await wait_on_strand<bool>(core->strand(), core, &core->waiters(), std::move(step), false);
  co_return delivered;
}

asio::awaitable<Link::Stats> Link::stats() {
  auto core = core_;
  auto step = [core]() -> std::optional<Stats> { return core->stats(); };
  auto result = co_await wait_on_strand<Stats>(core->strand(), core, &core->waiters(), std::move(step), Stats{});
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

void LinkListener::release() {
  if (core_) {
    auto strand = core_->strand();
    // Posted before endpoint_ is released, so that stop_accepting() runs ahead of a shutdown()
    // that the last hold may post. It closes the connections nobody has accepted and wakes pending
    // accepts.
    asio::post(strand, [core = std::move(core_)] { core->stop_accepting(); });
  }
  core_.reset();
  endpoint_.reset();
}

Expected<LinkListener, IoError> LinkListener::bind(asio::any_io_executor executor,
                                                   std::shared_ptr<const ServerCrypto> crypto,
                                                   SocketAddress listen_address,
                                                   std::chrono::milliseconds idle_timeout) {
  auto endpoint = std::make_shared<EndpointCore>(std::move(executor), true, idle_timeout);
  // Set before start(), because a server without these settings drops packets that would open a
  // connection.
  endpoint->set_server_crypto(std::move(crypto));
  LORQ_TRY(endpoint->open(listen_address, nullptr));
  endpoint->start();
  LinkListener listener;
  listener.core_ = endpoint;
  listener.endpoint_ = std::make_shared<EndpointHold>(endpoint);
  return listener;
}

Expected<SocketAddress, IoError> LinkListener::local_addr() const {
  if (!core_) return unexpected(io_error(std::string(endpoint_closed_text)));
  return core_->local_addr();
}

asio::awaitable<Expected<Link, IoError>> LinkListener::accept() const {
  auto core = core_;
  auto hold = endpoint_;
  if (!core) co_return unexpected(io_error(std::string(endpoint_closed_text)));
  // The step shares the hold, so the endpoint stays open while an accept waits, and the Link it
  // returns takes a share of its own. A listener that goes away still ends the wait, as
  // stop_accepting() makes accept_closed() true.
  auto step = [core, hold]() -> std::optional<Expected<Link, IoError>> {
    if (auto conn = core->take_ready()) {
      // Marked in the same run on the strand that takes the connection from the queue, because
      // stop_accepting() closes each connection not marked as accepted.
      conn->set_accepted();
      return Expected<Link, IoError>(Link(std::move(conn), hold));
    }
    if (core->accept_closed())
      return Expected<Link, IoError>(unexpected(io_error(std::string(endpoint_closed_text))));
    return std::nullopt;
  };
  Expected<Link, IoError> abandoned = unexpected(abandoned_error("accept"));
  auto result = co_await wait_on_strand<Expected<Link, IoError>>(core->strand(), core, &core->accept_waiters(),
                                                                 std::move(step), std::move(abandoned));
  co_return result;
}

}  // namespace lorq::quic
