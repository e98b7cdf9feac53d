// The parts of the QUIC engine, seen from each other: an EndpointCore owns a non-blocking UDP
// socket, its packet writer and the connections on it; a ConnCore owns one ngtcp2_conn with its
// TLS session and the buffers of its one bidirectional stream. Both live on the endpoint's
// strand and take their time from the endpoint's clock. Nothing calls ngtcp2 from inside an
// ngtcp2 callback: callbacks record what happened, and the work (flow-control credit, freeing
// acknowledged data, waking waiters, sending) runs after the call returns.
#pragma once

#include <sys/socket.h>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/execution_context.hpp>
#include <asio/ip/udp.hpp>
// After the socket: Asio's reactor header needs the rest of Asio in place first.
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lorq-core/format.h"
#include "lorq-transport-quic/clock.h"
#include "lorq-transport-quic/packet_writer.h"
#include "lorq-transport-quic/quic_link.h"
#include "lorq-transport-quic/send_buffer.h"
#include "lorq-transport-quic/strand_wait.h"
#include "lorq-transport-quic/timer.h"
#include "lorq-transport-quic/tls_setup.h"

namespace lorq::quic::detail {

// Transport settings. ngtcp2 leaves every limit at zero; these are the layer's own defaults.
inline constexpr std::uint64_t max_bidi_streams = 100;
inline constexpr std::uint64_t initial_stream_window = 2ull << 20;
inline constexpr std::uint64_t initial_connection_window = 4ull << 20;
inline constexpr std::uint64_t max_stream_window = 16ull << 20;
inline constexpr std::uint64_t max_connection_window = 24ull << 20;
inline constexpr ngtcp2_duration initial_rtt = 10 * NGTCP2_MILLISECONDS;
// ngtcp2 acknowledges a lone packet after an eighth of the round-trip time, which on a fast path
// is shorter than an answer takes, and at once when the packet numbers it has seen from the peer
// have a gap, which every acknowledgement sent alone by the peer makes. Nor does a packet it
// writes before that time carry the acknowledgement: a request written at once on an answer
// leaves without it. Each request and each answer would then cost a datagram of its own for the
// acknowledgement, and a wake-up of the peer. So a connection that has received a few small
// stream frames since it last sent an acknowledgement, and has nothing of its own to send,
// writes nothing for this long after the datagram that brought the last of them: the
// acknowledgement rides with the answer or the next request when one comes, also when the
// answers to several requests of one batch are written after a hop or two. A fifth frame, or
// more bytes than a few requests hold, ends the wait, and the wait never outlasts ngtcp2's own
// timer by more than this. Well under the max_ack_delay that the peer's loss detection allows
// for; timers due later are left alone.
inline constexpr ngtcp2_duration ack_hold = 1 * NGTCP2_MILLISECONDS;
// Only frames this small look like requests or answers: larger ones are part of a transfer,
// whose sender may be waiting for the acknowledgement to send more.
inline constexpr std::uint64_t ack_hold_max_bytes = 4096;
inline constexpr std::uint32_t ack_hold_max_frames = 4;

// ngtcp2 lets a packet out while the pacing time it set is at most a millisecond ahead, so a
// time set less than that ahead holds nothing back; it only shows as an expiry due at once,
// which cost a pass of the connection through the executor's queue (and the event loop one
// more poll) after nearly every small flush. Bytes written are therefore handed to ngtcp2's
// pacing, which may be done after several writes, once they take this long at its pacing rate.
inline constexpr ngtcp2_duration pacing_charge_min = NGTCP2_MILLISECONDS / 2;

static_assert(max_udp_payload == NGTCP2_DEFAULT_MAX_RECV_UDP_PAYLOAD_SIZE);

inline constexpr std::size_t cid_length = 16;
// Datagrams received per recvmmsg call, and the largest datagram accepted.
inline constexpr std::size_t recv_batch = 16;
inline constexpr std::size_t recv_slot_size = 65536;
// On loopback the path MTU is the interface's (usually 64 KiB) and the kernel knows it: datagrams
// that large cut the per-packet work that bounds a stream's speed.
inline constexpr std::size_t max_loopback_udp_payload = 65000;
// Until the handshake is done datagrams are no larger than every path carries. ngtcp2 pads a
// datagram that carries an Initial packet to the whole buffer it writes into and paces by the
// bytes sent, so a loopback-sized first flight would hold the client's last flight back.
inline constexpr std::size_t handshake_udp_payload = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
// One UDP_SEGMENT send carries at most 64 segments and 64 KiB.
inline constexpr std::size_t max_batch_segments = 64;
inline constexpr std::size_t tx_buffer_size = 65000;
inline constexpr std::size_t max_stream_vecs = 32;
// A write waits while this many queued bytes have not been handed to QUIC yet.
inline constexpr std::uint64_t send_high_water = 4ull << 20;
inline constexpr std::size_t max_server_connections = 4096;
// A dropped connection lingers at most this long to deliver what was written to it.
inline constexpr auto linger_limit = std::chrono::seconds(3);
// Received stream bytes keep this much room once they have all been read; a larger backlog's
// room is released then.
inline constexpr std::size_t rx_retained_capacity = 256 * 1024;

inline IoError io_error(std::string text) { return IoError{IoErrorKind::Other, std::move(text)}; }

inline std::string decimal(std::uint64_t value) {
  std::string out;
  append_decimal(out, value);
  return out;
}

inline IoError endpoint_closed_error() {
  return IoError{IoErrorKind::EndpointClosed, std::string(endpoint_closed_text)};
}

inline IoError abandoned_error(std::string_view what) {
  return IoError{IoErrorKind::Interrupted, std::string(what) + " abandoned by its caller"};
}

// The outcome of a wait on the strand abandoned by its caller, made only when that happens;
// `what` is a literal, kept by reference until then.
inline auto abandoned(std::string_view what) {
  return [what] { return unexpected(abandoned_error(what)); };
}

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline SockAddr to_sockaddr(const asio::ip::udp::endpoint& endpoint) {
  SockAddr out;
  std::memcpy(&out.storage, endpoint.data(), endpoint.size());
  out.length = static_cast<socklen_t>(endpoint.size());
  return out;
}

inline asio::ip::udp::endpoint to_endpoint(const SocketAddress& address) {
  return asio::ip::udp::endpoint(address.ip, address.port);
}

// A connection ID as a map key.
struct CidKey {
  std::uint8_t length = 0;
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

class ConnCore;

// The endpoint's UDP socket, with its slot in Asio's reactor: the endpoint waits for datagrams
// with a receive operation of its own (see EndpointCore::wait_readable).
class UdpSocket : public asio::ip::udp::socket {
 public:
  using asio::ip::udp::socket::basic_datagram_socket;
  asio::detail::reactor::per_descriptor_data& reactor_data() { return impl_.get_implementation().reactor_data_; }
};

enum class SendOutcome { Sent, Blocked, Dropped };

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor executor, bool is_server, const EndpointOptions& options);
  ~EndpointCore();

