/* Buffers, the cache checks a host without a connection can reach, and object and
 * cache-reference descriptors from a C host: copies, views, snapshots and releases, each refusal
 * in its check order, and released handles gone stale. Uses only lorq.h and liblorq.so. */
#include <string.h>

#include "check.h"

/* Pairs a pointer and a length without checking them, so the tests can also build the views a call
   must refuse, such as NULL with length 3. */
static lorq_bytes bytes_of(const uint8_t* ptr, uint64_t len) {
  lorq_bytes b;
  b.ptr = ptr;
  b.len = len;
  return b;
}

/* Checks the shape of a handle just returned by a create call: the expected kind, a nonzero id,
   generation 1 and reserved 0. The id is the library's choice, so it is only required not to be
   zero. A mismatch is printed and counted, and the test goes on. */
static void expect_handle(const char* what, lorq_handle h, uint32_t kind) {
  if (h.kind != kind || h.id == 0 || h.generation != 1 || h.reserved != 0) {
    fprintf(stderr, "%s: handle {%u,%llu,%u,%u}, expected {%u,id,1,0}\n", what, (unsigned)h.kind,
            (unsigned long long)h.id, (unsigned)h.generation, (unsigned)h.reserved, (unsigned)kind);
    ++failures;
  }
}

static const uint8_t text[] = {'m', 'e', 't', 'a'};

static void buffers(void) {
  lorq_handle buffer, empty;
  lorq_bytes view, again;
  uint8_t source[4];

  /* A writable copy of `text`, because the source is wiped after the acquire while `text` must
     stay intact for comparison. */
  memcpy(source, text, sizeof source);
  if (expect_ok("buffer: copy", lorq_buffer_acquire_copy(bytes_of(source, 4), &buffer, &view))) {
    expect_handle("buffer: copy", buffer, LORQ_HANDLE_BUFFER);
    /* With the caller's bytes zeroed, a view that still pointed at them would show zeros and fail
       the comparison with `text`. */
    memset(source, 0, sizeof source);
    expect_true("buffer: the view shows the library's copy",
                view.len == 4 && view.ptr != source && memcmp(view.ptr, text, 4) == 0);
    expect_ok("buffer: view", lorq_buffer_view(buffer, &again));
    /* Equal pointers show that viewing hands out the stored bytes again and makes no new copy. */
    expect_true("buffer: the view is the stored bytes", again.ptr == view.ptr && again.len == 4);
    expect_ok("buffer: view through the metadata alias", lorq_object_metadata_buffer_view(buffer, &again));
    expect_true("buffer: the alias views the same buffer", again.ptr == view.ptr && again.len == 4);

    expect_status("buffer: view into null", lorq_buffer_view(buffer, NULL), 1, 0, 0, 45);
    /* The id is that of the live buffer, so only the kind can cause the refusal. The next check
       does the same for the generation: kind and id are right, but 2 is asked where the handle has
       1. */
    expect_status("buffer: view under another kind", lorq_buffer_view(handle_of(6, buffer.id, 1), &again), 2, 5, 0,
                  5);
    expect_status("buffer: view under another generation", lorq_buffer_view(handle_of(5, buffer.id, 2), &again), 2,
                  5, 0, 5);
    /* This refusal must leave the buffer alive, or the real release below would fail. */
    expect_status("buffer: release under another kind", lorq_buffer_release(handle_of(8, buffer.id, 1)), 2, 5, 0, 5);

    /* Released through the metadata alias and then looked up through the plain calls: both names
       have to act on the same buffer for the handle to be stale there. */
    expect_ok("buffer: release", lorq_object_metadata_buffer_release(buffer));
    expect_status("buffer: view after release", lorq_buffer_view(buffer, &again), 2, 5, 0, 5);
    expect_status("buffer: release twice", lorq_buffer_release(buffer), 2, 5, 0, 5);
  }

  /* NULL is accepted when the length is 0 and still yields a real handle that has to be released.
     The same pointer with length 3 is refused further down. */
  if (expect_ok("buffer: copy of nothing", lorq_buffer_acquire_copy(bytes_of(NULL, 0), &empty, &view))) {
    expect_handle("buffer: copy of nothing", empty, LORQ_HANDLE_BUFFER);
    expect_true("buffer: an empty view", view.len == 0);
    /* The first buffer is already released here, so a larger id shows that its id was not handed
       out again. */
    expect_true("buffer: ids are not reused", empty.id > buffer.id);
    expect_ok("buffer: view of nothing", lorq_buffer_view(empty, &again));
    expect_u64("buffer: empty length", again.len, 0);
    expect_ok("buffer: release of nothing", lorq_buffer_release(empty));
  }

  expect_status("buffer: null with a length", lorq_buffer_acquire_copy(bytes_of(NULL, 3), &buffer, &view), 1, 0, 0,
                1);
  expect_status("buffer: null view output", lorq_buffer_acquire_copy(bytes_of(text, 4), &buffer, NULL), 1, 0, 0, 44);
  /* NULL with length 3 alone ends in 1, as two checks above. Getting 44 here shows that the
     outputs are checked before the input. */
  expect_status("buffer: null outputs before the input check", lorq_buffer_acquire_copy(bytes_of(NULL, 3), NULL, NULL),
                1, 0, 0, 44);
}

