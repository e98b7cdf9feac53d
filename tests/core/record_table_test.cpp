// Every wire record in one table. Each row names the codec and adjusts patterned bytes so that
// they satisfy the record's checks.
#include "support/record_table.h"

#include "lorq-core/capability.h"
#include "lorq-core/cache.h"
#include "lorq-core/control.h"
#include "lorq-core/flow.h"
#include "lorq-core/frame.h"
#include "lorq-core/hello.h"
#include "lorq-core/object.h"
#include "lorq-core/schema.h"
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
LORQ_ROUND_TRIP(ControlRequestCodec, [](ControlRequest& r) { r.control_flags &= 3; })
LORQ_ROUND_TRIP(ResultDropReasonCodec, [](ResultDropReason& r) { r.drop_flags &= 3; })
LORQ_ROUND_TRIP(SupersedeCodec, [](Supersede& r) { r.supersede_flags &= 1; })
LORQ_ROUND_TRIP(BudgetUpdateCodec, [](BudgetUpdate& r) { r.budget_flags &= 3; })
LORQ_ROUND_TRIP(PartialResultCodec, [](PartialResult& r) { r.partial_flags &= 3; })
LORQ_ROUND_TRIP(ProgressCodec, [](Progress& r) { r.percent_x100 = 10000; })
LORQ_ROUND_TRIP(PressureCodec, [](Pressure& r) { r.pressure_flags &= 3; })
LORQ_ROUND_TRIP(RecoverableErrorCodec, [](RecoverableError& r) {
  r.recoverable_flags &= 3;
  r.error_scope = 2;
})
LORQ_ROUND_TRIP(RetryAfterCodec, [](RetryAfter& r) { r.retry_flags &= 3; })

// ---- frame submit and result push
LORQ_ROUND_TRIP(FrameSubmitCodec, [](FrameSubmit& r) {
  r.input_profile = 2;
  r.tile_index_mode = 3;
  r.submit_mode = 2;
  r.loss_tolerance_policy = 255;
  r.submit_flags &= 15;
  r.frame_flags = (r.frame_flags & 127) | frame_flag_tensor;
  r.operation_id |= 1;
})
LORQ_ROUND_TRIP(ResultPushCodec, [](ResultPush& r) {
  r.result_flags = result_flag_stale | result_flag_partial;
  r.result_class = result_class_stale;
  r.reused_frame_id |= 1;
  r.push_flags &= 15;
  r.frame_flags = (r.frame_flags & 127) | frame_flag_tensor;
  r.covered_tiles = 0x1234;
  r.dropped_tiles = 0x0101;
  r.tile_count = 0x1335;
})

// ---- flow, hint, probe and migration
LORQ_ROUND_TRIP(FlowUpdateCodec, [](FlowUpdate& r) {
  r.flow_flags &= 15;
  r.scope_kind = 2;
  r.update_reason = 4;
  r.backpressure_level = 3;
})
LORQ_ROUND_TRIP(ResultHintCodec, [](ResultHint& r) {
  r.result_hint_budget_policy = 4;
  r.result_hint_congestion_state = 3;
  r.result_hint_reason = 4;
})
LORQ_ROUND_TRIP(TransportProbeCodec)
LORQ_ROUND_TRIP(TransportProbeAckCodec)
LORQ_ROUND_TRIP(SessionMigrateCodec, [](SessionMigrate& r) {
  r.old_transport_id = 1;
  r.new_transport_id = 4;
})
LORQ_ROUND_TRIP(MigrationRecoveryCodec)

// ---- capability, hint and trace
LORQ_ROUND_TRIP(CapabilityCodec, [](Capability& r) { r.capability_flags &= 3; })
LORQ_ROUND_TRIP(RouteHintCodec, [](RouteHint& r) { r.route_flags &= 3; })
LORQ_ROUND_TRIP(TraceContextCodec, [](TraceContext& r) { r.trace_flags &= 3; })

// ---- objects and caches
LORQ_ROUND_TRIP(ObjectDescriptorCodec, [](ObjectDescriptor& r) {
  r.runtime_object_kind = 12;
  r.runtime_role = 7;
  r.second_runtime_role = 3;
  r.memory_location_hint = 6;
  r.ownership_hint = 5;
})
LORQ_ROUND_TRIP(ObjectReferenceCodec, [](ObjectReference& r) { r.reference_flags &= 7; })
LORQ_ROUND_TRIP(ObjectReleaseCodec, [](ObjectRelease& r) {
  r.object_release_reason = 7;
  r.runtime_role = 6;
  r.release_flags &= 3;
})
LORQ_ROUND_TRIP(ObjectDeltaCodec, [](ObjectDelta& r) { r.delta_flags &= 7; })
LORQ_ROUND_TRIP(CacheObjectCodec, [](CacheObject& r) {
  r.cache_object_kind = 9;
  r.cache_put_flags &= 3;
})
LORQ_ROUND_TRIP(CacheAckCodec, [](CacheAck& r) { r.cache_ack_status = 2; })
LORQ_ROUND_TRIP(CacheInvalidateCodec, [](CacheInvalidate& r) { r.cache_invalidate_scope = 3; })
LORQ_ROUND_TRIP(CacheReferenceCodec, [](CacheReference& r) {
  r.cache_reuse_scope = 5;
  r.cache_reference_flags &= 3;
})
LORQ_ROUND_TRIP(CacheMissCodec, [](CacheMiss& r) { r.cache_miss_reason = 7; })

// ---- schema and typed payload descriptors
LORQ_ROUND_TRIP(SchemaDescriptorCodec, [](SchemaDescriptor& r) { r.schema_flags &= 15; })
LORQ_ROUND_TRIP(TypedPayloadDescriptorCodec, [](TypedPayloadDescriptorWire& r) {
  r.payload_kind = 0x20;
  r.payload_flags &= 15;
})

}  // namespace
