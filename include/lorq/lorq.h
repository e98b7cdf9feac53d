/* lorq: the C interface of the LORQ/1 client and server library.
 *
 * Plain C11; only <stdint.h> and <stddef.h>. All records are little-endian with the sizes and
 * field offsets checked below. Every export returns a lorq_status by value (except
 * lorq_current_protocol_version and lorq_runtime_capabilities) and writes its outputs through
 * pointers; arrays are a pointer and a uint64_t count. */
#ifndef LORQ_LORQ_H
#define LORQ_LORQ_H

#include <stddef.h>
#include <stdint.h>

/* Marks the exported functions; the library builds everything else hidden. */
#if defined(__GNUC__)
#define LORQ_API __attribute__((visibility("default")))
#else
#define LORQ_API
#endif

#ifdef __cplusplus
#define LORQ_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define LORQ_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Size and offset checks of the records. */
#define LORQ_CHECK_SIZE(type, size) LORQ_STATIC_ASSERT(sizeof(type) == (size), #type " size")
#define LORQ_CHECK_OFFSET(type, field, offset) \
  LORQ_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " offset")

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
 * Status record */

/* lorq_status.code */
typedef enum lorq_status_code {
  LORQ_STATUS_OK = 0,
  LORQ_STATUS_INVALID_ARGUMENT = 1,
  LORQ_STATUS_INVALID_HANDLE = 2,
  LORQ_STATUS_INVALID_STATE = 3,
  LORQ_STATUS_REJECTED = 4,
  LORQ_STATUS_NOT_READY = 5,
  LORQ_STATUS_CALLBACK_FAILED = 6,
  LORQ_STATUS_INTERNAL = 0xffff
} lorq_status_code;

/* lorq_status.category (6 is not used) */
typedef enum lorq_status_category {
  LORQ_CATEGORY_NONE = 0,
  LORQ_CATEGORY_SESSION = 1,
  LORQ_CATEGORY_CACHE = 2,
  LORQ_CATEGORY_SCHEMA = 3,
  LORQ_CATEGORY_PROTOCOL = 4,
  LORQ_CATEGORY_LIFECYCLE = 5,
  LORQ_CATEGORY_CONTROL = 7,
  LORQ_CATEGORY_OBJECT = 8,
  LORQ_CATEGORY_INTERNAL = 0xffff
} lorq_status_category;

/* lorq_status.aux of cache outcomes (code 4, category 2) */
#define LORQ_CACHE_OWNER_KIND_ZERO 0x30001u
#define LORQ_CACHE_ENTRY_EXPIRED 0x30002u
#define LORQ_CACHE_VALUE_CONFLICT 0x30003u

/* lorq_status.aux of schema registry outcomes (code 4, category 3) */
#define LORQ_SCHEMA_UNKNOWN 0x40001u
#define LORQ_SCHEMA_VERSION_UNKNOWN 0x40002u
#define LORQ_SCHEMA_HASH_CONFLICT 0x40003u
#define LORQ_SCHEMA_INCOMPATIBLE 0x40004u
#define LORQ_SCHEMA_UPDATE_REJECTED 0x40006u

typedef struct lorq_status {
  uint32_t code;
  uint32_t category;
  uint32_t aux;
  uint32_t detail;
} lorq_status;
LORQ_CHECK_SIZE(lorq_status, 16);
LORQ_CHECK_OFFSET(lorq_status, code, 0);
LORQ_CHECK_OFFSET(lorq_status, category, 4);
LORQ_CHECK_OFFSET(lorq_status, aux, 8);
LORQ_CHECK_OFFSET(lorq_status, detail, 12);

/* ---------------------------------------------------------------------------------------------
 * Byte views: a null pointer is allowed only with length 0. */

typedef struct lorq_bytes {
  const uint8_t* ptr;
  uint64_t len;
} lorq_bytes;
LORQ_CHECK_SIZE(lorq_bytes, 16);
LORQ_CHECK_OFFSET(lorq_bytes, ptr, 0);
LORQ_CHECK_OFFSET(lorq_bytes, len, 8);

typedef struct lorq_mut_bytes {
  uint8_t* ptr;
  uint64_t len;
} lorq_mut_bytes;
LORQ_CHECK_SIZE(lorq_mut_bytes, 16);
LORQ_CHECK_OFFSET(lorq_mut_bytes, ptr, 0);
LORQ_CHECK_OFFSET(lorq_mut_bytes, len, 8);

/* ---------------------------------------------------------------------------------------------
 * Handles */

/* lorq_handle.kind; 10, 11 and 12 are transport kinds (lorq_transport_handle) */
typedef enum lorq_handle_kind {
  LORQ_HANDLE_CONNECTION = 1,
  LORQ_HANDLE_SESSION = 2,
  LORQ_HANDLE_OPERATION = 3,
  LORQ_HANDLE_BUFFER = 5,
  LORQ_HANDLE_SCHEMA_REGISTRY = 6,
  LORQ_HANDLE_CACHE = 7,
  LORQ_HANDLE_OBJECT_DESCRIPTOR = 8,
  LORQ_HANDLE_CACHE_REFERENCE_DESCRIPTOR = 9,
  LORQ_HANDLE_PENDING_ACCEPT = 13
} lorq_handle_kind;

typedef struct lorq_handle {
  uint32_t kind;
  /* 4 bytes of alignment gap at offset 4: not read, unspecified on output */
  uint64_t id;
  uint32_t generation;
  uint32_t reserved;
} lorq_handle;
LORQ_CHECK_SIZE(lorq_handle, 24);
LORQ_CHECK_OFFSET(lorq_handle, kind, 0);
LORQ_CHECK_OFFSET(lorq_handle, id, 8);
LORQ_CHECK_OFFSET(lorq_handle, generation, 16);
LORQ_CHECK_OFFSET(lorq_handle, reserved, 20);

/* ---------------------------------------------------------------------------------------------
 * Transports */

/* lorq_transport_handle.kind */
typedef enum lorq_transport_handle_kind {
  LORQ_TRANSPORT_HANDLE_CONNECTION = 10,
  LORQ_TRANSPORT_HANDLE_LISTENER = 11,
  LORQ_TRANSPORT_HANDLE_SECURITY_CONFIG = 12
} lorq_transport_handle_kind;

/* Transport families (transport_kind fields; only QUIC is available) */
typedef enum lorq_transport_kind {
  LORQ_TRANSPORT_UNSPECIFIED = 0,
  LORQ_TRANSPORT_QUIC = 1,
  LORQ_TRANSPORT_TCP = 2,
  LORQ_TRANSPORT_IPC = 3,
  LORQ_TRANSPORT_WEBSOCKET = 4
} lorq_transport_kind;

typedef struct lorq_transport_handle {
  uint32_t kind;
  /* 4 bytes of padding at offset 4: not read */
  uint64_t id;
  uint32_t generation;
  uint32_t tag;
} lorq_transport_handle;
LORQ_CHECK_SIZE(lorq_transport_handle, 24);
LORQ_CHECK_OFFSET(lorq_transport_handle, kind, 0);
LORQ_CHECK_OFFSET(lorq_transport_handle, id, 8);
LORQ_CHECK_OFFSET(lorq_transport_handle, generation, 16);
LORQ_CHECK_OFFSET(lorq_transport_handle, tag, 20);

/* Connect and listen. The endpoint is "quic://" followed by host and port, UTF-8, not
 * NUL-terminated. max_packet_size 0 selects 64 MiB, timeout_ms 0 selects 30000. */