/* Builds a request in which only owner, object kind and ttl vary. Zeroing it first gives the
   fields not named here a known value; the item is later compared as raw bytes with the one in the
   result. */
static lorq_cache_request cache_request(lorq_handle owner, uint32_t object_kind, uint32_t ttl) {
  lorq_cache_request r;
  memset(&r, 0, sizeof r);
  r.owner = owner;
  r.item.key_word = 7;
  r.item.cache_object_kind = object_kind;
  r.item.key_part1 = 11;
  r.item.key_part2 = 13;
  r.value = 5;
  r.now = 1000;
  r.ttl = ttl;
  return r;
}

/* True if no byte of the result was written. The caller must have filled it with 0xAB before the
   call, otherwise the answer means nothing. */
static int untouched(const lorq_cache_result* r) {
  const unsigned char* p = (const unsigned char*)r;
  size_t i;
  for (i = 0; i < sizeof *r; ++i)
    if (p[i] != 0xAB) return 0;
  return 1;
}

/* An unusable owner: outcome 1, a zero cache handle, the request's item and zeros after it. */
static int unusable_owner_result(const lorq_cache_result* r, const lorq_cache_request* q) {
  /* Static storage starts as zeros, so this serves as the reference for the 40 bytes from offset
     56, that is offsets 56 to 95 of the result. */
  static const unsigned char zeros[40];
  return r->outcome == 1 && r->cache.kind == 0 && r->cache.id == 0 && r->cache.generation == 0 &&
         r->cache.reserved == 0 && memcmp(&r->item, &q->item, sizeof r->item) == 0 &&
         memcmp((const unsigned char*)r + 56, zeros, sizeof zeros) == 0;
}

/* Without a connection there is no owner to hold an entry, so these checks cover refusals and
   whether each one writes the result. The prefetch of zero items is the one call expected to
   succeed. */
