// The received bytes of a connection's stream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "lorq-core/bytes.h"

namespace lorq::quic::detail {

// Received stream bytes keep this much room once they have all been read; a larger backlog's
// room is released then.
inline constexpr std::size_t rx_retained_capacity = 256 * 1024;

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

}  // namespace lorq::quic::detail
