// CertificateValidity: the not_before/not_after window of a certificate, as the connection worker read it
// from the server certificate it verified. A plain value; copied freely between threads.
#pragma once

#include <chrono>

namespace qxagent {

struct CertificateValidity {
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};

}  // namespace qxagent