static void caches(void) {
  const lorq_handle none = handle_of(0, 0, 0);
  lorq_cache_request request;
  lorq_cache_result result, results[2];
  lorq_cache_item items[2];
  size_t i;
  /* 0 and 10 lie just outside the accepted range, and the last value is the largest a uint32_t
     holds. Kinds 1 and 9, used below, get past this check and are refused for their owner instead. */
  static const uint32_t refused_kinds[] = {0, 10, 0xffffffffu};

  /* A ttl of 0 and a null output are both wrong for touch, and 46 instead of 49 shows that the ttl
     is checked first. Query answers 49 for the same request, so it does not stop at the ttl. */
  request = cache_request(none, 1, 0);
  expect_status("cache: touch with ttl 0 before the output check", lorq_cache_touch(request, NULL), 1, 0, 0, 46);
  expect_status("cache: touch with ttl 0", lorq_cache_touch(request, &result), 1, 0, 0, 46);
  expect_status("cache: query into null", lorq_cache_query(request, NULL), 1, 0, 0, 49);
  request.ttl = 10;
  expect_status("cache: touch into null", lorq_cache_touch(request, NULL), 1, 0, 0, 49);

  for (i = 0; i < sizeof refused_kinds / sizeof refused_kinds[0]; ++i) {
    /* An owner of kind 2 that is not found ends in 2, 5, 0, 2, as in the loop over unknown owners
       below. Getting 4, 2, 0, 0 shows that the object kind is judged before the owner. */
    request = cache_request(handle_of(2, 1, 1), refused_kinds[i], 0);
    memset(&result, 0xAB, sizeof result);
    expect_status("cache: object kind out of range", lorq_cache_query(request, &result), 4, 2, 0, 0);
    expect_true("cache: object kind out of range leaves the result", untouched(&result));
  }

  request = cache_request(none, 9, 0);
  /* The pattern makes the zeros expected in the result meaningful: they can only be there if the
     call wrote them. */
  memset(&result, 0xAB, sizeof result);
  expect_status("cache: owner kind 0", lorq_cache_query(request, &result), 4, 2, 0x30001, 0);
  expect_true("cache: owner kind 0 result", unusable_owner_result(&result, &request));

  request = cache_request(handle_of(5, 1, 1), 1, 0);
  memset(&result, 0xAB, sizeof result);
  expect_status("cache: owner kind 5", lorq_cache_query(request, &result), 2, 5, 0, 5);
  expect_true("cache: owner kind 5 result", unusable_owner_result(&result, &request));

  request = cache_request(handle_of(13, 1, 1), 1, 30);
  memset(&result, 0xAB, sizeof result);
  expect_status("cache: owner kind 13 touched", lorq_cache_touch(request, &result), 2, 5, 0, 13);
  expect_true("cache: owner kind 13 result", unusable_owner_result(&result, &request));

  /* Kinds 1 to 3 with an id that names nothing get the same form of status as kinds 5 and 13, but
     the result is not written. The status alone therefore does not tell a host whether the result
     was filled in. */
  for (i = 1; i <= 3; ++i) {
    request = cache_request(handle_of((uint32_t)i, 77, 1), 1, 0);
    memset(&result, 0xAB, sizeof result);
    expect_status("cache: unknown owner", lorq_cache_query(request, &result), 2, 5, 0, (uint32_t)i);
    expect_true("cache: an unknown owner leaves the result", untouched(&result));
  }

  /* With a count of 0 the null arrays are accepted and the owner of kind 0 is not refused,
     although the same owner is refused below once there are two items. */
  expect_ok("cache: prefetch of nothing", lorq_cache_prefetch(none, NULL, 0, 0, 0, NULL));
  expect_status("cache: prefetch without items", lorq_cache_prefetch(none, NULL, 2, 0, 0, results), 1, 0, 0, 47);
  /* `items` is filled only after this call, so the refusal has to come before any item is read. */
  expect_status("cache: prefetch without results", lorq_cache_prefetch(none, items, 2, 0, 0, NULL), 1, 0, 0, 47);
  memset(items, 0, sizeof items);
  /* Different kinds in the two items make it visible which of them was copied into the first
     result. */
  items[0].cache_object_kind = 3;
  items[1].cache_object_kind = 4;
  memset(results, 0xAB, sizeof results);
  expect_status("cache: prefetch for owner kind 0", lorq_cache_prefetch(none, items, 2, 0, 0, results), 4, 2,
                0x30001, 0);
  expect_true("cache: prefetch wrote the first result", results[0].outcome == 1 && results[0].item.cache_object_kind == 3);
  /* The refusal of the first item ends the batch, so the results after it keep what the host had
     put there. */
  expect_true("cache: prefetch stopped before the second", untouched(&results[1]));

  expect_status("cache: release into null", lorq_cache_release(handle_of(7, 1, 1), NULL), 1, 0, 0, 48);
  expect_status("cache: release of no entry", lorq_cache_release(handle_of(7, 1, 1), &result), 2, 5, 0, 7);
  /* The last number is 7, the kind this call works on, and not the 5 that was passed. The cache
     queries above differ: there it is the kind of the owner given. */
  expect_status("cache: release of a buffer handle", lorq_cache_release(handle_of(5, 1, 1), &result), 2, 5, 0, 7);
}

