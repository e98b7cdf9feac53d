/* The security configuration exports and the listener endpoint export from a C host: each
 * refusal in its check order, answered at once and storing nothing. Uses only lorq.h and
 * liblorq.so. */
#include <stdio.h>
#include <string.h>

#include "lorq/lorq.h"

/* Counts mismatches without stopping, so one run reports them all; main turns a nonzero count into
   exit status 1. */
static int failures = 0;

/* Has no parameter for aux, because each status in this file must have aux 0; any other value
   there counts as a failure. */
static void expect(const char* what, lorq_status a, uint32_t code, uint32_t category, uint32_t detail) {
  if (a.code != code || a.category != category || a.aux != 0 || a.detail != detail) {
    fprintf(stderr, "%s: (%u,%u,%u,%u), expected (%u,%u,0,%u)\n", what, (unsigned)a.code,
            (unsigned)a.category, (unsigned)a.aux, (unsigned)a.detail, (unsigned)code,
            (unsigned)category, (unsigned)detail);
    ++failures;
  }
}

/* Passed with length 9, the letters alone, without the terminating zero. */
static const char name[] = "localhost";
/* The byte 0xFF occurs in no valid UTF-8 text, so one byte is enough for the refusal. */
static const char bad_utf8[] = "\xff";
static const uint8_t der[] = {0x30, 0x03, 0x02, 0x01, 0x01};
/* Neither parsed nor checked against each other until a listen or connect uses them. */
static const uint8_t unrelated_key[] = {0x01, 0x02, 0x03, 0x04};

/* Zeroes the struct first, so reserved is 0 unless a test sets it. Only pointers are stored, and
   the arrays passed in are static, so they outlive the struct. */
static lorq_client_security_config_params client(uint32_t kind, const char* server_name, uint64_t name_len,
                                                 const uint8_t* cert, uint64_t cert_len) {
  lorq_client_security_config_params p;
  memset(&p, 0, sizeof p);
  p.transport_kind = kind;
  p.server_name = server_name;
  p.server_name_len = name_len;
  p.trusted_certificate_der = cert;
  p.trusted_certificate_der_len = cert_len;
  return p;
}

static lorq_server_security_config_params server(uint32_t kind, const uint8_t* cert, uint64_t cert_len,
                                                 const uint8_t* key, uint64_t key_len) {
  lorq_server_security_config_params p;
  memset(&p, 0, sizeof p);
  p.transport_kind = kind;
  p.certificate_der = cert;
  p.certificate_der_len = cert_len;
  p.private_key_pkcs8_der = key;
  p.private_key_pkcs8_der_len = key_len;
  return p;
}

/* Holds only the detail, since each row expects code 1 and category 0. */
struct client_case {
  const char* what;
  lorq_client_security_config_params params;
  uint32_t detail;
};

struct server_case {
  const char* what;
  lorq_server_security_config_params params;
  uint32_t detail;
};

