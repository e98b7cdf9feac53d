/* The empty poll and the event dispatcher from a C host. Uses only lorq.h and liblorq.so. */
#include <string.h>

#include "check.h"

/* Shared between the test and record_call: the test sets answer beforehand, and the callback
   leaves how often it ran and which event pointer it got. */
struct calls {
  int count;
  const lorq_event* event;
  int32_t answer;
};

static int32_t record_call(void* user_data, const lorq_event* event) {
  struct calls* calls = (struct calls*)user_data;
  ++calls->count;
  /* Keeps the pointer itself, so the test can compare addresses and not just contents. */
  calls->event = event;
  return calls->answer;
}

static void poll_empty(void) {
  lorq_event_result result;
  /* A static array without an initialiser is all zero, which gives memcmp its reference. */
  static const unsigned char zeros[sizeof(lorq_event)];
  /* Filled with ones first, so a zero found afterwards must have been written by the call. */
  memset(&result, 0xFF, sizeof result);
  expect_status("poll: empty", lorq_poll_empty(&result), 5, 0, 0, 0);
  expect_status("poll: the status written", result.status, 5, 0, 0, 0);
  expect_u64("poll: no event", result.has_event, 0);
  expect_true("poll: every byte of the event zero", memcmp(&result.event, zeros, sizeof zeros) == 0);
  expect_status("poll: into null", lorq_poll_empty(NULL), 1, 0, 0, 13);
}

static void dispatch(void) {
  static const struct {
    const char* what;
    int32_t answer;
    /* A nonzero answer is expected as code 6 with the answer's bits as an unsigned detail: -1
       becomes 4294967295, which is 2^32 - 1. */
    uint32_t code, detail;
  } cases[] = {
      {"dispatch: callback succeeds", 0, 0, 0},
      {"dispatch: callback returns -1", -1, 6, 4294967295u},
      {"dispatch: callback returns 7", 7, 6, 7},
  };
  lorq_event event;
  lorq_event_callback callback;
  struct calls calls;
  size_t i;

  memset(&event, 0, sizeof event);
  event.kind = LORQ_EVENT_LOCAL_LIFECYCLE;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* Drops the previous round's count and event, so a count of 1 belongs to this dispatch alone. */
    memset(&calls, 0, sizeof calls);
    calls.answer = cases[i].answer;
    callback.user_data = &calls;
    callback.function = record_call;
    expect_status(cases[i].what, lorq_dispatch_event(callback, &event), cases[i].code, 0, 0, cases[i].detail);
    expect_true("dispatch: called once with the event as passed", calls.count == 1 && calls.event == &event);
  }

  memset(&calls, 0, sizeof calls);
  callback.user_data = &calls;
  callback.function = record_call;
  expect_status("dispatch: null event", lorq_dispatch_event(callback, NULL), 1, 0, 0, 14);
  /* The function stays null for the next two calls. With both null, detail 14 and not 15 shows
     that the event is checked first. */
  callback.function = NULL;
  expect_status("dispatch: null function", lorq_dispatch_event(callback, &event), 1, 0, 0, 15);
  expect_status("dispatch: both null, the event first", lorq_dispatch_event(callback, NULL), 1, 0, 0, 14);
  expect_u64("dispatch: no call on a refusal", (uint64_t)calls.count, 0);
}

int main(void) {
  poll_empty();
  dispatch();
  return finish("runtime_info");
}