static lorq_object_descriptor object_record(uint32_t metadata_bytes) {
  lorq_object_descriptor r;
  /* Every byte patterned, then the interpreted fields set in range. */
  memset(&r, 0x5A, sizeof r);
  /* These are the highest values accepted: the refusal cases use exactly one more, for instance 13
     against 12 here. They must be set after the fill, since 0x5A in every byte would put each of
     them far out of range. */
  r.runtime_object_kind = 12;
  r.runtime_role = 7;
  r.second_runtime_role = 7;
  r.memory_location_hint = 6;
  r.ownership_hint = 6;
  /* Must equal the length of the metadata passed to create, or the create is refused with 51. */
  r.metadata_bytes = metadata_bytes;
  return r;
}

/* Same scheme as object_record: 5 is the highest reuse scope accepted, 6 is refused, and the
   remaining bytes keep the pattern so that a changed one shows up in the comparison. */
static lorq_cache_reference_descriptor cache_reference_record(uint32_t metadata_bytes) {
  lorq_cache_reference_descriptor r;
  memset(&r, 0xC3, sizeof r);
  r.cache_reuse_scope = 5;
  r.cache_reference_flags = 0xffffffffu; /* not part of what is checked */
  r.metadata_bytes = metadata_bytes;
  return r;
}