typedef struct lorq_transport_params {
  uint32_t transport_kind;
  uint32_t reserved0;
  const char* endpoint;
  uint64_t endpoint_len;
  lorq_transport_handle security_config;
  uint64_t max_packet_size;
  uint32_t timeout_ms;
  uint32_t reserved1;
} lorq_transport_params;
LORQ_CHECK_SIZE(lorq_transport_params, 64);
LORQ_CHECK_OFFSET(lorq_transport_params, transport_kind, 0);
LORQ_CHECK_OFFSET(lorq_transport_params, reserved0, 4);
LORQ_CHECK_OFFSET(lorq_transport_params, endpoint, 8);
LORQ_CHECK_OFFSET(lorq_transport_params, endpoint_len, 16);
LORQ_CHECK_OFFSET(lorq_transport_params, security_config, 24);
LORQ_CHECK_OFFSET(lorq_transport_params, max_packet_size, 48);
LORQ_CHECK_OFFSET(lorq_transport_params, timeout_ms, 56);
LORQ_CHECK_OFFSET(lorq_transport_params, reserved1, 60);

typedef struct lorq_transport_accept_params {
  lorq_transport_handle listener;
  uint32_t timeout_ms;
  uint32_t reserved;
} lorq_transport_accept_params;
LORQ_CHECK_SIZE(lorq_transport_accept_params, 32);
LORQ_CHECK_OFFSET(lorq_transport_accept_params, listener, 0);
LORQ_CHECK_OFFSET(lorq_transport_accept_params, timeout_ms, 24);
LORQ_CHECK_OFFSET(lorq_transport_accept_params, reserved, 28);

/* probe_count 0 selects 3 (at most 32); probe_payload_bytes 0 selects 32768. */
typedef struct lorq_transport_probe_params {
  lorq_transport_params transport;
  uint32_t probe_count;
  uint32_t probe_payload_bytes;
} lorq_transport_probe_params;
LORQ_CHECK_SIZE(lorq_transport_probe_params, 72);
LORQ_CHECK_OFFSET(lorq_transport_probe_params, transport, 0);
LORQ_CHECK_OFFSET(lorq_transport_probe_params, probe_count, 64);
LORQ_CHECK_OFFSET(lorq_transport_probe_params, probe_payload_bytes, 68);

typedef struct lorq_transport_probe_result {
  uint32_t probes_sent;
  uint32_t probes_acknowledged;
  uint64_t median_bytes_per_second;
  uint64_t median_rtt_us;
} lorq_transport_probe_result;
LORQ_CHECK_SIZE(lorq_transport_probe_result, 24);
LORQ_CHECK_OFFSET(lorq_transport_probe_result, probes_sent, 0);
LORQ_CHECK_OFFSET(lorq_transport_probe_result, probes_acknowledged, 4);
LORQ_CHECK_OFFSET(lorq_transport_probe_result, median_bytes_per_second, 8);
LORQ_CHECK_OFFSET(lorq_transport_probe_result, median_rtt_us, 16);

/* max_packets 0 selects 16, timeout_ms 0 selects 30000, max_bytes 0 selects 64 MiB. */
typedef struct lorq_transport_read_params {
  lorq_transport_handle connection;
  uint32_t max_packets;
  uint32_t timeout_ms;
  uint64_t max_bytes;
} lorq_transport_read_params;
LORQ_CHECK_SIZE(lorq_transport_read_params, 40);
LORQ_CHECK_OFFSET(lorq_transport_read_params, connection, 0);
LORQ_CHECK_OFFSET(lorq_transport_read_params, max_packets, 24);
LORQ_CHECK_OFFSET(lorq_transport_read_params, timeout_ms, 28);
LORQ_CHECK_OFFSET(lorq_transport_read_params, max_bytes, 32);

/* The buffer holds, per packet, a u32 little-endian length and the packet's wire bytes. */
typedef struct lorq_transport_read_result {
  lorq_handle buffer;
  lorq_bytes data;
  uint32_t packet_count;
  uint32_t reserved;
} lorq_transport_read_result;
LORQ_CHECK_SIZE(lorq_transport_read_result, 48);
LORQ_CHECK_OFFSET(lorq_transport_read_result, buffer, 0);
LORQ_CHECK_OFFSET(lorq_transport_read_result, data, 24);
LORQ_CHECK_OFFSET(lorq_transport_read_result, packet_count, 40);
LORQ_CHECK_OFFSET(lorq_transport_read_result, reserved, 44);

/* Each frame is one whole encoded packet. */
typedef struct lorq_transport_write_params {
  lorq_transport_handle connection;
  const lorq_bytes* frames;
  uint32_t frame_count;
  uint32_t reserved;
} lorq_transport_write_params;
LORQ_CHECK_SIZE(lorq_transport_write_params, 40);
LORQ_CHECK_OFFSET(lorq_transport_write_params, connection, 0);
LORQ_CHECK_OFFSET(lorq_transport_write_params, frames, 24);
LORQ_CHECK_OFFSET(lorq_transport_write_params, frame_count, 32);
LORQ_CHECK_OFFSET(lorq_transport_write_params, reserved, 36);

typedef struct lorq_client_security_config_params {
  uint32_t transport_kind;
  uint32_t reserved;
  const char* server_name;
  uint64_t server_name_len;
  const uint8_t* trusted_certificate_der;
  uint64_t trusted_certificate_der_len;
} lorq_client_security_config_params;
LORQ_CHECK_SIZE(lorq_client_security_config_params, 40);
LORQ_CHECK_OFFSET(lorq_client_security_config_params, transport_kind, 0);
LORQ_CHECK_OFFSET(lorq_client_security_config_params, reserved, 4);
LORQ_CHECK_OFFSET(lorq_client_security_config_params, server_name, 8);
LORQ_CHECK_OFFSET(lorq_client_security_config_params, server_name_len, 16);
LORQ_CHECK_OFFSET(lorq_client_security_config_params, trusted_certificate_der, 24);
LORQ_CHECK_OFFSET(lorq_client_security_config_params, trusted_certificate_der_len, 32);

typedef struct lorq_server_security_config_params {
  uint32_t transport_kind;
  uint32_t reserved;
  const uint8_t* certificate_der;
  uint64_t certificate_der_len;
  const uint8_t* private_key_pkcs8_der;
  uint64_t private_key_pkcs8_der_len;
} lorq_server_security_config_params;
LORQ_CHECK_SIZE(lorq_server_security_config_params, 40);
LORQ_CHECK_OFFSET(lorq_server_security_config_params, transport_kind, 0);
LORQ_CHECK_OFFSET(lorq_server_security_config_params, reserved, 4);
LORQ_CHECK_OFFSET(lorq_server_security_config_params, certificate_der, 8);
LORQ_CHECK_OFFSET(lorq_server_security_config_params, certificate_der_len, 16);
LORQ_CHECK_OFFSET(lorq_server_security_config_params, private_key_pkcs8_der, 24);
LORQ_CHECK_OFFSET(lorq_server_security_config_params, private_key_pkcs8_der_len, 32);

/* ---------------------------------------------------------------------------------------------
 * Buffers and caches */

typedef struct lorq_cache_item {
  uint32_t key_word;
  uint32_t cache_object_kind; /* 1 to 9 */
  uint64_t key_part1;
  uint64_t key_part2;
} lorq_cache_item;
LORQ_CHECK_SIZE(lorq_cache_item, 24);
LORQ_CHECK_OFFSET(lorq_cache_item, key_word, 0);
LORQ_CHECK_OFFSET(lorq_cache_item, cache_object_kind, 4);
LORQ_CHECK_OFFSET(lorq_cache_item, key_part1, 8);
LORQ_CHECK_OFFSET(lorq_cache_item, key_part2, 16);

typedef struct lorq_cache_request {
  lorq_handle owner; /* a Connection, Session or Operation handle */
  lorq_cache_item item;
  uint64_t value; /* 0 matches any stored value */
  uint64_t now;
  uint32_t ttl;
  /* 4 bytes of alignment gap at offset 68: not read */
} lorq_cache_request;
LORQ_CHECK_SIZE(lorq_cache_request, 72);
LORQ_CHECK_OFFSET(lorq_cache_request, owner, 0);
LORQ_CHECK_OFFSET(lorq_cache_request, item, 24);
LORQ_CHECK_OFFSET(lorq_cache_request, value, 48);
LORQ_CHECK_OFFSET(lorq_cache_request, now, 56);
LORQ_CHECK_OFFSET(lorq_cache_request, ttl, 64);

