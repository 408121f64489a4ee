// Revoked server certificates: the serial number of a certificate as text, and whether that serial is one
// the agent refuses. The server-certificate rules call both right after the TLS handshake.
//
// The refused serials are the two of revoked_serials.h plus two texts that no usable certificate may carry:
// "" (a serial that could not be read) and "0".
//
// Threads:  no state; any thread.
// Errors:   nothing raises on its own; GetCertificateSerialNumber reports an unreadable serial through its
//           error text. An allocation failure inside the TLS library reads as an unreadable serial.
// Blocking: pure computation.
#pragma once

#include <openssl/types.h>

#include <string>

namespace cert_revoke {

// The serial as OpenSSL's BN_bn2hex prints it: upper-case hexadecimal, two digits per byte from the first
// non-zero byte on, "0" for zero, a leading "-" when negative. On failure the empty text, with `error` set
// to "The server certificate does not have a serial number field" or "Malformed server certificate serial
// number"; on success `error` is left as the caller had it.
std::string GetCertificateSerialNumber(const x509_st* certificate, std::string& error);

// Whether `serial` is a refused serial, letter case ignored; only whole texts match.
bool IsCertificateRevoked(const std::string& serial);

// Orders texts by their bytes after tolower (C locale), so that texts differing only in letter case are
// equivalent.
bool CaseInsensitiveLess(const std::string& a, const std::string& b);

}  // namespace cert_revoke