static void object_descriptors(void) {
  lorq_object_descriptor record = object_record(4), seen;
  lorq_handle descriptor, later, snapshot;
  lorq_bytes metadata, snapshot_view;
  size_t i;
  struct enum_case {
    const char* what;
    lorq_object_descriptor record;
  } cases[5];

  /* Each case starts from an accepted record without metadata and breaks a single field, so a
     refusal can only come from that field. */
  for (i = 0; i < 5; ++i) cases[i].record = object_record(0);
  cases[0].what = "object: runtime_object_kind 13";
  cases[0].record.runtime_object_kind = 13;
  cases[1].what = "object: runtime_role 8";
  cases[1].record.runtime_role = 8;
  cases[2].what = "object: second runtime role 8";
  cases[2].record.second_runtime_role = 8;
  cases[3].what = "object: memory_location_hint 7";
  cases[3].record.memory_location_hint = 7;
  cases[4].what = "object: ownership_hint 7";
  cases[4].record.ownership_hint = 7;

  /* The id of this descriptor is the base for a later check: nine refused creates follow, and the
     next accepted one must get this id + 1, not + 10. */
  if (!expect_ok("object: create", lorq_object_descriptor_create(record, bytes_of(text, 4), &descriptor))) return;
  expect_handle("object: create", descriptor, LORQ_HANDLE_OBJECT_DESCRIPTOR);

  for (i = 0; i < 5; ++i)
    expect_status(cases[i].what, lorq_object_descriptor_create(cases[i].record, bytes_of(NULL, 0), &later), 4, 8, 0, 0);
  /* Three things are wrong at once: the kind, a length of 3 where 0 is declared, and the null
     output. 50 shows that the output is looked at first. */
  expect_status("object: output null first", lorq_object_descriptor_create(cases[0].record, bytes_of(NULL, 3), NULL), 1,
                0, 0, 50);
  expect_status("object: metadata shorter than declared",
                lorq_object_descriptor_create(object_record(3), bytes_of(text, 2), &later), 1, 0, 0, 51);
  /* The record declares 0 bytes and gets 2, and its kind is 13. The kind alone would give 4, 8, 0,
     0, so 51 proves the order. */
  expect_status("object: length check before the enumerations",
                lorq_object_descriptor_create(cases[0].record, bytes_of(text, 2), &later), 1, 0, 0, 51);
  /* Declared and given length agree at 3, so the length check passes and the null pointer is what
     gets refused, with the same 1 as for a buffer copy. */
  expect_status("object: declared metadata from null",
                lorq_object_descriptor_create(object_record(3), bytes_of(NULL, 3), &later), 1, 0, 0, 1);
  /* Refused creates took no id. */
  if (expect_ok("object: no metadata", lorq_object_descriptor_create(object_record(0), bytes_of(NULL, 0), &later)))
    expect_u64("object: next id after refusals", later.id, descriptor.id + 1);

  /* Zeroed first, so a match with the patterned record can only come from what the view wrote. */
  memset(&seen, 0, sizeof seen);
  expect_ok("object: view", lorq_object_descriptor_view(descriptor, &seen, &metadata));
  expect_true("object: the record comes back byte for byte", memcmp(&seen, &record, sizeof record) == 0);
  expect_true("object: the metadata view", metadata.len == 4 && memcmp(metadata.ptr, text, 4) == 0);
  expect_status("object: view into null", lorq_object_descriptor_view(descriptor, &seen, NULL), 1, 0, 0, 52);
  /* The id is live but the kind is wrong. The last number, 8, is again the kind the call works on,
     not the 9 it was given. */
  expect_status("object: view of a cache reference handle",
                lorq_object_descriptor_view(handle_of(9, descriptor.id, 1), &seen, &metadata), 2, 5, 0, 8);

  expect_status("object: snapshot into null", lorq_object_descriptor_metadata_snapshot(descriptor, NULL, &snapshot_view),
                1, 0, 0, 56);
  /* The snapshot comes back as a Buffer handle with storage of its own, hence the different
     pointer, and it is released with lorq_buffer_release. */
  if (expect_ok("object: snapshot", lorq_object_descriptor_metadata_snapshot(descriptor, &snapshot, &snapshot_view))) {
    expect_handle("object: snapshot", snapshot, LORQ_HANDLE_BUFFER);
    expect_true("object: a copy of the metadata",
                snapshot_view.len == 4 && snapshot_view.ptr != metadata.ptr && memcmp(snapshot_view.ptr, text, 4) == 0);
  }

  expect_status("object: release under kind 9", lorq_object_descriptor_release(handle_of(9, descriptor.id, 1)), 2, 5,
                0, 8);
  /* Succeeds only if the refused release just before left the descriptor alive. After this the
     test no longer reads through the old `metadata` pointer, only through the snapshot. */
  expect_ok("object: release", lorq_object_descriptor_release(descriptor));
  expect_status("object: view after release", lorq_object_descriptor_view(descriptor, &seen, &metadata), 2, 5, 0, 8);
  expect_status("object: snapshot after release",
                lorq_object_descriptor_metadata_snapshot(descriptor, &snapshot, &snapshot_view), 2, 5, 0, 8);
  expect_status("object: release twice", lorq_object_descriptor_release(descriptor), 2, 5, 0, 8);
  /* The snapshot is a Buffer of its own. */
  expect_ok("object: the snapshot outlives its descriptor", lorq_buffer_view(snapshot, &snapshot_view));
  expect_true("object: the snapshot's bytes", snapshot_view.len == 4 && memcmp(snapshot_view.ptr, text, 4) == 0);
  expect_ok("object: release the snapshot", lorq_buffer_release(snapshot));
  expect_ok("object: release the second", lorq_object_descriptor_release(later));
}

