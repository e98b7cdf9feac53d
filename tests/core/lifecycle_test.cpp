/*
 * Drives the session table through scripted steps and compares both the returned error and the
 * state left behind. A step is plain data; one helper turns it into a header and record and hands
 * it to the matching table method, so a case is a list of setup steps followed by the step under
 * test. Refused steps are checked against a copy of the table taken just before them, which
 * exposes partial updates. The same step is replayed on a single-session view cut from that copy,
 * and view and table must agree. Routing of flow updates is tested as a pure query that leaves the
 * table as it was.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "lorq-core/lifecycle.h"
#include "support/outcome.h"

namespace {

using namespace lorq;
using lorq::test::error_of;
using PE = ProtocolError;
using S = SessionState;

// Zero works as a marker for "keep the type that PacketHeader::make wrote", so no step can ask for
// a header whose type byte is 0.
constexpr std::uint8_t kRightType = 0;  // a step's header carries its own message type

// One message applied to a table.
struct Step {
  // The helpers below fill a step by position, so the order of these fields is part of their
  // contract.
  enum Kind { OpenAck, Close, CloseAck } kind;
  std::uint32_t session_id;
  std::uint8_t status = 0;  // session_status of an open ack, close_status of a close ack
  std::uint8_t header_type = kRightType;
};

// There is no header type to pass here, because the open ack handler takes the record alone.
Step open_ack(std::uint32_t id, std::uint8_t status = 0) { return {Step::OpenAck, id, status}; }
// The literal 0 only fills the status slot to reach header_type; a close carries no status and
// apply does not read it.
Step close(std::uint32_t id, std::uint8_t header_type = kRightType) { return {Step::Close, id, 0, header_type}; }
Step close_ack(std::uint32_t id, std::uint8_t status, std::uint8_t header_type = kRightType) {
  return {Step::CloseAck, id, status, header_type};
}

// Builds a fresh header and record from the step and returns the table's own answer unchanged.
// Fields not set here keep the defaults of their record type.
ProtocolStatus apply(SessionLifecycle& table, const Step& step) {
  switch (step.kind) {
    case Step::OpenAck: {
      SessionOpenAck ack;
      ack.session_id = step.session_id;
      ack.session_status = step.status;
      return table.on_session_open_ack(ack);
    }
    case Step::Close: {
      auto header = PacketHeader::make(MessageType::SessionClose, step.session_id);
      // The type is overwritten after make, so the session id stays as the step gave it: close(5,
      // 10) yields a header for session 5 with type 10 and nothing else wrong.
      if (step.header_type != kRightType) header.message_type = step.header_type;
      SessionClose record;
      // Closes and acks write different numbers. A close of session 5 carries 105 and code 7, an
      // ack with status 3 carries 203 and code 8, so the comparison of entries between table and
      // view also covers which record was stored last.
      record.close_value = 100 + step.session_id;
      record.close_code = 7;
      return table.on_session_close(header, record);
    }
    case Step::CloseAck: {
      auto header = PacketHeader::make(MessageType::SessionCloseAck, step.session_id);
      if (step.header_type != kRightType) header.message_type = step.header_type;
      SessionCloseAck record;
      record.close_status = step.status;
      record.close_value = 200 + step.status;
      record.close_code = 8;
      return table.on_session_close_ack(header, record);
    }
  }
  // Reached only if kind holds none of the three enumerators, since each case above returns.
  return {};
}

// Runs the setup steps on a new table, then the step under test twice: once on the whole table and
// once on the view of its session. Both runs must give the same error and the same entry.
TEST(SessionLifecycle, Transitions) {
  // Status bytes of an open ack. 0 and 3 install the session, as Open and OpenResumed; 1 and 2 are
  // rejections, which are accepted only without a session id.
  constexpr std::uint8_t rejected = 1, rejected_too = 2, resumed = 3;
  // Status bytes of a close ack. The first three name the state the session moves to; 3 refuses
  // the close and takes the session back to the state it was opened in.
  constexpr std::uint8_t to_closing = 0, to_draining = 1, to_closed = 2, refused = 3;
  // Error and state are independent. An error together with a state means the session is still
  // there as before; neither of them means the step succeeded without installing anything, as for
  // a rejection with id 0.
  struct Case {
    const char* name;
    std::vector<Step> before;
    Step step;
    std::optional<PE> error;
    std::optional<S> state;  // of the step's session afterwards; nothing: not installed
  };
  // Some cases break two rules at once to fix which error wins. close(0, 10) has a wrong header
  // type and session 0, and the header type is reported; a second install of session 5 fails even
  // after that session is closed, because closed entries stay in the table.
  const Case cases[] = {
      // Opening.
      {"open", {}, open_ack(5), std::nullopt, S::Open},
      {"open resumed", {}, open_ack(5, resumed), std::nullopt, S::OpenResumed},
      {"rejection without id installs nothing", {}, open_ack(0, rejected), std::nullopt, std::nullopt},
      {"rejection with id", {}, open_ack(5, rejected),
       PE::invalid_combination("rejected SESSION_OPEN_ACK must not install a session_id"), std::nullopt},
      {"rejection status 2 with id", {}, open_ack(5, rejected_too),
       PE::invalid_combination("rejected SESSION_OPEN_ACK must not install a session_id"), std::nullopt},
      {"success without id", {}, open_ack(0),
       PE::invalid_combination("successful SESSION_OPEN_ACK requires a non-zero session_id"), std::nullopt},
      {"resumed without id", {}, open_ack(0, resumed),
       PE::invalid_combination("successful SESSION_OPEN_ACK requires a non-zero session_id"), std::nullopt},
      {"installed twice", {open_ack(5)}, open_ack(5, resumed), PE::session_exists(5), S::Open},
      {"installed again after closing", {open_ack(5), close_ack(5, to_closed)}, open_ack(5),
       PE::session_exists(5), S::Closed},

      // SESSION_CLOSE.
      {"close open", {open_ack(5)}, close(5), std::nullopt, S::Closing},
      {"close resumed", {open_ack(5, resumed)}, close(5), std::nullopt, S::Closing},
      {"second close", {open_ack(5), close(5)}, close(5), PE::session_not_open(5), S::Closing},
      {"close draining", {open_ack(5), close_ack(5, to_draining)}, close(5), PE::session_not_open(5),
       S::Draining},
      {"close closed", {open_ack(5), close_ack(5, to_closed)}, close(5), PE::session_not_open(5), S::Closed},
      {"close unknown", {open_ack(5)}, close(9), PE::session_unknown(9), std::nullopt},
      {"close with a wrong header, session 0", {open_ack(5)}, close(0, 10),
       PE::invalid_combination("SESSION_CLOSE lifecycle transition requires a SESSION_CLOSE header"),
       std::nullopt},
      {"close with a wrong header", {open_ack(5)}, close(5, 10),
       PE::invalid_combination("SESSION_CLOSE lifecycle transition requires a SESSION_CLOSE header"), S::Open},
      {"close at connection scope", {open_ack(5)}, close(0),
       PE::invalid_combination("SESSION_CLOSE requires header.session_id!=0"), std::nullopt},
      {"close after a refused close", {open_ack(5), close(5), close_ack(5, refused)}, close(5), std::nullopt,
       S::Closing},

      // SESSION_CLOSE_ACK.
      {"closing ack on open, without a close", {open_ack(5)}, close_ack(5, to_closing), std::nullopt,
       S::Closing},
      {"closed ack on open", {open_ack(5)}, close_ack(5, to_closed), std::nullopt, S::Closed},
      {"draining ack on closing", {open_ack(5), close(5)}, close_ack(5, to_draining), std::nullopt, S::Draining},
      {"closing ack on draining", {open_ack(5), close_ack(5, to_draining)}, close_ack(5, to_closing),
       std::nullopt, S::Closing},
      {"closed ack on draining", {open_ack(5), close(5), close_ack(5, to_draining)}, close_ack(5, to_closed),
       std::nullopt, S::Closed},
      {"refused close of a resumed session", {open_ack(5, resumed), close(5)}, close_ack(5, refused),
       std::nullopt, S::OpenResumed},
      {"refused close while draining", {open_ack(5), close_ack(5, to_draining)}, close_ack(5, refused),
       std::nullopt, S::Open},
      {"refused close on open", {open_ack(5, resumed)}, close_ack(5, refused), std::nullopt, S::OpenResumed},
      {"ack after closed", {open_ack(5), close_ack(5, to_closed)}, close_ack(5, to_closing),
       PE::session_not_open(5), S::Closed},
      {"refused ack after closed", {open_ack(5), close_ack(5, to_closed)}, close_ack(5, refused),
       PE::session_not_open(5), S::Closed},
      {"ack unknown", {open_ack(5)}, close_ack(6, to_closed), PE::session_unknown(6), std::nullopt},
      {"ack with a wrong header, session 0", {}, close_ack(0, to_closed, 9),
       PE::invalid_combination("SESSION_CLOSE_ACK lifecycle transition requires a SESSION_CLOSE_ACK header"),
       std::nullopt},
      {"ack at connection scope", {open_ack(5)}, close_ack(0, to_closed),
       PE::invalid_combination("SESSION_CLOSE_ACK requires header.session_id!=0"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionLifecycle table;
    // A failed setup step ends the test, because the step under test would otherwise start from a
    // state other than the one the case describes.
    for (const auto& step : c.before) ASSERT_TRUE(apply(table, step).has_value());
    // Taken after the setup and before the step. It is both the baseline for refused steps and the
    // source of the view, which therefore starts from the same state as the table did.
    const SessionLifecycle saved = table;
    EXPECT_EQ(error_of(apply(table, c.step)), c.error);
    // Successful steps may change the table, so the comparison with the copy applies to refusals
    // alone.
    if (c.error) {
      EXPECT_EQ(table, saved) << "a refused transition changed the table";
    }
    // A session's own view answers every step that names it as the whole table does.
    SessionLifecycle view = saved.of_session(c.step.session_id);
    // At most one entry, not exactly one: session 0, or an id that was never installed, leaves the
    // view without entries.
    EXPECT_LE(view.sessions.size(), 1u);
    EXPECT_EQ(error_of(apply(view, c.step)), c.error) << "on the session's own view";
    for (const SessionLifecycle* t : {&table, &view}) {
      auto found = t->sessions.find(c.step.session_id);
      if (c.state) {
        // Must be fatal, since the lines below dereference the iterator.
        ASSERT_NE(found, t->sessions.end());
        // On the first pass this compares the table's entry with itself. On the second it holds
        // the view's entry against the table's in full, close value and code included; at() finds
        // the entry then, because the first pass has already asserted that it exists.
        EXPECT_EQ(found->second, table.sessions.at(c.step.session_id));
        EXPECT_EQ(found->second.state, *c.state);
      } else {
        EXPECT_EQ(found, t->sessions.end());
      }
    }
  }
}

// Follows one entry through an open ack, a close and a refused close ack, to show which fields
// each record writes and which it leaves alone.
TEST(SessionLifecycle, EntriesKeepTheAcknowledgementAndTheLastClose) {
  SessionLifecycle table;
  SessionOpenAck ack;
  ack.session_id = 12;
  ack.session_status = 3;
  // The values from 0xA1 to 0xA6 all differ, so two fields copied crosswise would fail the
  // comparison.
  ack.schema_id = 0xA1;
  ack.schema_version = 0xA2;
  ack.open_ack_param0 = 0xA3;
  ack.session_error_code = 0xA4;
  ack.profile = 0xA5;
  ack.max_in_flight = 0xA6;
  ack.session_priority_class = 2;
  ack.default_in_flight = 1;  // not kept
  ASSERT_TRUE(table.on_session_open_ack(ack).has_value());
  SessionEntry expected;
  expected.close_value = 0;
  expected.session_id = 12;
  expected.schema_id = 0xA1;
  expected.schema_version = 0xA2;
  expected.open_ack_param0 = 0xA3;
  // The entry has one code field for three sources: first the error code of the open ack, then the
  // code of a close, then that of a close ack.
  expected.code = 0xA4;
  expected.profile = 0xA5;
  expected.max_in_flight = 0xA6;
  expected.state = S::OpenResumed;
  expected.session_priority_class = 2;
  EXPECT_EQ(table.sessions.at(12), expected);
  // The state at opening is kept apart from the entry, because the entry's own state moves to
  // Closing and a refused close needs the earlier one to go back to.
  EXPECT_EQ(table.open_states.at(12), S::OpenResumed);

  SessionClose close;
  close.close_value = 0x1111;
  close.close_code = 0x22;
  ASSERT_TRUE(table.on_session_close(PacketHeader::make(MessageType::SessionClose, 12), close).has_value());
  // The close replaces the 0 stored at opening, and its code 0x22 replaces 0xA4.
  EXPECT_EQ(table.sessions.at(12).close_value, 0x1111u);
  EXPECT_EQ(table.sessions.at(12).code, 0x22u);

  SessionCloseAck refused;
  refused.close_status = 3;
  refused.close_value = 0x3333;
  refused.close_code = 0x44;
  ASSERT_TRUE(
      table.on_session_close_ack(PacketHeader::make(MessageType::SessionCloseAck, 12), refused).has_value());
  // Only these two fields of the expected entry change. The state is OpenResumed again after the
  // detour through Closing, while value and code are those of the refusal.
  expected.close_value = 0x3333;
  expected.code = 0x44;
  EXPECT_EQ(table.sessions.at(12), expected);
}

// A refused close reads the state to restore from open_states and does not fall back on the
// session's entry. Without that record the session is reported as unknown, although sessions still
// holds it.
TEST(SessionLifecycle, RefusedCloseWithoutASavedOpenState) {
  SessionLifecycle table;
  ASSERT_TRUE(table.on_session_open_ack([] {
                     SessionOpenAck ack;
                     ack.session_id = 4;
                     return ack;
                   }())
                  .has_value());
  // Clears one map by hand and leaves the other, so that session 4 has an entry but no saved
  // state.
  table.open_states.clear();
  const SessionLifecycle saved = table;
  SessionCloseAck refused;
  refused.close_status = 3;
  EXPECT_EQ(error_of(table.on_session_close_ack(PacketHeader::make(MessageType::SessionCloseAck, 4), refused)),
            PE::session_unknown(4));
  // The missing record must be noticed before the ack's value, code or state reaches the entry.
  EXPECT_EQ(table, saved);
}

// The closed flag is tested ahead of header type, session id and status, so steps with quite
// different faults all give the same error.
TEST(SessionLifecycle, ClosedTableRefusesEverythingFirst) {
  SessionLifecycle table;
  ASSERT_TRUE(apply(table, open_ack(5)).has_value());
  // Set directly, so session 5 is still installed and open; the refusals come from the flag and
  // not from a missing session.
  table.closed = true;
  const SessionLifecycle saved = table;
  // Each of these would fail differently on an open table.
  for (const Step& step : {open_ack(5), open_ack(0, 1), close(0, 3), close_ack(9, 2, 3)})
    EXPECT_EQ(error_of(apply(table, step)), PE::connection_not_open());
  auto header = PacketHeader::make(MessageType::SessionClose, 5);  // wrong type for a flow update
  EXPECT_EQ(error_of(table.check_flow_update_route(header, FlowUpdate{})), PE::connection_not_open());
  EXPECT_EQ(table, saved);
}

// Records that never went through the decoders may hold status bytes outside their ranges.
TEST(SessionLifecycle, OutOfRangeStatusesChangeNothing) {
  SessionLifecycle table;
  ASSERT_TRUE(apply(table, open_ack(5)).has_value());
  const SessionLifecycle saved = table;
  // 4 is the first value past the known ones. Session 6 is not installed yet, so the status is the
  // only thing wrong with this ack.
  EXPECT_EQ(error_of(apply(table, open_ack(6, 4))), PE::unknown_enum_value("session_status", 4));
  // Session 5 exists and is open, so again only the status can cause the refusal.
  EXPECT_EQ(error_of(apply(table, close_ack(5, 4))), PE::unknown_enum_value("close_status", 4));
  EXPECT_EQ(table, saved);
}

// Checks which header and scope combinations may be routed. The scope rule is applied before the
// retry rule, and the session is looked up after both; a malformed update is therefore reported as
// such even when its session does not exist.
TEST(SessionLifecycle, FlowUpdateRouting) {
  // Every violation of a scope's rule gives the same text, so the cases of one scope share a
  // constant.
  constexpr const char* connection_rule =
      "connection-scope FLOW_UPDATE requires header.session_id=0 and non-connection fields cleared";
  constexpr const char* session_rule =
      "session-scope FLOW_UPDATE requires header.session_id!=0 and non-session fields cleared";
  constexpr const char* operation_rule =
      "operation-scope FLOW_UPDATE requires header.session_id!=0 and operation_id!=0";
  constexpr const char* retry_rule = "FLOW_UPDATE retry_after_ms requires retry_after_valid flag";

  // Session 5 open, 6 closed, 7 draining.
  SessionLifecycle table;
  // Ack status 2 closes session 6 and status 1 drains session 7. Draining sessions still accept
  // updates, while a closed one is answered as unknown although its entry remains.
  for (const Step& step : {open_ack(5), open_ack(6), close_ack(6, 2), open_ack(7), close_ack(7, 1)})
    ASSERT_TRUE(apply(table, step).has_value());

  struct Case {
    const char* name;
    std::uint32_t header_session;
    FlowUpdate update;
    std::optional<PE> error;
    // Last and defaulted, so that only the case with a wrong type has to name it.
    std::uint8_t header_type = static_cast<std::uint8_t>(MessageType::FlowUpdate);
  };
  // The scope is set before the edit runs, and edit is generic because every lambda passed in has
  // a type of its own.
  auto update = [](std::uint8_t scope, auto edit) {
    FlowUpdate u;
    u.scope_kind = scope;
    edit(u);
    return u;
  };
  auto none = [](FlowUpdate&) {};
  const Case cases[] = {
      {"wrong header type", 0, update(0, none),
       PE::invalid_combination("FLOW_UPDATE routing validation requires a FLOW_UPDATE header"), 24},
      {"connection scope", 0, update(0, [](FlowUpdate& u) { u.connection_scope_value = 9; }), std::nullopt},
      {"connection scope on a session", 5, update(0, none), PE::invalid_combination(connection_rule)},
      {"connection scope with a session value", 0, update(0, [](FlowUpdate& u) { u.session_scope_value = 1; }),
       PE::invalid_combination(connection_rule)},
      {"connection scope with an operation value", 0,
       update(0, [](FlowUpdate& u) { u.operation_scope_value = 1; }), PE::invalid_combination(connection_rule)},
      {"connection scope with an operation", 0, update(0, [](FlowUpdate& u) { u.operation_id = 1; }),
       PE::invalid_combination(connection_rule)},
      {"session scope", 5, update(1, [](FlowUpdate& u) { u.session_scope_value = 3; }), std::nullopt},
      {"session scope while draining", 7, update(1, none), std::nullopt},
      {"session scope at connection scope", 0, update(1, none), PE::invalid_combination(session_rule)},
      {"session scope with a connection value", 5,
       update(1, [](FlowUpdate& u) { u.connection_scope_value = 1; }), PE::invalid_combination(session_rule)},
      {"session scope with an operation value", 5,
       update(1, [](FlowUpdate& u) { u.operation_scope_value = 1; }), PE::invalid_combination(session_rule)},
      {"session scope with an operation", 5, update(1, [](FlowUpdate& u) { u.operation_id = 1; }),
       PE::invalid_combination(session_rule)},
      {"session scope, unknown session", 9, update(1, none), PE::session_unknown(9)},
      {"session scope, closed session", 6, update(1, none), PE::session_unknown(6)},
      {"operation scope with every value set", 5, update(2,
                                                         [](FlowUpdate& u) {
                                                           // Operation scope is looser than the other two: the
                                                           // three scope values may all be set, as long as the
                                                           // session id and the operation id are non-zero.
                                                           u.operation_id = 3;
                                                           u.connection_scope_value = 1;
                                                           u.session_scope_value = 1;
                                                           u.operation_scope_value = 1;
                                                         }),
       std::nullopt},
      {"operation scope without an operation", 5, update(2, none), PE::invalid_combination(operation_rule)},
      {"operation scope at connection scope", 0, update(2, [](FlowUpdate& u) { u.operation_id = 3; }),
       PE::invalid_combination(operation_rule)},
      {"operation scope, closed session", 6, update(2, [](FlowUpdate& u) { u.operation_id = 3; }),
       PE::session_unknown(6)},
      {"retry time without its flag", 0, update(0, [](FlowUpdate& u) { u.retry_after_ms = 10; }),
       PE::invalid_combination(retry_rule)},
      {"retry time with its flag", 0,
       update(0,
              [](FlowUpdate& u) {
                u.retry_after_ms = 10;
                u.flow_flags = flow_update_flag_retry_after_valid;
              }),
       std::nullopt},
      {"other flags do not validate a retry time", 0,
       update(0,
              [](FlowUpdate& u) {
                u.retry_after_ms = 10;
                // 13 sets bits 0, 2 and 3. The case holds only while the retry flag is not one of
                // them.
                u.flow_flags = 13;
              }),
       PE::invalid_combination(retry_rule)},
      {"retry rule before the session lookup", 9, update(1, [](FlowUpdate& u) { u.retry_after_ms = 1; }),
       PE::invalid_combination(retry_rule)},
      {"scope rule before the retry rule", 0, update(1, [](FlowUpdate& u) { u.retry_after_ms = 1; }),
       PE::invalid_combination(session_rule)},
  };
  const SessionLifecycle saved = table;
  for (const auto& c : cases) {
    auto header = PacketHeader::make(MessageType::FlowUpdate, c.header_session);
    header.message_type = c.header_type;
    EXPECT_EQ(error_of(table.check_flow_update_route(header, c.update)), c.error) << c.name;
    // The view has to give the same answer although it holds no other session: 9 is unknown in
    // both, and a connection-scope update passes in both.
    EXPECT_EQ(error_of(table.of_session(c.header_session).check_flow_update_route(header, c.update)), c.error)
        << c.name << ", on the session's own view";
  }
  EXPECT_EQ(table, saved);

  // The connection scope does not look at the table.
  FlowUpdate connection;
  connection.connection_scope_value = 1;
  EXPECT_TRUE(SessionLifecycle{}
                  .check_flow_update_route(PacketHeader::make(MessageType::FlowUpdate, 0), connection)
                  .has_value());
}

}  // namespace
