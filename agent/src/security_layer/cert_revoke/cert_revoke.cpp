/*
 * Turns a certificate's serial number into hexadecimal text by way of an OpenSSL big number, and
 * looks such a text up in a set whose ordering ignores letter case, since OpenSSL prints upper
 * case and the listed serials are in lower case.
 */
#include "security_layer/cert_revoke/cert_revoke.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

#include "security_layer/cert_revoke/revoked_serials.h"

namespace cert_revoke {
namespace {

struct BignumFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};

// BN_bn2hex allocates its text with OpenSSL's own allocator, so it has to go back through
// OPENSSL_free, not delete or free.
struct OpenSslTextFree {
  void operator()(char* text) const { OPENSSL_free(text); }
};

std::string Lowered(const std::string& text) {
  std::string lowered = text;
  // tolower is undefined for negative values other than EOF, so a byte above 0x7F passes through
  // unsigned char first.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return lowered;
}

}  // namespace

std::string GetCertificateSerialNumber(const x509_st* certificate, std::string& error) {
  // This pointer still belongs to the certificate and must not be freed; the number and the text
  // made from it below are owned here.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
  if (serial == nullptr) {
    error = "The server certificate does not have a serial number field";
    return "";
  }
  const std::unique_ptr<BIGNUM, BignumFree> number(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!number) {
    error = "Malformed server certificate serial number";
    return "";
  }
  const std::unique_ptr<char, OpenSslTextFree> text(BN_bn2hex(number.get()));
  if (!text) {
    error = "Malformed server certificate serial number";
    return "";
  }
  return std::string(text.get());
}

bool IsCertificateRevoked(const std::string& serial) {
  std::set<std::string, decltype(&CaseInsensitiveLess)> revoked(&CaseInsensitiveLess);
  revoked.insert("");
  revoked.insert("0");
  for (const std::string_view listed : kRevokedServerSerials) {
    revoked.insert(std::string(listed));
  }
  return revoked.contains(serial);
}

bool CaseInsensitiveLess(const std::string& a, const std::string& b) {
  return Lowered(a) < Lowered(b);
}

}  // namespace cert_revoke