static void cache_reference_descriptors(void) {
  lorq_cache_reference_descriptor record = cache_reference_record(4), seen, refused = cache_reference_record(0);
  lorq_handle descriptor, snapshot, other;
  lorq_bytes metadata, snapshot_view;

  refused.cache_reuse_scope = 6;
  /* A null output, a length of 1 where 0 is declared and a reuse scope of 6 are all wrong here; 53
     shows that the output comes first, as for objects. */
  expect_status("cache reference: output null", lorq_cache_reference_descriptor_create(refused, bytes_of(NULL, 1), NULL),
                1, 0, 0, 53);
  expect_status("cache reference: metadata longer than declared",
                lorq_cache_reference_descriptor_create(record, bytes_of(text, 3), &other), 1, 0, 0, 54);
  expect_status("cache reference: declared metadata from null",
                lorq_cache_reference_descriptor_create(record, bytes_of(NULL, 4), &other), 1, 0, 0, 1);
  /* NULL with length 0 matches the declared 0 bytes, so the reuse scope is the only thing left to
     refuse. */
  expect_status("cache reference: cache_reuse_scope 6",
                lorq_cache_reference_descriptor_create(refused, bytes_of(NULL, 0), &other), 4, 8, 0, 0);

  if (!expect_ok("cache reference: create", lorq_cache_reference_descriptor_create(record, bytes_of(text, 4), &descriptor)))
    return;
  expect_handle("cache reference: create", descriptor, LORQ_HANDLE_CACHE_REFERENCE_DESCRIPTOR);
  memset(&seen, 0, sizeof seen);
  expect_ok("cache reference: view", lorq_cache_reference_descriptor_view(descriptor, &seen, &metadata));
  /* The flags were set to all ones and are not range checked, so they have to come back unchanged
     with the rest. */
  expect_true("cache reference: the record, flags included", memcmp(&seen, &record, sizeof record) == 0);
  expect_true("cache reference: the metadata view", metadata.len == 4 && memcmp(metadata.ptr, text, 4) == 0);
  /* Here the record output is the null one; the object test leaves out the metadata output
     instead. The two snapshot checks are split the same way between handle and view. */
  expect_status("cache reference: view into null", lorq_cache_reference_descriptor_view(descriptor, NULL, &metadata), 1,
                0, 0, 55);
  expect_status("cache reference: view of an object handle",
                lorq_cache_reference_descriptor_view(handle_of(8, descriptor.id, 1), &seen, &metadata), 2, 5, 0, 9);
  expect_status("cache reference: snapshot into null",
                lorq_cache_reference_descriptor_metadata_snapshot(descriptor, &snapshot, NULL), 1, 0, 0, 57);
  /* Taken before the release below, so that the last checks can read the bytes after the
     descriptor is gone. */
  expect_ok("cache reference: snapshot",
            lorq_cache_reference_descriptor_metadata_snapshot(descriptor, &snapshot, &snapshot_view));
  expect_ok("cache reference: release", lorq_cache_reference_descriptor_release(descriptor));
  expect_status("cache reference: release twice", lorq_cache_reference_descriptor_release(descriptor), 2, 5, 0, 9);
  expect_status("cache reference: view after release",
                lorq_cache_reference_descriptor_view(descriptor, &seen, &metadata), 2, 5, 0, 9);
  expect_ok("cache reference: the snapshot outlives it", lorq_buffer_view(snapshot, &snapshot_view));
  expect_true("cache reference: the snapshot's bytes", snapshot_view.len == 4 && memcmp(snapshot_view.ptr, text, 4) == 0);
  expect_ok("cache reference: release the snapshot", lorq_buffer_release(snapshot));
}

/* The four parts pass nothing to each other and release what they create. A failed check is only
   counted, so the later parts still run and finish reports on all of them. */
int main(void) {
  buffers();
  caches();
  object_descriptors();
  cache_reference_descriptors();
  return finish("objects");
}
