/*
 * Pins down how errors become the four-number lorq_status that callers of the C interface receive.
 * Protocol errors go through one mapping, with the category sometimes chosen by a field name;
 * runtime errors go through another, which hands a wrapped protocol error on to the first. Tables
 * hold an error or name beside its expected result, and statuses are compared through describe so
 * that a mismatch prints readably. The remaining tests cover the conversion of pointer-and-length
 * arguments and object kind lists, and the guard that wraps an exported call.
 */
#include "lorq-ffi/status.h"
#include "lorq-ffi/export_guard.h"
#include "ffi/store_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using lorq::ProtocolError;
using lorq::RuntimeError;
using namespace lorq::ffi;

using lorq::ffi::test::describe;

// The second number of a status is its category, the part that the field name tables further down
// vary.
struct CoreCase {
  ProtocolError error;
  lorq_status expected;
};

// One error of every kind, in kind order; kinds whose category depends on a field name appear
// with a name that moves the category off the protocol default.
TEST(StatusFromCoreError, EveryKind) {
  using lorq::OperationState;
  // The position in this list is the error's kind code, so a row for a new kind must go in at its
  // own place, not simply at the end. The names used here move the category: "runtime_role" gives
  // 8 and "cache_ack.reserved" gives 2, where the default is 4.
  const std::vector<CoreCase> cases = {
      {ProtocolError::unsupported_wire_format(9), {4, 4, 0, 0}},
      {ProtocolError::source_too_short(40, 39), {1, 0, 0, 0}},
      {ProtocolError::destination_too_short(40, 0), {1, 0, 0, 0}},
      {ProtocolError::invalid_magic(), {4, 4, 0, 0}},
      {ProtocolError::invalid_header_length(39), {4, 4, 0, 0}},
      {ProtocolError::unsupported_version(2), {4, 4, 0, 0}},
      {ProtocolError::unknown_message_type(11), {4, 4, 0, 0}},
      {ProtocolError::unknown_enum_value("runtime_role", 9), {4, 8, 0, 0}},
      {ProtocolError::reserved_bits(16, 15), {4, 4, 0, 0}},
      {ProtocolError::invalid_combination("a rule"), {4, 5, 0, 0}},
      {ProtocolError::connection_not_open(), {3, 5, 0, 0}},
      {ProtocolError::connection_closed(), {3, 5, 0, 0}},
      {ProtocolError::session_exists(1), {3, 5, 0, 0}},
      {ProtocolError::session_unknown(1), {3, 5, 0, 0}},
      {ProtocolError::session_not_open(1), {3, 5, 0, 0}},
      {ProtocolError::operation_exists(1), {3, 5, 0, 0}},
      {ProtocolError::operation_unknown(1), {3, 5, 0, 0}},
      {ProtocolError::invalid_relationship("a rule"), {4, 5, 0, 0}},
      {ProtocolError::invalid_transition(OperationState::Accepted, OperationState::Completed), {4, 5, 0, 0}},
      {ProtocolError::reserved_field("cache_ack.reserved"), {4, 2, 0, 0}},
      {ProtocolError::packet_length_mismatch(10, 12), {4, 4, 0, 0}},
      {ProtocolError::field_length_mismatch("object_delta.payload_bytes", 4, 5), {4, 8, 0, 0}},
      {ProtocolError::length_overflow(), {4, 4, 0, 0}},
      {ProtocolError::invalid_capability_body("a rule"), {4, 7, 0, 0}},
      {ProtocolError::invalid_capability_token("bad token"), {4, 7, 0, 0}},
      {ProtocolError::unknown_capability_token("other.token"), {4, 7, 0, 0}},
  };
  // Without this check a kind missing from the end of the list would go unnoticed, since the loop
  // only visits rows that exist.
  ASSERT_EQ(cases.size(), 26u);
  for (std::size_t kind = 0; kind < cases.size(); ++kind) {
    const auto& c = cases[kind];
    ASSERT_EQ(c.error.kind_code(), kind);
    EXPECT_EQ(describe(status_from_core_error(c.error)), describe(c.expected)) << c.error.to_string();
    // The row is const, so a copy is made to have something to move from; the by-value path must
    // give the same status as the path by reference.
    ProtocolError owned = c.error;
    EXPECT_EQ(describe(status_from_core_error(std::move(owned))), describe(c.expected)) << "by value, kind " << kind;
  }
}