/* lorq_cache_result.outcome */
typedef enum lorq_cache_outcome {
  LORQ_CACHE_OUTCOME_FOUND = 0, /* found or created */
  LORQ_CACHE_OUTCOME_UNUSABLE_OWNER = 1,
  LORQ_CACHE_OUTCOME_EXPIRED = 2,
  LORQ_CACHE_OUTCOME_RELEASED = 3
} lorq_cache_outcome;

/* lorq_cache_result.owner_class */
typedef enum lorq_cache_owner_class {
  LORQ_CACHE_OWNER_CONNECTION = 0,
  LORQ_CACHE_OWNER_SESSION = 1,
  LORQ_CACHE_OWNER_OPERATION = 2
} lorq_cache_owner_class;

typedef struct lorq_cache_result {
  uint32_t outcome;
  /* 4 bytes of alignment gap at offset 4: unspecified */
  lorq_handle cache;
  lorq_cache_item item;
  uint64_t value;
  uint64_t entry_id;
  uint32_t owner_class;
  uint32_t ttl;
  uint64_t owner_ref;
  uint64_t start_time;
} lorq_cache_result;
LORQ_CHECK_SIZE(lorq_cache_result, 96);
LORQ_CHECK_OFFSET(lorq_cache_result, outcome, 0);
LORQ_CHECK_OFFSET(lorq_cache_result, cache, 8);
LORQ_CHECK_OFFSET(lorq_cache_result, item, 32);
LORQ_CHECK_OFFSET(lorq_cache_result, value, 56);
LORQ_CHECK_OFFSET(lorq_cache_result, entry_id, 64);
LORQ_CHECK_OFFSET(lorq_cache_result, owner_class, 72);
LORQ_CHECK_OFFSET(lorq_cache_result, ttl, 76);
LORQ_CHECK_OFFSET(lorq_cache_result, owner_ref, 80);
LORQ_CHECK_OFFSET(lorq_cache_result, start_time, 88);

/* ---------------------------------------------------------------------------------------------
 * Object and cache-reference descriptors */

/* Bytes 0 to 39 of the OBJECT_DECLARE record. */
typedef struct lorq_object_descriptor {
  uint64_t object_param0;
  uint16_t runtime_object_kind;  /* 0 to 12 */
  uint8_t runtime_role;          /* 0 to 7 */
  uint8_t second_runtime_role;   /* 0 to 7 */
  uint32_t object_param1;
  uint64_t object_param2;
  uint32_t object_param3;
  uint16_t memory_location_hint; /* 0 to 6 */
  uint16_t ownership_hint;       /* 0 to 6 */
  uint32_t object_param4;
  uint32_t metadata_bytes;
} lorq_object_descriptor;
LORQ_CHECK_SIZE(lorq_object_descriptor, 40);
LORQ_CHECK_OFFSET(lorq_object_descriptor, object_param0, 0);
LORQ_CHECK_OFFSET(lorq_object_descriptor, runtime_object_kind, 8);
LORQ_CHECK_OFFSET(lorq_object_descriptor, runtime_role, 10);
LORQ_CHECK_OFFSET(lorq_object_descriptor, second_runtime_role, 11);
LORQ_CHECK_OFFSET(lorq_object_descriptor, object_param1, 12);
LORQ_CHECK_OFFSET(lorq_object_descriptor, object_param2, 16);
LORQ_CHECK_OFFSET(lorq_object_descriptor, object_param3, 24);
LORQ_CHECK_OFFSET(lorq_object_descriptor, memory_location_hint, 28);
LORQ_CHECK_OFFSET(lorq_object_descriptor, ownership_hint, 30);
LORQ_CHECK_OFFSET(lorq_object_descriptor, object_param4, 32);
LORQ_CHECK_OFFSET(lorq_object_descriptor, metadata_bytes, 36);

/* Bytes 0 to 51 of the CACHE_REFERENCE record. */
typedef struct lorq_cache_reference_descriptor {
  uint32_t cache_param0;
  uint16_t cache_param3;
  uint16_t cache_reuse_scope; /* 0 to 5 */
  uint8_t cache_reference_data[32];
  uint32_t cache_param2;
  uint32_t metadata_bytes;
  uint32_t cache_reference_flags;
} lorq_cache_reference_descriptor;
LORQ_CHECK_SIZE(lorq_cache_reference_descriptor, 52);
LORQ_CHECK_OFFSET(lorq_cache_reference_descriptor, cache_param0, 0);
LORQ_CHECK_OFFSET(lorq_cache_reference_descriptor, cache_param3, 4);
LORQ_CHECK_OFFSET(lorq_cache_reference_descriptor, cache_reuse_scope, 6);
LORQ_CHECK_OFFSET(lorq_cache_reference_descriptor, cache_reference_data, 8);
LORQ_CHECK_OFFSET(lorq_cache_reference_descriptor, cache_param2, 40);
LORQ_CHECK_OFFSET(lorq_cache_reference_descriptor, metadata_bytes, 44);
LORQ_CHECK_OFFSET(lorq_cache_reference_descriptor, cache_reference_flags, 48);

/* ---------------------------------------------------------------------------------------------
 * Schemas and codecs */

/* Success results of lorq_schema_registry_install and lorq_schema_registry_invalidate */
typedef enum lorq_schema_install_outcome {
  LORQ_SCHEMA_INSTALLED = 0,
  LORQ_SCHEMA_UNCHANGED = 1,
  LORQ_SCHEMA_UPGRADED = 2,
  LORQ_SCHEMA_INVALIDATED = 3
} lorq_schema_install_outcome;

typedef struct lorq_schema_descriptor {
  uint32_t schema_id;
  uint32_t schema_version;
  uint16_t compatibility;
  uint16_t schema_flags;
  uint8_t schema_param0;
  uint8_t schema_param1;
  uint16_t reserved0;
  uint32_t schema_param2;
  uint16_t schema_param3;
  uint16_t schema_param4;
  uint64_t identity;
} lorq_schema_descriptor;
LORQ_CHECK_SIZE(lorq_schema_descriptor, 32);
LORQ_CHECK_OFFSET(lorq_schema_descriptor, schema_id, 0);
LORQ_CHECK_OFFSET(lorq_schema_descriptor, schema_version, 4);
LORQ_CHECK_OFFSET(lorq_schema_descriptor, compatibility, 8);
LORQ_CHECK_OFFSET(lorq_schema_descriptor, schema_flags, 10);
LORQ_CHECK_OFFSET(lorq_schema_descriptor, schema_param0, 12);
LORQ_CHECK_OFFSET(lorq_schema_descriptor, schema_param1, 13);
LORQ_CHECK_OFFSET(lorq_schema_descriptor, reserved0, 14);
LORQ_CHECK_OFFSET(lorq_schema_descriptor, schema_param2, 16);
LORQ_CHECK_OFFSET(lorq_schema_descriptor, schema_param3, 20);
LORQ_CHECK_OFFSET(lorq_schema_descriptor, schema_param4, 22);
LORQ_CHECK_OFFSET(lorq_schema_descriptor, identity, 24);

