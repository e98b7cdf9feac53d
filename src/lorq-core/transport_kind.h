// The kinds of transport a route can use, as the wire names them.
#pragma once

#include <cstdint>
#include <string_view>

namespace lorq {

enum class TransportKind : std::uint32_t {
  Unspecified = 0,
  Quic = 1,
  Tcp = 2,
  Ipc = 3,
  WebSocket = 4,
};

std::string_view to_string(TransportKind kind);

}  // namespace lorq
