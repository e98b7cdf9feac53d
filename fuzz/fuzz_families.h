// The codecs each decoder fuzzer covers. The first input byte picks one of its family.
#pragma once

#include <tuple>

#include "support/record_headers.h"

namespace lorq::fuzz {

template <class... Codecs>
struct Family {
  static constexpr std::size_t size = sizeof...(Codecs);

  // The position of C in the family, or size when it is not a member.
  template <class C>
  static constexpr std::size_t index_of() {
    std::size_t index = 0, found = size;
    ((std::is_same_v<C, Codecs> ? (found = index, ++index) : ++index), ...);
    return found;
  }
};

using HelloSessionFamily = Family<ClientHelloCodec, ServerHelloAckCodec, SessionOpenCodec,
                                  SessionOpenAckCodec, SessionCloseCodec, SessionCloseAckCodec>;
using FrameControlFamily =
    Family<FrameSubmitCodec, ResultPushCodec, ControlRequestCodec, ResultDropReasonCodec,
           SchedulingUpdateCodec, SupersedeCodec, BudgetUpdateCodec, PartialResultCodec, ProgressCodec,
           PressureCodec, RecoverableErrorCodec, RetryAfterCodec>;
using CapabilityFamily = Family<CapabilityCodec, RouteHintCodec, TraceContextCodec>;
using ObjectCacheFamily =
    Family<ObjectDescriptorCodec, ObjectReferenceCodec, ObjectReleaseCodec, ObjectDeltaCodec,
           CacheObjectCodec, CacheAckCodec, CacheInvalidateCodec, CacheReferenceCodec, CacheMissCodec>;
using FlowProbeFamily = Family<FlowUpdateCodec, ResultHintCodec, TransportProbeCodec,
                               TransportProbeAckCodec, SessionMigrateCodec, MigrationRecoveryCodec>;
using SchemaFamily = Family<SchemaDescriptorCodec, TypedPayloadDescriptorCodec>;

// Every fuzzer that picks records by family, with its name, for the seed writer.
template <class F>
struct FamilyName;
template <> struct FamilyName<HelloSessionFamily> { static constexpr const char* value = "fuzz_hello_session"; };
template <> struct FamilyName<FrameControlFamily> { static constexpr const char* value = "fuzz_frame_control"; };
template <> struct FamilyName<CapabilityFamily> { static constexpr const char* value = "fuzz_capability"; };
template <> struct FamilyName<ObjectCacheFamily> { static constexpr const char* value = "fuzz_object_cache"; };
template <> struct FamilyName<FlowProbeFamily> { static constexpr const char* value = "fuzz_flow_probe"; };
template <> struct FamilyName<SchemaFamily> { static constexpr const char* value = "fuzz_schema"; };

using AllFamilies = std::tuple<HelloSessionFamily, FrameControlFamily, CapabilityFamily, ObjectCacheFamily,
                               FlowProbeFamily, SchemaFamily>;

}  // namespace lorq::fuzz
