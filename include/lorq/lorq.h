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

#if defined(LORQ_BUILDING_LIBRARY) && defined(__GNUC__)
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

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* LORQ_LORQ_H */
