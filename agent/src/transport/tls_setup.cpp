#include "transport/tls_setup.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>

#include "foundation/errors/errors.h"
#include "foundation/files/file_io.h"
#include "foundation/log/logger.h"
#include "security_layer/cert_revoke/cert_revoke.h"
#include "transport/tls_setup_internal.h"

namespace qxagent {
namespace {

using qxlogger::TL;

constexpr const char* kRootCertificatesFile = "root.cer";
constexpr const char* kClientCertificateFile = "client_cert.cer";
constexpr const char* kPrivateKeyFile = "private_key.pem";
// The TLS 1.2 suites in order of preference: forward secrecy first, and the RSA key-exchange suites after
// them for a server that offers nothing else. TLS 1.3 suites are not governed by this list.
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:RSA";
// The one-line form of a root certificate's subject.
constexpr int kSubjectLineSize = 1024;
// ERR_error_string_n's area: at most 255 characters and the terminating zero.
constexpr std::size_t kErrorTextSize = 256;
// What AsnTimeToText reads back of the printed time.
constexpr int kTimeTextLimit = 99;

// A key file is installed unencrypted; the agent runs unattended, so an encrypted one is refused instead of
// asking for a pass phrase on the terminal (the library's default).
int RefusePassPhrase(char* /*buffer*/, int /*size*/, int /*verify*/, void* /*data*/) {
  return -1;
}

// A certificate file holds a few certificates; "root.cer" may hold many trust anchors.
constexpr std::size_t kMaxCertificateFileSize = 4 * 1024 * 1024;

// The key signs for the agent and the certificates say whom it trusts: another user's file, or one reached
// through another user's link, must not choose them. An administrator's link is followed.
std::string ReadConfigFile(const std::filesystem::path& folder, const char* name) {
  return ReadTrustedFile(folder / name, kMaxCertificateFileSize, TrustedLinks::kOfRootOrAgent);
}

std::string ChainFailureText(long verification) {
  const char* reason = X509_verify_cert_error_string(verification);
  return fmt::format("SSL connection verification failed: {} ({})", reason != nullptr ? reason : "Unknown",
                     verification);
}

// What the verification callback of one handshake needs; attached to the session while SSL_connect runs.
struct HandshakeVerification {
  const std::string& expected_name;
  // The text of the first rule that refused the server; empty while none has.
  std::string error;
};

int HandshakeVerificationIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Called by the library for each certificate of the server's chain, the server's own last (depth 0).
int VerifyDuringHandshake(int preverified, X509_STORE_CTX* store) {
  const auto* session =
      static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* verification =
      session != nullptr
          ? static_cast<HandshakeVerification*>(SSL_get_ex_data(session, HandshakeVerificationIndex()))
          : nullptr;
  if (verification == nullptr) {
    return preverified;
  }
  if (!verification->error.empty()) {
    return 0;
  }
  if (preverified == 0) {
    verification->error = ChainFailureText(X509_STORE_CTX_get_error(store));
    return 0;
  }
  if (X509_STORE_CTX_get_error_depth(store) != 0) {
    return 1;
  }
  if (!CheckServerCertificateRules(X509_STORE_CTX_get_current_cert(store), verification->expected_name,
                                   verification->error)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// Whether the queued failure says that client and server share no protocol version.
bool IsVersionRefusal(unsigned long queued) {
  if (queued == 0 || ERR_GET_LIB(queued) != ERR_LIB_SSL) {
    return false;
  }
  switch (ERR_GET_REASON(queued)) {
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_WRONG_SSL_VERSION:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsTimeAfter(const ASN1_TIME* time, std::time_t now) {
  // ASN1_TIME_cmp_time_t reads GeneralizedTime as well as UTCTime; -2 means the time could not be read.
  return time != nullptr && ASN1_TIME_cmp_time_t(time, now) > 0;
}

SubjectEntry ReadFirstSubjectEntry(const X509* certificate, int field) {
  const X509_NAME* subject = certificate != nullptr ? X509_get_subject_name(certificate) : nullptr;
  if (subject == nullptr) {
    return {SubjectEntryStatus::kMissing, ""};
  }
  const int index = X509_NAME_get_index_by_NID(subject, field, -1);
  if (index < 0) {
    return {SubjectEntryStatus::kMissing, ""};
  }
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, index);
  if (entry == nullptr) {
    return {SubjectEntryStatus::kNoEntry, ""};
  }
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  if (data == nullptr) {
    return {SubjectEntryStatus::kNoData, ""};
  }
  const unsigned char* bytes = ASN1_STRING_get0_data(data);
  const int length = ASN1_STRING_length(data);
  if (bytes == nullptr || length < 0 || std::memchr(bytes, 0, static_cast<std::size_t>(length)) != nullptr) {
    return {SubjectEntryStatus::kMalformed, ""};
  }
  return {SubjectEntryStatus::kFound, std::string(reinterpret_cast<const char*>(bytes), length)};
}

std::string GetServerAddressFromCertificate(const std::filesystem::path& folder) {
  const X509Ptr certificate = LoadCertificate(ReadConfigFile(folder, kClientCertificateFile));
  std::string host = GetCertificateField(certificate.get(), kOrganizationField);
  QXLOG(TL::Info, "Server certifcate Organization: {}", host);
  return host;
}

SslContextPtr CreateSslContext(const std::filesystem::path& folder) {
  SslContextPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context) {
    throw qxerrors::quorvex_error(qxerrors::kSslContextInitFailed);
  }
  // TLS 1.0 and 1.1 rest on hashes that no longer protect the handshake.
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
    throw qxerrors::quorvex_error(qxerrors::kSslContextInitFailed);
  }
  // The server-certificate rules run once, in the first handshake; a renegotiation would bring a
  // certificate that nothing judges. A server's request for one is refused with an alert.
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_cipher_list(context.get(), kCipherList) != 1) {
    throw qxerrors::quorvex_error(qxerrors::kSslSetCipherListFailed);
  }
  InitRootCertificates(context.get(), folder);

  const X509Ptr certificate = LoadCertificate(ReadConfigFile(folder, kClientCertificateFile));
  if (SSL_CTX_use_certificate(context.get(), certificate.get()) != 1) {
    throw qxerrors::quorvex_error(qxerrors::kSslUseCertificateFailed);
  }
  QXLOG(TL::Info, "Server certifcate CN: {}", GetCertificateField(certificate.get(), kCommonNameField));

  const PrivateKeyPtr key = LoadPrivateKey(ReadConfigFile(folder, kPrivateKeyFile));
  if (SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1) {
    throw qxerrors::quorvex_error(qxerrors::kSslUsePrivateKeyFailed);
  }
  if (SSL_CTX_check_private_key(context.get()) != 1) {
    throw qxerrors::quorvex_error(qxerrors::kSslCheckPrivateKeyFailed);
  }
  return context;
}

void InitRootCertificates(SSL_CTX* context, const std::filesystem::path& folder) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  if (store == nullptr) {
    throw qxerrors::quorvex_error(qxerrors::kCertificateStoreUnavailable);
  }
  const BioPtr bio = MakeMemoryBio(ReadConfigFile(folder, kRootCertificatesFile));
  const std::time_t now = std::time(nullptr);
  // A damaged block ends the reading as the end of the text does: what follows it is not looked at.
  for (X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, RefusePassPhrase, nullptr)); certificate;
       certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, RefusePassPhrase, nullptr))) {
    const X509_NAME* subject = X509_get_subject_name(certificate.get());
    if (subject == nullptr) {
      continue;
    }
    if (X509_check_ca(certificate.get()) == 0) {
      QXLOG(TL::Info, "Invalid root certificate, ignoring");
      continue;
    }
    char line[kSubjectLineSize];
    if (X509_NAME_oneline(subject, line, sizeof line) == nullptr) {
      continue;
    }
    const ASN1_TIME* not_after = X509_get0_notAfter(certificate.get());
    QXLOG(TL::Info, "Loaded root certifcate: {}, exp: {}", line, AsnTimeToText(not_after));
    if (!IsTimeAfter(not_after, now)) {
      QXLOG(TL::Info, "Not adding this certificate, because it has expired");
      continue;
    }
    // The store takes a reference of its own; a certificate already there is refused harmlessly.
    X509_STORE_add_cert(store, certificate.get());
  }
  // The end of the text leaves a "no start line" entry that belongs to no failure.
  ERR_clear_error();
}

