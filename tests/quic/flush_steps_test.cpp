// The plain values of a connection's flush, on plain numbers: when a lone acknowledgement waits
// for an answer, when written bytes are handed to ngtcp2's pacing, and where the datagrams of a
// flush are cut into batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lorq-transport-quic/flush_steps.h"

namespace {

using lorq::quic::detail::ack_hold;
using lorq::quic::detail::ack_hold_max_bytes;
using lorq::quic::detail::ack_hold_max_frames;
using lorq::quic::detail::AckHold;
using lorq::quic::detail::BatchPacker;
using lorq::quic::detail::Pacer;

// Feeds tables of plain numbers to AckHold, Pacer and BatchPacker, without sockets or a running
// clock: times, rates and the send callback are passed in. Each row gets a fresh object, and
// SCOPED_TRACE puts the row's name into a failure. For AckHold, received frames are counted first,
// end() gives the moment the wait is over, hold() decides on it, and on_written() can start the
// count afresh. The largest timestamp, defined here, means that ngtcp2 has no timer running.
constexpr ngtcp2_tstamp no_expiry = UINT64_MAX;

// ngtcp2's expiry for AckHold::end, as a function that answers `t`.
auto expiry_at(ngtcp2_tstamp t) {
  return [t] { return t; };
}

// The expected end is ack_hold after the earlier of the last datagram and ngtcp2's expiry: with
// 1700 and 1200 it is 1200 + ack_hold. Too many frames, too many bytes or data of its own to send
// give 0, no wait.
TEST(AckHold, WaitsOnlyForAFewSmallFramesOnAQuietConnection) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> frames;  // the lengths of the frames received, all at 1000
    bool quiet;
    ngtcp2_tstamp expiry, last_received;
    ngtcp2_tstamp end;  // when the wait ends, 0 for none
  };
  // The rows are built from the limits themselves, so they follow a change of either. With
  // parentheses the vector holds max_frames lengths of 10; braces would make it two lengths. Those
  // frames together must stay within ack_hold_max_bytes, or the row would hit the byte limit
  // instead.
  const std::uint64_t max_frames = ack_hold_max_frames;
  const std::vector<Case> cases = {
      {"nothing received", {}, true, no_expiry, 1000, 0},
      {"one request", {40}, true, no_expiry, 1000, 1000 + ack_hold},
      {"from the latest datagram", {40}, true, no_expiry, 1700, 1700 + ack_hold},
      {"no_expiry past ngtcp2's timer by more than the hold", {40}, true, 1200, 1700, 1200 + ack_hold},
      {"something of its own to send", {40}, false, no_expiry, 1000, 0},
      {"as many frames as it holds", std::vector<std::uint64_t>(max_frames, 10), true, no_expiry, 1000, 1000 + ack_hold},
      {"one frame more", std::vector<std::uint64_t>(max_frames + 1, 10), true, no_expiry, 1000, 0},
      {"as many bytes as it holds", {ack_hold_max_bytes}, true, no_expiry, 1000, 1000 + ack_hold},
      {"one byte more", {ack_hold_max_bytes - 1, 2}, true, no_expiry, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AckHold hold;
    // The frames are all stamped 1000, so the rows with 1700 show that the end follows
    // last_received and not the time of the frames.
    for (std::uint64_t length : c.frames) hold.on_stream_frame(length, 1000);
    EXPECT_EQ(hold.end(c.quiet, expiry_at(c.expiry), c.last_received), c.end);
  }
}

