// What one connection holds of what its peer sent and its host has not taken yet: the packets
// queued for its sessions and its control reader, and those buffered for sessions announced but
// not registered yet. Each packet counts as its 40 header bytes, its metadata and its body, as
// the pre-registration limits count it.
//
// The connection driver charges a packet when it queues or buffers it; whoever takes a packet
// off a queue (or drops it unread) releases it. Once the count is above `high_mark` the driver
// stops reading the transport, so the transport's own flow control stops the peer; it reads
// again once the takers have brought the count down to `low_mark`. Writes are not held up
// meanwhile. One stream carries every session of a connection, so a session whose packets are
// not taken holds back the others once the budget is spent.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "lorq-runtime/packet.h"
#include "lorq-runtime/sync/wait_list.h"

namespace lorq {

class InboundBudget {
 public:
  // Above this the driver stops reading. One packet may take it further (a packet is read
  // whole), so a connection holds at most this plus its largest packet, beside what the
  // transport buffers within its flow-control windows.
  static constexpr std::uint64_t high_mark = 16ull << 20;
  // The driver reads again once the count is this or less: half the high mark, so that a host
  // that takes packets one by one wakes the driver once per several MiB rather than per packet.
  static constexpr std::uint64_t low_mark = 8ull << 20;

  // What a held packet counts: 40 + metadata length + body length.
  static std::uint64_t cost(const Packet& packet) {
    return std::uint64_t{packet_header_size} + packet.metadata.size() + packet.body.size();
  }

  InboundBudget() = default;
  InboundBudget(const InboundBudget&) = delete;
  InboundBudget& operator=(const InboundBudget&) = delete;

  std::uint64_t held() const { return held_.load(std::memory_order_acquire); }
  // The most the connection has held at once.
  std::uint64_t peak() const { return peak_.load(std::memory_order_acquire); }
  bool spent() const { return held() > high_mark; }
  // The driver's reader waits for room: it reads nothing until the takers bring the count down
  // to the low mark.
  bool reader_waits() const {
    std::lock_guard lock(mutex_);
    return waiter_ != nullptr;
  }

  // By the driver only.
  void charge(std::uint64_t bytes) {
    const std::uint64_t now = held_.fetch_add(bytes, std::memory_order_acq_rel) + bytes;
    if (now > peak_.load(std::memory_order_relaxed)) peak_.store(now, std::memory_order_release);
  }
  void charge(const Packet& packet) { charge(cost(packet)); }

  // From any thread. The release that brings the count down to the low mark wakes a waiting
  // driver.
  void release(std::uint64_t bytes) {
    const std::uint64_t before = held_.fetch_sub(bytes, std::memory_order_acq_rel);
    if (before <= low_mark || before - bytes > low_mark) return;
    sync::WaitNodePtr waiter;
    {
      std::lock_guard lock(mutex_);
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->finish({});
  }
  void release(const Packet& packet) { release(cost(packet)); }

  // Completes once the count is at the low mark or under, at once when it is already. One
  // waiter at a time (the driver's reader). Completion signature void(std::error_code);
  // operation_aborted when cancelled first.
  template <class Token>
  auto async_wait_room(Token&& token) {
    return sync::async_wait([this](sync::WaitNodePtr node) { enlist(std::move(node)); }, std::forward<Token>(token));
  }

 private:
  // Under the lock, so that a release that crosses the low mark either finds the waiter or
  // happened before this test and is seen by it.
  void enlist(sync::WaitNodePtr node) {
    std::unique_lock lock(mutex_);
    if (held_.load(std::memory_order_acquire) <= low_mark) {
      lock.unlock();
      node->finish({});
      return;
    }
    waiter_ = std::move(node);
  }

  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> peak_{0};
  mutable std::mutex mutex_;
  sync::WaitNodePtr waiter_;
};

}  // namespace lorq