typedef struct lorq_typed_payload_descriptor {
  uint16_t compatibility;
  uint8_t payload_kind; /* one of 1, 2, 4, 8, 16, 32, 64 */
  uint8_t payload_flags;
  uint32_t schema_id;
  uint32_t schema_version;
  uint16_t payload_param0;
  uint16_t reserved0;
  uint64_t payload_param1;
} lorq_typed_payload_descriptor;
LORQ_CHECK_SIZE(lorq_typed_payload_descriptor, 24);
LORQ_CHECK_OFFSET(lorq_typed_payload_descriptor, compatibility, 0);
LORQ_CHECK_OFFSET(lorq_typed_payload_descriptor, payload_kind, 2);
LORQ_CHECK_OFFSET(lorq_typed_payload_descriptor, payload_flags, 3);
LORQ_CHECK_OFFSET(lorq_typed_payload_descriptor, schema_id, 4);
LORQ_CHECK_OFFSET(lorq_typed_payload_descriptor, schema_version, 8);
LORQ_CHECK_OFFSET(lorq_typed_payload_descriptor, payload_param0, 12);
LORQ_CHECK_OFFSET(lorq_typed_payload_descriptor, reserved0, 14);
LORQ_CHECK_OFFSET(lorq_typed_payload_descriptor, payload_param1, 16);

/* lorq_session_recovery_outcome.outcome */
typedef enum lorq_resume_ack_outcome {
  LORQ_RESUME_NOT_RESUMABLE = 0,
  LORQ_RESUME_ENABLED = 1,
  LORQ_RESUME_RESUMED = 2,
  LORQ_RESUME_REJECTED = 3
} lorq_resume_ack_outcome;

typedef struct lorq_session_recovery_outcome {
  uint32_t outcome;
  uint32_t value; /* resume window in ms for outcomes 1 and 2, else 0 */
} lorq_session_recovery_outcome;
LORQ_CHECK_SIZE(lorq_session_recovery_outcome, 8);
LORQ_CHECK_OFFSET(lorq_session_recovery_outcome, outcome, 0);
LORQ_CHECK_OFFSET(lorq_session_recovery_outcome, value, 4);

/* ---------------------------------------------------------------------------------------------
 * Message types */

typedef enum lorq_message_type {
  LORQ_MSG_CLIENT_HELLO = 1,
  LORQ_MSG_SERVER_HELLO_ACK = 2,
  LORQ_MSG_SESSION_OPEN = 7,
  LORQ_MSG_SESSION_OPEN_ACK = 8,
  LORQ_MSG_SESSION_CLOSE = 9,
  LORQ_MSG_SESSION_CLOSE_ACK = 10,
  LORQ_MSG_FRAME_SUBMIT = 16,
  LORQ_MSG_FRAME_CANCEL = 17,
  LORQ_MSG_RESULT_PUSH = 18,
  LORQ_MSG_RESULT_DROP = 19,
  LORQ_MSG_CACHE_PUT = 20,
  LORQ_MSG_CACHE_ACK = 21,
  LORQ_MSG_CACHE_INVALIDATE = 22,
  LORQ_MSG_FLOW_UPDATE = 23,
  LORQ_MSG_RESULT_HINT = 24,
  LORQ_MSG_TRANSPORT_PROBE = 25,
  LORQ_MSG_TRANSPORT_PROBE_ACK = 26,
  LORQ_MSG_CANCEL = 48,
  LORQ_MSG_ABORT = 49,
  LORQ_MSG_PRIORITY_UPDATE = 50,
  LORQ_MSG_DEADLINE = 51,
  LORQ_MSG_EXPIRE_AT = 52,
  LORQ_MSG_SUPERSEDE = 53,
  LORQ_MSG_BUDGET_UPDATE = 54,
  LORQ_MSG_PROGRESS = 55,
  LORQ_MSG_PARTIAL_RESULT = 56,
  LORQ_MSG_BACKPRESSURE = 57,
  LORQ_MSG_CREDIT_UPDATE = 58,
  LORQ_MSG_CAPABILITY_NEGOTIATION = 59,
  LORQ_MSG_DEGRADE_PROFILE = 60,
  LORQ_MSG_ROUTE_HINT = 61,
  LORQ_MSG_EXECUTION_HINT = 62,
  LORQ_MSG_TRACE_CONTEXT = 63,
  LORQ_MSG_RESULT_DROP_REASON = 64,
  LORQ_MSG_OBJECT_DECLARE = 65,
  LORQ_MSG_OBJECT_REF = 66,
  LORQ_MSG_OBJECT_RELEASE = 67,
  LORQ_MSG_OBJECT_PATCH = 68,
  LORQ_MSG_OBJECT_DELTA = 69,
  LORQ_MSG_CACHE_REFERENCE = 70,
  LORQ_MSG_CACHE_MISS = 71,
  LORQ_MSG_ERROR_RECOVERABLE = 72,
  LORQ_MSG_RETRY_AFTER = 73
} lorq_message_type;

/* ---------------------------------------------------------------------------------------------
 * Events */

/* lorq_event.kind; 0 to 3 and 10 are never produced */
typedef enum lorq_event_kind {
  LORQ_EVENT_SESSION_CLOSE = 4,
  LORQ_EVENT_FRAME_SUBMIT = 5,
  LORQ_EVENT_RESULT_PUSH = 6,
  LORQ_EVENT_RESULT_END = 7,
  LORQ_EVENT_FLOW_UPDATE = 8,
  LORQ_EVENT_CONTROL = 9,
  LORQ_EVENT_RESULT_HINT = 11,
  LORQ_EVENT_PARTIAL_RESULT = 12,
  LORQ_EVENT_RUNTIME_MESSAGE = 13,
  LORQ_EVENT_LOCAL_LIFECYCLE = 14
} lorq_event_kind;

/* The one byte of a local lifecycle event's buffer: the state the operation reached */
typedef enum lorq_operation_state {
  LORQ_OPERATION_SUPERSEDED = 4,
  LORQ_OPERATION_CANCELLED = 5,
  LORQ_OPERATION_FAILED = 6,
  LORQ_OPERATION_COMPLETED = 7
} lorq_operation_state;

/* max_events 0 selects 16; timeout_ms (the wait for the first event) 0 selects 30000. */
typedef struct lorq_await_params {
  lorq_handle session;
  uint32_t max_events;
  uint32_t timeout_ms;
  uint32_t reserved0;
  uint32_t reserved1;
} lorq_await_params;
LORQ_CHECK_SIZE(lorq_await_params, 40);
LORQ_CHECK_OFFSET(lorq_await_params, session, 0);
LORQ_CHECK_OFFSET(lorq_await_params, max_events, 24);
LORQ_CHECK_OFFSET(lorq_await_params, timeout_ms, 28);
LORQ_CHECK_OFFSET(lorq_await_params, reserved0, 32);
LORQ_CHECK_OFFSET(lorq_await_params, reserved1, 36);

/* Bytes 8 to 39 come from the packet header; all zero for a local lifecycle event. */
typedef struct lorq_event {
  uint32_t kind;
  uint32_t padding0; /* not read; unspecified on output */
  uint8_t from_packet; /* 1 for an event made from a packet, 0 for a local lifecycle event */
  uint8_t version;
  uint8_t wire_format;
  uint8_t message_type;
  uint32_t flags;
  uint32_t session_id;
  uint32_t frame_id;
  uint32_t header_aux;
  /* 4 bytes of padding at offset 28 */
  uint64_t trace_id;
  lorq_handle connection;
  lorq_handle session;
  lorq_handle operation;
  lorq_handle buffer;
  lorq_bytes data;
  uint64_t reserved0;
  uint64_t reserved1;
  uint64_t connection_id;
  uint32_t wire_session_id;
  /* 4 bytes of padding at offset 180 */
  uint64_t operation_id;
  uint32_t operation_frame_id;
  /* 4 bytes of padding at offset 196 */
} lorq_event;
LORQ_CHECK_SIZE(lorq_event, 200);
LORQ_CHECK_OFFSET(lorq_event, kind, 0);
LORQ_CHECK_OFFSET(lorq_event, from_packet, 8);
LORQ_CHECK_OFFSET(lorq_event, version, 9);
LORQ_CHECK_OFFSET(lorq_event, wire_format, 10);
LORQ_CHECK_OFFSET(lorq_event, message_type, 11);
LORQ_CHECK_OFFSET(lorq_event, flags, 12);
LORQ_CHECK_OFFSET(lorq_event, session_id, 16);
LORQ_CHECK_OFFSET(lorq_event, frame_id, 20);
LORQ_CHECK_OFFSET(lorq_event, header_aux, 24);
LORQ_CHECK_OFFSET(lorq_event, trace_id, 32);
LORQ_CHECK_OFFSET(lorq_event, connection, 40);
LORQ_CHECK_OFFSET(lorq_event, session, 64);
LORQ_CHECK_OFFSET(lorq_event, operation, 88);
LORQ_CHECK_OFFSET(lorq_event, buffer, 112);
LORQ_CHECK_OFFSET(lorq_event, data, 136);
LORQ_CHECK_OFFSET(lorq_event, reserved0, 152);
LORQ_CHECK_OFFSET(lorq_event, reserved1, 160);
LORQ_CHECK_OFFSET(lorq_event, connection_id, 168);
LORQ_CHECK_OFFSET(lorq_event, wire_session_id, 176);
LORQ_CHECK_OFFSET(lorq_event, operation_id, 184);
LORQ_CHECK_OFFSET(lorq_event, operation_frame_id, 192);