TEST(AckHold, AHeldFlushRunsWhenTheWaitEndsWhateverNgtcp2Says) {
  struct Case {
    std::string name;
    ngtcp2_tstamp now, end, expiry;
    bool held;
    ngtcp2_tstamp timer;
  };
  // The end itself no longer counts as waiting: now 2000 with end 2000 is not held. While held,
  // the timer is the end, whether ngtcp2 is due at 800 or 9000. Otherwise it is the later of the
  // two: 2000 against 800, 9000 against 2000.
  const std::vector<Case> cases = {
      {"held, ngtcp2 due earlier", 500, 2000, 800, true, 2000},
      {"held, ngtcp2 due later", 500, 2000, 9000, true, 2000},
      {"the wait is over", 2000, 2000, 800, false, 2000},
      {"the wait is over, ngtcp2 due later", 2500, 2000, 9000, false, 9000},
      {"nothing waits", 500, 0, 800, false, 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AckHold hold;
    hold.on_stream_frame(40, 100);
    // hold() has to come first, since held() and timer() depend on what it decided: for end 2000
    // and expiry 9000 the timer is 2000 when held and 9000 when not.
    EXPECT_EQ(hold.hold(c.now, c.end), c.held);
    EXPECT_EQ(hold.held(), c.held);
    EXPECT_EQ(hold.timer(c.expiry, c.end), c.timer);
  }
}

TEST(AckHold, APacketWrittenOnceTheAcknowledgementIsDueReleasesIt) {
  struct Case {
    std::string name;
    ngtcp2_tstamp written;  // frames received at 1000, due 100 later
    bool released;
  };
  const std::vector<Case> cases = {
      {"before it is due", 1099, false},
      {"when it is due", 1100, true},
      {"after", 5000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AckHold hold;
    hold.on_stream_frame(40, 1000);
    hold.on_stream_frame(40, 1050);
    // The 100 runs from the first frame at 1000, not from the second at 1050, so a packet written
    // at 1100 already carries the due acknowledgement.
    hold.on_written(c.written, 100);
    EXPECT_EQ(hold.end(true, expiry_at(no_expiry), 1050) == 0, c.released);
    // The rest needs a count that has started over, which only a release brings.
    if (!c.released) continue;
    // The next frame starts a new count: a fifth frame overall no longer ends the wait, and the
    // acknowledgement is due from that frame's datagram.
    for (std::uint32_t i = 0; i < ack_hold_max_frames; ++i) hold.on_stream_frame(40, 6000 + i);
    EXPECT_EQ(hold.end(true, expiry_at(no_expiry), 6010), 6010 + ack_hold);
    // The new count is due 100 after its first frame at 6000, so 6099 leaves the wait in place and
    // 6100 ends it.
    hold.on_written(6099, 100);
    EXPECT_NE(hold.end(true, expiry_at(no_expiry), 6010), ngtcp2_tstamp{0});
    hold.on_written(6100, 100);
    EXPECT_EQ(hold.end(true, expiry_at(no_expiry), 6010), ngtcp2_tstamp{0});
  }
}

TEST(Pacer, RateIsTheControllersElseTheWindowOverTheRoundTrip) {
  struct Case {
    std::string name;
    double pacing_rate;
    std::uint64_t cwnd;
    ngtcp2_duration smoothed_rtt;
    double rate;
  };
  // Without a controller's rate it is 1.25 * 12000 / 10000 = 1.5 bytes a nanosecond. A round trip
  // of 0 means not yet measured and gives 0, which also avoids dividing by it.
  const std::vector<Case> cases = {
      {"the controller's", 2.0, 12000, 10000, 2.0},
      {"the window over the round trip, a quarter more", 0, 12000, 10000, 1.5},
      {"neither known", 0, 12000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ngtcp2_conn_stat stat{};
    stat.pacing_rate = c.pacing_rate;
    stat.cwnd = c.cwnd;
    stat.smoothed_rtt = c.smoothed_rtt;
    EXPECT_DOUBLE_EQ(Pacer::rate(stat), c.rate);
  }
}

TEST(Pacer, BytesAreHandedOverOnceTheyTakeHalfAMillisecondAtTheRate) {
  struct Case {
    std::string name;
    double rate;  // bytes a nanosecond
    std::vector<std::size_t> writes;
    std::vector<bool> charged;  // after each write
    std::size_t unpaced;        // after the last
  };
  // Half a millisecond is 500,000 ns. At 1 byte/ns, 300,000 + 199,999 falls one byte short, the
  // next byte completes it, and the 10 after that start a new sum. At 1.25 bytes/ns it takes
  // 625,000 bytes, at 0.001 only 500.
  const std::vector<Case> cases = {
      {"rate unknown: at once", 0, {1200, 1200}, {true, true}, 0},
      {"nothing written: nothing to hand over", 0, {0}, {false}, 0},
      {"1 byte/ns: short of half a millisecond", 1.0, {499'999}, {false}, 499'999},
      {"1 byte/ns: gathered until half a millisecond", 1.0, {300'000, 199'999, 1, 10}, {false, false, true, false}, 10},
      {"10 Gbit/s: a datagram holds nothing back", 1.25, {1200, 1200}, {false, false}, 2400},
      {"1 MB/s: a datagram takes longer", 0.001, {1200}, {true}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pacer pacer;
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      // charge() is asked only if add() returned true; handing over sets the gathered bytes back
      // to 0.
      const bool charged = pacer.add(c.writes[i]) && pacer.charge(c.rate);
      EXPECT_EQ(charged, c.charged[i]) << "write " << i;
    }
    EXPECT_EQ(pacer.unpaced(), c.unpaced);
  }
}

// A batch holds datagrams of one segment size, of which only the last may be shorter. A longer
// datagram cannot join, so the batch before it is sent and the datagram moves to the front of the
// buffer.
TEST(BatchPacker, CutsBatchesAtASizeChangeTheSegmentLimitAndTheBufferEnd) {
  // A batch as sent: its segment size and its bytes.
  struct Sent {
    std::size_t segment;
    std::vector<std::uint8_t> bytes;
    bool operator==(const Sent&) const = default;
  };
  // A batch as expected: its segment size and its datagrams, by their index in `sizes`.
  struct Batch {
    std::size_t segment;
    std::vector<std::size_t> datagrams;
  };
  // Tells which call reported the refusal, since both add() and finish() can send.
  enum class End { Finished, BlockedInAdd, BlockedInFinish };
  struct Case {
    std::string name;
    std::size_t capacity, limit, max_segments;
    std::vector<std::size_t> sizes;
    std::vector<Batch> batches;  // in the order sent, the one finish() sends last
    End end;                     // the socket refuses the last batch unless Finished
  };
  // In the 3000-byte row two datagrams leave 600 bytes, less than the limit of 1200, so the batch
  // goes out at once. In the 2000-byte row the 1200 bytes move to the front, leave 800 and are
  // sent alone.
  const std::vector<Case> cases = {
      {"one size, sent at the end", 65000, 1200, 64, {1200, 1200, 1200}, {{1200, {0, 1, 2}}}, End::Finished},
      {"a shorter datagram ends the batch", 65000, 1200, 64, {1200, 1200, 500, 1200},
       {{1200, {0, 1, 2}}, {1200, {3}}}, End::Finished},
      {"a longer one starts the next", 65000, 1200, 64, {500, 500, 1200, 1200}, {{500, {0, 1}}, {1200, {2, 3}}},
       End::Finished},
      {"the segment limit", 65000, 1200, 3, {1200, 1200, 1200, 1200}, {{1200, {0, 1, 2}}, {1200, {3}}},
       End::Finished},
      {"no room for another datagram", 3000, 1200, 64, {1200, 1200, 1200}, {{1200, {0, 1}}, {1200, {2}}},
       End::Finished},
      {"a longer one that fills the buffer alone", 2000, 1200, 64, {500, 1200, 300},
       {{500, {0}}, {1200, {1}}, {300, {2}}}, End::Finished},
      {"blocked on a size change", 65000, 1200, 64, {500, 1200, 1200}, {{500, {0}}}, End::BlockedInAdd},
      {"blocked at the end", 65000, 1200, 64, {1200, 1200}, {{1200, {0, 1}}}, End::BlockedInFinish},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buffer(c.capacity);
    BatchPacker packer(buffer.data(), buffer.size(), c.limit, c.max_segments);
    std::vector<Sent> sent;
    const auto send = [&](const std::uint8_t* data, std::size_t length, std::size_t segment) {
      EXPECT_EQ(data, buffer.data());
      sent.push_back(Sent{segment, std::vector<std::uint8_t>(data, data + length)});
      // A refused batch is recorded too, so in the blocked rows the last expected batch is the one
      // the socket turned down.
      return c.end == End::Finished || sent.size() < c.batches.size();
    };
    End end = End::Finished;
    for (std::size_t i = 0; i < c.sizes.size() && end == End::Finished; ++i) {
      // The size of a datagram is not known before it is written, so the packer must have room for
      // a full limit at next() each time.
      ASSERT_LE(packer.next() + c.limit, buffer.data() + buffer.size()) << "datagram " << i;
      // Each datagram's bytes name it, so a datagram moved to the front is seen where it lands.
      std::fill_n(packer.next(), c.sizes[i], static_cast<std::uint8_t>(i + 1));
      if (!packer.add(c.sizes[i], send)) end = End::BlockedInAdd;
    }
    if (end == End::Finished && !packer.finish(send)) end = End::BlockedInFinish;
    EXPECT_EQ(end, c.end);
    std::vector<Sent> expected;
    for (const Batch& b : c.batches) {
      Sent batch{b.segment, {}};
      for (std::size_t i : b.datagrams) batch.bytes.insert(batch.bytes.end(), c.sizes[i], static_cast<std::uint8_t>(i + 1));
      expected.push_back(std::move(batch));
    }
    EXPECT_EQ(sent, expected);
  }
}

}  // namespace
