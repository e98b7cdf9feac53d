/* Schema and typed payload descriptor codecs, schema registries, binding validation and the
 * session recovery and migration checks from a C host: accepted records, each refusal with its
 * status, and outputs left unwritten on failure. Uses only lorq.h and liblorq.so. */
#include <string.h>

#include "check.h"

/* Only pairs the pointer with the length and reads nothing, so a test can pass null with a nonzero
   length, or a length shorter than the real buffer. */
static lorq_bytes bytes_of(const uint8_t* ptr, uint64_t len) {
  lorq_bytes b;
  b.ptr = ptr;
  b.len = len;
  return b;
}

static lorq_mut_bytes mut_bytes_of(uint8_t* ptr, uint64_t len) {
  lorq_mut_bytes b;
  b.ptr = ptr;
  b.len = len;
  return b;
}

/* Stores the low byte first by shifting, so the record has the same bytes whatever the byte order
   of the host. */
static void put_u16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

/* Shifts by 0, 8, 16 and 24 bits: 4097, which is 0x1001, is stored as 01 10 00 00. */
static void put_u32(uint8_t* p, uint32_t v) {
  int i;
  for (i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

static void put_u64(uint8_t* p, uint64_t v) {
  int i;
  for (i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

/* The token delta schema descriptor as its 32 bytes. */
static const uint8_t token_delta_bytes[32] = {0x01, 0x10, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 1, 0, 0,
                                              0,    0,    0, 0, 0, 0, 2, 0, '3', 'k', 'o', 't', 'q', 'r', 'o', 'l'};

/* Zeroes the whole struct before setting the four arguments, so flags, reserved0 and the
   parameters are 0 unless a test sets them afterwards. A test can then break one field and know
   which one caused the refusal. */
static lorq_schema_descriptor schema(uint32_t id, uint32_t version, uint16_t compatibility, uint64_t identity) {
  lorq_schema_descriptor d;
  memset(&d, 0, sizeof d);
  d.schema_id = id;
  d.schema_version = version;
  d.compatibility = compatibility;
  d.identity = identity;
  return d;
}

/* As with schema(), every field not passed in is 0. Flags and reserved0 are therefore acceptable
   until a test changes them. */
static lorq_typed_payload_descriptor payload(uint16_t compatibility, uint8_t kind, uint32_t id, uint32_t version) {
  lorq_typed_payload_descriptor d;
  memset(&d, 0, sizeof d);
  d.compatibility = compatibility;
  d.payload_kind = kind;
  d.schema_id = id;
  d.schema_version = version;
  return d;
}

static void descriptor_codecs(void) {
  lorq_schema_descriptor parsed, token;
  lorq_typed_payload_descriptor typed;
  uint8_t record[32], out[32], typed_bytes[24];
  size_t i;
  /* The accepted kinds are the single bits from 1 to 64. 0 has no bit set, 3 and 0x41 combine two
     bits, and 128 is one bit too high; these four must be refused. */
  static const struct {
    uint8_t kind;
    int accepted;
  } kinds[] = {{0, 0}, {1, 1}, {2, 1}, {3, 0}, {4, 1}, {8, 1}, {16, 1}, {32, 1}, {64, 1}, {128, 0}, {0x41, 0}};

  expect_status("schema: parse into null", lorq_schema_descriptor_parse(bytes_of(token_delta_bytes, 32), NULL), 1, 0,
                0, 33);
  /* A record that is too short is expected with detail 0, while a null pointer with a nonzero
     length, tested next, has detail 1. */
  expect_status("schema: parse 31 bytes", lorq_schema_descriptor_parse(bytes_of(token_delta_bytes, 31), &parsed), 1,
                0, 0, 0);
  expect_status("schema: parse from null", lorq_schema_descriptor_parse(bytes_of(NULL, 32), &parsed), 1, 0, 0, 1);
  expect_status("schema: token delta into null", lorq_token_delta_schema_descriptor(NULL), 1, 0, 0, 34);
  if (expect_ok("schema: parse", lorq_schema_descriptor_parse(bytes_of(token_delta_bytes, 32), &parsed)) &&
      expect_ok("schema: token delta", lorq_token_delta_schema_descriptor(&token))) {
    /* Compares the whole structs, so a difference in a field that has no check of its own is
       caught too. */
    expect_true("schema: the parsed bytes are the token delta descriptor", memcmp(&parsed, &token, sizeof token) == 0);
    expect_u64("schema: token delta id", token.schema_id, 4097);
    /* Joins two 16-bit parameters into the little-endian word at byte 20. The bytes there are 0,
       0, 2, 0, so param3 is 0, param4 is 2, and 2 << 16 is 131072. */
    expect_u64("schema: token delta u32 at 20", (uint64_t)token.schema_param3 | ((uint64_t)token.schema_param4 << 16),
               131072);
  }
  memcpy(record, token_delta_bytes, 32);
  /* The rest of the record is a fresh copy of the accepted bytes, so the refusal can only come
     from this one byte. */
  record[14] = 1;
  expect_status("schema: reserved0 refused by parse", lorq_schema_descriptor_parse(bytes_of(record, 32), &parsed), 4, 4,
                0, 0);
  memcpy(record, token_delta_bytes, 32);
  /* The record was copied again first, which removed the reserved0 change and leaves the flags as
     the only difference. */
  record[10] = 16;
  expect_status("schema: flags refused by parse", lorq_schema_descriptor_parse(bytes_of(record, 32), &parsed), 4, 4, 0,
                0);

  /* Cleared so that a match with the expected bytes cannot come from old contents of the buffer. */
  memset(out, 0, sizeof out);
  if (expect_ok("schema: write", lorq_schema_descriptor_write(token, mut_bytes_of(out, 32))))
    expect_true("schema: written bytes", memcmp(out, token_delta_bytes, 32) == 0);
  expect_status("schema: write into 16 bytes", lorq_schema_descriptor_write(token, mut_bytes_of(out, 16)), 1, 0, 0, 0);
  /* Null with length 0 counts as an output that is too short, detail 0. Null with length 32, in
     the next call, counts as a null pointer, detail 2. */
  expect_status("schema: write into nothing", lorq_schema_descriptor_write(token, mut_bytes_of(NULL, 0)), 1, 0, 0, 0);
  expect_status("schema: write into null", lorq_schema_descriptor_write(token, mut_bytes_of(NULL, 32)), 1, 0, 0, 2);
  /* Two things are wrong in the next call, the reserved field and the 16-byte output. Code 4
     instead of 1 shows that the descriptor is checked before the size. */
  token.reserved0 = 1;
  expect_status("schema: reserved0 refused by write, before the size",
                lorq_schema_descriptor_write(token, mut_bytes_of(out, 16)), 4, 4, 0, 0);
  /* Put back to 0, so the next refusal is due to the flags alone. */
  token.reserved0 = 0;
  token.schema_flags = 16;
  expect_status("schema: flags refused by write", lorq_schema_descriptor_write(token, mut_bytes_of(out, 32)), 4, 4, 0,
                0);

  for (i = 0; i < sizeof kinds / sizeof kinds[0]; ++i) {
    memset(typed_bytes, 0, sizeof typed_bytes);
    /* The kind is the only nonzero byte of the record, so whether it is accepted depends on the
       kind alone. */
    typed_bytes[2] = kinds[i].kind;
    /* A marker value: after a refused parse, payload_kind must still read 0xAB. */
    memset(&typed, 0xAB, sizeof typed);
    if (kinds[i].accepted) {
      if (expect_ok("typed payload: parse", lorq_typed_payload_descriptor_parse(bytes_of(typed_bytes, 24), &typed)))
        expect_u64("typed payload: kind", typed.payload_kind, kinds[i].kind);
      expect_ok("typed payload: write", lorq_typed_payload_descriptor_write(typed, mut_bytes_of(out, 24)));
    } else {
      expect_status("typed payload: kind refused by parse",
                    lorq_typed_payload_descriptor_parse(bytes_of(typed_bytes, 24), &typed), 4, 4, 0, 0);
      expect_u64("typed payload: a refused parse leaves the output", typed.payload_kind, 0xAB);
      /* Builds a new payload for the write, because the refused parse left typed full of marker
         bytes. */
      expect_status("typed payload: kind refused by write",
                    lorq_typed_payload_descriptor_write(payload(0, kinds[i].kind, 0, 0), mut_bytes_of(out, 24)), 4, 4,
                    0, 0);
    }
  }
  /* Gives every field but reserved0 a nonzero value, and the 64-bit one eight different bytes, so
     a wrong offset or byte order would show in the round trip. Bytes 14 and 15 stay 0 because a
     nonzero reserved0 is refused. */
  memset(typed_bytes, 0, sizeof typed_bytes);
  put_u16(typed_bytes, 2);
  typed_bytes[2] = 8;
  /* 15 sets all four low flag bits and must be accepted; 16, the next bit, is refused further
     down. */
  typed_bytes[3] = 15;
  put_u32(typed_bytes + 4, 4097);
  put_u32(typed_bytes + 8, 3);
  put_u16(typed_bytes + 12, 0xBEEF);
  put_u64(typed_bytes + 16, 0x0102030405060708ull);
  if (expect_ok("typed payload: parse every field", lorq_typed_payload_descriptor_parse(bytes_of(typed_bytes, 24), &typed))) {
    /* out still holds the bytes of earlier writes, so it is cleared before the comparison. */
    memset(out, 0, sizeof out);
    expect_ok("typed payload: write every field", lorq_typed_payload_descriptor_write(typed, mut_bytes_of(out, 24)));
    expect_true("typed payload: round trip", memcmp(out, typed_bytes, 24) == 0);
  }
  expect_status("typed payload: parse into null", lorq_typed_payload_descriptor_parse(bytes_of(typed_bytes, 24), NULL),
                1, 0, 0, 35);
  expect_status("typed payload: parse 23 bytes", lorq_typed_payload_descriptor_parse(bytes_of(typed_bytes, 23), &typed),
                1, 0, 0, 0);
  /* The record has just been accepted with every other field filled, so this byte is the only
     possible cause of the refusal. */
  typed_bytes[14] = 1;
  expect_status("typed payload: reserved0 refused by parse",
                lorq_typed_payload_descriptor_parse(bytes_of(typed_bytes, 24), &typed), 4, 4, 0, 0);
  expect_status("typed payload: write into 23 bytes",
                lorq_typed_payload_descriptor_write(payload(0, 1, 0, 0), mut_bytes_of(out, 23)), 1, 0, 0, 0);
  /* Kind 0 is refused by itself and one byte is too short, yet detail 2 is expected: the null
     output is reported ahead of both. */
  expect_status("typed payload: write into null",
                lorq_typed_payload_descriptor_write(payload(0, 0, 0, 0), mut_bytes_of(NULL, 1)), 1, 0, 0, 2);
  typed = payload(0, 1, 0, 0);
  typed.payload_flags = 16;
  expect_status("typed payload: flags refused by write", lorq_typed_payload_descriptor_write(typed, mut_bytes_of(out, 24)),
                4, 4, 0, 0);
  typed = payload(0, 3, 0, 0);
  typed.reserved0 = 1;
  expect_status("typed payload: reserved0 refused by write",
                lorq_typed_payload_descriptor_write(typed, mut_bytes_of(out, 24)), 4, 4, 0, 0);
}

/* One call of the binding check with its expected status. The detail has no field here, because
   the loop derives it from code. */
struct binding_case {
  const char* what;
  const lorq_schema_descriptor* schemas;
  uint64_t count;
  lorq_typed_payload_descriptor payload;
  uint32_t code, category, aux;
};

static void binding_validation(void) {
  lorq_schema_descriptor token, list[2], reserved;
  size_t i;
  lorq_token_delta_schema_descriptor(&token);
  /* This entry alone satisfies the payload used in the conflict case, as the first row shows. The
     0x40003 there must therefore come from the second entry. */
  list[0] = token;
  list[1] = schema(4097, 3, 2, 1); /* the same key, another identity */
  reserved = schema(9, 1, 0, 0);
  /* The only unacceptable field in this descriptor. The row that uses it has an unbound payload,
     so the listed schemas are checked even when the payload names none of them. */
  reserved.reserved0 = 2;
  {
    const lorq_schema_descriptor upgrade_rejected = schema(9, 1, 3, 0);
    /* Filled at run time, since the rows contain results of payload() and addresses of locals, so
       the table cannot be static. An unknown id gives 0x40001, a known id with another version
       0x40002, and a match with another compatibility 0x40004. Compatibility 3 gives 0x40006
       whether the schema or the payload has it. */
    const struct binding_case cases[] = {
        {"binding: the token delta schema", &token, 1, payload(2, 1, 4097, 3), 0, 0, 0},
        {"binding: an empty list implies no schema", NULL, 0, payload(2, 1, 4097, 3), 4, 3, 0x40001},
        {"binding: unbound on an empty list", NULL, 0, payload(0, 1, 0, 0), 0, 0, 0},
        {"binding: unbound naming a schema", &token, 1, payload(0, 1, 4097, 3), 4, 3, 0x40004},
        {"binding: another version", &token, 1, payload(2, 1, 4097, 2), 4, 3, 0x40002},
        {"binding: another compatibility", &token, 1, payload(1, 1, 4097, 3), 4, 3, 0x40004},
        {"binding: payload compatibility 3", &token, 1, payload(3, 1, 4097, 3), 4, 3, 0x40006},
        {"binding: schema id 0", &token, 1, payload(2, 1, 0, 3), 4, 3, 0x40001},
        {"binding: a conflicting install", list, 2, payload(2, 1, 4097, 3), 4, 3, 0x40003},
        {"binding: a schema of compatibility 3", &upgrade_rejected, 1, payload(0, 1, 0, 0), 4, 3, 0x40006},
        {"binding: a schema with reserved0", &reserved, 1, payload(0, 1, 0, 0), 4, 4, 0},
        {"binding: payload kind 3", &token, 1, payload(2, 3, 4097, 3), 4, 4, 0},
        {"binding: null schemas with a count", NULL, 1, payload(0, 0, 0, 0), 1, 0, 0},
    };
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
      /* Only the row with null schemas and count 1 expects code 1, and detail 36 goes with it.
         Null with count 0 is a valid empty list. That last row also has payload kind 0, so the
         null pointer is reported ahead of the kind. */
      const uint32_t detail = cases[i].code == 1 ? 36 : 0;
      expect_status(cases[i].what, lorq_typed_payload_validate_binding(cases[i].schemas, cases[i].count, cases[i].payload),
                    cases[i].code, cases[i].category, cases[i].aux, detail);
    }
  }
}

static void registries(void) {
  lorq_handle registry, other;
  lorq_schema_descriptor found, token, refused;
  uint32_t result;
  size_t i;
  /* aux selects the branch in the loop below. result is read only when aux is 0, which is why the
     three failing rows leave it unset. */
  struct install_case {
    const char* what;
    lorq_schema_descriptor descriptor;
    uint32_t aux;    /* 0: success */
    uint32_t result; /* the success code */
  } cases[6];

  expect_status("registry: create into null", lorq_schema_registry_create(NULL), 1, 0, 0, 40);
  /* Without a registry the remaining checks have no handle to work on, so the function stops here. */
  if (!expect_ok("registry: create", lorq_schema_registry_create(&registry))) return;
  expect_true("registry: handle", registry.kind == 6 && registry.id != 0 && registry.generation == 1 &&
                                      registry.reserved == 0);
  lorq_token_delta_schema_descriptor(&token);
  if (expect_ok("registry: a new registry holds the token delta schema",
                lorq_schema_registry_lookup(registry, 4097, 3, &found)))
    expect_true("registry: the token delta descriptor", memcmp(&found, &token, sizeof token) == 0);

  /* The rows run in order against the same registry, and later checks depend on what they leave
     behind: versions 2, 3 and 4 of schema 4097. A new registry already holds version 3, so
     installing it again is expected to give 1. */
  cases[0].what = "registry: install the token delta again";
  cases[0].descriptor = token;
  cases[0].aux = 0;
  cases[0].result = 1;
  cases[1].what = "registry: a higher version";
  cases[1].descriptor = schema(4097, 4, 2, 44);
  cases[1].aux = 0;
  cases[1].result = 2;
  cases[2].what = "registry: a lower version";
  /* Installed with compatibility 1, unlike versions 3 and 4, which have 2. The binding check with
     another compatibility further down relies on this. */
  cases[2].descriptor = schema(4097, 2, 1, 22);
  cases[2].aux = 0;
  cases[2].result = 0;
  cases[3].what = "registry: the same key with another identity";
  cases[3].descriptor = schema(4097, 3, 2, 1);
  cases[3].aux = 0x40003;
  cases[4].what = "registry: the same key with another compatibility";
  cases[4].descriptor = token;
  /* Id, version and identity still equal the installed descriptor, so the compatibility alone
     makes it a conflict. */
  cases[4].descriptor.compatibility = 1;
  cases[4].aux = 0x40003;
  cases[5].what = "registry: compatibility 3";
  cases[5].descriptor = schema(8, 1, 3, 0);
  cases[5].aux = 0x40006;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* A value that no row expects, so the failing rows can show that the result was not written. */
    result = 0xABABABABu;
    if (cases[i].aux == 0) {
      if (expect_ok(cases[i].what, lorq_schema_registry_install(registry, cases[i].descriptor, &result)))
        expect_u64(cases[i].what, result, cases[i].result);
    } else {
      expect_status(cases[i].what, lorq_schema_registry_install(registry, cases[i].descriptor, &result), 4, 3,
                    cases[i].aux, 0);
      expect_u64("registry: a failed install leaves the result", result, 0xABABABABu);
    }
  }
  refused = schema(8, 1, 0, 0);
  refused.reserved0 = 1;
  expect_status("registry: reserved0, before the handle",
                lorq_schema_registry_install(registry, refused, &result), 4, 4, 0, 0);
  expect_status("registry: install into null", lorq_schema_registry_install(registry, token, NULL), 1, 0, 0, 41);
  expect_status("registry: lookup into null", lorq_schema_registry_lookup(registry, 4097, 3, NULL), 1, 0, 0, 42);
  /* This refused call must not remove anything: version 3 has to be there still for the invalidate
     below, which expects success. */
  expect_status("registry: invalidate into null", lorq_schema_registry_invalidate(registry, 4097, 3, NULL), 1, 0, 0, 43);
  expect_status("registry: lookup of an unknown schema", lorq_schema_registry_lookup(registry, 7, 1, &found), 4, 3,
                0x40002, 0);

  /* Version 4 is present only because the second install row put it there, with the compatibility
     2 that this payload asks for. */
  expect_ok("registry: binding to an installed version",
            lorq_schema_registry_validate_binding(registry, payload(2, 4, 4097, 4)));
  /* Version 2 was installed with compatibility 1 and the payload says 2, so the schema is found
     but does not match. */
  expect_status("registry: binding with another compatibility",
                lorq_schema_registry_validate_binding(registry, payload(2, 4, 4097, 2)), 4, 3, 0x40004, 0);
  /* For the same id 7, version 1, lookup answers 0x40002 but the binding check answers 0x40001,
     because it tells an unknown id from an unknown version. */
  expect_status("registry: binding to an unknown schema",
                lorq_schema_registry_validate_binding(registry, payload(2, 4, 7, 1)), 4, 3, 0x40001, 0);
  expect_status("registry: binding with payload kind 0, before the handle",
                lorq_schema_registry_validate_binding(registry, payload(2, 0, 4097, 3)), 4, 4, 0, 0);

  /* Set to a value other than the expected 3, so the 3 must come from the call. */
  result = 0;
  if (expect_ok("registry: invalidate", lorq_schema_registry_invalidate(registry, 4097, 3, &result)))
    expect_u64("registry: invalidated", result, 3);
  result = 0xABABABABu;
  expect_status("registry: invalidate twice", lorq_schema_registry_invalidate(registry, 4097, 3, &result), 4, 3, 0x40002,
                0);
  expect_u64("registry: a failed invalidate leaves the result", result, 0xABABABABu);
  expect_status("registry: lookup after invalidate", lorq_schema_registry_lookup(registry, 4097, 3, &found), 4, 3,
                0x40002, 0);
  /* Versions 2 and 4 of id 4097 are still installed, so the answer is the unknown version,
     0x40002, and not the unknown id, 0x40001. */
  expect_status("registry: binding after invalidate",
                lorq_schema_registry_validate_binding(registry, payload(2, 1, 4097, 3)), 4, 3, 0x40002, 0);

  /* A second registry is a fresh standard one. */
  if (expect_ok("registry: a second", lorq_schema_registry_create(&other))) {
    expect_true("registry: another id", other.id != registry.id);
    /* The first registry has lost this schema by now, so finding it here shows that removing it
       from one registry does not affect another. */
    expect_ok("registry: the second still holds the token delta", lorq_schema_registry_lookup(other, 4097, 3, &found));
    expect_ok("registry: release the second", lorq_schema_registry_release(other));
  }
  /* A copy that differs from the real handle only in its kind. The refused release must leave the
     registry alive, since the release after it expects success. */
  other = registry;
  other.kind = 7;
  expect_status("registry: release under kind 7", lorq_schema_registry_release(other), 2, 5, 0, 6);
  expect_ok("registry: release", lorq_schema_registry_release(registry));
  /* From here on the handle is stale, and each call that takes it must answer code 2, category 5,
     with the detail 6 that equals the kind of a registry handle. */
  expect_status("registry: release twice", lorq_schema_registry_release(registry), 2, 5, 0, 6);
  expect_status("registry: lookup after release", lorq_schema_registry_lookup(registry, 4097, 3, &found), 2, 5, 0, 6);
  expect_status("registry: install after release", lorq_schema_registry_install(registry, token, &result), 2, 5, 0, 6);
  expect_status("registry: invalidate after release", lorq_schema_registry_invalidate(registry, 4097, 3, &result), 2, 5,
                0, 6);
  /* An unbound payload of kind 1 needs no schema and is accepted even with an empty list, so this
     refusal comes from the handle alone. */
  expect_status("registry: binding after release", lorq_schema_registry_validate_binding(registry, payload(0, 1, 0, 0)),
                2, 5, 0, 6);
}

/* SESSION_OPEN: requested session id at 0, flags at 7, resume token length at 28. */
static void session_open(uint8_t* r, uint32_t requested_id, uint8_t flags, uint32_t token_bytes) {
  /* Clears the whole 48-byte record first, because the caller uses one buffer for all cases and
     old values must not carry over. */
  memset(r, 0, 48);
  put_u32(r, requested_id);
  r[7] = flags;
  put_u32(r + 28, token_bytes);
}

/* SESSION_OPEN_ACK: status at 7, resume window at 24, token length at 28, error code at 48,
 * flags at 52. */
static void session_open_ack(uint8_t* r, uint8_t status, uint32_t window, uint32_t token_bytes, uint32_t error,
                             uint32_t flags) {
  /* Clears all 56 bytes for the same reason: the ack buffer is reused for each row. */
  memset(r, 0, 56);
  r[7] = status;
  put_u32(r + 24, window);
  put_u32(r + 28, token_bytes);
  put_u32(r + 48, error);
  put_u32(r + 52, flags);
}

/* request_token is the token length put into the open record; the fields from status to flags go
   into the ack. outcome and value are compared only when refused is 0. */
struct ack_case {
  const char* what;
  uint32_t request_token;
  uint8_t status;
  uint32_t window, token_bytes, error, flags;
  int refused;
  uint32_t outcome, value;
};

static void recovery(void) {
  uint8_t open[48], ack[56];
  lorq_session_recovery_outcome outcome;
  size_t i;
  /* Status 0 with the flag set needs both a window and a token, and then gives outcome 1 with the
     window as value, here 500. With the flag clear it gives 0 and 0, even if a window is present.
     Status 1 gives outcome 3 only for error 0x10006. Status 3 needs a token in the request, error
     0 and the flag set, and gives outcome 2 with the window, here 700. */
  static const struct ack_case cases[] = {
      {"ack: accepted with resume", 16, 0, 500, 16, 0, 1, 0, 1, 500},
      {"ack: accepted with resume and no window", 16, 0, 0, 16, 0, 1, 1, 0, 0},
      {"ack: accepted with resume and no token", 16, 0, 500, 0, 0, 1, 1, 0, 0},
      {"ack: accepted without resume", 16, 0, 500, 16, 0, 0, 0, 0, 0},
      {"ack: resume rejected", 16, 1, 500, 16, 0x10006, 1, 0, 3, 0},
      {"ack: resume rejected, flag clear", 16, 1, 0, 0, 0x10006, 0, 0, 3, 0},
      {"ack: resume rejected, flag set without a window", 16, 1, 0, 16, 0x10006, 1, 1, 0, 0},
      {"ack: rejected for another reason", 16, 1, 0, 0, 0x10002, 0, 0, 0, 0},
      {"ack: status 2", 16, 2, 500, 16, 0, 1, 0, 0, 0},
      {"ack: status 2, flag clear", 0, 2, 0, 0, 0, 0, 0, 0, 0},
      {"ack: resumed", 16, 3, 700, 16, 0, 1, 0, 2, 700},
      {"ack: resumed without a token in the request", 0, 3, 700, 16, 0, 1, 1, 0, 0},
      {"ack: resumed with a session error", 16, 3, 700, 16, 5, 1, 1, 0, 0},
      {"ack: resumed with the flag clear", 16, 3, 700, 16, 0, 0, 1, 0, 0},
      {"ack: resumed with the flag clear and an error", 16, 3, 700, 16, 5, 0, 1, 0, 0},
      {"ack: resumed with the flag clear and no request token", 0, 3, 0, 0, 0, 0, 1, 0, 0},
  };
  /* A token is accepted only together with flag 1 and a nonzero session id. Each of the two
     refused rows lacks just one of these. */
  static const struct {
    const char* what;
    uint32_t requested_id;
    uint8_t flags;
    uint32_t token_bytes;
    int refused;
  } requests[] = {
      {"request: no token", 0, 0, 0, 0},
      {"request: token with allow_resume and a session id", 5, 1, 16, 0},
      {"request: token without allow_resume", 5, 0, 16, 1},
      {"request: token with allow_resume and session id 0", 0, 1, 16, 1},
  };

  for (i = 0; i < sizeof requests / sizeof requests[0]; ++i) {
    session_open(open, requests[i].requested_id, requests[i].flags, requests[i].token_bytes);
    if (requests[i].refused)
      expect_status(requests[i].what, lorq_session_recovery_request_validate(bytes_of(open, 48)), 4, 5, 0, 0);
    else
      expect_ok(requests[i].what, lorq_session_recovery_request_validate(bytes_of(open, 48)));
  }
  expect_status("request: 47 bytes", lorq_session_recovery_request_validate(bytes_of(open, 47)), 1, 0, 0, 0);
  expect_status("request: null", lorq_session_recovery_request_validate(bytes_of(NULL, 48)), 1, 0, 0, 1);
  session_open(open, 5, 1, 16);
  /* Flags of 16 also leave allow_resume clear while a token is present, which by itself gives
     category 5. The expected category 4 shows that the range of the flags is checked first. */
  open[7] = 16;
  expect_status("request: flags above 15", lorq_session_recovery_request_validate(bytes_of(open, 48)), 4, 4, 0, 0);

  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* Session id 5 and flag 1 are the same for every row, so only the token length of the request
       varies and the result depends on that and the ack. */
    session_open(open, 5, 1, cases[i].request_token);
    session_open_ack(ack, cases[i].status, cases[i].window, cases[i].token_bytes, cases[i].error, cases[i].flags);
    /* Marker bytes, so a refused ack can be shown to leave the outcome unwritten. */
    memset(&outcome, 0xAB, sizeof outcome);
    if (cases[i].refused) {
      expect_status(cases[i].what, lorq_session_recovery_ack_validate(bytes_of(open, 48), bytes_of(ack, 56), &outcome), 4,
                    5, 0, 0);
      expect_u64("ack: a refusal leaves the outcome", outcome.outcome, 0xABABABABu);
    } else if (expect_ok(cases[i].what,
                         lorq_session_recovery_ack_validate(bytes_of(open, 48), bytes_of(ack, 56), &outcome))) {
      expect_u64(cases[i].what, outcome.outcome, cases[i].outcome);
      expect_u64(cases[i].what, outcome.value, cases[i].value);
    }
  }
  /* Puts back two records that are accepted together, after the last row of the loop left a
     refused pair. */
  session_open(open, 5, 1, 16);
  session_open_ack(ack, 0, 0, 0, 0, 0);
  /* The open record is null with a length as well, which would give detail 1. Detail 37 shows that
     the output pointer is checked first. */
  expect_status("ack: into null", lorq_session_recovery_ack_validate(bytes_of(NULL, 1), bytes_of(ack, 56), NULL), 1, 0,
                0, 37);
  expect_status("ack: open from null first",
                lorq_session_recovery_ack_validate(bytes_of(NULL, 48), bytes_of(NULL, 56), &outcome), 1, 0, 0, 1);
  expect_status("ack: ack of 55 bytes", lorq_session_recovery_ack_validate(bytes_of(open, 48), bytes_of(ack, 55), &outcome),
                1, 0, 0, 0);
  /* One above the highest status in the table. An unknown status is expected as category 4,
     whereas a known status with fields that do not fit gives category 5. */
  ack[7] = 4;
  expect_status("ack: session_status 4", lorq_session_recovery_ack_validate(bytes_of(open, 48), bytes_of(ack, 56), &outcome),
                4, 4, 0, 0);
}

/* Session migrate: transports at 0 and 4, last result frame at 8. Migration recovery: resume
 * cursor at 4, unaligned. */
static void session_migrate(uint8_t* r, uint32_t old_transport, uint32_t new_transport, uint64_t last_frame) {
  /* Bytes 16 to 23 are not set by the lines below and stay 0. */
  memset(r, 0, 24);
  put_u32(r, old_transport);
  put_u32(r + 4, new_transport);
  put_u64(r + 8, last_frame);
}

static void migration_recovery(uint8_t* r, uint64_t cursor) {
  /* Filler other than zero around the cursor: reading it at offset 0 or 8 instead of 4 would pick
     up 0x77 bytes and give a very different number. */
  memset(r, 0x77, 24);
  put_u64(r + 4, cursor);
}

static void migration(void) {
  uint8_t migrate[24], recovered[24], replay;
  size_t i;
  /* The cursor may equal or exceed the last result frame but not lie behind it: 10 and 11 pass
     against 10, 9 does not. A transport above the known range gives category 4. Old transport 0
     gives category 5 instead, so it is a known value that cannot be migrated from. */
  static const struct {
    const char* what;
    uint32_t old_transport, new_transport;
    uint64_t last_frame, cursor;
    uint32_t code, category;
  } cases[] = {
      {"migration: to another transport at the cursor", 1, 2, 10, 10, 0, 0},
      {"migration: cursor ahead", 4, 3, 10, 11, 0, 0},
      {"migration: the same transport", 2, 2, 10, 10, 4, 5},
      {"migration: cursor behind the last result", 1, 2, 10, 9, 4, 5},
      {"migration: transport 5", 5, 0, 0, 0, 4, 4},
      {"migration: new transport 9", 0, 9, 0, 0, 4, 4},
      {"migration: old transport 0", 0, 1, 0, 0, 4, 5},
  };
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    session_migrate(migrate, cases[i].old_transport, cases[i].new_transport, cases[i].last_frame);
    migration_recovery(recovered, cases[i].cursor);
    expect_status(cases[i].what, lorq_migration_recovery_validate(bytes_of(migrate, 24), bytes_of(recovered, 24)),
                  cases[i].code, cases[i].category, 0, 0);
  }
  /* Valid transports and last frame 0, which no cursor can lie behind, so only the length or the
     pointer of the recovery record is wrong. */
  session_migrate(migrate, 1, 2, 0);
  expect_status("migration: recovery of 23 bytes",
                lorq_migration_recovery_validate(bytes_of(migrate, 24), bytes_of(recovered, 23)), 1, 0, 0, 0);
  expect_status("migration: recovery from null",
                lorq_migration_recovery_validate(bytes_of(migrate, 24), bytes_of(NULL, 24)), 1, 0, 0, 1);

  /* The highest and lowest bytes differ, 0x01 and 0x05. A cursor read in the wrong byte order
     would be 0x0500000000000001, and the frame at the cursor would then wrongly count as before
     it. */
  migration_recovery(recovered, 0x0100000000000005ull);
  replay = 0xAB;
  if (expect_ok("replay: at the cursor",
                lorq_migration_should_replay_frame(bytes_of(recovered, 24), 0x0100000000000005ull, &replay)))
    expect_u64("replay: at the cursor", replay, 1);
  /* replay still holds 1 from the call before, so the expected 0 must have been written by this
     one. */
  if (expect_ok("replay: before the cursor",
                lorq_migration_should_replay_frame(bytes_of(recovered, 24), 0x0100000000000004ull, &replay)))
    expect_u64("replay: before the cursor", replay, 0);
  /* As a signed number UINT64_MAX would be -1 and fall before the cursor; the expected 1 requires
     an unsigned comparison. */
  if (expect_ok("replay: the last frame", lorq_migration_should_replay_frame(bytes_of(recovered, 24), UINT64_MAX, &replay)))
    expect_u64("replay: the last frame", replay, 1);
  expect_status("replay: into null", lorq_migration_should_replay_frame(bytes_of(recovered, 24), 0, NULL), 1, 0, 0, 38);
  /* Set back to a value that is neither 0 nor 1, so the last check can tell that the refused call
     did not write it. */
  replay = 0xAB;
  expect_status("replay: 23 bytes", lorq_migration_should_replay_frame(bytes_of(recovered, 23), 0, &replay), 1, 0, 0, 0);
  expect_u64("replay: a refusal leaves the output", replay, 0xAB);
}

int main(void) {
  descriptor_codecs();
  binding_validation();
  registries();
  recovery();
  migration();
  return finish("schema");
}