  Expected<void, IoError> open(const SocketAddress& bind_address, const SocketAddress* connect_to);
  void start();

  const Strand& strand() const { return strand_; }
  bool is_server() const { return is_server_; }
  const std::shared_ptr<const Clock>& clock() const { return clock_; }
  TimerSource& timers() const { return *timers_; }
  // The idle time-out that the endpoint's connections announce.
  ngtcp2_duration idle_timeout() const { return idle_timeout_; }
  // The max_udp_payload_size that the endpoint's connections announce.
  std::size_t max_udp_payload_size() const { return max_udp_payload_size_; }
  const SockAddr& local() const { return local_; }
  Expected<SocketAddress, IoError> local_addr() const;

  std::uint8_t* tx_buffer() { return tx_buffer_.get(); }
  bool send_blocked() const { return blocked_; }
  void want_flush(std::shared_ptr<ConnCore> conn);
  SendOutcome send(const std::uint8_t* data, std::size_t length, std::size_t segment, const ngtcp2_addr& to);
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

  // Calls `done` once none of the endpoint's connections owes its peer anything (see
  // ConnCore::owes_peer) and no datagram waits for the socket, or once the endpoint has closed:
  // at once when that holds already, else on the strand when it comes to hold.
  void when_delivered(std::function<void()> done);
  // Calls the waiters of when_delivered if it holds now.
  void check_delivered();

