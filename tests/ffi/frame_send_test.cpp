// The runtime frame send's handle resolution over store entries no C host can make: a session
// whose role is not its connection's, an Operation whose owning handle is no Session handle,
// and a session whose connection is gone. Each is refused before any send runs (the entries'
// objects are empty and would fault if used).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lorq-ffi/frame_send_calls.h"
#include "store_fixture.h"

namespace lorq::ffi {
namespace {

using test::describe;

// Each helper inserts one entry and returns its handle. The handles are remembered in added
// because the destructor has to take the planted entries out again.
class FrameSendHandles : public ::testing::Test, protected test::OwnStores {
 protected:
  // One counter serves every kind, so no two handles built here share an id; the first is 9001.
  static std::uint64_t next_key() {
    static std::uint64_t key = 9000;
    return ++key;
  }

  // A failed insert is reported but does not stop the test. The handle is recorded either way, and
  // the destructor ignores what removal returns.
  lorq_handle add(HandleKind kind, HandleEntry entry) {
    const lorq_handle handle = make_handle(kind, next_key(), 1);
    EXPECT_TRUE(is_ok(handles.lock()->insert_handle(handle, std::move(entry))));
    added.push_back(handle);
    return handle;
  }
  // The type of the empty pointer is all that sets a server entry apart from a client one.
  lorq_handle connection(bool server) {
    ConnectionEntry entry;
    if (server)
      entry.object = std::shared_ptr<ServerRuntime>();
    else
      entry.object = std::shared_ptr<ClientConnection>();
    return add(HandleKind::Connection, std::move(entry));
  }
  // The role lives only in the pointer's type and is not compared with the owner, so a server
  // session can be hung on a client connection.
  lorq_handle session(const lorq_handle& owner, SessionRole role) {
    SessionEntry entry;
    entry.connection = owner;
    if (role == SessionRole::Server)
      entry.object = std::shared_ptr<ServerSession>();
    else
      entry.object = std::shared_ptr<ClientSession>();
    return add(HandleKind::Session, std::move(entry));
  }
  // The owner is stored as given: a Connection handle, or one never inserted, goes in as readily
  // as a Session handle.
  lorq_handle operation(const lorq_handle& owner) {
    OperationEntry entry;
    entry.session = owner;
    entry.operation_id = 1;
    return add(HandleKind::Operation, std::move(entry));
  }

  ~FrameSendHandles() override {
    auto store = handles.lock();
    for (const auto& handle : added) (void)store->remove_handle(handle, static_cast<HandleKind>(handle.kind));
  }

  std::vector<lorq_handle> added;
};

TEST_F(FrameSendHandles, RefusesBrokenLinksBeforeSending) {
  const lorq_handle client = connection(false);
  const lorq_handle server = connection(true);
  // Made but never inserted, so looking it up fails.
  const lorq_handle gone = make_handle(HandleKind::Connection, next_key(), 1);
  const lorq_handle server_on_client = session(client, SessionRole::Server);
  const lorq_handle client_on_server = session(server, SessionRole::Client);
  const lorq_handle orphan = session(gone, SessionRole::Client);
  const lorq_handle owned_by_connection = operation(client);
  const lorq_handle owned_by_stale_session = operation(make_handle(HandleKind::Session, next_key(), 1));
  const lorq_handle of_wrong_role = operation(client_on_server);

  // In the refusals that start 2, 5 the last number is the handle kind whose link failed. The
  // orphan's session is found but its connection is not, which gives 1; an operation owned by a
  // Connection handle gives 2, because a Session was wanted there.
  const struct {
    std::string what;
    lorq_handle handle;
    std::uint32_t type;
    lorq_status expected;
  } cases[] = {
      {"server session on a client connection", server_on_client, 58, make_status(2, 5, 0, 2)},
      {"client session on a bound server", client_on_server, 58, make_status(2, 5, 0, 2)},
      {"session whose connection is gone", orphan, 58, make_status(2, 5, 0, 1)},
      {"operation owned by a Connection handle", owned_by_connection, 58, make_status(2, 5, 0, 2)},
      {"operation of a session that is gone", owned_by_stale_session, 58, make_status(2, 5, 0, 2)},
      {"operation of a session of the wrong role", of_wrong_role, 58, make_status(2, 5, 0, 2)},
      // RESULT_HINT is refused for the client connection before the role is compared.
      {"RESULT_HINT on a client connection", server_on_client, 24, make_status(4, 5, 0, 0)},
      {"RESULT_HINT on a bound server", client_on_server, 24, make_status(2, 5, 0, 2)},
  };
  const std::vector<std::uint8_t> frame(32, 0);
  for (const auto& c : cases) {
    lorq_runtime_frame_params params{};
    params.handle = c.handle;
    params.message_type = c.type;
    // Both lengths view the same 32 zero bytes, which params does not own, so frame has to outlive
    // the call.
    params.frame = lorq_bytes{frame.data(), c.type == 24 ? 16u : 32u};
    EXPECT_EQ(describe(c.expected), describe(runtime_frame_send(ctx, params))) << c.what;
  }
}

}  // namespace
}  // namespace lorq::ffi