SslPtr CreateSsl(SSL_CTX* context, int socket) {
  SslPtr session(SSL_new(context));
  if (!session) {
    throw qxerrors::quorvex_error(qxerrors::kSslNewFailed);
  }
  if (SSL_set_fd(session.get(), socket) != 1) {
    throw qxerrors::quorvex_error(qxerrors::kSslSetFdFailed);
  }
  return session;
}

void SetSniHostName(SSL* session, const std::string& host) {
  if (SSL_set_tlsext_host_name(session, host.c_str()) != 1) {
    throw qxerrors::quorvex_error(qxerrors::kSslSetHostNameFailed);
  }
}

bool DoSslConnect(SSL* session, const ServerEndpoint& server, std::string& error) {
  HandshakeVerification verification{server.expected_name, ""};
  SSL_set_ex_data(session, HandshakeVerificationIndex(), &verification);
  SSL_set_verify(session, SSL_VERIFY_PEER, VerifyDuringHandshake);
  // SSL_get_error reads the queue too: an entry left by an earlier call would name the wrong failure.
  ERR_clear_error();
  const int result = SSL_connect(session);
  SSL_set_ex_data(session, HandshakeVerificationIndex(), nullptr);
  if (result == 1) {
    QXLOG(TL::Info, "TLS session established");
    QXLOG(TL::Debug, "TLS version: {}, cipher suite: {}", SSL_get_version(session),
          SSL_get_cipher_name(session));
    return true;
  }
  const bool version_refused = IsVersionRefusal(ERR_peek_error());
  error = FormatSslError(SSL_get_error(session, result), server);
  if (!verification.error.empty()) {
    QXLOG(TL::Info, "Server certificate refused during the handshake: {}", verification.error);
    error = verification.error;
  } else if (version_refused) {
    QXLOG(TL::Warning, "The server {}:{} offers no TLS version from 1.2 on; TLS 1.0 and 1.1 are refused",
          server.host, server.port);
  }
  return false;
}

