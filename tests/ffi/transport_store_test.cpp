// The transport store: ids shared by the three kinds, reuse of the last freed id with a higher
// generation, the process check value, stale handles after a close, a reuse or a retirement.
#include <gtest/gtest.h>

#include "lorq-ffi/transport_adapters.h"
#include "lorq-ffi/transport_store.h"
#include "store_fixture.h"
#include "support/in_process_transport.h"

namespace lorq::ffi {
namespace {

// The stores built with an explicit tag get this fixed value, so a test can compare a handle's tag
// with it.
constexpr std::uint32_t kTag = 0x5eed1234;
using test::invalid;

// Only the local end is kept. The other end of the pair dies with the temporary when the function
// returns, so these entries serve the store's bookkeeping and not traffic.
TransportEntry a_connection() {
  return FfiConnection::make(std::move(lorq::test::make_in_process_pair().local), 1 << 20);
}
TransportEntry a_listener() { return StoredListener{"quic://127.0.0.1:1", nullptr, 64}; }
TransportEntry a_client_config() { return ClientSecurityConfig{1, "localhost", {1, 2, 3}}; }

// The part of a handle that a test can predict from the order of inserts and closes. The tag is
// left out and checked on its own.
struct Ids {
  std::uint32_t kind;
  std::uint64_t id;
  std::uint32_t generation;
  bool operator==(const Ids&) const = default;
};
Ids ids(const lorq_transport_handle& h) { return {h.kind, h.id, h.generation}; }

TEST(TransportStoreTest, OneCounterForAllKindsAndTheProcessTag) {
  TransportStore store(kTag);
  auto config = store.insert(transport_security_config_kind, a_client_config());
  auto connection = store.insert(transport_connection_kind, a_connection());
  auto listener = store.insert(transport_listener_kind, a_listener());
  // The three inserts draw 1, 2 and 3 from one counter although their kinds are 12, 10 and 11, and
  // an id used for the first time starts at generation 1.
  EXPECT_EQ(ids(config), (Ids{12, 1, 1}));
  EXPECT_EQ(ids(connection), (Ids{10, 2, 1}));
  EXPECT_EQ(ids(listener), (Ids{11, 3, 1}));
  for (const auto& h : {config, connection, listener}) EXPECT_EQ(h.tag, kTag);

  EXPECT_NE(process_transport_tag(), 0u);
  // A store built without a tag takes the one of the process, so two such stores in one process
  // agree on it.
  EXPECT_EQ(process_transport_tag(), TransportStore().tag());
}

TEST(TransportStoreTest, ReuseTakesTheLastFreedIdWithAHigherGeneration) {
  TransportStore store(kTag);
  auto a = store.insert(transport_connection_kind, a_connection());
  auto b = store.insert(transport_connection_kind, a_connection());
  // The order of the two closes matters: a (id 1) is freed first and b (id 2) second, so b's id is
  // on top when the next connection is inserted.
  ASSERT_TRUE(store.lock().take(a).has_value());
  ASSERT_TRUE(store.lock().take(b).has_value());

  auto first = store.insert(transport_connection_kind, a_connection());
  auto second = store.insert(transport_connection_kind, a_connection());
  EXPECT_EQ(ids(first), (Ids{10, b.id, 2}));
  EXPECT_EQ(ids(second), (Ids{10, a.id, 2}));
  // Id 1 is in use again, under `second`, but `a` still says generation 1 while the slot is at 2.
  // The generation alone keeps the old handle from reaching the new connection.
  EXPECT_EQ(store.connection(a).error(), invalid(10));
  EXPECT_TRUE(store.connection(second).has_value());
  // A freed id serves only its own kind.
  EXPECT_EQ(ids(store.insert(transport_listener_kind, a_listener())), (Ids{11, 3, 1}));
}

TEST(TransportStoreTest, RefusedHandles) {
  TransportStore store(kTag);
  auto connection = store.insert(transport_connection_kind, a_connection());
  auto listener = store.insert(transport_listener_kind, a_listener());

  // Each of the next four handles is a copy of the valid one with a single field changed, so a
  // refusal can be put down to that field.
  auto altered = connection;
  altered.tag ^= 1;
  auto zero_id = connection;
  zero_id.id = 0;
  auto other_generation = connection;
  other_generation.generation = 2;
  auto unknown = connection;
  unknown.id = 99;
  // The listener handle at the end is unaltered and live; it is refused here only because its kind
  // is 11 and not 10.
  for (const auto& h : {altered, zero_id, other_generation, unknown, listener})
    EXPECT_EQ(store.connection(h).error(), invalid(10));
  EXPECT_EQ(store.lock().take(altered).error(), invalid(10));
  // The check number follows the kind that was asked for, not the kind of the handle: a connection
  // handle (10) given to a listener lookup reports 11.
  EXPECT_EQ(store.listener(connection).error(), invalid(11));
  EXPECT_EQ(store.listener_endpoint_text(connection).error(), invalid(11));
  EXPECT_EQ(store.security_config(listener).error(), invalid(12));
  EXPECT_EQ(store.listener_endpoint_text(listener), StatusResult<std::string>("quic://127.0.0.1:1"));
}

TEST(TransportStoreTest, ClosingTwiceSucceedsUntilTheSlotIsReusedOrRetired) {
  TransportStore store(kTag);
  auto config = store.insert(transport_security_config_kind, ServerSecurityConfig{1, {4}, {5}});
  auto copy = store.security_config(config);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(std::get<ServerSecurityConfig>(*copy).private_key_pkcs8_der, ByteVector{5});

  // The result has two layers: the outer one says whether the handle was accepted, the inner one
  // holds the entry if there was still one to take.
  auto taken = store.lock().take(config);
  ASSERT_TRUE(taken.has_value() && taken->has_value());
  // A repeated close is accepted but comes back empty, so a caller must look at the inner value
  // before using it. A lookup is stricter and refuses the same handle at once.
  auto again = store.lock().take(config);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(store.security_config(config).error(), invalid(12));

  // Retirement also reaches slots that are already closed: the handle whose repeated close
  // succeeded a moment ago is now refused with check 12.
  store.retire_all();
  EXPECT_EQ(store.lock().take(config).error(), invalid(12));
}

TEST(TransportStoreTest, RetireDropsEveryEntryAndKeepsIdsAndReuseLists) {
  TransportStore store(kTag);
  auto pair = lorq::test::make_in_process_pair();
  // The probe is held apart from the pair because the local end moves into the store; it can still
  // be read after that connection is gone.
  auto probe = pair.local_probe;
  auto config = store.insert(transport_security_config_kind, a_client_config());
  auto connection = store.insert(transport_connection_kind, FfiConnection::make(std::move(pair.local), 64));
  auto closed = store.insert(transport_security_config_kind, a_client_config());
  // Closed before the retirement, so id 3 is already on the reuse list of kind 12 when id 1 is
  // added above it.
  ASSERT_TRUE(store.lock().take(closed).has_value());

  store.retire_all();
  EXPECT_TRUE(probe->destroyed);
  EXPECT_EQ(store.connection(connection).error(), invalid(10));
  // Kind 12 freed id 3 by the close, then id 1 by the retirement: the last freed comes first.
  EXPECT_EQ(ids(store.insert(transport_security_config_kind, a_client_config())), (Ids{12, 1, 2}));
  EXPECT_EQ(ids(store.insert(transport_security_config_kind, a_client_config())), (Ids{12, 3, 2}));
  // Both freed ids are used up, so the counter goes on after 3. Had the retirement reset it, this
  // insert would not get 4.
  EXPECT_EQ(ids(store.insert(transport_security_config_kind, a_client_config())), (Ids{12, 4, 1}));
  EXPECT_EQ(store.security_config(config).error(), invalid(12));
}

TEST(TransportStoreTest, AConnectionOrListenerThatAnOvertakenExportMadeIsRetiredAtOnce) {
  TransportStore store(kTag);
  for (const bool begun_first : {true, false}) {
    SCOPED_TRACE(begun_first ? "export begun before the shutdown" : "export begun during the shutdown");
    // Declared outside the inner block because the handles are checked after the shutdown has
    // ended.
    lorq_transport_handle connection{}, listener{}, config{};
    auto pair = lorq::test::make_in_process_pair();
    auto probe = pair.local_probe;
    {
      // The three inserts must happen while this object lives. Its destructor first ends the
      // shutdown, and then its member, the export scope, is destroyed.
      const test::OvertakenExport overtaken(begun_first);
      connection = store.insert(transport_connection_kind, FfiConnection::make(std::move(pair.local), 64));
      listener = store.insert(transport_listener_kind, a_listener());
      config = store.insert(transport_security_config_kind, a_client_config());
    }
    // Shows that the connection object itself was released, which a refused handle alone would not
    // prove.
    EXPECT_TRUE(probe->destroyed);
    EXPECT_EQ(store.connection(connection).error(), invalid(10));
    EXPECT_EQ(store.listener(listener).error(), invalid(11));
    EXPECT_TRUE(store.security_config(config).has_value());  // holds nothing of the runtime
    // The retired slot is reused with a higher generation, as after a retirement.
    const auto again = store.insert(transport_connection_kind, a_connection());
    // Compared with the handle of this round and not with fixed numbers, because both rounds share
    // one store: `again` from the first round still occupies its slot, so the second round's
    // connection gets another id.
    EXPECT_EQ(ids(again), (Ids{10, connection.id, connection.generation + 1}));
    EXPECT_TRUE(store.connection(again).has_value());
  }
}

TEST(TransportStoreTest, TakingForTheRuntimeLeavesTheHandleStale) {
  TransportStore store(kTag);
  auto connection = store.insert(transport_connection_kind, a_connection());
  auto listener = store.insert(transport_listener_kind, a_listener());

  // Making an adapter does not use up the handle: the take below still succeeds while this adapter
  // is alive. Only after the take are both a second take and a new adapter refused.
  auto adapter = connection_adapter_from_handle(store, connection);
  ASSERT_TRUE(adapter.has_value());
  EXPECT_EQ((*adapter)->kind(), RuntimeTransportKind::Quic);
  EXPECT_TRUE(store.take_connection(connection).has_value());
  EXPECT_EQ(store.take_connection(connection).error(), invalid(10));
  EXPECT_EQ(connection_adapter_from_handle(store, connection).error(), invalid(10));

  EXPECT_TRUE(listener_adapter_from_handle(store, listener).has_value());
  EXPECT_TRUE(store.take_listener(listener).has_value());
  EXPECT_EQ(listener_adapter_from_handle(store, listener).error(), invalid(11));
}

}  // namespace
}  // namespace lorq::ffi
