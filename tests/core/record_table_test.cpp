// Every wire record in one table. Each row names the codec and adjusts patterned bytes so that
// they satisfy the record's checks.
#include "support/record_table.h"

#include "lorq-core/capability.h"
#include "lorq-core/control.h"
#include "lorq-core/hello.h"
#include "lorq-core/session.h"

namespace {

using namespace lorq;

// ---- hello and session
LORQ_ROUND_TRIP(ClientHelloCodec, [](ClientHello& r) {
  r.min_version = 0;
  r.max_version = 1;
  r.supported_wire_format_bitmap |= 1;
})
LORQ_ROUND_TRIP(ServerHelloAckCodec, [](ServerHelloAck& r) { r.flags = 1; })
LORQ_ROUND_TRIP(SessionOpenCodec, [](SessionOpen& r) {
  r.flags &= 15;
  r.session_priority_class = 2;
})
LORQ_ROUND_TRIP(SessionOpenAckCodec, [](SessionOpenAck& r) {
  r.flags &= 31;
  r.session_priority_class = 1;
  r.session_status = 3;
})
LORQ_ROUND_TRIP(SessionCloseCodec, [](SessionClose& r) {
  r.close_reason = 5;
  r.in_flight_policy = 1;
})
LORQ_ROUND_TRIP(SessionCloseAckCodec, [](SessionCloseAck& r) { r.close_status = 3; })


// ---- control and scheduling
LORQ_ROUND_TRIP(SchedulingUpdateCodec, [](SchedulingUpdate& r) { r.scheduling_flags &= 3; })

// ---- capability, hint and trace
LORQ_ROUND_TRIP(CapabilityCodec, [](Capability& r) { r.capability_flags &= 3; })
LORQ_ROUND_TRIP(RouteHintCodec, [](RouteHint& r) { r.route_flags &= 3; })
LORQ_ROUND_TRIP(TraceContextCodec, [](TraceContext& r) { r.trace_flags &= 3; })

}  // namespace
