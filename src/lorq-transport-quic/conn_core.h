// A connection of the QUIC engine: its ngtcp2_conn and TLS session, the buffers of its one
// bidirectional stream, its flush, its timers and its linger.
#pragma once

#include "lorq-transport-quic/engine.h"
#include "lorq-transport-quic/rx_bytes.h"

namespace lorq::quic::detail {

class ConnCore;
class EndpointCore;
struct EndpointHold;

enum class SendOutcome { Sent, Blocked, Dropped };

// What a connection asks of its endpoint: what it is made with, the settings it announces, the
// send buffer and the socket, the map of its connection IDs, and news of its handshake and its
// end. EndpointCore is the one endpoint; a test can put another under a connection.
class ConnEndpoint {
 public:
  virtual const Strand& strand() const = 0;
  virtual const std::shared_ptr<const Clock>& clock() const = 0;
  virtual TimerSource& timers() const = 0;

  virtual bool is_server() const = 0;
  virtual ngtcp2_duration idle_timeout() const = 0;
  virtual std::size_t max_udp_payload_size() const = 0;
  virtual const SockAddr& local() const = 0;

  // The buffer a flush writes its datagrams into, and the socket they go to.
  virtual std::uint8_t* tx_buffer() = 0;
  virtual bool send_blocked() const = 0;
  // Flushes `conn` again once the socket takes datagrams again.
  virtual void want_flush(std::shared_ptr<ConnCore> conn) = 0;
  virtual SendOutcome send(const std::uint8_t* data, std::size_t length, std::size_t segment,
                           const ngtcp2_addr& to) = 0;
  // Whether the peer's port refused datagrams since the last call.
  virtual bool take_refused() = 0;

  virtual void map_cid(const CidKey& key, const std::shared_ptr<ConnCore>& conn) = 0;
  virtual void unmap_cid(const CidKey& key) = 0;
  virtual void on_handshake_done(const std::shared_ptr<ConnCore>& conn) = 0;
  // The connection has ended.
  virtual void forget(ConnCore* conn) = 0;
  // The connection may owe its peer less now (see EndpointCore::when_delivered).
  virtual void check_delivered() = 0;

 protected:
  ~ConnEndpoint() = default;
};

extern std::atomic<std::size_t> live_connections;

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  ConnCore(ConnEndpoint& endpoint, bool is_client);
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
  // completion resumes, a caller's run of writes taken at once: Link::FlushHold), a write or a
  // credit update owes a flush instead of flushing at once, and the release of the last hold
  // pays what is owed. Within a hold the first write still flushes at once, with the
  // acknowledgements due, and later ones each time as many more have come as before them (up
  // to max_owed_writes, which bounds how long a write waits in a hold that lasts), so the peer
  // has work at once and a long run of writes leaves in a few growing batches; and any write
  // that leaves a datagram's worth waiting flushes, since waiting longer fills no datagram
  // better. Credit alone waits for the end of the hold (or rides with a write).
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
    if (flush_holds_ > 0 && tx_.unsent() < datagram_limit()) {
      if (++owed_ < next_flush_at_) return;
      next_flush_at_ = std::min(2 * next_flush_at_, max_owed_writes);
    }
    flush();
  }
  // After a write of `length` stream bytes with `flags`: notes whether the end went out.
  void note_fin(std::uint32_t flags, ngtcp2_ssize length) {
    if (!(flags & NGTCP2_WRITE_STREAM_FLAG_FIN) || fin_sent_ || tx_.sent() != tx_.end()) return;
    fin_sent_ = true;
    fin_with_last_byte_ = length > 0;
  }
  // What one flush wrote: its packets and their bytes, whether the socket blocked, and a
  // failure of ngtcp2 (0 for none).
  struct Written {
    std::size_t packets = 0;
    std::size_t bytes = 0;
    bool blocked = false;
    int fatal_error = 0;
  };
  // Writes the packets ngtcp2 has at `ts`, as many as its send quantum allows, in batches.
  Written write_packets(ngtcp2_tstamp ts);
  // One call of ngtcp2_conn_writev_stream at `ts` into `dest`, which has room for `size` bytes,
  // with the stream's data that waits: the size of the packet written, 0 when ngtcp2 has nothing
  // to write, NGTCP2_ERR_WRITE_MORE when the call is to be made again (the packet has room for
  // more, or the stream takes no more data for now), else a failure of ngtcp2.
  ngtcp2_ssize write_one_packet(std::uint8_t* dest, std::size_t size, ngtcp2_path* path, ngtcp2_tstamp ts);
  bool send_batch(const std::uint8_t* data, std::size_t length, std::size_t segment, const ngtcp2_path& path);
  // Hands the `bytes` just written at `ts` to ngtcp2's pacing (see pacing_charge_min).
  void pace(ngtcp2_tstamp ts, std::size_t bytes);
  // Nothing of its own to send, its handshake over and not lingering: an acknowledgement may
  // wait for an answer (see ack_hold).
  bool quiet() const {
    return established_ && !lingering_ && tx_.unsent() == 0 && !(fin_wanted_ && !fin_sent_);
  }
  // The size of the datagrams flush() writes now: the path's, and no more than the peer takes.
  std::size_t datagram_limit() const;
  // When the wait of an acknowledgement for an answer ends; 0 when nothing waits.
  ngtcp2_tstamp ack_hold_end() const;
  // ngtcp2's expiry, or later by up to ack_hold while an acknowledgement waits for an answer.
  ngtcp2_tstamp quic_expiry() const;
  void arm_timer();
  void on_timer();
  // True once the peer has acknowledged every queued byte and the end of the stream, or has
  // stopped the stream, or there is no stream.
  bool all_delivered();
  // How long this side may hold back the acknowledgement of a packet.
  ngtcp2_duration ack_delay();
  // The latest time by which this side acknowledges a packet received at `received`.
  ngtcp2_tstamp ack_due(ngtcp2_tstamp received) { return received + ack_delay(); }
  // While lingering: closes once everything is delivered and acknowledged, or sets the time of
  // the next look.
  void check_linger();

  ConnEndpoint* endpoint_;  // valid while the connection is alive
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
  std::string error_;

  // The stream.
  std::int64_t stream_id_ = -1;
  std::vector<std::int64_t> foreign_streams_;
  std::uint64_t foreign_credit_ = 0;
  RxBytes rx_;
  bool rx_fin_ = false;
  // The time of the datagram being read, and of the one that completed the peer's stream.
  ngtcp2_tstamp rx_ts_ = 0;
  // The stream frames received since this side last sent an acknowledgement.
  AckHold ack_hold_;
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
  Pacer pacer_;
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
