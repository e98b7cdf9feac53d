// A bound server and one of its sessions entered in a handle store the way an accept enters them,
// for the ffi tests that drive a server session through the bodies of the exports.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "lorq-ffi/handle_store.h"

namespace lorq::test {

struct StoredServerSession {
  lorq_handle connection{};
  lorq_handle session{};
};

// `server` as the Connection {1, first_id, 2}, `session` (wire id `wire_id`) as its Session
// {2, first_id + 1, 4}.
inline StoredServerSession store_server_session(ffi::HandleStore& store, std::uint64_t first_id,
                                                std::shared_ptr<ServerRuntime> server,
                                                std::shared_ptr<ServerSession> session, std::uint32_t wire_id) {
  const StoredServerSession stored{ffi::make_handle(ffi::HandleKind::Connection, first_id, 2),
                                   ffi::make_handle(ffi::HandleKind::Session, first_id + 1, 4)};
  auto locked = store.lock();
  ffi::ConnectionEntry connection;
  connection.object = std::move(server);
  EXPECT_TRUE(ffi::is_ok(locked->insert_handle(stored.connection, std::move(connection))));
  ffi::SessionEntry entry;
  entry.session_id = wire_id;
  entry.connection = stored.connection;
  entry.object = std::move(session);
  EXPECT_TRUE(ffi::is_ok(locked->insert_handle(stored.session, std::move(entry))));
  return stored;
}

}  // namespace lorq::test