typedef struct lorq_event_result {
  lorq_status status;
  uint8_t has_event;
  /* 7 bytes of padding at offset 17 */
  lorq_event event;
} lorq_event_result;
LORQ_CHECK_SIZE(lorq_event_result, 224);
LORQ_CHECK_OFFSET(lorq_event_result, status, 0);
LORQ_CHECK_OFFSET(lorq_event_result, has_event, 16);
LORQ_CHECK_OFFSET(lorq_event_result, event, 24);

/* ---------------------------------------------------------------------------------------------
 * Runtime information */

/* A constant record describing the library. */
typedef struct lorq_capabilities {
  uint16_t field_0;
  uint16_t field_2;
  uint16_t field_4;
  uint16_t field_6;
  uint16_t protocol_version; /* the value lorq_current_protocol_version returns */
  uint16_t field_10;
  uint16_t field_12;
  uint16_t field_14;
  uint16_t field_16;
  uint16_t field_18;
  uint16_t field_20;
  /* 2 bytes of alignment gap at offset 22 */
  uint32_t field_24;
  /* 4 bytes of alignment gap at offset 28 */
  uint64_t field_32;
} lorq_capabilities;
LORQ_CHECK_SIZE(lorq_capabilities, 40);
LORQ_CHECK_OFFSET(lorq_capabilities, field_0, 0);
LORQ_CHECK_OFFSET(lorq_capabilities, field_2, 2);
LORQ_CHECK_OFFSET(lorq_capabilities, field_4, 4);
LORQ_CHECK_OFFSET(lorq_capabilities, field_6, 6);
LORQ_CHECK_OFFSET(lorq_capabilities, protocol_version, 8);
LORQ_CHECK_OFFSET(lorq_capabilities, field_10, 10);
LORQ_CHECK_OFFSET(lorq_capabilities, field_12, 12);
LORQ_CHECK_OFFSET(lorq_capabilities, field_14, 14);
LORQ_CHECK_OFFSET(lorq_capabilities, field_16, 16);
LORQ_CHECK_OFFSET(lorq_capabilities, field_18, 18);
LORQ_CHECK_OFFSET(lorq_capabilities, field_20, 20);
LORQ_CHECK_OFFSET(lorq_capabilities, field_24, 24);
LORQ_CHECK_OFFSET(lorq_capabilities, field_32, 32);

/* Called by lorq_dispatch_event on the calling thread; a non-zero return fails the dispatch. */
typedef int32_t (*lorq_event_callback_fn)(void* user_data, const lorq_event* event);

typedef struct lorq_event_callback {
  void* user_data;
  lorq_event_callback_fn function;
} lorq_event_callback;
LORQ_CHECK_SIZE(lorq_event_callback, 16);
LORQ_CHECK_OFFSET(lorq_event_callback, user_data, 0);
LORQ_CHECK_OFFSET(lorq_event_callback, function, 8);

/* ---------------------------------------------------------------------------------------------
 * Client and sessions */

typedef struct lorq_client_connect_params {
  uint64_t id;         /* of the new Connection handle, non-zero */
  uint32_t generation; /* of the new Connection handle, non-zero */
  uint32_t reserved;
  lorq_transport_handle transport; /* a connected transport (kind 10) */
} lorq_client_connect_params;
LORQ_CHECK_SIZE(lorq_client_connect_params, 40);
LORQ_CHECK_OFFSET(lorq_client_connect_params, id, 0);
LORQ_CHECK_OFFSET(lorq_client_connect_params, generation, 8);
LORQ_CHECK_OFFSET(lorq_client_connect_params, reserved, 12);
LORQ_CHECK_OFFSET(lorq_client_connect_params, transport, 16);

typedef struct lorq_session_open_params {
  lorq_handle connection;
  uint32_t requested_session_id; /* 0 lets the server choose */
  uint32_t unused;
  uint64_t id;         /* of the new Session handle, non-zero */
  uint32_t generation; /* of the new Session handle, non-zero */
  uint16_t profile;
  uint8_t session_priority_class; /* 0, 1 or 2 */
  uint8_t allow_resume;           /* 0 or 1 */
  uint32_t schema_id;
  uint32_t schema_version;
  uint32_t open_param0; /* SESSION_OPEN byte 16, passed unchanged */
  uint16_t requested_in_flight;
  uint16_t reserved;
  uint32_t open_param1; /* SESSION_OPEN byte 24, passed unchanged */
  uint32_t resume_token_capacity; /* 0 = no limit */
  const uint32_t* cache_object_kinds;
  uint64_t cache_object_kind_count;
} lorq_session_open_params;
LORQ_CHECK_SIZE(lorq_session_open_params, 88);
LORQ_CHECK_OFFSET(lorq_session_open_params, connection, 0);
LORQ_CHECK_OFFSET(lorq_session_open_params, requested_session_id, 24);
LORQ_CHECK_OFFSET(lorq_session_open_params, unused, 28);
LORQ_CHECK_OFFSET(lorq_session_open_params, id, 32);
LORQ_CHECK_OFFSET(lorq_session_open_params, generation, 40);
LORQ_CHECK_OFFSET(lorq_session_open_params, profile, 44);
LORQ_CHECK_OFFSET(lorq_session_open_params, session_priority_class, 46);
LORQ_CHECK_OFFSET(lorq_session_open_params, allow_resume, 47);
LORQ_CHECK_OFFSET(lorq_session_open_params, schema_id, 48);
LORQ_CHECK_OFFSET(lorq_session_open_params, schema_version, 52);
LORQ_CHECK_OFFSET(lorq_session_open_params, open_param0, 56);
LORQ_CHECK_OFFSET(lorq_session_open_params, requested_in_flight, 60);
LORQ_CHECK_OFFSET(lorq_session_open_params, reserved, 62);
LORQ_CHECK_OFFSET(lorq_session_open_params, open_param1, 64);
LORQ_CHECK_OFFSET(lorq_session_open_params, resume_token_capacity, 68);
LORQ_CHECK_OFFSET(lorq_session_open_params, cache_object_kinds, 72);
LORQ_CHECK_OFFSET(lorq_session_open_params, cache_object_kind_count, 80);

/* For a resume, open.requested_session_id, open.unused and open.allow_resume are not read. */
typedef struct lorq_session_resume_params {
  lorq_session_open_params open;
  lorq_bytes ticket;
} lorq_session_resume_params;
LORQ_CHECK_SIZE(lorq_session_resume_params, 104);
LORQ_CHECK_OFFSET(lorq_session_resume_params, open, 0);
LORQ_CHECK_OFFSET(lorq_session_resume_params, ticket, 88);

