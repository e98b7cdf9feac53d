// The flush of one QUIC connection: it writes the connection's packets in batches through the
// endpoint, hands what it wrote to ngtcp2's pacing, holds a lone acknowledgement back for an
// answer to carry it, and arms the connection's timer for what comes due next.
#include <cstring>

#include "lorq-transport-quic/conn_core.h"
#include "lorq-transport-quic/endpoint_core.h"

namespace lorq::quic::detail {

bool ConnCore::send_batch(std::size_t length, std::size_t segment, const ngtcp2_path& path) {
  if (length == 0) return true;
  return endpoint_->send(endpoint_->tx_buffer(), length, segment, path.remote) != SendOutcome::Blocked;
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
  if (ts < ack_hold_end()) {
    flush_held_ = true;
    arm_timer();
    return;
  }
  flush_held_ = false;
  flushing_ = true;
  stream_blocked_ = false;
  const std::size_t mtu = datagram_limit();
  const std::size_t max_packets = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / mtu, 1,
                                                          std::min(max_batch_segments, tx_buffer_size / mtu));
  std::uint8_t* const buffer = endpoint_->tx_buffer();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  std::size_t used = 0, in_batch = 0, segment = 0, total = 0, bytes = 0;
  bool blocked = false;
  int fatal_error = 0;

  while (total < max_packets) {
    std::array<ngtcp2_vec, max_stream_vecs> vec;
    std::size_t vec_count = 0;
    std::int64_t stream_id = -1;
    std::uint32_t flags = 0;
    if (stream_id_ >= 0 && !stream_blocked_ && !tx_stopped_ && !fin_sent_ &&
        (tx_.unsent() > 0 || fin_wanted_)) {
      bool all = false;
      vec_count = tx_.gather(vec.data(), vec.size(), all);
      stream_id = stream_id_;
      // What is left to send fits in this call's packet: the packet is finished in this call, as
      // asking for more would only cost a second call that adds nothing. Larger writes leave
      // ngtcp2 the choice of filling its packets.
      if (!all || tx_.unsent() >= mtu) flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (fin_wanted_ && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize stream_bytes = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, buffer + used, mtu, &stream_bytes,
                                                     flags, stream_id, vec.data(), vec_count, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        stream_blocked_ = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        tx_stopped_ = true;
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (stream_bytes > 0) tx_.advance(static_cast<std::uint64_t>(stream_bytes));
        note_fin(flags, stream_bytes);
        continue;
      }
      fatal_error = static_cast<int>(n);
      break;
    }
    if (stream_bytes >= 0) {
      tx_.advance(static_cast<std::uint64_t>(stream_bytes));
      note_fin(flags, stream_bytes);
    }
    if (n == 0) break;
    const auto size = static_cast<std::size_t>(n);
    ++total;
    bytes += size;
    if (in_batch > 0 && size > segment) {
      // A longer datagram cannot follow shorter segments: send the batch and start anew.
      if (!send_batch(used, segment, ps.path)) {
        blocked = true;
        break;
      }
      std::memmove(buffer, buffer + used, size);
      used = 0;
      in_batch = 0;
    }
    if (in_batch == 0) segment = size;
    used += size;
    ++in_batch;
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
  // What ngtcp2 writes once the acknowledgement is due carries it.
  if (total > 0 && ts >= ack_due(rx_first_unacked_ts_)) {
    rx_data_since_ack_ = 0;
    rx_bytes_since_ack_ = 0;
  }
  pace(ts, bytes);
  flushing_ = false;
  // A complete write at or after the acknowledgement's due time carried it.
  if (rx_fin_ && !rx_fin_acked_ && !blocked && fatal_error == 0 && ts >= ack_due(rx_fin_ts_)) rx_fin_acked_ = true;

  if (fatal_error != 0) {
    close_with_liberr(fatal_error, ngtcp2_strerror(fatal_error));
    return;
  }
  if (is_client_ && endpoint_->take_refused()) {
    on_refused();
    if (!conn_) return;
  }
  arm_timer();
}

void ConnCore::pace(ngtcp2_tstamp ts, std::size_t bytes) {
  unpaced_bytes_ += bytes;
  if (unpaced_bytes_ == 0) return;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  // ngtcp2's own rate: the congestion controller's, else the window over the round-trip time.
  double rate = stat.pacing_rate;
  if (rate <= 0 && stat.smoothed_rtt > 0)
    rate = static_cast<double>(stat.cwnd) / static_cast<double>(stat.smoothed_rtt) * 1.25;
  if (rate > 0 && static_cast<double>(unpaced_bytes_) / rate < static_cast<double>(pacing_charge_min)) return;
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  unpaced_bytes_ = 0;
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

bool ConnCore::holds_ack() const {
  return established_ && !lingering_ && rx_data_since_ack_ >= 1 && rx_data_since_ack_ <= ack_hold_max_frames &&
         rx_bytes_since_ack_ <= ack_hold_max_bytes &&
         tx_.unsent() == 0 && !(fin_wanted_ && !fin_sent_);
}

ngtcp2_tstamp ConnCore::ack_hold_end() const {
  if (!holds_ack()) return 0;
  return std::min(ngtcp2_conn_get_expiry(conn_), rx_ts_) + ack_hold;
}

ngtcp2_tstamp ConnCore::quic_expiry() const {
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  const ngtcp2_tstamp hold_end = ack_hold_end();
  // A held flush runs when the wait ends (at once if it has ended otherwise), whatever ngtcp2's
  // timers say: what it holds back (a stream reset, a credit update) has no timer of its own.
  if (flush_held_) return hold_end;
  return std::max(expiry, hold_end);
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