  // Datagrams from `from` handed over by a DatagramInlet, taken as one read of the socket.
  void on_delivered(std::vector<ByteVector>& datagrams, const SockAddr& from);

  // The listener is gone: refuse new connections and drop those not yet accepted.
  void stop_accepting();
  // The last holder is gone: close every connection and the socket.
  void shutdown();

 private:
  class ReceiveOp;
  class Inlet;
  void wait_readable();
  // One recvmmsg into the receive slots: the count of datagrams, or -errno.
  int receive_batch();
  // The wait for datagrams ended with `ec`, and `count` datagrams in the receive slots.
  void on_readable(std::error_code ec, std::size_t count);
  void on_datagram(std::uint8_t* data, std::size_t length, const SockAddr& from, ngtcp2_tstamp ts);
  void process_dirty();
  void wait_writable();
  void fail(const std::string& text);
  void close_socket();

  Strand strand_;
  UdpSocket socket_;
  // The socket's descriptor, for the receive operation, which may run off the strand.
  int fd_ = -1;
  bool is_server_;
  ngtcp2_duration idle_timeout_;
  std::size_t max_udp_payload_size_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<TimerSource> timers_;
  PacketWriterFactory make_writer_;
  std::function<void(const SocketAddress&, std::shared_ptr<DatagramInlet>)> on_bound_;
  std::unique_ptr<PacketWriter> writer_;
  bool connected_ = false;
  SockAddr local_;
  std::shared_ptr<const ServerCrypto> server_crypto_;

  std::vector<std::shared_ptr<ConnCore>> conns_;
  std::unordered_map<CidKey, std::shared_ptr<ConnCore>, CidHash> by_cid_;
  std::deque<std::shared_ptr<ConnCore>> ready_;
  WaitList accept_waiters_;
  bool accepting_ = true;
  bool closed_ = false;
  bool refused_ = false;

  // The datagram buffers are left uninitialised: zeroing them touched every page of a new
  // endpoint's megabyte, which cost many client connects a few milliseconds of page faults. Only
  // what ngtcp2 writes into the send buffer and the kernel into a receive slot is ever read.
  std::unique_ptr<std::uint8_t[]> tx_buffer_;
  std::vector<std::uint8_t> pending_;
  std::size_t pending_segment_ = 0;
  SockAddr pending_to_;
  bool blocked_ = false;
  std::vector<std::shared_ptr<ConnCore>> want_flush_;

  std::unique_ptr<std::uint8_t[]> rx_buffer_;
  // The receive operation between two waits; only one is ever started at a time.
  std::unique_ptr<ReceiveOp> spare_receive_;
  std::array<mmsghdr, recv_batch> rx_msgs_{};
  std::array<iovec, recv_batch> rx_iov_{};
  std::array<SockAddr, recv_batch> rx_from_{};
  std::vector<std::shared_ptr<ConnCore>> dirty_;
  bool processing_ = false;
  std::vector<std::function<void()>> delivered_waiters_;
};

// The endpoints started on one execution context, for close_endpoints().
class EndpointRegistry final : public asio::execution_context::service {
 public:
  using key_type = EndpointRegistry;
  static inline asio::execution_context::id id;

  explicit EndpointRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<EndpointCore>& endpoint);
  // The endpoints still alive.
  std::vector<std::shared_ptr<EndpointCore>> live();

 private:
  void shutdown() override {}

  std::mutex mutex_;
  std::vector<std::weak_ptr<EndpointCore>> endpoints_;
};