/* The frame is the 72-byte FRAME_SUBMIT record followed by the payload. */
typedef struct lorq_submit_params {
  lorq_handle session;
  uint64_t operation_id;
  uint32_t frame_id;
  uint32_t flags;      /* packet header flags, below 64 */
  uint32_t header_aux; /* packet header word at byte 28, passed unchanged */
  uint32_t unused;
  uint64_t trace_id;
  const uint8_t* frame;
  uint64_t frame_len;
} lorq_submit_params;
LORQ_CHECK_SIZE(lorq_submit_params, 72);
LORQ_CHECK_OFFSET(lorq_submit_params, session, 0);
LORQ_CHECK_OFFSET(lorq_submit_params, operation_id, 24);
LORQ_CHECK_OFFSET(lorq_submit_params, frame_id, 32);
LORQ_CHECK_OFFSET(lorq_submit_params, flags, 36);
LORQ_CHECK_OFFSET(lorq_submit_params, header_aux, 40);
LORQ_CHECK_OFFSET(lorq_submit_params, unused, 44);
LORQ_CHECK_OFFSET(lorq_submit_params, trace_id, 48);
LORQ_CHECK_OFFSET(lorq_submit_params, frame, 56);
LORQ_CHECK_OFFSET(lorq_submit_params, frame_len, 64);

typedef struct lorq_cancel_params {
  lorq_handle session;
  uint32_t frame_id;
  uint32_t unused;
} lorq_cancel_params;
LORQ_CHECK_SIZE(lorq_cancel_params, 32);
LORQ_CHECK_OFFSET(lorq_cancel_params, session, 0);
LORQ_CHECK_OFFSET(lorq_cancel_params, frame_id, 24);
LORQ_CHECK_OFFSET(lorq_cancel_params, unused, 28);

/* ---------------------------------------------------------------------------------------------
 * Server */

/* Asks the host to decide on one SESSION_OPEN; input is the 48-byte SESSION_OPEN record, valid
 * until the request completes. Return 0 to take the request and answer it with
 * lorq_server_policy_complete, at once or later from any thread; any other value rejects the
 * session.
 *
 * It runs on one of the library's two worker threads, inside the handshake of the client's
 * connection, with no library lock held. Inside it a host may call lorq_server_policy_complete
 * (for this or any other request) and the exports that do not wait: the buffer, cache,
 * descriptor, schema and codec exports. It must return promptly: while it runs, that
 * connection's handshake and one of the two workers wait for it. It must not wait for
 * anything the library does (a blocking export, an await, an accept, another request's
 * decision), which can stall every connection, and must not call
 * lorq_transport_runtime_shutdown. A request the host has taken and not answered keeps its
 * connection's handshake waiting until it is answered or the connection ends; a completion
 * after that returns (3,5,0,176). */
typedef int32_t (*lorq_server_policy_begin_fn)(void* user_data, uint64_t request_id,
                                               lorq_bytes input);

typedef struct lorq_server_bind_params {
  uint64_t id;         /* of the new Connection handle, non-zero */
  uint32_t generation; /* of the new Connection handle, non-zero */
  uint32_t reserved;
  lorq_transport_handle listener; /* kind 11 */
  const uint16_t* profile_ids;
  uint64_t profile_id_count;
  const uint32_t* cache_object_kinds;
  uint64_t cache_object_kind_count;
  uint64_t hello_limit_u64;
  uint32_t hello_limit_u32;
  uint32_t resume_token_length; /* 0 turns resumption off */
  uint16_t max_in_flight;
  uint16_t default_in_flight;
  uint32_t open_ack_duration_ms;
  uint32_t resume_window_ms;
  uint32_t unused;
  lorq_handle schema_registry; /* kind 0: the standard registry */
  void* policy_user_data;
  lorq_server_policy_begin_fn policy_begin; /* null: accept every session */
} lorq_server_bind_params;
LORQ_CHECK_SIZE(lorq_server_bind_params, 144);
LORQ_CHECK_OFFSET(lorq_server_bind_params, id, 0);
LORQ_CHECK_OFFSET(lorq_server_bind_params, generation, 8);
LORQ_CHECK_OFFSET(lorq_server_bind_params, reserved, 12);
LORQ_CHECK_OFFSET(lorq_server_bind_params, listener, 16);
LORQ_CHECK_OFFSET(lorq_server_bind_params, profile_ids, 40);
LORQ_CHECK_OFFSET(lorq_server_bind_params, profile_id_count, 48);
LORQ_CHECK_OFFSET(lorq_server_bind_params, cache_object_kinds, 56);
LORQ_CHECK_OFFSET(lorq_server_bind_params, cache_object_kind_count, 64);
LORQ_CHECK_OFFSET(lorq_server_bind_params, hello_limit_u64, 72);
LORQ_CHECK_OFFSET(lorq_server_bind_params, hello_limit_u32, 80);
LORQ_CHECK_OFFSET(lorq_server_bind_params, resume_token_length, 84);
LORQ_CHECK_OFFSET(lorq_server_bind_params, max_in_flight, 88);
LORQ_CHECK_OFFSET(lorq_server_bind_params, default_in_flight, 90);
LORQ_CHECK_OFFSET(lorq_server_bind_params, open_ack_duration_ms, 92);
LORQ_CHECK_OFFSET(lorq_server_bind_params, resume_window_ms, 96);
LORQ_CHECK_OFFSET(lorq_server_bind_params, unused, 100);
LORQ_CHECK_OFFSET(lorq_server_bind_params, schema_registry, 104);
LORQ_CHECK_OFFSET(lorq_server_bind_params, policy_user_data, 128);
LORQ_CHECK_OFFSET(lorq_server_bind_params, policy_begin, 136);

typedef struct lorq_server_policy_completion {
  uint64_t request_id;
  uint8_t accept; /* 0 reject, 1 accept */
  uint8_t reserved[3];
  uint32_t reject_code; /* 0 when accepting, non-zero when rejecting */
  lorq_bytes diagnostic;
} lorq_server_policy_completion;
LORQ_CHECK_SIZE(lorq_server_policy_completion, 32);
LORQ_CHECK_OFFSET(lorq_server_policy_completion, request_id, 0);
LORQ_CHECK_OFFSET(lorq_server_policy_completion, accept, 8);
LORQ_CHECK_OFFSET(lorq_server_policy_completion, reserved, 9);
LORQ_CHECK_OFFSET(lorq_server_policy_completion, reject_code, 12);
LORQ_CHECK_OFFSET(lorq_server_policy_completion, diagnostic, 16);

/* The result is the 64-byte RESULT_PUSH record followed by the payload. */
typedef struct lorq_server_send_result_params {
  lorq_handle operation;
  const uint8_t* result;
  uint64_t result_len;
} lorq_server_send_result_params;
LORQ_CHECK_SIZE(lorq_server_send_result_params, 40);
LORQ_CHECK_OFFSET(lorq_server_send_result_params, operation, 0);
LORQ_CHECK_OFFSET(lorq_server_send_result_params, result, 24);
LORQ_CHECK_OFFSET(lorq_server_send_result_params, result_len, 32);

