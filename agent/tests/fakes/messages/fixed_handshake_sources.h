// The handshake's sources with fixed answers (version "1.0.0.1", install type "deb", host "host", OS
// "Linux;Test", hardware id "hw") in place of the machine's probes, so that a handshake reads the same
// on every machine. The time stays the real clock's.
#pragma once

#include "messages/handshake_message.h"

namespace qxtest {

inline qxagent::HandshakeSources FixedHandshakeSources() {
  qxagent::HandshakeSources sources;
  sources.version = [] { return "1.0.0.1"; };
  sources.install_type = [] { return "deb"; };
  sources.host_name = [] { return "host"; };
  sources.os_description = [] { return "Linux;Test"; };
  sources.hardware_id = [] { return "hw"; };
  return sources;
}

}  // namespace qxtest
