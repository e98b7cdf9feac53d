/*
 * Decodes a capability record with its body, and fails unless the body parses as a token list.
 */
#include "lorq-core/capability.h"

namespace lorq {

ProtocolResult<codec::View<Capability>> decode_capability_view(Bytes input) {
  LORQ_TRY_ASSIGN(auto view, codec::decode_view<CapabilityCodec>(input));
  LORQ_TRY(CapabilityList::parse(view.trailing, view.record.capability_count));
  return view;
}

}  // namespace lorq
