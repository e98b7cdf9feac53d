#include "lorq-ffi/runtime_info_calls.h"

#include "lorq-core/header.h"
#include "lorq-ffi/check_numbers.h"
#include "lorq-ffi/status.h"

namespace lorq::ffi {

std::uint16_t current_protocol_version() { return static_cast<std::uint16_t>(protocol_version); }

lorq_capabilities runtime_capabilities() {
  lorq_capabilities capabilities{};
  capabilities.field_0 = 4;
  capabilities.field_2 = 4;
  capabilities.protocol_version = protocol_version;
  capabilities.field_10 = 1;
  capabilities.field_16 = 4;
  capabilities.field_18 = 26;
  capabilities.field_24 = 1;
  capabilities.field_32 = 0x1E3FFF;
  return capabilities;
}

namespace {

// The answer of a poll that finds nothing: not ready, no event.
constexpr lorq_status poll_empty_status = make_status(LORQ_STATUS_NOT_READY, LORQ_CATEGORY_NONE);

}  // namespace

lorq_status poll_empty(lorq_event_result* out) {
  if (out == nullptr) return argument_status(check_poll_out_null);
  *out = lorq_event_result{};
  out->status = poll_empty_status;
  out->has_event = 0;
  return poll_empty_status;
}

// The host's function runs on this thread with no lock held; the event is passed through
// unread.
lorq_status dispatch_event(const lorq_event_callback& callback, const lorq_event* event) {
  if (event == nullptr) return argument_status(check_event_null);
  if (callback.function == nullptr) return argument_status(check_callback_null);
  const std::int32_t returned = callback.function(callback.user_data, event);
  if (returned != 0) return make_status(LORQ_STATUS_CALLBACK_FAILED, LORQ_CATEGORY_NONE, 0, static_cast<std::uint32_t>(returned));
  return status_ok;
}

}  // namespace lorq::ffi
