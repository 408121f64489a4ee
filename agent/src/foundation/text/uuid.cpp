/*
 * Formats sixteen random bytes from libuuid as hexadecimal; uuid_generate_random has already set
 * the version and variant bits.
 */
#include "foundation/text/uuid.h"

#include <uuid/uuid.h>

#include <cstdio>

namespace qxagent {

std::string MakeUuid() {
  uuid_t bytes;
  uuid_generate_random(bytes);
  // 32 digits, 4 hyphens and the final NUL.
  char text[37];
  std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return std::string(text, 36);
}

}  // namespace qxagent
