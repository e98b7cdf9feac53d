// The parts of a connection's flush that hold no connection: the hold of a lone acknowledgement
// for an answer to carry it, the charge of written bytes to ngtcp2's pacing, and the packing of
// one flush's datagrams into batches for the socket. Each is a plain value: the time comes in as
// an argument, read by the connection once per flush, and what ngtcp2 knows comes in as numbers.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lorq::quic::detail {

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

// The stream frames received since this side last sent an acknowledgement, and whether a flush
// waits for an answer to carry that acknowledgement (see ack_hold).
class AckHold {
 public:
  // A stream frame of `length` bytes came in the datagram received at `received`.
  void on_stream_frame(std::uint64_t length, ngtcp2_tstamp received) {
    if (frames_++ == 0) first_ = received;
    bytes_ += length;
  }

  // Packets were written at `now`. What ngtcp2 writes once the acknowledgement is due carries
  // it; it is due `ack_delay` after the datagram that brought the first frame it covers.
  void on_written(ngtcp2_tstamp now, ngtcp2_duration ack_delay) {
    if (now < first_ + ack_delay) return;
    frames_ = 0;
    bytes_ = 0;
  }

  // When the wait for an answer ends, or 0 when nothing waits. Only a connection that is
  // `quiet` waits: its handshake was over before the latest events, it is not lingering, and it
  // has nothing of its own to send. `expiry()` answers ngtcp2's next expiry, asked only when
  // something waits, and `last_received` is the time of the latest datagram.
  template <class Expiry>
  ngtcp2_tstamp end(bool quiet, Expiry&& expiry, ngtcp2_tstamp last_received) const {
    if (!quiet || frames_ < 1 || frames_ > ack_hold_max_frames || bytes_ > ack_hold_max_bytes) return 0;
    return std::min<ngtcp2_tstamp>(expiry(), last_received) + ack_hold;
  }

  // Whether a flush at `now` is put off, the wait ending at `end`.
  bool hold(ngtcp2_tstamp now, ngtcp2_tstamp end) {
    held_ = now < end;
    return held_;
  }
  bool held() const { return held_; }

  // When the connection's timer is due, given ngtcp2's `expiry` and the wait's `end`: ngtcp2's
  // expiry, or later by up to ack_hold while an acknowledgement waits for an answer.
  ngtcp2_tstamp timer(ngtcp2_tstamp expiry, ngtcp2_tstamp end) const {
    // A held flush runs when the wait ends (at once if it has ended otherwise), whatever ngtcp2's
    // timers say: what it holds back (a stream reset, a credit update) has no timer of its own.
    if (held_) return end;
    return std::max(expiry, end);
  }

 private:
  std::uint32_t frames_ = 0;
  std::uint64_t bytes_ = 0;
  // When the datagram that brought the first of the frames was received.
  ngtcp2_tstamp first_ = 0;
  // A flush was put off while an acknowledgement waits for an answer.
  bool held_ = false;
};

// ngtcp2 lets a packet out while the pacing time it set is at most a millisecond ahead, so a
// time set less than that ahead holds nothing back; it only shows as an expiry due at once,
// which cost a pass of the connection through the executor's queue (and the event loop one
// more poll) after nearly every small flush. Bytes written are therefore handed to ngtcp2's
// pacing, which may be done after several writes, once they take this long at its pacing rate.
inline constexpr ngtcp2_duration pacing_charge_min = NGTCP2_MILLISECONDS / 2;

// The bytes written and not yet handed to ngtcp2's pacing (see pacing_charge_min).
class Pacer {
 public:
  // ngtcp2's own rate, in bytes a nanosecond: the congestion controller's, else the window over
  // the round-trip time; 0 while neither is known.
  static double rate(const ngtcp2_conn_stat& stat) {
    double rate = stat.pacing_rate;
    if (rate <= 0 && stat.smoothed_rtt > 0)
      rate = static_cast<double>(stat.cwnd) / static_cast<double>(stat.smoothed_rtt) * 1.25;
    return rate;
  }

  // `bytes` more were written; true while any wait to be handed over.
  bool add(std::size_t bytes) {
    unpaced_ += bytes;
    return unpaced_ > 0;
  }

  // Whether the bytes waiting are handed to ngtcp2's pacing now, at `rate` (0 when unknown: at
  // once); they are forgotten when they are.
  bool charge(double rate) {
    if (rate > 0 && static_cast<double>(unpaced_) / rate < static_cast<double>(pacing_charge_min)) return false;
    unpaced_ = 0;
    return true;
  }

  std::size_t unpaced() const { return unpaced_; }

 private:
  std::size_t unpaced_ = 0;
};

// The datagrams of one flush, packed into the send buffer as batches for one send each: the
// datagrams of a batch have one size, but the last may be shorter. A batch is sent once a
// shorter datagram ends it, once it holds `max_segments`, or once the buffer has no room left
// for another datagram of `datagram_limit` bytes; and when a longer datagram comes, the batch
// before it is sent and the longer one starts the next.
class BatchPacker {
 public:
  BatchPacker(std::uint8_t* buffer, std::size_t capacity, std::size_t datagram_limit, std::size_t max_segments)
      : buffer_(buffer), capacity_(capacity), limit_(datagram_limit), max_segments_(max_segments) {}

  // Where the next datagram is written, with room for datagram_limit bytes.
  std::uint8_t* next() const { return buffer_ + used_; }

  // The datagram of `size` bytes just written at next() joins the packing. Every batch that is
  // complete goes to `send(data, length, segment)`, which answers false when the socket is
  // blocked; then so does add, and the packing is over.
  template <class Send>
  bool add(std::size_t size, Send&& send) {
    if (in_batch_ > 0 && size > segment_) {
      // A longer datagram cannot follow shorter segments: send the batch and start anew.
      if (!send(buffer_, used_, segment_)) return false;
      std::memmove(buffer_, buffer_ + used_, size);
      used_ = 0;
      in_batch_ = 0;
    }
    if (in_batch_ == 0) segment_ = size;
    used_ += size;
    ++in_batch_;
    if (size < segment_ || in_batch_ == max_segments_ || used_ + limit_ > capacity_) {
      if (!send(buffer_, used_, segment_)) return false;
      used_ = 0;
      in_batch_ = 0;
    }
    return true;
  }

  // Sends the batch still open, if there is one; false when the socket is blocked.
  template <class Send>
  bool finish(Send&& send) {
    if (in_batch_ == 0) return true;
    return send(buffer_, used_, segment_);
  }

 private:
  std::uint8_t* buffer_;
  std::size_t capacity_;
  std::size_t limit_;
  std::size_t max_segments_;
  std::size_t used_ = 0;
  std::size_t in_batch_ = 0;
  std::size_t segment_ = 0;
};

}  // namespace lorq::quic::detail
