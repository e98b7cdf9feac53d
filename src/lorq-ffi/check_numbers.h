// The check numbers of the C interface: the detail of an argument status (1,0,0,n), of a
// poisoned-lock status (65535,4,0,n) and of the few other statuses that name the failed check.
// The values are part of the ABI and never change. A number may name different checks in
// different export families; each family keeps its own name for it.
#pragma once

#include <cstdint>

namespace lorq::ffi {

// Byte views, in every export that takes one.
inline constexpr std::uint32_t check_bytes_null = 1;      // null pointer, non-zero length
inline constexpr std::uint32_t check_mut_bytes_null = 2;  // writable buffer: null pointer, non-zero length

// Client connection and sessions.
inline constexpr std::uint32_t check_connect = 10;              // lorq_client_connect: output, handle or reserved
inline constexpr std::uint32_t check_open_output = 11;          // lorq_client_open_session: null output
inline constexpr std::uint32_t check_submit = 12;               // lorq_client_submit: output, operation or frame id
inline constexpr std::uint32_t check_cancel = 16;               // lorq_client_cancel: frame id 0
inline constexpr std::uint32_t check_resume_output = 39;        // lorq_client_resume_session: null output
inline constexpr std::uint32_t check_submit_length = 144;       // lorq_client_submit: frame shorter than a record
inline constexpr std::uint32_t check_submit_duplicate = 145;    // lorq_client_submit: operation already in flight
inline constexpr std::uint32_t check_submit_operation = 150;    // lorq_client_submit: record's operation id differs
inline constexpr std::uint32_t check_open_params = 174;         // lorq_client_open_session, lorq_client_resume_session
inline constexpr std::uint32_t check_ticket = 175;              // lorq_client_resume_session: recovery ticket
inline constexpr std::uint32_t check_ticket_output = 176;       // lorq_client_session_recovery_ticket: null output
inline constexpr std::uint32_t check_session_id_output = 177;   // lorq_session_id: null output

// Cache object kind arrays: null with a non-zero count, in lorq_client_open_session,
// lorq_client_resume_session and lorq_server_bind alike.
inline constexpr std::uint32_t check_cache_kinds = 173;

// Event polling and dispatch.
inline constexpr std::uint32_t check_poll_out_null = 13;        // lorq_poll_empty
inline constexpr std::uint32_t check_event_null = 14;           // lorq_dispatch_event
inline constexpr std::uint32_t check_callback_null = 15;        // lorq_dispatch_event

// Awaiting events.
inline constexpr std::uint32_t check_await_output = 17;         // lorq_client_await_event: null output
inline constexpr std::uint32_t check_count = 31;                // lorq_client_await_events, lorq_server_await_events
inline constexpr std::uint32_t check_events = 32;               // the same: null or empty event array
inline constexpr std::uint32_t check_await_reserved = 146;      // the same: reserved fields set

// Server bind, results and accepts.
inline constexpr std::uint32_t check_bind_output = 18;          // lorq_server_bind: null output
inline constexpr std::uint32_t check_accept = 19;               // lorq_server_accept: output or handle
inline constexpr std::uint32_t check_partial_output = 132;      // lorq_server_send_partial_result: null output
inline constexpr std::uint32_t check_partial_operation = 133;   // lorq_server_send_partial_result: operation
inline constexpr std::uint32_t check_drop_output = 134;         // lorq_server_drop_stale_result: null output
inline constexpr std::uint32_t check_drop_operation = 135;      // lorq_server_drop_stale_result: operation
inline constexpr std::uint32_t check_result_length = 148;       // lorq_server_send_result: result shorter than a record
inline constexpr std::uint32_t check_profiles = 172;            // lorq_server_bind: null profile array
inline constexpr std::uint32_t check_bind_params = 175;         // lorq_server_bind: parameters
// lorq_server_accept_wait: check_pending is the detail of its not-ready status (5,4,0,n);
// the *_state numbers and check_begin/check_claim are also details of invalid-state statuses
// (3,5,0,n) of the accept exports.
inline constexpr std::uint32_t check_pending = 160;
inline constexpr std::uint32_t check_wait_state = 161;          // lorq_server_accept_wait
inline constexpr std::uint32_t check_claim_state = 162;         // lorq_server_accept_claim
inline constexpr std::uint32_t check_begin = 163;               // lorq_server_accept_begin
inline constexpr std::uint32_t check_wait = 164;                // lorq_server_accept_wait
inline constexpr std::uint32_t check_claim = 165;               // lorq_server_accept_claim

// Server policy completions (lorq_server_policy_complete).
inline constexpr std::uint32_t check_completion = 175;          // the completion record or its codes
inline constexpr std::uint32_t check_request_unknown = 176;     // invalid state: no such request
inline constexpr std::uint32_t check_request_gone = 177;        // invalid state: the request's waiter is gone

// Schema descriptors, payloads and recovery records.
inline constexpr std::uint32_t check_schema_parse_out_null = 33;   // lorq_schema_descriptor_parse
inline constexpr std::uint32_t check_token_delta_out_null = 34;    // lorq_token_delta_schema_descriptor
inline constexpr std::uint32_t check_payload_parse_out_null = 35;  // lorq_typed_payload_descriptor_parse
inline constexpr std::uint32_t check_schema_array_null = 36;       // lorq_typed_payload_validate_binding
inline constexpr std::uint32_t check_recovery_out_null = 37;       // lorq_session_recovery_ack_validate
inline constexpr std::uint32_t check_replay_out_null = 38;         // lorq_migration_should_replay_frame

// Schema registries.
inline constexpr std::uint32_t check_create_out_null = 40;      // lorq_schema_registry_create
inline constexpr std::uint32_t check_install_out_null = 41;     // lorq_schema_registry_install
inline constexpr std::uint32_t check_lookup_out_null = 42;      // lorq_schema_registry_lookup
inline constexpr std::uint32_t check_invalidate_out_null = 43;  // lorq_schema_registry_invalidate

// Buffers and cache entries.
inline constexpr std::uint32_t check_acquire_out_null = 44;     // lorq_buffer_acquire_copy
inline constexpr std::uint32_t check_view_out_null = 45;        // lorq_buffer_view
inline constexpr std::uint32_t check_touch_ttl_zero = 46;       // lorq_cache_touch
inline constexpr std::uint32_t check_prefetch_arrays = 47;      // lorq_cache_prefetch
inline constexpr std::uint32_t check_release_out_null = 48;     // lorq_cache_release
inline constexpr std::uint32_t check_cache_result_null = 49;    // lorq_cache_query, lorq_cache_touch

// Frame sends.
inline constexpr std::uint32_t check_message_type = 140;        // lorq_runtime_frame_send

// Transports: argument checks.
// Unknown transport kind in lorq_transport_*_security_config_create; any kind but QUIC in
// lorq_transport_connect, lorq_transport_listen and lorq_transport_probe.
inline constexpr std::uint32_t check_transport_kind_unknown = 107;
inline constexpr std::uint32_t check_batch_packet_length = 111;        // lorq_transport_read_batch: packet over 4 GiB
inline constexpr std::uint32_t check_client_config_output = 113;       // lorq_transport_client_security_config_create
inline constexpr std::uint32_t check_client_config_kind = 114;         // the same: kind not available here
inline constexpr std::uint32_t check_client_config_server_name = 115;  // the same: server name not UTF-8
inline constexpr std::uint32_t check_client_config_empty = 117;        // the same: empty certificate or server name
inline constexpr std::uint32_t check_server_config_output = 118;       // lorq_transport_server_security_config_create
inline constexpr std::uint32_t check_server_config_kind = 119;         // the same: kind not available here
inline constexpr std::uint32_t check_server_config_empty = 122;        // the same: empty key or certificate
inline constexpr std::uint32_t check_transport_reserved = 123;         // lorq_transport_connect, listen, probe
inline constexpr std::uint32_t check_transport_endpoint = 124;         // the same: endpoint not UTF-8 or empty
inline constexpr std::uint32_t check_transport_connect_output = 125;   // lorq_transport_connect
inline constexpr std::uint32_t check_transport_listen_output = 126;    // lorq_transport_listen
inline constexpr std::uint32_t check_transport_accept = 127;           // lorq_transport_accept: output or reserved
inline constexpr std::uint32_t check_write_batch_frames = 128;         // lorq_transport_write_batch
inline constexpr std::uint32_t check_read_batch_output = 130;          // lorq_transport_read_batch
inline constexpr std::uint32_t check_probe_output = 131;               // lorq_transport_probe
inline constexpr std::uint32_t check_probe_count = 132;                // lorq_transport_probe: too many probes
inline constexpr std::uint32_t check_probe_payload = 133;              // lorq_transport_probe: payload over the packet size
inline constexpr std::uint32_t check_endpoint_output = 135;            // lorq_transport_listener_endpoint

// Transports: a poisoned transport store lock (65535,4,0,n).
// lorq_transport_read_batch, lorq_transport_write_batch, lorq_client_connect: connection lookup.
inline constexpr std::uint32_t check_poisoned_connection = 108;
// lorq_transport_accept, lorq_transport_listener_endpoint, lorq_server_bind: listener lookup.
inline constexpr std::uint32_t check_poisoned_listener = 109;
// lorq_transport_connect, lorq_transport_listen, lorq_transport_probe: security config lookup.
inline constexpr std::uint32_t check_poisoned_security_config = 110;
inline constexpr std::uint32_t check_poisoned_close = 134;             // lorq_transport_close
inline constexpr std::uint32_t check_poisoned_take_connection = 138;   // lorq_client_connect
inline constexpr std::uint32_t check_poisoned_take_listener = 139;     // lorq_server_bind

// Transports: a connection a batch or a close holds, (3,4,0,n) (lorq_client_connect).
inline constexpr std::uint32_t check_connection_in_use = 137;

}  // namespace lorq::ffi
