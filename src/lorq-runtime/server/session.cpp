#include "lorq-runtime/server/session.h"

namespace lorq {

ServerSession::ServerSession(ServerSessionParts parts)
    : session_id_(parts.session_id),
      open_(parts.open),
      transport_kind_(parts.transport_kind),
      connection_number_(parts.connection_number),
      hello_limit_u64_(parts.hello_limit_u64),
      hello_limit_u32_(parts.hello_limit_u32),
      cache_object_kinds_(std::move(parts.cache_object_kinds)),
      transport_(std::move(parts.transport)),
      registry_(std::move(parts.registry)),
      lifecycle_(std::move(parts.lifecycle)),
      reservations_(parts.open.requested_in_flight) {
  if (!transport_ || !registry_) fatal("server session needs a transport and a registry");
}

}  // namespace lorq
