// The settings file parser: any text as the settings file. A file it takes
// must give settings the door can use (every origin and host name in the
// form the checks compare), one it refuses an error naming the file and a
// line; never a crash.
//
// Input: the file's text, as it stands.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "mv_config.h"
#include "mv_host_check.h"
#include "mv_origin.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ServerConfig c;
  std::string error;
  if (!config_parse("fuzz.conf", text, c, error)) {
    if (error.rfind("fuzz.conf:", 0) != 0) {
      std::fprintf(stderr, "fuzz_config: an error that names no line: %s\n", error.c_str());
      std::abort();
    }
    return 0;
  }
  for (const std::string& name : c.allowed_hosts) {
    bool is_ip = false;
    if (!host_name_valid(name) || host_name_of(name, is_ip) != name) {
      std::fprintf(stderr, "fuzz_config: allowed host \"%s\" is no name the check can match\n", name.c_str());
      std::abort();
    }
  }
  for (const std::string& origin : c.allowed_origins) {
    const std::optional<Origin> o = parse_origin(origin);
    if (!o || o->text() != origin) {
      std::fprintf(stderr, "fuzz_config: allowed origin \"%s\" is not in its normal form\n", origin.c_str());
      std::abort();
    }
  }
  if (c.tls_certificate.set() != c.tls_private_key.set()) std::abort();
  return 0;
}