/* Bytes 24 to 63 are the PARTIAL_RESULT record. */
typedef struct lorq_server_partial_result_params {
  lorq_handle operation;
  uint64_t operation_id;
  uint8_t partial_data0[8];
  uint64_t object_id;
  uint8_t partial_data1[8];
  uint32_t body_bytes;
  uint32_t partial_flags; /* bit 1: the result is held by object_id */
  const uint8_t* body;
  uint64_t body_len;
} lorq_server_partial_result_params;
LORQ_CHECK_SIZE(lorq_server_partial_result_params, 80);
LORQ_CHECK_OFFSET(lorq_server_partial_result_params, operation, 0);
LORQ_CHECK_OFFSET(lorq_server_partial_result_params, operation_id, 24);
LORQ_CHECK_OFFSET(lorq_server_partial_result_params, partial_data0, 32);
LORQ_CHECK_OFFSET(lorq_server_partial_result_params, object_id, 40);
LORQ_CHECK_OFFSET(lorq_server_partial_result_params, partial_data1, 48);
LORQ_CHECK_OFFSET(lorq_server_partial_result_params, body_bytes, 56);
LORQ_CHECK_OFFSET(lorq_server_partial_result_params, partial_flags, 60);
LORQ_CHECK_OFFSET(lorq_server_partial_result_params, body, 64);
LORQ_CHECK_OFFSET(lorq_server_partial_result_params, body_len, 72);

/* Bytes 24 to 47 are the first 24 bytes of the RESULT_DROP_REASON record; its reserved word is
 * sent as 0. */
typedef struct lorq_server_drop_reason_params {
  lorq_handle operation;
  uint64_t operation_id;
  uint8_t drop_data[8];
  uint16_t drop_reason_code;
  uint8_t runtime_role;
  uint8_t drop_flags;
  uint32_t diagnostic_bytes;
  const uint8_t* diagnostic;
  uint64_t diagnostic_len;
} lorq_server_drop_reason_params;
LORQ_CHECK_SIZE(lorq_server_drop_reason_params, 64);
LORQ_CHECK_OFFSET(lorq_server_drop_reason_params, operation, 0);
LORQ_CHECK_OFFSET(lorq_server_drop_reason_params, operation_id, 24);
LORQ_CHECK_OFFSET(lorq_server_drop_reason_params, drop_data, 32);
LORQ_CHECK_OFFSET(lorq_server_drop_reason_params, drop_reason_code, 40);
LORQ_CHECK_OFFSET(lorq_server_drop_reason_params, runtime_role, 42);
LORQ_CHECK_OFFSET(lorq_server_drop_reason_params, drop_flags, 43);
LORQ_CHECK_OFFSET(lorq_server_drop_reason_params, diagnostic_bytes, 44);
LORQ_CHECK_OFFSET(lorq_server_drop_reason_params, diagnostic, 48);
LORQ_CHECK_OFFSET(lorq_server_drop_reason_params, diagnostic_len, 56);

/* source: the server's Connection handle (accept, begin) or the PendingAccept handle (claim);
 * id and generation name the new handle; timeout_ms is for lorq_server_accept only and must be 0
 * for begin and claim. */
typedef struct lorq_accept_params {
  lorq_handle source;
  uint64_t id;
  uint32_t generation;
  uint32_t timeout_ms;
} lorq_accept_params;
LORQ_CHECK_SIZE(lorq_accept_params, 40);
LORQ_CHECK_OFFSET(lorq_accept_params, source, 0);
LORQ_CHECK_OFFSET(lorq_accept_params, id, 24);
LORQ_CHECK_OFFSET(lorq_accept_params, generation, 32);
LORQ_CHECK_OFFSET(lorq_accept_params, timeout_ms, 36);

typedef struct lorq_accept_wait_params {
  lorq_handle pending_accept;
  uint32_t timeout_ms;
  uint32_t reserved;
} lorq_accept_wait_params;
LORQ_CHECK_SIZE(lorq_accept_wait_params, 32);
LORQ_CHECK_OFFSET(lorq_accept_wait_params, pending_accept, 0);
LORQ_CHECK_OFFSET(lorq_accept_wait_params, timeout_ms, 24);
LORQ_CHECK_OFFSET(lorq_accept_wait_params, reserved, 28);

typedef struct lorq_accepted_session {
  lorq_handle session;
  uint32_t transport_kind;
  uint32_t reserved;
} lorq_accepted_session;
LORQ_CHECK_SIZE(lorq_accepted_session, 32);
LORQ_CHECK_OFFSET(lorq_accepted_session, session, 0);
LORQ_CHECK_OFFSET(lorq_accepted_session, transport_kind, 24);
LORQ_CHECK_OFFSET(lorq_accepted_session, reserved, 28);

/* handle: a Session or an Operation handle naming the session. target_frame_id: the header frame
 * id of TRACE_CONTEXT, the client's frame id for PRIORITY_UPDATE, DEADLINE and EXPIRE_AT. */
typedef struct lorq_runtime_frame_params {
  lorq_handle handle;
  uint32_t message_type;
  uint32_t target_frame_id;
  lorq_bytes frame;
} lorq_runtime_frame_params;
LORQ_CHECK_SIZE(lorq_runtime_frame_params, 48);
LORQ_CHECK_OFFSET(lorq_runtime_frame_params, handle, 0);
LORQ_CHECK_OFFSET(lorq_runtime_frame_params, message_type, 24);
LORQ_CHECK_OFFSET(lorq_runtime_frame_params, target_frame_id, 28);
LORQ_CHECK_OFFSET(lorq_runtime_frame_params, frame, 32);

/* =============================================================================================
 * Exports. Parameter records, handles and byte views are passed by value, outputs through
 * pointers; arrays are a pointer and a uint64_t count. */

/* Transports */
LORQ_API lorq_status lorq_transport_client_security_config_create(
    lorq_client_security_config_params params, lorq_transport_handle* out);
LORQ_API lorq_status lorq_transport_server_security_config_create(
    lorq_server_security_config_params params, lorq_transport_handle* out);
LORQ_API lorq_status lorq_transport_connect(lorq_transport_params params,
                                            lorq_transport_handle* out);
LORQ_API lorq_status lorq_transport_listen(lorq_transport_params params,
                                           lorq_transport_handle* out);
LORQ_API lorq_status lorq_transport_accept(lorq_transport_accept_params params,
                                           lorq_transport_handle* out);
LORQ_API lorq_status lorq_transport_close(lorq_transport_handle handle);
LORQ_API lorq_status lorq_transport_listener_endpoint(lorq_transport_handle listener,
                                                      lorq_handle* buffer_out,
                                                      lorq_bytes* view_out);
LORQ_API lorq_status lorq_transport_probe(lorq_transport_probe_params params,
                                          lorq_transport_probe_result* out);
LORQ_API lorq_status lorq_transport_read_batch(lorq_transport_read_params params,
                                               lorq_transport_read_result* out);
LORQ_API lorq_status lorq_transport_write_batch(lorq_transport_write_params params);
/* Ends every handle, every connection and the library's threads; the next export starts afresh.
 * Before the connections end they deliver what they still owe their peers: what was written to
 * them (a result sent, a batch written) and not yet acknowledged, the end of their stream, and
 * the close of a connection the host has let go of; the call waits up to about 750 ms for the
 * peers to take it, and returns within about one second. A result or a write that returned
 * success has only been handed to the connection, so a host that must be sure its last bytes
 * left calls this before it exits. A process that exits through exit() or a return from main
 * without it delivers the same way from the library's exit handler; an _exit, abort or fatal
 * signal delivers nothing. Not to be called from a library thread (the policy callback). */
LORQ_API lorq_status lorq_transport_runtime_shutdown(void);

/* Buffers (the lorq_object_metadata_buffer_ names run the same code) */
LORQ_API lorq_status lorq_buffer_acquire_copy(lorq_bytes data, lorq_handle* out,
                                              lorq_bytes* view_out);
LORQ_API lorq_status lorq_buffer_view(lorq_handle buffer, lorq_bytes* view_out);
LORQ_API lorq_status lorq_buffer_release(lorq_handle buffer);
LORQ_API lorq_status lorq_object_metadata_buffer_acquire_copy(lorq_bytes data, lorq_handle* out,
                                                              lorq_bytes* view_out);
LORQ_API lorq_status lorq_object_metadata_buffer_view(lorq_handle buffer, lorq_bytes* view_out);
LORQ_API lorq_status lorq_object_metadata_buffer_release(lorq_handle buffer);

