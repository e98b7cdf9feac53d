// The bytes queued on a stream's send half. QUIC does not copy stream data: what was handed to
// it stays here until the peer has acknowledged it. Bytes are kept as the chunks they were
// queued in (large writes without a copy; small ones joined while unsent); a cursor marks the
// first byte not yet handed over.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "lorq-core/bytes.h"

namespace lorq::quic {

class SendBuffer {
 public:
  // Small writes join the last queued chunk while it is unsent and below this size.
  static constexpr std::size_t coalesce_limit = 64 * 1024;

  // Stream offsets: everything below acked() was acknowledged, below sent() handed over, below
  // end() queued.
  std::uint64_t end() const { return end_; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t acked() const { return acked_; }
  std::uint64_t unsent() const { return end_ - sent_; }
  // The bytes kept, acknowledged ones included until reclaim().
  std::uint64_t held() const { return end_ - base_; }

  // Appends `bytes`, taking them (a small write is copied into the last chunk instead).
  void queue(ByteVector& bytes) {
    if (bytes.empty()) return;
    const std::size_t size = bytes.size();
    if (!chunks_.empty() && size < coalesce_limit && end_ - chunks_.back().size() >= sent_ &&
        chunks_.back().size() + size <= coalesce_limit) {
      chunks_.back().insert(chunks_.back().end(), bytes.begin(), bytes.end());
    } else {
      chunks_.push_back(std::move(bytes));
    }
    end_ += size;
  }

  // Describes the unsent bytes in at most `max` pieces (anything with `base` and `len`); `all`
  // tells whether they reach the end of the queue.
  template <class Vec>
  std::size_t gather(Vec* out, std::size_t max, bool& all) {
    std::size_t count = 0;
    std::size_t chunk = cursor_chunk_;
    std::size_t offset = cursor_offset_;
    while (chunk < chunks_.size() && count < max) {
      ByteVector& bytes = chunks_[chunk];
      out[count].base = bytes.data() + offset;
      out[count].len = bytes.size() - offset;
      ++count;
      ++chunk;
      offset = 0;
    }
    all = chunk == chunks_.size();
    return count;
  }

  // The first `length` unsent bytes were handed over.
  void advance(std::uint64_t length) {
    length = std::min(length, unsent());
    sent_ += length;
    while (length > 0) {
      const std::size_t rest = chunks_[cursor_chunk_].size() - cursor_offset_;
      if (length >= rest) {
        length -= rest;
        ++cursor_chunk_;
        cursor_offset_ = 0;
      } else {
        cursor_offset_ += static_cast<std::size_t>(length);
        length = 0;
      }
    }
  }

  // The peer acknowledged the bytes below `offset` (acknowledgements may come in any order;
  // only the contiguous prefix counts).
  void ack_to(std::uint64_t offset) { acked_ = std::max(acked_, std::min(offset, sent_)); }

  // Frees the chunks that are acknowledged in full.
  void reclaim() {
    while (!chunks_.empty() && base_ + chunks_.front().size() <= acked_) {
      base_ += chunks_.front().size();
      chunks_.pop_front();
      if (cursor_chunk_ > 0) --cursor_chunk_;
    }
  }

  // Drops every byte: the stream no longer needs them (it is gone, or its connection is).
  void discard() {
    chunks_.clear();
    base_ = sent_ = end_;
    cursor_chunk_ = cursor_offset_ = 0;
  }

 private:
  std::deque<ByteVector> chunks_;
  std::uint64_t base_ = 0;  // the stream offset of chunks_.front()
  std::uint64_t sent_ = 0;
  std::uint64_t end_ = 0;
  std::uint64_t acked_ = 0;
  std::size_t cursor_chunk_ = 0;
  std::size_t cursor_offset_ = 0;
};

}  // namespace lorq::quic
