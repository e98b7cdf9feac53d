// The flush of one QUIC connection, in steps: it holds a lone acknowledgement back for an answer
// to carry it (AckHold), writes the connection's packets one call of ngtcp2 at a time into
// batches (BatchPacker) that go out through the endpoint, hands what it wrote to ngtcp2's pacing
// (Pacer), and arms the connection's timer for what comes due next.

#include "lorq-transport-quic/conn_core.h"
#include "lorq-transport-quic/endpoint_core.h"

namespace lorq::quic::detail {

bool ConnCore::send_batch(const std::uint8_t* data, std::size_t length, std::size_t segment,
                          const ngtcp2_path& path) {
  if (length == 0) return true;
  return endpoint_->send(data, length, segment, path.remote) != SendOutcome::Blocked;
}

void ConnCore::flush() {
  if (!conn_ || flushing_) return;
  owed_ = 0;
  credit_owed_ = false;
  if (endpoint_->send_blocked()) {
    endpoint_->want_flush(shared_from_this());
    return;
  }
  const ngtcp2_tstamp ts = now();
  if (ack_hold_.hold(ts, ack_hold_end())) {
    arm_timer();
    return;
  }
  flushing_ = true;
  stream_blocked_ = false;
  const Written written = write_packets(ts);
  if (written.packets > 0) ack_hold_.on_written(ts, ack_delay());
  pace(ts, written.bytes);
  flushing_ = false;
  // A complete write at or after the acknowledgement's due time carried it.
  if (rx_fin_ && !rx_fin_acked_ && !written.blocked && written.fatal_error == 0 && ts >= ack_due(rx_fin_ts_))
    rx_fin_acked_ = true;

  if (written.fatal_error != 0) {
    close_with_liberr(written.fatal_error, ngtcp2_strerror(written.fatal_error));
    return;
  }
  if (is_client_ && endpoint_->take_refused()) {
    on_refused();
    if (!conn_) return;
  }
  arm_timer();
}

ConnCore::Written ConnCore::write_packets(ngtcp2_tstamp ts) {
  const std::size_t mtu = datagram_limit();
  const std::size_t max_packets = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / mtu, 1,
                                                          std::min(max_batch_segments, tx_buffer_size / mtu));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  BatchPacker batch(endpoint_->tx_buffer(), tx_buffer_size, mtu, max_batch_segments);
  const auto send = [this, &ps](const std::uint8_t* data, std::size_t length, std::size_t segment) {
    return send_batch(data, length, segment, ps.path);
  };
  Written written;
  while (written.packets < max_packets) {
    const ngtcp2_ssize n = write_one_packet(batch.next(), mtu, &ps.path, ts);
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n < 0) {
      written.fatal_error = static_cast<int>(n);
      break;
    }
    if (n == 0) break;
    const auto size = static_cast<std::size_t>(n);
    ++written.packets;
    written.bytes += size;
    if (!batch.add(size, send)) {
      written.blocked = true;
      break;
    }
  }
  if (!written.blocked) written.blocked = !batch.finish(send);
  return written;
}

ngtcp2_ssize ConnCore::write_one_packet(std::uint8_t* dest, std::size_t size, ngtcp2_path* path, ngtcp2_tstamp ts) {
  std::array<ngtcp2_vec, max_stream_vecs> vec;
  std::size_t vec_count = 0;
  std::int64_t stream_id = -1;
  std::uint32_t flags = 0;
  if (stream_id_ >= 0 && !stream_blocked_ && !tx_stopped_ && !fin_sent_ && (tx_.unsent() > 0 || fin_wanted_)) {
    bool all = false;
    vec_count = tx_.gather(vec.data(), vec.size(), all);
    stream_id = stream_id_;
    // What is left to send fits in this call's packet: the packet is finished in this call, as
    // asking for more would only cost a second call that adds nothing. Larger writes leave
    // ngtcp2 the choice of filling its packets.
    if (!all || tx_.unsent() >= size) flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin_wanted_ && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  }
  ngtcp2_pkt_info info{};
  ngtcp2_ssize stream_bytes = -1;
  const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, path, &info, dest, size, &stream_bytes, flags, stream_id,
                                                   vec.data(), vec_count, ts);
  if (n < 0) {
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      stream_blocked_ = true;
      return NGTCP2_ERR_WRITE_MORE;
    }
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      tx_stopped_ = true;
      return NGTCP2_ERR_WRITE_MORE;
    }
    if (n == NGTCP2_ERR_WRITE_MORE) {
      if (stream_bytes > 0) tx_.advance(static_cast<std::uint64_t>(stream_bytes));
      note_fin(flags, stream_bytes);
    }
    return n;
  }
  if (stream_bytes >= 0) {
    tx_.advance(static_cast<std::uint64_t>(stream_bytes));
    note_fin(flags, stream_bytes);
  }
  return n;
}

void ConnCore::pace(ngtcp2_tstamp ts, std::size_t bytes) {
  if (!pacer_.add(bytes)) return;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  if (!pacer_.charge(Pacer::rate(stat))) return;
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

std::size_t ConnCore::datagram_limit() const {
  std::size_t limit = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // Where the loopback route's size is set and shaping is off, ngtcp2 answers that size whatever
  // the peer announced, while it writes no packet above the peer's max_udp_payload_size.
  if (const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
      remote && remote->max_udp_payload_size > 0)
    limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, remote->max_udp_payload_size));
  return established_ ? limit : std::min(limit, handshake_udp_payload);
}

ngtcp2_tstamp ConnCore::ack_hold_end() const {
  return ack_hold_.end(quiet(), [this] { return ngtcp2_conn_get_expiry(conn_); }, rx_ts_);
}

ngtcp2_tstamp ConnCore::quic_expiry() const {
  return ack_hold_.timer(ngtcp2_conn_get_expiry(conn_), ack_hold_end());
}

// The timer moves only to an earlier time: a later expiry is left to the armed timer, which
// re-arms when it fires early. Each move of a real timer costs a system call, and ngtcp2's
// expiry moves on nearly every packet. A due expiry is posted instead.
void ConnCore::arm_timer() {
  if (!conn_) return;
  const ngtcp2_tstamp expiry = std::min(quic_expiry(), linger_wake_);
  if (expiry == UINT64_MAX) return;
  const ngtcp2_tstamp now = this->now();
  if (expiry <= now) {
    if (!expiry_posted_) {
      expiry_posted_ = true;
      asio::post(strand_, [self = shared_from_this()] {
        self->expiry_posted_ = false;
        self->on_timer();
      });
    }
    return;
  }
  if (expiry >= timer_armed_) return;
  timer_armed_ = expiry;
  timer_->arm(expiry, [self = shared_from_this(), expiry] {
    if (self->timer_armed_ != expiry) return;
    self->timer_armed_ = UINT64_MAX;
    self->on_timer();
  });
}

void ConnCore::on_timer() {
  if (!conn_) return;
  const ngtcp2_tstamp now = this->now();
  if (quic_expiry() > now) {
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
    close_with_liberr(rv, ngtcp2_strerror(rv));
    return;
  }
  after_events();
}

}  // namespace lorq::quic::detail