TEST(StatusFromCoreError, UnknownEnumValueByExactFieldName) {
  // Names match whole: "runtime_role" gives 8, but "runtime_role_x" and the shortened
  // "cache_object" both fall back to 4. "transport_id" also ends at 4, so its row alone cannot
  // tell a table entry from the fallback.
  const std::vector<std::pair<const char*, std::uint32_t>> cases = {
      {"error_scope", 7},
      {"pressure_level", 7},
      {"result_hint_reason", 7},
      {"result_hint_budget_policy", 7},
      {"result_hint_congestion_state", 7},
      {"runtime_role", 8},
      {"ownership_hint", 8},
      {"cache_reuse_scope", 8},
      {"cache_miss_reason", 8},
      {"runtime_object_kind", 8},
      {"memory_location_hint", 8},
      {"object_release_reason", 8},
      {"cache_ack_status", 2},
      {"cache_object_kind", 2},
      {"cache_invalidate_scope", 2},
      {"transport_id", 4},
      // Not in the table, prefixes of names that are, and longer names: the protocol category.
      {"session_priority_class", 4},
      {"payload_kind", 4},
      {"cache_object", 4},
      {"runtime_role_x", 4},
      {"", 4},
  };
  for (const auto& [field, category] : cases)
    EXPECT_EQ(describe(status_from_core_error(ProtocolError::unknown_enum_value(field, 1))),
              describe({4, category, 0, 0}))
        << field;
}

TEST(StatusCategoryForField, FirstMatchingPrefixInOrder) {
  // Here a name needs only to begin with an entry, so "cache_referencex" still gives 8.
  // "cache_mis" is too short for the "cache_miss" prefix and drops to plain "cache_", giving 2.
  // Were "cache_" tried first, "cache_miss.reserved" would give 2 instead of 8. "cache" has no
  // underscore and matches nothing.
  const std::vector<std::pair<const char*, std::optional<std::uint32_t>>> cases = {
      {"control_ack.reserved", 7},
      {"result_hint.reserved", 7},
      {"scheduling_update.reserved", 7},
      {"partial_result.reserved", 7},
      {"pressure.reserved", 7},
      {"capability_negotiation.token_bytes", 7},
      {"route_hint.reserved", 7},
      {"trace_context.reserved", 7},
      {"drop_reason.reserved", 7},
      {"supersede.reserved", 7},
      {"object_delta.payload_bytes", 8},
      {"cache_reference.reserved", 8},
      {"cache_miss.reserved", 8},
      {"cache_invalidate.reserved", 2},
      {"cache_ack.reserved", 2},
      // "cache_" alone is reached only after the longer cache prefixes.
      {"cache_referencex", 8},
      {"cache_mis", 2},
      // Paths that start with none of the prefixes, even where a prefix occurs later.
      {"schema_descriptor.reserved0", std::nullopt},
      {"transport_probe.probe_payload_bytes", std::nullopt},
      {"result_drop_reason.reserved", std::nullopt},
      {"object", std::nullopt},
      {"cache", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, category] : cases) EXPECT_EQ(status_category_for_field(path), category) << path;
  // An empty optional is no error: the status mapping then uses the protocol category, 4. Both
  // kinds of error that carry a field path are tried.
  EXPECT_EQ(describe(status_from_core_error(ProtocolError::reserved_field("result_drop_reason.reserved"))),
            describe({4, 4, 0, 0}));
  EXPECT_EQ(describe(status_from_core_error(ProtocolError::field_length_mismatch("schema_descriptor.x", 1, 2))),
            describe({4, 4, 0, 0}));
}