// Holds an endpoint open: the listener and every Link share one EndpointHold.
struct EndpointHold {
  std::shared_ptr<EndpointCore> core;

  explicit EndpointHold(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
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
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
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

extern std::atomic<std::size_t> live_connections;

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  ConnCore(EndpointCore& endpoint, bool is_client);
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;
  ~ConnCore();

  const Strand& strand() const { return strand_; }
  bool is_client() const { return is_client_; }
  WaitList& waiters() { return waiters_; }
  bool alive() const { return conn_ != nullptr; }
  bool handshake_done() const { return handshake_done_; }
  bool accepted() const { return accepted_; }
  void set_accepted() { accepted_ = true; }
  const std::string& error_text() const { return error_; }
  const std::vector<CidKey>& cids() const { return cids_; }

  Expected<void, IoError> start_client(std::shared_ptr<const ClientCrypto> crypto, const SockAddr& remote);
  bool start_server(const ngtcp2_pkt_hd& header, const SockAddr& remote,
                    std::shared_ptr<const ServerCrypto> crypto);

  // One datagram from `from`, received at `ts`.
  void on_datagram(const std::uint8_t* data, std::size_t length, const SockAddr& from, ngtcp2_tstamp ts);
  // After a batch of datagrams, a timer or a change of the endpoint: frees acknowledged data,
  // returns flow-control credit, sends what is due and wakes the waiters.
  void after_events();
  void flush();
  // While a hold is on (after_events waking its waiters, a posted write step and what its
  // completion resumes), a write or a credit update owes a flush instead of flushing at once,
  // and the release of the last hold pays what is owed. Within a hold the first write still
  // flushes at once, with the acknowledgements due, and later ones each time as many more have
  // come as before them, so the peer has work at once and a long run of writes leaves in a few
  // growing batches. Credit alone waits for the end of the hold (or rides with a write).
  void hold_flush() {
    if (flush_holds_++ == 0) {
      owed_ = 0;
      next_flush_at_ = 1;
    }
  }
  void release_flush() {
    if (--flush_holds_ == 0 && (owed_ > 0 || credit_owed_)) flush();
  }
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
    if (!post_credit) return count;
    if (sync::running_in_strand(strand_))
      return_credit();
    else
      asio::post(strand_, [self = shared_from_this()] { self->return_credit(); });
    return count;
  }

  // A client sends a PING whenever a third of the idle time-out has passed without an
  // ack-eliciting packet while `wanted` holds; a server leaves keep-alive to its clients.
  void set_keep_alive(bool wanted);

  // The owning Link is gone: deliver what was written, then close with an application
  // CONNECTION_CLOSE (0). `hold` keeps the endpoint open until then.
  void linger(std::shared_ptr<EndpointHold> hold);
  // True while the peer has not yet been given everything this connection took on for it: bytes
  // written and not acknowledged, an end of stream asked for and not acknowledged, and whatever
  // a lingering connection still does before it closes. A connection whose handshake is not
  // done owes nothing yet.
  bool owes_peer();
  // Closes with an application CONNECTION_CLOSE (code 0) and ends with `text`.
  void close_by_application(const std::string& text);
  // Ends at once with `text`, sending nothing.
  void die(std::string text);