std::string FormatSslError(int code, const ServerEndpoint& server) {
  // SSL_get_error's kind alone says only "the library failed"; the queue's first entry says why.
  const unsigned long queued = ERR_peek_error();
  char area[kErrorTextSize];
  std::memset(area, '#', sizeof area);
  ERR_error_string_n(queued != 0 ? queued : static_cast<unsigned long>(code), area, sizeof area);
  ERR_clear_error();
  const std::string text(area, ::strnlen(area, sizeof area));
  QXLOG(TL::Info, "SSL connect failed: {}", text);
  return fmt::format("Failed to negotiate SSL connection with {} ({}:{}). Error: {}", server.expected_name,
                     server.host, server.port, text);
}

bool VerifyServerCertificate(SSL* session, const std::string& expected_name, std::string& error) {
  const X509Ptr certificate(SSL_get1_peer_certificate(session));
  if (!certificate) {
    error = "Could not get a certificate from the server";
    return false;
  }
  const long verification = SSL_get_verify_result(session);
  if (verification != X509_V_OK) {
    error = ChainFailureText(verification);
    return false;
  }
  return CheckServerCertificateRules(certificate.get(), expected_name, error);
}

std::optional<CertificateValidity> ReadCertificateValidity(const X509* certificate) {
  if (certificate == nullptr) {
    return std::nullopt;
  }
  const auto read = [](const ASN1_TIME* time) -> std::optional<std::chrono::system_clock::time_point> {
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
      return std::nullopt;
    }
    return std::chrono::system_clock::from_time_t(::timegm(&parts));
  };
  const auto not_before = read(X509_get0_notBefore(certificate));
  const auto not_after = read(X509_get0_notAfter(certificate));
  if (!not_before || !not_after) {
    return std::nullopt;
  }
  return CertificateValidity{*not_before, *not_after};
}