TEST(StatusFromRuntimeError, EveryVariant) {
  using lorq::EndpointError;
  using lorq::RuntimeTransportKind;
  using lorq::TransportKind;
  // Differs from CoreCase in its error type, and is local because only this test uses it.
  struct Case {
    RuntimeError error;
    lorq_status expected;
  };
  // Rows follow the order of the variant's alternatives. A rejected open puts the peer's code in
  // the third number, so code 7 gives {4, 1, 7, 108}; in the other rows that number is 0. The
  // wrapped source_too_short keeps its core status {1, 0, 0, 0}.
  const std::vector<Case> cases = {
      {RuntimeError::io(lorq::IoErrorKind::UnexpectedEof, "peer finished the stream"), {0xffff, 4, 0, 106}},
      {RuntimeError::protocol(ProtocolError::source_too_short(72, 3)), {1, 0, 0, 0}},
      {RuntimeError::Route{EndpointError::Fragment{}}, {1, 4, 0, 104}},
      {RuntimeError::TransportSelection{lorq::TransportSelectionError::no_viable_provider()}, {3, 4, 0, 105}},
      {RuntimeError::DuplicateClientTransport{TransportKind::Quic}, {1, 4, 0, 104}},
      {RuntimeError::DuplicateServerTransport{TransportKind::Quic}, {1, 4, 0, 104}},
      {RuntimeError::DuplicateClientProviderId{"a"}, {1, 4, 0, 104}},
      {RuntimeError::DuplicateServerProviderId{"a"}, {1, 4, 0, 104}},
      {RuntimeError::ServerRouteRejected{TransportKind::Quic, lorq::TransportRejectionReason::LimitExceeded, "x"},
       {1, 4, 0, 104}},
      {RuntimeError::NoServerListener{}, {3, 4, 0, 105}},
      {RuntimeError::AcceptTimedOut{}, {5, 4, 0, 1}},
      {RuntimeError::ClientProviderUnavailable{"x"}, {3, 4, 0, 105}},
      {RuntimeError::UnsupportedTransport{"x"}, {1, 4, 0, 104}},
      {RuntimeError::FrameIdOverflow{}, {0xffff, 4, 0, 106}},
      {RuntimeError::FrameTooLarge{70000, 65536}, {1, 4, 0, 104}},
      {RuntimeError::transport_closed(RuntimeTransportKind::Quic, "connection driver command channel closed"),
       {3, 4, 0, 105}},
      {RuntimeError::unexpected_message("server PROGRESS requires an operation handle"), {3, 4, 0, 105}},
      {RuntimeError::InvalidRecoveryTicket{"x"}, {1, 4, 0, 104}},
      {RuntimeError::SessionOpenRejected{7, "rejected"}, {4, 1, 7, 108}},
      {RuntimeError::internal("x"), {0xffff, 4, 0, 106}},
  };
  // Tied to the variant itself, so a new alternative fails here until it has a row.
  ASSERT_EQ(cases.size(), std::variant_size_v<RuntimeError::Variant>);
  for (std::size_t variant = 0; variant < cases.size(); ++variant) {
    ASSERT_EQ(cases[variant].error.index(), variant);
    EXPECT_EQ(describe(status_from_runtime_error(cases[variant].error)), describe(cases[variant].expected))
        << cases[variant].error.to_string();
  }
  // The carried payload decides only for the protocol and rejected-open variants.
  EXPECT_EQ(describe(status_from_runtime_error(RuntimeError::SessionOpenRejected{0, ""})), describe({4, 1, 0, 108}));
  // Sizes of 0 and 0 give the same status as 70000 and 65536 in the table: the numbers carried
  // play no part.
  EXPECT_EQ(describe(status_from_runtime_error(RuntimeError::FrameTooLarge{0, 0})), describe({1, 4, 0, 104}));
  // The field name still counts through the wrapper: "cache_object_kind" gives category 2, as it
  // does for the bare protocol error.
  EXPECT_EQ(describe(status_from_runtime_error(
                RuntimeError::protocol(ProtocolError::unknown_enum_value("cache_object_kind", 10)))),
            describe({4, 2, 0, 0}));
}

