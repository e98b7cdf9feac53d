/*
 * Two checks that the cache codecs run as rules: one bounds a kind from both ends, the other lets
 * the scope decide which identity fields may be nonzero.
 */
#include "lorq-core/cache.h"

namespace lorq {

ProtocolStatus check_cache_object_kind(const CacheObject& record) {
  if (record.cache_object_kind == 0 || record.cache_object_kind > 9)
    return unexpected(ProtocolError::unknown_enum_value("cache_object_kind", record.cache_object_kind));
  return {};
}

ProtocolStatus check_cache_invalidate_scope(const CacheInvalidate& r) {
  bool ok = true;
  switch (r.cache_invalidate_scope) {
    case 0:
      ok = r.identity0 == 0 && r.identity1 == 0 && r.identity2 == 0;
      break;
    case 1:
      ok = r.identity1 == 0 && r.identity2 == 0;
      break;
    case 2:
      // The shift leaves the high half: identity1 = 0xFFFFFFFF passes, 0x100000000 fails.
      ok = (r.identity1 >> 32) == 0 && r.identity2 == 0;
      break;
    default:
      break;
  }
  if (!ok) return unexpected(ProtocolError::invalid_combination(cache_invalidate_scope_rule));
  return {};
}

}  // namespace lorq