/* Caches */
LORQ_API lorq_status lorq_cache_query(lorq_cache_request request, lorq_cache_result* out);
LORQ_API lorq_status lorq_cache_touch(lorq_cache_request request, lorq_cache_result* out);
LORQ_API lorq_status lorq_cache_prefetch(lorq_handle owner, const lorq_cache_item* items,
                                         uint64_t count, uint64_t now, uint32_t ttl,
                                         lorq_cache_result* results);
LORQ_API lorq_status lorq_cache_release(lorq_handle cache, lorq_cache_result* out);

/* Object and cache-reference descriptors */
LORQ_API lorq_status lorq_object_descriptor_create(lorq_object_descriptor record,
                                                   lorq_bytes metadata, lorq_handle* out);
LORQ_API lorq_status lorq_object_descriptor_view(lorq_handle descriptor,
                                                 lorq_object_descriptor* record_out,
                                                 lorq_bytes* metadata_out);
LORQ_API lorq_status lorq_object_descriptor_metadata_snapshot(lorq_handle descriptor,
                                                              lorq_handle* buffer_out,
                                                              lorq_bytes* view_out);
LORQ_API lorq_status lorq_object_descriptor_release(lorq_handle descriptor);
LORQ_API lorq_status lorq_cache_reference_descriptor_create(lorq_cache_reference_descriptor record,
                                                            lorq_bytes metadata,
                                                            lorq_handle* out);
LORQ_API lorq_status lorq_cache_reference_descriptor_view(
    lorq_handle descriptor, lorq_cache_reference_descriptor* record_out,
    lorq_bytes* metadata_out);
LORQ_API lorq_status lorq_cache_reference_descriptor_metadata_snapshot(lorq_handle descriptor,
                                                                       lorq_handle* buffer_out,
                                                                       lorq_bytes* view_out);
LORQ_API lorq_status lorq_cache_reference_descriptor_release(lorq_handle descriptor);

/* Schemas, registries and record checks */
LORQ_API lorq_status lorq_schema_descriptor_parse(lorq_bytes record, lorq_schema_descriptor* out);
LORQ_API lorq_status lorq_schema_descriptor_write(lorq_schema_descriptor descriptor,
                                                  lorq_mut_bytes out);
LORQ_API lorq_status lorq_token_delta_schema_descriptor(lorq_schema_descriptor* out);
LORQ_API lorq_status lorq_typed_payload_descriptor_parse(lorq_bytes record,
                                                         lorq_typed_payload_descriptor* out);
LORQ_API lorq_status lorq_typed_payload_descriptor_write(lorq_typed_payload_descriptor descriptor,
                                                         lorq_mut_bytes out);
LORQ_API lorq_status lorq_typed_payload_validate_binding(const lorq_schema_descriptor* schemas,
                                                         uint64_t count,
                                                         lorq_typed_payload_descriptor descriptor);
LORQ_API lorq_status lorq_schema_registry_create(lorq_handle* out);
LORQ_API lorq_status lorq_schema_registry_install(lorq_handle registry,
                                                  lorq_schema_descriptor descriptor,
                                                  uint32_t* result_out);
LORQ_API lorq_status lorq_schema_registry_lookup(lorq_handle registry, uint32_t schema_id,
                                                 uint32_t schema_version,
                                                 lorq_schema_descriptor* out);
LORQ_API lorq_status lorq_schema_registry_invalidate(lorq_handle registry, uint32_t schema_id,
                                                     uint32_t schema_version,
                                                     uint32_t* result_out);
LORQ_API lorq_status lorq_schema_registry_validate_binding(
    lorq_handle registry, lorq_typed_payload_descriptor descriptor);
LORQ_API lorq_status lorq_schema_registry_release(lorq_handle registry);
LORQ_API lorq_status lorq_session_recovery_request_validate(lorq_bytes session_open);
LORQ_API lorq_status lorq_session_recovery_ack_validate(lorq_bytes session_open,
                                                        lorq_bytes session_open_ack,
                                                        lorq_session_recovery_outcome* out);
LORQ_API lorq_status lorq_migration_recovery_validate(lorq_bytes session_migrate,
                                                      lorq_bytes migration_recovery);
LORQ_API lorq_status lorq_migration_should_replay_frame(lorq_bytes migration_recovery,
                                                        uint64_t frame, uint8_t* out);

/* Runtime information */
LORQ_API uint16_t lorq_current_protocol_version(void);
LORQ_API lorq_capabilities lorq_runtime_capabilities(void);
LORQ_API lorq_status lorq_poll_empty(lorq_event_result* out);
LORQ_API lorq_status lorq_dispatch_event(lorq_event_callback callback, const lorq_event* event);

/* Client and sessions (lorq_session_open, lorq_submit, lorq_session_close and
 * lorq_connection_close run the same code as the client_ names) */
LORQ_API lorq_status lorq_client_connect(lorq_client_connect_params params, lorq_handle* out);
LORQ_API lorq_status lorq_client_open_session(lorq_session_open_params params, lorq_handle* out);
LORQ_API lorq_status lorq_session_open(lorq_session_open_params params, lorq_handle* out);
LORQ_API lorq_status lorq_client_resume_session(lorq_session_resume_params params,
                                                lorq_handle* out,
                                                lorq_session_recovery_outcome* outcome_out);
LORQ_API lorq_status lorq_client_submit(lorq_submit_params params, lorq_handle* out);
LORQ_API lorq_status lorq_submit(lorq_submit_params params, lorq_handle* out);
LORQ_API lorq_status lorq_client_cancel(lorq_cancel_params params);
LORQ_API lorq_status lorq_client_close(lorq_handle session);
LORQ_API lorq_status lorq_session_close(lorq_handle session);
LORQ_API lorq_status lorq_client_close_connection(lorq_handle connection);
LORQ_API lorq_status lorq_connection_close(lorq_handle connection);
LORQ_API lorq_status lorq_client_session_recovery_ticket(lorq_handle session,
                                                         lorq_handle* buffer_out,
                                                         lorq_bytes* view_out);
LORQ_API lorq_status lorq_session_id(lorq_handle session, uint32_t* out);

/* Events */
LORQ_API lorq_status lorq_client_await_event(lorq_handle session, lorq_event_result* out);
LORQ_API lorq_status lorq_client_await_events(lorq_await_params params, lorq_event* events,
                                              uint64_t capacity, uint64_t* count);
LORQ_API lorq_status lorq_server_await_events(lorq_await_params params, lorq_event* events,
                                              uint64_t capacity, uint64_t* count);

/* Server */
LORQ_API lorq_status lorq_server_bind(lorq_server_bind_params params, lorq_handle* out);
LORQ_API lorq_status lorq_server_policy_complete(lorq_server_policy_completion completion);
LORQ_API lorq_status lorq_server_close(lorq_handle session);
LORQ_API lorq_status lorq_server_send_result(lorq_server_send_result_params params);
LORQ_API lorq_status lorq_server_send_partial_result(lorq_server_partial_result_params params,
                                                     lorq_event_result* out);
LORQ_API lorq_status lorq_server_drop_stale_result(lorq_server_drop_reason_params params,
                                                   lorq_event_result* out);
LORQ_API lorq_status lorq_server_accept(lorq_accept_params params, lorq_handle* out);
LORQ_API lorq_status lorq_server_accept_begin(lorq_accept_params params, lorq_handle* out);
LORQ_API lorq_status lorq_server_accept_wait(lorq_accept_wait_params params);
LORQ_API lorq_status lorq_server_accept_claim(lorq_accept_params params,
                                              lorq_accepted_session* out);
LORQ_API lorq_status lorq_server_accept_release(lorq_handle pending_accept);
LORQ_API lorq_status lorq_runtime_frame_send(lorq_runtime_frame_params params);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LORQ_LORQ_H */
