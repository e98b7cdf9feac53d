/*
 * Holds the one range rule that ProgressCodec runs on both decoding and encoding a Progress.
 */
#include "lorq-core/control.h"

namespace lorq {

ProtocolStatus check_progress_percent(const Progress& r) {
  if (r.percent_x100 > 10000 && r.percent_x100 != progress_percent_unknown)
    return unexpected(ProtocolError::invalid_combination("progress.percent_x100 must be 0..10000 or 0xffff"));
  return {};
}

}  // namespace lorq
