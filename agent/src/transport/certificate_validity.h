// CertificateValidity: the notBefore/notAfter window of a certificate, as the connection worker read it from
// the server certificate it verified. A plain value; copied freely between threads.
#pragma once

#include <chrono>

namespace qxagent {

struct CertificateValidity {
  std::chrono::system_clock::time_point notBefore;
  std::chrono::system_clock::time_point notAfter;
};

}  // namespace qxagent