// status_of takes a whole result instead of an error: success becomes the ok status whatever value
// is held, and a failure is mapped according to its error type.
TEST(StatusOf, OutcomesOfEveryErrorType) {
  EXPECT_TRUE(is_ok(status_of(lorq::ProtocolStatus{})));
  EXPECT_EQ(describe(status_of(lorq::ProtocolResult<int>(lorq::unexpected(ProtocolError::invalid_magic())))),
            describe({4, 4, 0, 0}));
  EXPECT_EQ(describe(status_of(lorq::RuntimeResult<int>(lorq::unexpected(RuntimeError::FrameIdOverflow{})))),
            describe({0xffff, 4, 0, 106}));
  // The error is a lorq_status already, so it comes through unchanged, with the 3 as its last
  // number.
  const StatusResult<int> failed = lorq::unexpected(invalid_handle_status(3));
  EXPECT_EQ(describe(status_of(failed)), describe({2, 5, 0, 3}));
  EXPECT_TRUE(is_ok(status_of(StatusResult<int>(5))));
}

TEST(ByteViews, NullPointerOnlyWithLengthZero) {
  const std::uint8_t data[3] = {1, 2, 3};
  std::uint8_t out[2] = {};

  // Null is accepted with length 0 and gives an empty view; a real pointer with length 0 does the
  // same. Null with length 5 is refused, since it claims bytes that cannot be read.
  auto empty = to_bytes({nullptr, 0});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto zero_length = to_bytes({data, 0});
  ASSERT_TRUE(zero_length.has_value());
  EXPECT_TRUE(zero_length->empty());
  auto some = to_bytes({data, 3});
  ASSERT_TRUE(some.has_value());
  // The view points at the caller's own memory and copies nothing, so it is valid only as long as
  // that memory.
  EXPECT_EQ(some->data(), data);
  EXPECT_EQ(some->size(), 3u);
  EXPECT_EQ(describe(to_bytes({nullptr, 5}).error()), describe({1, 0, 0, 1}));

  EXPECT_TRUE(to_mut_bytes({nullptr, 0})->empty());
  EXPECT_EQ(to_mut_bytes({out, 2})->data(), out);
  // The last number tells the two directions apart: 1 for a null input, 2 for a null output.
  EXPECT_EQ(describe(to_mut_bytes({nullptr, 5}).error()), describe({1, 0, 0, 2}));
}

TEST(CacheObjectKinds, TakenInOrderUntilTheFirstValueOutOfRange) {
  // Both 1 and 9 are accepted and 10 is not, so the walk stops at the third value and the error
  // names 10. The valid 2 after it does not rescue the list.
  const std::uint32_t kinds[] = {1, 9, 10, 2};
  auto refused = to_cache_object_kinds(kinds, 4);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ProtocolError::unknown_enum_value("cache_object_kind", 10));
  EXPECT_EQ(describe(status_from_core_error(refused.error())), describe({4, 2, 0, 0}));

  // A count of 2 ends the walk before the 10, so the same array is now accepted, with its order
  // kept.
  auto accepted = to_cache_object_kinds(kinds, 2);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(*accepted, (std::vector<std::uint32_t>{1, 9}));
  EXPECT_EQ(to_cache_object_kinds(nullptr, 0)->size(), 0u);

  // The lower bound: 3 passes, then 0 is refused and named in the error.
  const std::uint32_t zero[] = {3, 0};
  EXPECT_EQ(to_cache_object_kinds(zero, 2).error(), ProtocolError::unknown_enum_value("cache_object_kind", 0));
}

// The DeathTest ending makes GoogleTest run this suite ahead of the others, before they can start
// threads that would make forking a child unreliable.
TEST(RunExportDeathTest, AnEscapingFaultEndsTheProcess) {
  // With no exception the guard hands the callable's status straight back.
  EXPECT_EQ(describe(run_export([] { return status_ok; })), describe({0, 0, 0, 0}));
  // The statement runs in a child process, which must end with this message on its standard error;
  // the exception must not travel on into a C caller.
  EXPECT_DEATH(run_export([]() -> lorq_status { throw std::bad_alloc(); }), "lorq export ended by an internal fault");
}

}  // namespace
