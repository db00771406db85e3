// The register work of one package and its reply text, one after the other.
#include "mv_mrp_work.h"

int mrp_build_response(MrpPackage* package, char* out, size_t size) {
  if (!package || !out || size == 0) return 0;
  const MrpResult result = mrp_perform_request(*package, size);
  return mrp_write_reply(*package, result, out, size);
}
