/* A host built against an installed lorq: the header from the include directory, the library
 * from the library directory. */
#include <stdio.h>

#include "lorq/lorq.h"

int main(void) {
  const lorq_handle no_buffer = {0};
  const lorq_status status = lorq_buffer_release(no_buffer);
  printf("protocol version %u, release of a zero handle (%u,%u,%u,%u)\n",
         (unsigned)lorq_current_protocol_version(), (unsigned)status.code,
         (unsigned)status.category, (unsigned)status.aux, (unsigned)status.detail);
  return lorq_current_protocol_version() == 1 ? 0 : 1;
}
