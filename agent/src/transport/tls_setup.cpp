#include "transport/tls_setup.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <climits>
#include <cstring>
#include <ctime>

#include "foundation/errors.h"
#include "foundation/file_io.h"
#include "foundation/logger.h"
#include "security_layer/cert_revoke/cert_revoke.h"
#include "transport/tls_setup_internal.h"

namespace qxagent {
namespace {

using qxlogger::TL;

constexpr const char* kRootCertificatesFile = "root.cer";
constexpr const char* kClientCertificateFile = "client_cert.cer";
constexpr const char* kPrivateKeyFile = "private_key.pem";
// The cipher list of TLS 1.2 and earlier: the suites with RSA key exchange.
constexpr const char* kCipherList = "RSA";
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

std::string ReadConfigFile(const std::filesystem::path& folder, const char* name) {
  return ReadWholeFile(folder / name);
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
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate.get());
    QXLOG(TL::Info, "Loaded root certifcate: {}, exp: {}", line, AsnTimeToText(notAfter));
    if (!IsTimeAfter(notAfter, now)) {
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
  // SSL_get_error reads the queue too: an entry left by an earlier call would name the wrong failure.
  ERR_clear_error();
  const int result = SSL_connect(session);
  if (result == 1) {
    QXLOG(TL::Info, "TLS session established");
    return true;
  }
  error = FormatSslError(SSL_get_error(session, result), server);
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
  return fmt::format("Failed to negotiate SSL connection with {} ({}:{}). Error: {}", server.expectedName,
                     server.host, server.port, text);
}

bool VerifyServerCertificate(SSL* session, const std::string& expectedName, std::string& error) {
  const X509Ptr certificate(SSL_get1_peer_certificate(session));
  if (!certificate) {
    error = "Could not get a certificate from the server";
    return false;
  }
  const long verification = SSL_get_verify_result(session);
  if (verification != X509_V_OK) {
    const char* reason = X509_verify_cert_error_string(verification);
    error = fmt::format("SSL connection verification failed: {} ({})", reason != nullptr ? reason : "Unknown",
                        verification);
    return false;
  }
  const std::string serial = cert_revoke::GetCertificateSerialNumber(certificate.get(), error);
  if (serial.empty()) {
    return false;
  }
  if (cert_revoke::IsCertificateRevoked(serial)) {
    error = "Server certificate revoked (serial number provided: '" + serial + "')";
    return false;
  }

  const SubjectEntry commonName = ReadFirstSubjectEntry(certificate.get(), kCommonNameField);
  switch (commonName.status) {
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
  QXLOG(TL::Info, "Server certifcate CN: {}", commonName.text);
  if (commonName.text != expectedName) {
    error = "The CN does not match the expected server name (CN provided: '" + commonName.text + "')";
    return false;
  }

  const ASN1_TIME* notAfter = X509_get0_notAfter(certificate.get());
  if (!IsTimeAfter(notAfter, std::time(nullptr))) {
    error = fmt::format("Server certificate has expired: {}", AsnTimeToText(notAfter));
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
