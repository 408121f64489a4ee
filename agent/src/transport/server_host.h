// The management server's built-in name.
#pragma once

namespace qxagent {

// The host the agent connects to when its client certificate names none in its Organization, and always
// the name the server certificate's CN must equal. A reserved name: no third party can ever answer it, so a
// deployment names its server in the client certificate's Organization.
inline constexpr char kDefaultServerHost[] = "server.quorvex.invalid";

}  // namespace qxagent
