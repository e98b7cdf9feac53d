/*
 * Gives each enumerator its own name as static text; a value cast from outside the enumerators,
 * such as 9, comes out as "Unspecified".
 */
#include "lorq-core/transport_kind.h"

namespace lorq {

std::string_view to_string(TransportKind kind) {
  switch (kind) {
    case TransportKind::Unspecified: return "Unspecified";
    case TransportKind::Quic: return "Quic";
    case TransportKind::Tcp: return "Tcp";
    case TransportKind::Ipc: return "Ipc";
    case TransportKind::WebSocket: return "WebSocket";
  }
  return "Unspecified";
}

}  // namespace lorq
