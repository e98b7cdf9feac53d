// What the inbound fuzz targets share: a transport that accepts every write and has nothing to
// read, a runner for the session's coroutines on one local io_context, and the input read as
// the packets of one byte stream.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "fuzz_sessions.h"
#include "fuzz_support.h"
#include "lorq-runtime/packet.h"
#include "lorq-runtime/transport.h"

namespace lorq::fuzz {

class StubTransport final : public TransportConnection {
 public:
  RuntimeTransportKind kind() const override { return RuntimeTransportKind::Quic; }
  RuntimeResult<std::optional<Packet>> try_read_packet() override { return std::optional<Packet>(); }
  asio::awaitable<RuntimeResult<Packet>> read_packet() override { co_return unexpected(closed()); }
  asio::awaitable<RuntimeStatus> write_packet(Packet) override { co_return RuntimeStatus(); }
  bool try_write_now(Packet&) override { return true; }
  WriteHomePtr write_home() const override { return nullptr; }
  asio::awaitable<RuntimeStatus> write_packets(std::vector<Packet>& packets, std::size_t& written) override {
    written = packets.size();
    co_return RuntimeStatus();
  }
  asio::awaitable<RuntimeStatus> close() override { co_return RuntimeStatus(); }
  void set_keep_alive(bool) override {}

 private:
  static RuntimeError closed() { return RuntimeError::transport_closed(RuntimeTransportKind::Quic, "stub"); }
};

// Runs the coroutine to its end; none of the targets' coroutines waits for anything.
template <class T>
T run(asio::awaitable<T> task) {
  static asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    if (error) mismatch("a session coroutine threw");
    out.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (!out) mismatch("a session coroutine did not finish");
  return std::move(*out);
}

// The packets of the input read as one stream, up to its first bad header or its end.
inline std::vector<Packet> stream_packets(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t max_packet_size = 1 << 20;
  std::vector<Packet> packets;
  PacketReadBuffer buffer;
  for (std::size_t at = 0;;) {
    auto step = buffer.take_buffered(max_packet_size);
    if (!step) return packets;
    if (*step) {
      packets.push_back(std::move(**step));
      continue;
    }
    if (at == size) return packets;
    const std::size_t count = std::min(size - at, buffer.scratch().size());
    std::memcpy(buffer.scratch().data(), data + at, count);
    buffer.append_from_scratch(count);
    at += count;
  }
}

}  // namespace lorq::fuzz
