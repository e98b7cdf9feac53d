/* The status and value checks the C hosts share. */
#ifndef LORQ_ABI_CHECK_H
#define LORQ_ABI_CHECK_H

#include <stdio.h>
#include <string.h>

#include "lorq/lorq.h"

/* Counts the failed checks of one host: the expect functions print a mismatch to stderr, add one
   and let the run go on, and finish() turns the total into the exit status. Being static, each
   source file that includes this header has its own count. */
static int failures = 0;

/* A handle of `kind` with the given id and generation. */
static inline lorq_handle handle_of(uint32_t kind, uint64_t id, uint32_t generation) {
  lorq_handle h;
  /* Clears the fields not set below, such as reserved. */
  memset(&h, 0, sizeof h);
  h.kind = kind;
  h.id = id;
  h.generation = generation;
  return h;
}

static inline int same_status(lorq_status a, uint32_t code, uint32_t category, uint32_t aux, uint32_t detail) {
  return a.code == code && a.category == category && a.aux == aux && a.detail == detail;
}

/* Returns 1 on a match, so a caller can skip steps that depend on the call. */
static inline int expect_status(const char* what, lorq_status a, uint32_t code, uint32_t category, uint32_t aux,
                         uint32_t detail) {
  if (same_status(a, code, category, aux, detail)) return 1;
  fprintf(stderr, "%s: (%u,%u,0x%x,%u), expected (%u,%u,0x%x,%u)\n", what, (unsigned)a.code, (unsigned)a.category,
          (unsigned)a.aux, (unsigned)a.detail, (unsigned)code, (unsigned)category, (unsigned)aux,
          (unsigned)detail);
  ++failures;
  return 0;
}

static inline int expect_ok(const char* what, lorq_status a) { return expect_status(what, a, 0, 0, 0, 0); }

static inline void expect_u64(const char* what, uint64_t actual, uint64_t expected) {
  if (actual != expected) {
    fprintf(stderr, "%s: %llu, expected %llu\n", what, (unsigned long long)actual, (unsigned long long)expected);
    ++failures;
  }
}

static inline void expect_true(const char* what, int condition) {
  if (!condition) {
    fprintf(stderr, "%s: does not hold\n", what);
    ++failures;
  }
}

static inline int finish(const char* host) {
  printf("%s: %d failures\n", host, failures);
  /* Returns 1 rather than the count, since an exit status keeps only eight bits and 256 failures
     would read as 0. */
  return failures == 0 ? 0 : 1;
}

#endif
