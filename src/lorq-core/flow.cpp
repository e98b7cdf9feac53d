/*
 * Rejects a session migration record that leaves either transport id at zero, testing the old id
 * before the new one.
 */
#include "lorq-core/flow.h"

namespace lorq {

ProtocolStatus check_session_migrate_transports(const SessionMigrate& record) {
  if (record.old_transport_id == 0)
    return unexpected(ProtocolError::invalid_combination("session_migrate.old_transport_id"));
  if (record.new_transport_id == 0)
    return unexpected(ProtocolError::invalid_combination("session_migrate.new_transport_id"));
  return {};
}

}  // namespace lorq
