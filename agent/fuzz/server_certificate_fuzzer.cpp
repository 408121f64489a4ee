// The server certificate's checks after the handshake, on a certificate read from DER or PEM: the rules of
// VerifyServerCertificate run on a session that carries the certificate as its peer's (as a resumed
// session does, so no handshake is needed), beside the readers they use, the serial (text and revoked
// list), the subject entries (CN, and the Organization that names the server host) and the expiry.
// Nothing crashes; the serial text is the number the certificate holds, in the promised form; the reading
// of a field agrees with itself; and the verdict is exactly the conjunction of the rules.
//
// The first byte holds choices: bit 0 PEM (the rest is the file's text) or DER; bit 1 whether the name
// expected is the certificate's own CN or the built-in server name; bit 2 whether the chain verification
// is taken as failed.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "foundation/errors/errors.h"
#include "fuzz_support.h"
#include "security_layer/cert_revoke/cert_revoke.h"
#include "transport/server_host.h"
#include "transport/tls_setup.h"
#include "transport/tls_setup_internal.h"

namespace {

using qxagent::X509Ptr;
using qxfuzz::Require;

using BignumPtr = std::unique_ptr<BIGNUM, qxagent::OpenSslFree<&BN_free>>;
using SessionPtr = std::unique_ptr<SSL_SESSION, qxagent::OpenSslFree<&SSL_SESSION_free>>;

// A DER element's tag of the peer certificate in an encoded session: [3] EXPLICIT, constructed.
constexpr unsigned char kPeerTag = 0xa3;

std::string DerLength(std::size_t length) {
  if (length < 0x80) {
    return std::string(1, static_cast<char>(length));
  }
  std::string bytes;
  for (; length > 0; length >>= 8) {
    bytes.insert(bytes.begin(), static_cast<char>(length & 0xff));
  }
  return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

// The header size and contents size of the DER element at `at`; aborts on a malformed one, which only
// the library's own encoding of a session can be here.
std::pair<std::size_t, std::size_t> DerElement(const std::string& der, std::size_t at) {
  Require(at + 2 <= der.size());
  const auto first = static_cast<unsigned char>(der[at + 1]);
  if (first < 0x80) {
    return {2, first};
  }
  const std::size_t count = first & 0x7f;
  Require(count > 0 && count <= 4 && at + 2 + count <= der.size());
  std::size_t length = 0;
  for (std::size_t i = 0; i < count; ++i) {
    length = (length << 8) | static_cast<unsigned char>(der[at + 2 + i]);
  }
  return {2 + count, length};
}

// The encoding of a TLS 1.2 session without a peer certificate, made once by the library itself.
const std::string& EmptySessionDer() {
  static const std::string der = [] {
    const qxagent::SslContextPtr context(SSL_CTX_new(TLS_client_method()));
    const qxagent::SslPtr session(SSL_new(context.get()));
    const SessionPtr empty(SSL_SESSION_new());
    // TLS_RSA_WITH_AES_256_GCM_SHA384, one of the suites the agent offers.
    const unsigned char suite[] = {0x00, 0x9d};
    const unsigned char key[48] = {1};
    Require(SSL_SESSION_set_protocol_version(empty.get(), TLS1_2_VERSION) == 1 &&
            SSL_SESSION_set1_master_key(empty.get(), key, sizeof key) == 1 &&
            SSL_SESSION_set_cipher(empty.get(), SSL_CIPHER_find(session.get(), suite)) == 1);
    const int size = i2d_SSL_SESSION(empty.get(), nullptr);
    Require(size > 0);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    Require(i2d_SSL_SESSION(empty.get(), &out) == size);
    return bytes;
  }();
  return der;
}

// The session encoding with `certificate` as the peer's: its [3] element goes before the first element
// whose tag comes after it, as the session's ASN.1 sequence orders its optional fields.
SessionPtr SessionWithPeer(X509* certificate) {
  const int size = i2d_X509(certificate, nullptr);
  if (size <= 0) {
    return nullptr;
  }
  std::string peer(static_cast<std::size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(peer.data());
  Require(i2d_X509(certificate, &out) == size);
  peer = std::string(1, static_cast<char>(kPeerTag)) + DerLength(peer.size()) + peer;

  const std::string& empty = EmptySessionDer();
  const auto [header, length] = DerElement(empty, 0);
  Require(header + length == empty.size());
  std::size_t at = header;
  while (at < empty.size()) {
    const auto tag = static_cast<unsigned char>(empty[at]);
    if ((tag & 0xc0) == 0x80 && (tag & 0x1f) > (kPeerTag & 0x1f)) {
      break;
    }
    const auto [elementHeader, elementLength] = DerElement(empty, at);
    at += elementHeader + elementLength;
  }
  const std::string contents = empty.substr(header, at - header) + peer + empty.substr(at);
  const std::string der = std::string(1, empty[0]) + DerLength(contents.size()) + contents;
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  return SessionPtr(d2i_SSL_SESSION(nullptr, &in, static_cast<long>(der.size())));
}

// Empties the TLS library's error queue of this thread when the input is done: entries that a refused
// input leaves hold allocations, and libFuzzer takes every input that ends with more allocations than it
// began with for a possible leak and scans the whole heap, tens of times slower than the input itself.
struct ErrorQueueReset {
  ErrorQueueReset() = default;
  ErrorQueueReset(const ErrorQueueReset&) = delete;
  ErrorQueueReset& operator=(const ErrorQueueReset&) = delete;
  ~ErrorQueueReset() { ERR_clear_error(); }
};

SSL_CTX* Context() {
  static SSL_CTX* const context = SSL_CTX_new(TLS_client_method());
  return context;
}

// The serial text is BN_bn2hex's: "0", or an optional "-" and upper-case digits two per byte, the first
// byte not zero; and it reads back as the certificate's number.
void CheckSerial(const X509* certificate, const std::string& serial) {
  if (serial.empty()) {
    return;
  }
  const std::size_t sign = serial.front() == '-' ? 1 : 0;
  const std::string digits = serial.substr(sign);
  Require(digits == "0" ? sign == 0
                        : !digits.empty() && digits.size() % 2 == 0 && digits.compare(0, 2, "00") != 0 &&
                              digits.find_first_not_of("0123456789ABCDEF") == std::string::npos);
  BIGNUM* parsed = nullptr;
  Require(BN_hex2bn(&parsed, serial.c_str()) == static_cast<int>(serial.size()));
  const BignumPtr text(parsed);
  const BignumPtr number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
  Require(number && BN_cmp(text.get(), number.get()) == 0);

  std::string lower = serial;
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  Require(cert_revoke::IsCertificateRevoked(serial) == cert_revoke::IsCertificateRevoked(lower));
}

void CheckField(const X509* certificate, int field) {
  const qxagent::SubjectEntry entry = qxagent::ReadFirstSubjectEntry(certificate, field);
  const std::string text = qxagent::GetCertificateField(certificate, field);
  if (entry.status == qxagent::SubjectEntryStatus::kFound) {
    Require(text == entry.text && entry.text.find('\0') == std::string::npos);
  } else {
    Require(text.empty() && entry.text.empty());
  }
}

// The Organization as the agent reads it from its own "client_cert.cer".
void CheckServerAddress(const std::string& pem, const X509* certificate) {
  const std::filesystem::path folder = qxfuzz::ScratchFolder() / "cfg";
  qxfuzz::WriteFile(folder / "client_cert.cer", pem);
  Require(qxagent::GetServerAddressFromCertificate(folder) ==
          qxagent::GetCertificateField(certificate, qxagent::kOrganizationField));
}

void CheckVerdict(X509* certificate, const std::string& serial, bool own_name, bool chain_failed) {
  const SessionPtr session = SessionWithPeer(certificate);
  // Every certificate that the reader took must fit into a session as the peer's: else the verdict below
  // would never be reached and the target would test nothing.
  Require(session != nullptr);
  const qxagent::SslPtr ssl(SSL_new(Context()));
  Require(ssl && SSL_set_session(ssl.get(), session.get()) == 1);
  SSL_set_verify_result(ssl.get(), chain_failed ? X509_V_ERR_CERT_UNTRUSTED : X509_V_OK);

  const qxagent::SubjectEntry common_name =
      qxagent::ReadFirstSubjectEntry(certificate, qxagent::kCommonNameField);
  const std::string expected = own_name ? common_name.text : std::string(qxagent::kDefaultServerHost);
  const ASN1_TIME* not_after = X509_get0_notAfter(certificate);
  const std::time_t before = std::time(nullptr);
  std::string error = "left by the caller";
  const bool verified = qxagent::VerifyServerCertificate(ssl.get(), expected, error);
  const std::time_t after = std::time(nullptr);
  // A not_after within the second of the check could read either way.
  if (qxagent::IsTimeAfter(not_after, before) != qxagent::IsTimeAfter(not_after, after)) {
    return;
  }
  const bool holds = !chain_failed && !serial.empty() && !cert_revoke::IsCertificateRevoked(serial) &&
                     common_name.status == qxagent::SubjectEntryStatus::kFound &&
                     common_name.text == expected && qxagent::IsTimeAfter(not_after, after);
  Require(verified == holds);
  Require(verified ? error == "left by the caller" : !error.empty() && error != "left by the caller");
}

}  // namespace

// A smaller quarantine of freed blocks than AddressSanitizer's 256 MB: the TLS library allocates and frees
// kilobytes per input, and at full speed the quarantine alone took the target past fuzz.sh's 512 MB limit
// within a minute. Freed blocks are still held back long enough to catch a use soon after the free.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=32";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qxfuzz::InstallDroppingLogSink();
  if (size == 0) {
    return 0;
  }
  const ErrorQueueReset reset;
  const bool pem = (data[0] & 1) != 0;
  const bool own_name = (data[0] & 2) != 0;
  const bool chain_failed = (data[0] & 4) != 0;
  const std::string text = qxfuzz::AsText(data + 1, size - 1);

  X509Ptr certificate;
  if (pem) {
    try {
      certificate = qxagent::LoadCertificate(text);
    } catch (const qxerrors::quorvex_error& error) {
      Require(error.GetCode() == qxerrors::kInvalidCertificate);
      return 0;
    }
  } else {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    certificate.reset(d2i_X509(nullptr, &in, static_cast<long>(text.size())));
    if (!certificate) {
      return 0;
    }
  }

  std::string error;
  const std::string serial = cert_revoke::GetCertificateSerialNumber(certificate.get(), error);
  Require(serial.empty() != error.empty());
  CheckSerial(certificate.get(), serial);
  CheckField(certificate.get(), qxagent::kCommonNameField);
  CheckField(certificate.get(), qxagent::kOrganizationField);
  const ASN1_TIME* not_after = X509_get0_notAfter(certificate.get());
  Require(qxagent::AsnTimeToText(not_after).size() < 99);
  // Later than a time means later than every earlier time.
  Require(!qxagent::IsTimeAfter(not_after, 2000000000) || qxagent::IsTimeAfter(not_after, 1000000000));
  if (pem) {
    CheckServerAddress(text, certificate.get());
  }
  CheckVerdict(certificate.get(), serial, own_name, chain_failed);
  return 0;
}