  // For tests, acting as a peer that does what this layer never does.
  Expected<void, IoError> shutdown_stream(bool read, bool write, std::uint64_t code);
  Expected<void, IoError> open_extra_stream(bool bidi);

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
  ngtcp2_tstamp now() const { return clock_->now_ns(); }
  void on_read_error(int rv);
  std::string tls_failure_text();
  // Sends a CONNECTION_CLOSE with `error` unless the connection is closing or draining already,
  // and ends with `text`.
  void close_with(const ngtcp2_connection_close_error& error, std::string text);
  // The same for a failure `rv` of ngtcp2 itself.
  void close_with_liberr(int rv, std::string text);
  void release_quic();
  void reclaim();
  // Gives ngtcp2 back the flow-control credit of the bytes read since the last call.
  void return_credit();
  // After a write: flushes now, or owes the flush to the hold (see hold_flush).
  void flush_or_owe() {
    if (flush_holds_ > 0) {
      if (++owed_ < next_flush_at_) return;
      if (next_flush_at_ <= UINT32_MAX / 2) next_flush_at_ *= 2;
    }
    flush();
  }
  // After a write of `length` stream bytes with `flags`: notes whether the end went out.
  void note_fin(std::uint32_t flags, ngtcp2_ssize length) {
    if (!(flags & NGTCP2_WRITE_STREAM_FLAG_FIN) || fin_sent_ || tx_.sent() != tx_.end()) return;
    fin_sent_ = true;
    fin_with_last_byte_ = length > 0;
  }
  bool send_batch(std::size_t length, std::size_t segment, const ngtcp2_path& path);
  // Hands the `bytes` just written at `ts` to ngtcp2's pacing (see pacing_charge_min).
  void pace(ngtcp2_tstamp ts, std::size_t bytes);
  // True while an acknowledgement may wait for an answer (see ack_hold).
  bool holds_ack() const;
  // The size of the datagrams flush() writes now: the path's, and no more than the peer takes.
  std::size_t datagram_limit() const;
  // When that wait ends; 0 when nothing waits.
  ngtcp2_tstamp ack_hold_end() const;
  // ngtcp2's expiry, or later by up to ack_hold while an acknowledgement waits for an answer.
  ngtcp2_tstamp quic_expiry() const;
  void arm_timer();
  void on_timer();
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
  std::shared_ptr<const Clock> clock_;
  bool is_client_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::shared_ptr<const void> crypto_;  // keeps the credentials alive for the TLS session
  SockAddr remote_;
  std::vector<CidKey> cids_;

  bool handshake_done_ = false;
  bool handshake_news_ = false;
  // The handshake was over before the latest batch of events.
  bool established_ = false;
  bool accepted_ = false;
  bool flushing_ = false;
  // A flush was put off while an acknowledgement waits for an answer.
  bool flush_held_ = false;
  std::string error_;

  // The stream.
  std::int64_t stream_id_ = -1;
  std::vector<std::int64_t> foreign_streams_;
  std::uint64_t foreign_credit_ = 0;
  RxBytes rx_;
  bool rx_fin_ = false;
  // The time of the datagram being read, and of the one that completed the peer's stream.
  ngtcp2_tstamp rx_ts_ = 0;
  // Stream frames, and their bytes, received since this side last sent an acknowledgement, and
  // the time of the datagram that brought the first of them.
  std::uint32_t rx_data_since_ack_ = 0;
  std::uint64_t rx_bytes_since_ack_ = 0;
  ngtcp2_tstamp rx_first_unacked_ts_ = 0;
  ngtcp2_tstamp rx_fin_ts_ = UINT64_MAX;
  // An acknowledgement covering the peer's end of stream has gone out.
  bool rx_fin_acked_ = false;
  std::string rx_error_;
  SendBuffer tx_;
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
  std::unique_ptr<Timer> timer_;
  ngtcp2_tstamp timer_armed_ = UINT64_MAX;
  bool expiry_posted_ = false;
  // Bytes written and not yet handed to ngtcp2's pacing.
  std::size_t unpaced_bytes_ = 0;
  bool dirty_ = false;
  // Holds on the flush, the writes that owe it, the count of them that flushes next, and whether
  // returned credit owes it.
  std::uint32_t flush_holds_ = 0;
  std::uint32_t owed_ = 0;
  std::uint32_t next_flush_at_ = 1;
  bool credit_owed_ = false;

  // After the Link is gone.
  bool lingering_ = false;
  ngtcp2_tstamp delivered_at_ = UINT64_MAX;
  ngtcp2_tstamp linger_wake_ = UINT64_MAX;
  std::unique_ptr<Timer> linger_timer_;
  friend class EndpointCore;
};

}  // namespace lorq::quic::detail