int main(void) {
  lorq_transport_handle out, first, second;
  /* Valid in every other field, so the refusal can only come from reserved, which is set below. */
  lorq_client_security_config_params reserved = client(1, name, 9, der, sizeof der);
  /* Uses the same bytes as certificate and key, which is enough here because creating a
     configuration does not parse them. */
  lorq_server_security_config_params server_reserved = server(1, der, sizeof der, der, sizeof der);
  lorq_handle buffer;
  lorq_bytes view;
  size_t i;
  reserved.reserved = 1;
  server_reserved.reserved = 1;

  {
    /* Kinds 0 and 5 are unknown and give 107, while 2 to 4 are known but not accepted here and
       give 114. Null with a length gives detail 1, null with length 0 counts as empty and gives
       117. The row with the bad name also has an empty certificate: 115 instead of 117 shows that
       the name is tested first. */
    const struct client_case cases[] = {
        {"client: reserved", reserved, 113},
        {"client: kind 0", client(0, name, 9, der, sizeof der), 107},
        {"client: kind 5", client(5, name, 9, der, sizeof der), 107},
        {"client: kind 2", client(2, name, 9, der, sizeof der), 114},
        {"client: kind 3", client(3, name, 9, der, sizeof der), 114},
        {"client: kind 4", client(4, name, 9, der, sizeof der), 114},
        {"client: name null with a length", client(1, NULL, 9, der, sizeof der), 1},
        {"client: name not UTF-8, tested before the empty certificate", client(1, bad_utf8, 1, NULL, 0), 115},
        {"client: certificate null with a length", client(1, name, 9, NULL, 5), 1},
        {"client: certificate empty", client(1, name, 9, NULL, 0), 117},
        {"client: name empty", client(1, NULL, 0, der, sizeof der), 117},
    };
    expect("client: output null", lorq_transport_client_security_config_create(client(1, name, 9, der, sizeof der), NULL),
           1, 0, 113);
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i)
      expect(cases[i].what, lorq_transport_client_security_config_create(cases[i].params, &out), 1, 0,
             cases[i].detail);
  }
  {
    /* The row with certificate length 10 has two errors, a null certificate and an empty key.
       Detail 1 instead of 122 shows that the null pointer is reported first. */
    const struct server_case cases[] = {
        {"server: reserved", server_reserved, 118},
        {"server: kind 0", server(0, der, sizeof der, der, sizeof der), 107},
        {"server: kind 9", server(9, der, sizeof der, der, sizeof der), 107},
        {"server: kind 2", server(2, der, sizeof der, der, sizeof der), 119},
        {"server: certificate null with a length, tested before the empty key", server(1, NULL, 10, NULL, 0), 1},
        {"server: key null with a length", server(1, der, sizeof der, NULL, 4), 1},
        {"server: key empty", server(1, der, sizeof der, NULL, 0), 122},
        {"server: certificate empty", server(1, NULL, 0, der, sizeof der), 122},
    };
    /* The parameters are valid, so the null output alone causes the refusal; it shares detail 118
       with a nonzero reserved field. */
    expect("server: output null", lorq_transport_server_security_config_create(server(1, der, 5, der, 5), NULL), 1, 0,
           118);
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i)
      expect(cases[i].what, lorq_transport_server_security_config_create(cases[i].params, &out), 1, 0,
             cases[i].detail);
  }

  /* None of the refusals stored anything: the first two configurations of the process get ids 1
   * and 2. A key that does not belong to its certificate is stored as it is. */
  expect("client: valid", lorq_transport_client_security_config_create(client(1, name, 9, der, sizeof der), &first),
         0, 0, 0);
  expect("server: unrelated key",
         lorq_transport_server_security_config_create(server(1, der, sizeof der, unrelated_key, sizeof unrelated_key),
                                                      &second),
         0, 0, 0);
  /* Ids 1 and 2 hold only while these are the first two successful creates of the process; another
     one added above would shift them. The tag may be any nonzero value but must be the same in
     both handles. */
  if (first.kind != 12 || first.id != 1 || first.generation != 1 || first.tag == 0 || second.kind != 12 ||
      second.id != 2 || second.generation != 1 || second.tag != first.tag) {
    /* The casts make each argument match its format, whatever types the header uses for the
       fields. */
    fprintf(stderr, "handles: {%u,%llu,%u,%u} {%u,%llu,%u,%u}\n", (unsigned)first.kind,
            (unsigned long long)first.id, (unsigned)first.generation, (unsigned)first.tag, (unsigned)second.kind,
            (unsigned long long)second.id, (unsigned)second.generation, (unsigned)second.tag);
    ++failures;
  }

  /* first is not a listener and would give code 2, as two lines below. Code 1 with detail 135
     shows that the output pointers are checked before the handle. */
  expect("endpoint: buffer output null", lorq_transport_listener_endpoint(first, NULL, &view), 1, 0, 135);
  expect("endpoint: view output null", lorq_transport_listener_endpoint(first, &buffer, NULL), 1, 0, 135);
  expect("endpoint: a security configuration", lorq_transport_listener_endpoint(first, &buffer, &view), 2, 5, 11);
  /* Now the kind is the expected one but no listener with this id was created. The answer is the
     same as for a handle of the wrong kind. From here on first no longer names the stored
     configuration. */
  first.kind = 11;
  expect("endpoint: no such listener", lorq_transport_listener_endpoint(first, &buffer, &view), 2, 5, 11);

  printf("%s\n", failures == 0 ? "security configurations: as expected" : "security configurations: wrong");
  return failures == 0 ? 0 : 1;
}