bool CheckServerCertificateRules(const X509* certificate, const std::string& expected_name,
                                 std::string& error) {
  const std::string serial = cert_revoke::GetCertificateSerialNumber(certificate, error);
  if (serial.empty()) {
    return false;
  }
  if (cert_revoke::IsCertificateRevoked(serial)) {
    error = "Server certificate revoked (serial number provided: '" + serial + "')";
    return false;
  }

  const SubjectEntry common_name = ReadFirstSubjectEntry(certificate, kCommonNameField);
  switch (common_name.status) {
    case SubjectEntryStatus::kFound:
      break;
    case SubjectEntryStatus::kMissing:
      error = "The server certificate does not have a CN field";
      return false;
    case SubjectEntryStatus::kNoEntry:
      error = "Unable to extract the CN field from the server certificate";
      return false;
    case SubjectEntryStatus::kNoData:
      error = "Invalid CN field in the server certificate";
      return false;
    case SubjectEntryStatus::kMalformed:
      error = "Malformed server certificate";
      return false;
  }
  QXLOG(TL::Info, "Server certifcate CN: {}", common_name.text);
  if (common_name.text != expected_name) {
    error = "The CN does not match the expected server name (CN provided: '" + common_name.text + "')";
    return false;
  }

  const ASN1_TIME* not_after = X509_get0_notAfter(certificate);
  if (!IsTimeAfter(not_after, std::time(nullptr))) {
    error = fmt::format("Server certificate has expired: {}", AsnTimeToText(not_after));
    return false;
  }
  return true;
}

std::string GetCertificateField(const X509* certificate, int field) {
  const SubjectEntry entry = ReadFirstSubjectEntry(certificate, field);
  switch (entry.status) {
    case SubjectEntryStatus::kFound:
      return entry.text;
    case SubjectEntryStatus::kMissing:
      QXLOG(TL::Info, "Certificate does not have a field #{}", field);
      break;
    case SubjectEntryStatus::kNoEntry:
      QXLOG(TL::Info, "Unable to extract the field from the certificate");
      break;
    case SubjectEntryStatus::kNoData:
      QXLOG(TL::Info, "Invalid field in the certificate");
      break;
    case SubjectEntryStatus::kMalformed:
      QXLOG(TL::Info, "Malformed certificate");
      break;
  }
  return "";
}

X509Ptr LoadCertificate(const std::string& pem) {
  const BioPtr bio = MakeMemoryBio(pem);
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, RefusePassPhrase, nullptr));
  if (!certificate) {
    throw qxerrors::quorvex_error(qxerrors::kInvalidCertificate);
  }
  return certificate;
}

PrivateKeyPtr LoadPrivateKey(const std::string& pem) {
  const BioPtr bio = MakeMemoryBio(pem);
  PrivateKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, RefusePassPhrase, nullptr));
  if (!key) {
    throw qxerrors::quorvex_error(qxerrors::kInvalidPrivateKey);
  }
  return key;
}

BioPtr MakeMemoryBio(const std::string& text) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    throw qxerrors::quorvex_error(qxerrors::kBioNewFailed);
  }
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    throw qxerrors::quorvex_error(qxerrors::kBioWriteFailed);
  }
  if (!text.empty()) {
    const int written = BIO_write(bio.get(), text.data(), static_cast<int>(text.size()));
    if (written < 0 || static_cast<std::size_t>(written) != text.size()) {
      throw qxerrors::quorvex_error(qxerrors::kBioWriteFailed);
    }
  }
  return bio;
}

std::string AsnTimeToText(const ASN1_TIME* time) {
  if (time == nullptr) {
    return "";
  }
  const BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    return "";
  }
  ASN1_TIME_print(bio.get(), time);
  char text[kTimeTextLimit];
  const int count = BIO_read(bio.get(), text, sizeof text);
  return count > 0 ? std::string(text, static_cast<std::size_t>(count)) : std::string();
}

}  // namespace qxagent
