/*
 * Turns runtime events into the lorq_event records the host reads, together with the handle store
 * changes that belong to them. Both packet paths copy the session and header fields and make the
 * wire bytes before they take the store lock. Under the lock they match the event to an Operation
 * handle, by named id first and by frame id otherwise, and then attach the bytes as a Buffer. A
 * client result retires its handle at the end, while a server submit creates one and takes it back
 * if the Buffer cannot be stored. The local path has no packet, so it looks its session up afresh
 * under the lock.
 */
#include "lorq-ffi/event_records.h"

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "lorq-core/header.h"
#include "lorq-core/invariant.h"
#include "lorq-core/message_table.h"

namespace lorq::ffi {

namespace {

using MT = MessageType;

// Headers hold the type as a raw byte that may have no table row, so comparisons lower the
// enumerator to a byte instead of casting the byte up.
constexpr std::uint8_t type_value(MT type) { return static_cast<std::uint8_t>(type); }

// The kinds whose record names its operation in a field `operation_id`.
template <class Record>
inline constexpr bool names_operation =
    std::is_same_v<Record, RuntimeMessage::FrameSubmit> || std::is_same_v<Record, RuntimeMessage::ControlRequest> ||
    std::is_same_v<Record, RuntimeMessage::SchedulingUpdate> || std::is_same_v<Record, RuntimeMessage::Supersede> ||
    std::is_same_v<Record, RuntimeMessage::BudgetUpdate> || std::is_same_v<Record, RuntimeMessage::Progress> ||
    std::is_same_v<Record, RuntimeMessage::PartialResult> ||
    std::is_same_v<Record, RuntimeMessage::ResultDropReason> ||
    std::is_same_v<Record, RuntimeMessage::ObjectReference> || std::is_same_v<Record, RuntimeMessage::ObjectRelease> ||
    std::is_same_v<Record, RuntimeMessage::RouteHint>;

// from_packet is set only here; a local lifecycle record never passes through and keeps the 0 from
// session_record. The session_id is what the packet says, while wire_session_id comes from the
// session entry.
void fill_header(lorq_event& record, const EventHeader& header) {
  record.from_packet = 1;
  record.version = header.version;
  record.wire_format = header.wire_format;
  record.message_type = header.message_type;
  record.flags = header.flags;
  record.session_id = header.session_id;
  record.frame_id = header.frame_id;
  record.header_aux = header.header_aux;
  record.trace_id = header.trace_id;
}

// The fields every record of a session carries.
lorq_event session_record(const EventSession& session, std::uint32_t kind) {
  // Value-initialised, so whatever a caller does not fill in later reads as zero: the operation
  // handle of an unmatched event, or buffer and data when there are no bytes.
  lorq_event record{};
  record.kind = kind;
  record.connection = session.connection;
  record.session = session.session;
  record.connection_id = session.connection.id;
  record.wire_session_id = session.wire_session_id;
  return record;
}

// Stores non-empty event bytes as a new Buffer and points the record at it.
lorq_status attach_bytes(HandleStore& store, lorq_event& record, ByteVector bytes) {
  // Success without a Buffer: the handle stays zero and the host has nothing to release.
  if (bytes.empty()) return status_ok;
  auto buffer = store.insert_buffer(std::move(bytes));
  if (!buffer) return buffer.error();
  // Written only after the insert succeeded, so a failure leaves the record without a half-set
  // Buffer.
  record.buffer = buffer->first;
  record.data = buffer->second;
  return status_ok;
}

}  // namespace

std::uint32_t event_kind_of(std::uint8_t message_type) {
  const MessageRow* row = find_message_row(message_type);
  // A type without a table row counts as a plain runtime message, so an unknown byte still gets a
  // valid kind instead of an error.
  switch (row ? row->event : EventClass::RuntimeMessage) {
    case EventClass::SessionClose: return LORQ_EVENT_SESSION_CLOSE;
    case EventClass::FrameSubmit: return LORQ_EVENT_FRAME_SUBMIT;
    case EventClass::ResultPush: return LORQ_EVENT_RESULT_PUSH;
    case EventClass::ResultEnd: return LORQ_EVENT_RESULT_END;
    case EventClass::FlowUpdate: return LORQ_EVENT_FLOW_UPDATE;
    case EventClass::ResultHint: return LORQ_EVENT_RESULT_HINT;
    case EventClass::PartialResult: return LORQ_EVENT_PARTIAL_RESULT;
    case EventClass::Control: return LORQ_EVENT_CONTROL;
    // Leaves the switch for the return below. There is no default label, so a compiler that checks
    // enum switches can point out an EventClass added without a case.
    case EventClass::RuntimeMessage: break;
  }
  return LORQ_EVENT_RUNTIME_MESSAGE;
}

// Goes by the table's event class, so a new type mapped to ResultPush or ResultEnd retires the
// operation with no change here. A partial result does not, and its handle stays usable for what
// follows. A type without a row gives false.
bool retires_client_operation(std::uint8_t message_type) {
  const MessageRow* row = find_message_row(message_type);
  return row && (row->event == EventClass::ResultPush || row->event == EventClass::ResultEnd);
}

std::optional<std::uint64_t> operation_named_by(const RuntimeMessage& message) {
  return std::visit(
      [](const auto& record) -> std::optional<std::uint64_t> {
        using Record = std::decay_t<decltype(record)>;
        // Must be if constexpr: the visitor is instantiated for each alternative, and those
        // outside the list need not have an operation_id member.
        if constexpr (names_operation<Record>) {
          // Id 0 counts as no name, which sends the packet functions on to the frame id.
          if (record.operation_id != 0) return record.operation_id;
        }
        return std::nullopt;
      },
      message.value());
}

// Does not lock; the caller passes the store it has already locked. The result holds copies, so it
// can outlive the lock, but the session may be closed by the time it is used.
StatusResult<EventSession> resolve_event_session(HandleStore& store, const lorq_handle& session, SessionRole role) {
  auto entry = store.session_of_role(session, role);
  if (!entry) return unexpected(entry.error());
  // Looked up only as a check; the handle returned below is the one kept in the session entry.
  if (auto connection = store.owning_connection(**entry); !connection) return unexpected(connection.error());
  return EventSession{session, (*entry)->connection, (*entry)->session_id};
}

StatusResult<lorq_event> client_packet_record(HandleStore& handles, const EventSession& session, WireEvent event) {
  const std::uint8_t type = event.header.message_type;
  lorq_event record = session_record(session, event_kind_of(type));
  fill_header(record, event.header);
  const std::optional<std::uint64_t> named = operation_named_by(event.message);
  const std::uint32_t frame_id = event.header.frame_id;
  // The event is consumed here, so the type, named id and frame id had to be read above. The lock
  // is not yet held while the bytes are made.
  auto bytes = event_into_wire_bytes(std::move(event));
  if (!bytes) return unexpected(to_status(std::move(bytes).error()));

  auto store = handles.lock();
  std::optional<lorq_handle> operation;
  if (named) {
    operation = store->operation_with_id(session.session, *named);
    // A named operation must exist: there is no second try by frame id, whatever the kind.
    if (!operation) return unexpected(invalid_handle_status(operation_kind));
  } else if (frame_id != 0) {
    operation = store->operation_with_frame(session.session, frame_id);
  }
  // Results are useless to the host without their operation. A RESULT_PUSH with frame id 0 names
  // nothing, matches nothing and fails here, whereas a flow update with frame id 0 goes on with a
  // zero handle.
  if (!operation && (record.kind == LORQ_EVENT_RESULT_PUSH || record.kind == LORQ_EVENT_RESULT_END ||
                     record.kind == LORQ_EVENT_PARTIAL_RESULT))
    return unexpected(invalid_handle_status(operation_kind));
  if (named) {
    record.operation_id = *named;
  } else if (operation) {
    // Matched by frame id, so the id comes from the store; the handle was found under this same
    // lock and cannot have gone.
    record.operation_id = *store->operation_id_of(*operation);
  }
  // Comes before the retirement below, so a failed insert leaves the Operation handle in place.
  if (auto attached = attach_bytes(*store, record, std::move(*bytes)); !is_ok(attached)) return unexpected(attached);
  if (operation) {
    record.operation = *operation;
    // Taken from the entry, not the header, since a match by id says nothing about the header's
    // frame id. It has to be read before the handle is removed.
    record.operation_frame_id = std::get<OperationEntry>(
                                    (*store->lookup_handle_entry(*operation, HandleKind::Operation))->entry)
                                    .frame_id;
    // The record still names the handle, which is stale from now on.
    if (retires_client_operation(type)) (void)store->remove_handle(*operation, HandleKind::Operation);
  }
  return record;
}

StatusResult<lorq_event> server_packet_record(HandleStore& handles, const EventSession& session, WireEvent event) {
  const std::uint8_t type = event.header.message_type;
  lorq_event record = session_record(session, event_kind_of(type));
  fill_header(record, event.header);
  const std::optional<std::uint64_t> named = operation_named_by(event.message);
  const std::uint32_t frame_id = event.header.frame_id;
  // Unlike the client side this does not consume the event, because a submit still has to move it
  // into its Operation entry.
  auto bytes = event_wire_bytes(event);
  if (!bytes) return unexpected(to_status(std::move(bytes).error()));

  auto store = handles.lock();
  std::optional<lorq_handle> operation;
  // Marks a handle made by this very call, the only kind the failure path may remove.
  bool created = false;
  if (type == type_value(MT::FrameSubmit)) {
    // operation_named_by treats id 0 as absent, so a submit that gets this far with id 0 ends the
    // process too.
    if (!event.message.is<RuntimeMessage::FrameSubmit>() || !named) fatal("submit event has operation id");
    // The session may have been closed while the await waited: its operation would outlive it
    // in the store, where no cascade reaches it any more.
    if (!store->lookup<SessionEntry>(session.session)) return unexpected(invalid_handle_status(session_kind));
    const lorq_handle handle =
        make_handle(HandleKind::Operation, store->next_handle_id(HandleKind::Operation), session.session.generation);
    OperationEntry entry;
    entry.frame_id = frame_id;
    entry.session = session.session;
    entry.operation_id = *named;
    // Read now, because the bytes are moved into the Buffer further down.
    entry.byte_length = bytes->size();
    entry.server_event = std::make_shared<const RuntimeEvent>(std::move(event));
    if (auto inserted = store->insert_handle(handle, std::move(entry)); !is_ok(inserted)) return unexpected(inserted);
    operation = handle;
    created = true;
  } else if (named) {
    operation = store->operation_with_id(session.session, *named);
    // A Deadline that names an operation without a handle is still delivered, with the named id
    // and a zero handle. For other types it is an error.
    if (!operation && type != type_value(MT::Deadline)) return unexpected(invalid_handle_status(operation_kind));
  } else if (frame_id != 0) {
    operation = store->operation_with_frame(session.session, frame_id);
  }
  // Only a named id is reported. An operation matched by frame id shows in the handle and frame id
  // below, while operation_id stays 0.
  record.operation_id = named.value_or(0);
  if (auto attached = attach_bytes(*store, record, std::move(*bytes)); !is_ok(attached)) {
    // Without this the store would keep an operation whose handle the host never received.
    if (created) (void)store->remove_handle(*operation, HandleKind::Operation);
    return unexpected(attached);
  }
  if (operation) {
    record.operation = *operation;
    record.operation_frame_id = std::get<OperationEntry>(
                                    (*store->lookup_handle_entry(*operation, HandleKind::Operation))->entry)
                                    .frame_id;
  }
  return record;
}

StatusResult<lorq_event> local_lifecycle_record(HandleStore& handles, const lorq_handle& session, SessionRole role,
                                                std::uint64_t operation_id, std::uint8_t state) {
  auto store = handles.lock();
  auto entry = store->session_of_role(session, role);
  if (!entry) return unexpected(entry.error());
  const EventSession owner{session, (*entry)->connection, (*entry)->session_id};
  lorq_event record = session_record(owner, LORQ_EVENT_LOCAL_LIFECYCLE);
  record.operation_id = operation_id;

  // A miss is no error: the record then carries the operation id with a zero handle and frame id.
  if (auto operation = store->operation_with_id(session, operation_id)) {
    const auto& found =
        std::get<OperationEntry>((*store->lookup_handle_entry(*operation, HandleKind::Operation))->entry);
    record.operation_frame_id = found.frame_id;
    record.operation = *operation;
    // server_packet_record stores the submit event in each entry it makes, so its presence marks a
    // server operation.
    if (found.server_event) {
      lorq_handle session_key = session;
      // The handle is as the caller passed it; clearing reserved in a copy keeps that field out of
      // the rendezvous key, while the record still shows the original.
      session_key.reserved = 0;
      if (store->record_operation_end(session_key, *operation)) record.operation = lorq_handle{};
    }
  }
  // A one-element vector is not empty even when the state is 0, so attach_bytes makes a Buffer for
  // every state.
  if (auto attached = attach_bytes(*store, record, ByteVector{state}); !is_ok(attached)) return unexpected(attached);
  return record;
}

}  // namespace lorq::ffi
