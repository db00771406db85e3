// A register protocol response: the register work, then the reply text.
#include "mv_mrp_response.h"

int mrp_build_response(MrpPackage* package, char* out, size_t size) {
  if (!package || !out || size == 0) return 0;
  const MrpResult result = mrp_perform_request(*package, size);
  return mrp_write_reply(*package, result, out, size);
}
