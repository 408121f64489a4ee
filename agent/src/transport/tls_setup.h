// TLS set-up of the server connection and the agent's own rules for the server certificate. Each
// connection attempt builds its client side afresh from three files of the configuration folder:
//   "root.cer"         the trust anchors: the CA certificates among its PEM blocks that have not expired;
//   "client_cert.cer"  the agent's certificate; its subject's Organization names the server host;
//   "private_key.pem"  that certificate's key, unencrypted (an encrypted one is refused, never prompted for).
// Only TLS 1.2 and 1.3 are spoken. The handshake itself applies the server-certificate rules (the chain,
// the revoked-serial list, the CN equal to kDefaultServerHost with letter case counting, subject alternative
// names not consulted, and the expiry), so that a server they refuse never receives the agent's certificate;
// VerifyServerCertificate judges the established session once more by the same rules.
//
// Threads:  no shared state; a context or session belongs to one thread at a time (the connection worker
//           holds its TLS mutex around them). The TLS library's error queue is per thread.
// Errors:   building the context or session raises quorvex_error: kCannotOpenFileForReading to
//           kFailedReadAttempt for a file that cannot be read, kBioNewFailed to kSslSetFdFailed and
//           kSslSetHostNameFailed as each function says. Handshake and certificate-rule failures return false
//           with their text in `error` and fail only the attempt.
// Blocking: DoSslConnect runs the handshake on the session's socket, blocking as that socket does; the rest
//           reads three small files or computes.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "transport/certificate_validity.h"

namespace qxagent {

// Frees a TLS library object with its own free function.
template <auto Free>
struct OpenSslFree {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

using SslContextPtr = std::unique_ptr<SSL_CTX, OpenSslFree<&SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslFree<&SSL_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<&X509_free>>;
using PrivateKeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<&EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<&BIO_free>>;

// The numeric identifiers of the subject fields the agent reads.
inline constexpr int kCommonNameField = NID_commonName;          // 13
inline constexpr int kOrganizationField = NID_organizationName;  // 17

// The server an attempt reaches, as the handshake failure text names it.
struct ServerEndpoint {
  // The name the server certificate's CN must equal.
  std::string expected_name;
  // The host the connection went to (also the server name indication).
  std::string host;
  int port = 0;
};

// The Organization of "client_cert.cer" in `folder`, "" when it has none; logged as "Server certifcate
// Organization: {}". Raises kCannotOpenFileForReading to kFailedReadAttempt (file) or kInvalidCertificate
// (not a certificate).
std::string GetServerAddressFromCertificate(const std::filesystem::path& folder);

// A client context: TLS 1.2 at least; no renegotiation (a server's request for one is refused with an
// alert, so no certificate reaches the session after the rules have judged the first); on TLS 1.2 the ECDHE
// suites with AES-GCM or ChaCha20 first and the RSA key-exchange suites after them (TLS 1.3 suites stay the
// library's); no verification mode of its own (DoSslConnect sets the session's); the store filled from
// "root.cer" only, and the client certificate with its key. Raises kCannotOpenFileForReading to
// kFailedReadAttempt for a file, kSslContextInitFailed (no context, or the lowest version refused),
// kSslSetCipherListFailed (cipher list), kSslUseCertificateFailed (certificate refused),
// kSslUsePrivateKeyFailed (key refused: the library also refuses an RSA key that does not fit the certificate
// already set), kSslCheckPrivateKeyFailed (key and certificate do not match, as for a key of another type),
// kInvalidCertificate (certificate text), kInvalidPrivateKey (key text), kBioNewFailed to
// kCertificateStoreUnavailable.
SslContextPtr CreateSslContext(const std::filesystem::path& folder);

// Adds to the context's store the CA certificates of "root.cer" that expire after now, in file order,
// stopping at the first block that cannot be read. Each certificate taken or skipped is logged. Raises
// kCannotOpenFileForReading to kFailedReadAttempt for the file, kCertificateStoreUnavailable when the context
// has no store, kBioNewFailed to kBioWriteFailed.
void InitRootCertificates(SSL_CTX* context, const std::filesystem::path& folder);

// A session on `context` bound to `socket` (not owned). Raises kSslNewFailed (no session) or kSslSetFdFailed
// (not bound).
SslPtr CreateSsl(SSL_CTX* context, int socket);

// Sets the server name indication. Raises kSslSetHostNameFailed when the library refuses the name (longer
// than 255 bytes).
void SetSniHostName(SSL* session, const std::string& host);

// One SSL_connect, verifying the server's certificate during the handshake: the chain against the store,
// then CheckServerCertificateRules on the server's own certificate with `server.expected_name`; a
// certificate they refuse ends the handshake before the client certificate goes out. True once the session
// is established ("TLS session established"; the version and suite are logged at debug level). False with
// `error` holding the refusing rule's text (as VerifyServerCertificate words it), or else FormatSslError's
// text; a server that speaks no TLS version from 1.2 on is also logged as such.
bool DoSslConnect(SSL* session, const ServerEndpoint& server, std::string& error);

// The server-certificate rules, in order: a certificate was sent, the chain verified (X509_V_OK), its serial
// is readable and not revoked, it has a well-formed CN equal to `expected_name` byte for byte, and its
// not_after lies after now (GeneralizedTime dates from 2050 on included). The first rule that fails replaces
// `error` with its text and gives false.
bool VerifyServerCertificate(SSL* session, const std::string& expected_name, std::string& error);

// The rules of VerifyServerCertificate that look at the certificate alone, in its order: the serial is
// readable and not revoked, the CN is well-formed and equal to `expected_name`, and not_after lies after now.
// False with the first failing rule's text in `error` (replacing what it held).
bool CheckServerCertificateRules(const X509* certificate, const std::string& expected_name,
                                 std::string& error);

// The text of the first subject entry of `field`; "" (with a log line) when it is missing, has no data, or
// holds a zero byte.
std::string GetCertificateField(const X509* certificate, int field);

// One PEM certificate from `pem`; raises kInvalidCertificate when there is none.
X509Ptr LoadCertificate(const std::string& pem);
// One PEM private key from `pem` with a pass-phrase callback that refuses; raises kInvalidPrivateKey when
// there is none (an encrypted key included).
PrivateKeyPtr LoadPrivateKey(const std::string& pem);
// A memory BIO holding `text`; raises kBioNewFailed (no BIO) or kBioWriteFailed (short write).
BioPtr MakeMemoryBio(const std::string& text);

// The certificate's not_before and not_after in whole seconds; none for a null certificate or a time that
// cannot be read.
std::optional<CertificateValidity> ReadCertificateValidity(const X509* certificate);

// A certificate time as ASN1_TIME_print writes it ("Jan  2 00:00:00 2020 GMT"); "" for null or when it
// cannot be printed.
std::string AsnTimeToText(const ASN1_TIME* time);

// "Failed to negotiate SSL connection with {expected name} ({host}:{port}). Error: {}", logged as
// "SSL connect failed: {}" with the last part. That part is the first entry of this thread's error queue
// (the library's reason, such as "...:sslv3 alert handshake failure"), or, when the queue is empty, the
// library's rendering of `code` (an SSL_get_error kind). The queue is cleared.
std::string FormatSslError(int code, const ServerEndpoint& server);

}  // namespace qxagent
