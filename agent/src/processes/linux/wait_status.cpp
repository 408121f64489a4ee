#include "processes/linux/wait_status.h"

namespace process_tools::unix_like {

DecodedWaitStatus DecodeWaitStatus(int status, int& code) {
  const int low = status & 0x7f;
  if (low == 0) {
    code = (status >> 8) & 0xff;
    return {true, true};
  }
  if (low == 0x7f) {
    return {false, false};  // stopped (low bits all set) or continued
  }
  code = 128 + low;
  return {true, false};
}

}  // namespace process_tools::unix_like
