/*
 * Drives the agent's TLS client setup from certificate files up to a live handshake, and checks
 * what is accepted, refused, raised and logged. A certificate set built once is shared by the
 * tests, while each test gets its own folder and log capture. InstallCfg lays out the agent's
 * folder, then either a single setup step runs alone or Attempt chains them all against a local
 * server. Many tests are tables whose cases build a fresh folder and server and clear the log, so
 * that one case cannot satisfy the next. Where a refusal could have another cause, a control case
 * or the openssl command line gives the comparison.
 */
#include "transport/tls_setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "security_layer/cert_revoke/revoked_serials.h"
#include "support/log_capture.h"
#include "support/qx_error.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/tls_peer.h"
#include "transport/server_host.h"
#include "transport/tls_setup_internal.h"

namespace qxagent {
namespace {

using namespace std::chrono_literals;
using qxtest::CertificateFiles;
using qxtest::CertificateSpec;
using qxtest::KeyType;
using qxtest::TlsVersion;

// The certificates of this program, made once: the openssl runs behind them are slow.
struct SuiteCertificates {
  // Declared first because the set is created in a folder below it. Members are destroyed in
  // reverse order, so the folder outlives everything that refers to files in it.
  qxtest::TempDir dir;
  qxtest::TestCertificateSet set;
  CertificateFiles server_revoked;
  std::filesystem::path encrypted_key;
  std::filesystem::path ec_key;

  SuiteCertificates() : set(qxtest::MakeTestCertificateSet(dir.path() / "certificates")) {
    // Takes its serial from the agent's own revocation table, so the case follows the table when
    // entries change; the table must hold at least one. The key is that of the good server, which
    // leaves the serial as the difference that matters.
    server_revoked = set.pki->Issue(
        "server-revoked",
        CertificateSpec().Serial(std::string(cert_revoke::kRevokedServerSerials[0])).Key(set.server.key));
    encrypted_key = set.pki->MakeKey("encrypted", KeyType::kEncryptedRsa);
    ec_key = set.pki->MakeKey("ec", KeyType::kEc);
  }
};

// Built on the first call and kept until the program ends. The language makes that first call
// thread-safe, and the tables below can copy paths out of it freely.
const SuiteCertificates& Certificates() {
  static const SuiteCertificates certificates;
  return certificates;
}

const qxtest::TestCertificateSet& Set() {
  return Certificates().set;
}

std::string Text(const std::filesystem::path& file) {
  return qxtest::ReadFile(file);
}

// The configuration folder of one attempt: the agent's three files with the usual CA and client.
std::filesystem::path InstallCfg(const qxtest::TempDir& dir, const CertificateFiles& client = Set().client) {
  // Path arguments that differ from the usual client let a test change the name the agent reads
  // from its certificate, without touching the CA it trusts.
  const std::filesystem::path cfg = dir.path() / "cfg";
  qxtest::InstallAgentCertificates(cfg, Set().pki->ca().certificate, client);
  return cfg;
}

// The subjects ("/CN=...") of the certificates in the context's store, in store order.
std::vector<std::string> StoreSubjects(SSL_CTX* context) {
  std::vector<std::string> subjects;
  // The get0 calls lend pointers that stay with the store, so nothing is freed here.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    // A store can also hold revocation lists; for those the call gives null and the entry is
    // passed over. A subject too long for the buffer is cut, not overrun.
    if (const X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      char line[1024];
      subjects.emplace_back(X509_NAME_oneline(X509_get_subject_name(certificate), line, sizeof line));
    }
  }
  return subjects;
}

X509Ptr ReadCertificate(const std::filesystem::path& file) {
  return LoadCertificate(Text(file));
}

// How `openssl verify` names the failure of `certificate` against `ca_file`: "<text> (<number>)".
std::string OpensslVerifyFailure(const std::filesystem::path& certificate,
                                 const std::filesystem::path& ca_file) {
  // The paths go through a shell and so are quoted. openssl writes its error lines to the error
  // stream, hence the redirection that brings them into the captured output.
  const qxtest::ShellResult result =
      qxtest::RunShell("/usr/bin/openssl verify -CAfile " + qxtest::ShellQuote(ca_file.string()) + " " +
                       qxtest::ShellQuote(certificate.string()) + " 2>&1");
  std::smatch match;
  static const std::regex kErrorLine("error ([0-9]+) at [0-9]+ depth lookup: ([^\n]+)");
  // The first error line counts. For example "error 18 at 0 depth lookup: self-signed certificate"
  // becomes "self-signed certificate (18)", the form the agent's own messages use. The match
  // points into result.output, which therefore has to live as long as it.
  if (!std::regex_search(result.output, match, kErrorLine)) {
    ADD_FAILURE() << "openssl verify gave no error line: " << result.output;
    return "";
  }
  return match[2].str() + " (" + match[1].str() + ")";
}

// A connected IPv4 socket; reads and writes give up after 30 seconds, so a peer that misbehaves fails the
// test instead of holding it.
class ClientSocket {
 public:
  explicit ClientSocket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Seconds, then microseconds. The limits are set before the connect because on Linux the send
    // limit bounds the connect too.
    const timeval bound{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // connect is recorded as a failure and the object is still built. The test goes on and fails
    // in its later steps as well.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "connect to 127.0.0.1:" << port << ": " << std::strerror(errno);
    }
  }
  ~ClientSocket() { ::close(fd_); }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  int fd() const { return fd_; }

 private:
  const int fd_;
};

// How far one attempt came. `verified` stays false when the handshake fails, because the later
// rules are not run then, and `error` stays empty when both steps succeed.
struct AttemptOutcome {
  bool handshake = false;
  bool verified = false;
  std::string error;
};

// One connection attempt as the connection worker makes it, on a socket connected to 127.0.0.1:`port`:
// the host from the client certificate (the built-in name without one) as the server name indication,
// a fresh context and session, the handshake, then the server-certificate rules.
AttemptOutcome Attempt(const std::filesystem::path& cfg, int port) {
  std::string host = GetServerAddressFromCertificate(cfg);
  // An empty host means that the client certificate has no Organization, not that reading failed:
  // a missing file raises an error instead.
  if (host.empty()) {
    host = kDefaultServerHost;
  }
  // The order of these three declarations matters: the session is released first, then the
  // context, and the descriptor closes last, when no session uses it any more.
  const ClientSocket socket(port);
  const SslContextPtr context = CreateSslContext(cfg);
  const SslPtr session = CreateSsl(context.get(), socket.fd());
  SetSniHostName(session.get(), host);
  AttemptOutcome outcome;
  outcome.handshake = DoSslConnect(session.get(), {kDefaultServerHost, host, port}, outcome.error);
  if (outcome.handshake) {
    outcome.verified = VerifyServerCertificate(session.get(), kDefaultServerHost, outcome.error);
    // Sends the closing notice once and does not wait for the peer's answer, so a slow peer cannot
    // hold the attempt here.
    SSL_shutdown(session.get());
  }
  return outcome;
}

// Gives each test a new folder and log capture, while the slow certificate set is made once,
// before the first test, so that its cost does not fall within one of them.
class TlsSetupTest : public qxtest::TempDirTest {
 protected:
  static void SetUpTestSuite() {
    // As the agent does at its start: the library's error texts are what the handshake errors show.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    Certificates();
  }

  // Lines pile up until Clear, so a test that looks for the same kind of line in several cases has
  // to clear between them, or an older line would pass for a new one.
  qxtest::LogCapture log_;
};

// --- Context and files ---

TEST_F(TlsSetupTest, ContextCarriesTheClientCertificateAndItsKey) {
  const std::filesystem::path cfg = InstallCfg(dir_);
  const SslContextPtr context = CreateSslContext(cfg);
  ASSERT_TRUE(context);
  // Read again from the file the folder was made from, so the comparison is between whole
  // certificates and not between names alone.
  const X509Ptr client = ReadCertificate(Set().client.certificate);
  EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(context.get()), client.get()), 0);
  EXPECT_EQ(StoreSubjects(context.get()), std::vector<std::string>{"/CN=Quorvex Test CA"});
  // Log lines are matched as they are written, spelling included, so a change to the message has
  // to be made here too.
  EXPECT_TRUE(log_->Contains("Server certifcate CN: agent-1"));
}

TEST_F(TlsSetupTest, ContextRaisesTheCodeOfTheFileAtFault) {
  // Each case starts from a valid folder and spoils one file in it, so the code raised can be
  // traced to that file.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& cfg)> spoil;
    int code;
  };
  // Returns a function that overwrites a file. The text is moved into it because it runs later, in
  // the loop, when the argument is long gone; the file name may stay a pointer, as the callers
  // pass literals.
  const auto write = [](const char* file, std::string text) {
    return [file, text = std::move(text)](const std::filesystem::path& cfg) {
      std::ofstream(cfg / file, std::ios::binary | std::ios::trunc) << text;
    };
  };
  const auto remove = [](const char* file) {
    return [file](const std::filesystem::path& cfg) { std::filesystem::remove(cfg / file); };
  };
  // The key cases separate three stages: the text cannot be read as a key, the library refuses the
  // key when it is set, or the final check finds no match. root.cer appears only as a missing
  // file, because unusable contents are skipped without an error, as the root-file test below
  // shows.
  const Case cases[] = {
      {"root.cer missing", remove("root.cer"), qxerrors::kCannotOpenFileForReading},
      {"client_cert.cer missing", remove("client_cert.cer"), qxerrors::kCannotOpenFileForReading},
      {"private_key.pem missing", remove("private_key.pem"), qxerrors::kCannotOpenFileForReading},
      {"certificate not PEM", write("client_cert.cer", "not a certificate\n"), qxerrors::kInvalidCertificate},
      {"certificate empty", write("client_cert.cer", ""), qxerrors::kInvalidCertificate},
      {"certificate file holds a key", write("client_cert.cer", Text(Set().client.key)),
       qxerrors::kInvalidCertificate},
      {"key not PEM", write("private_key.pem", "not a key\n"), qxerrors::kInvalidPrivateKey},
      {"key file holds a certificate", write("private_key.pem", Text(Set().client.certificate)),
       qxerrors::kInvalidPrivateKey},
      {"key encrypted", write("private_key.pem", Text(Certificates().encrypted_key)),
       qxerrors::kInvalidPrivateKey},
      // The library takes a key of another type into a slot of its own, so only the check finds it.
      {"EC key beside the RSA certificate", write("private_key.pem", Text(Certificates().ec_key)),
       qxerrors::kSslCheckPrivateKeyFailed},
      // An RSA key of another certificate is refused as soon as it is set.
      {"another certificate's RSA key", write("private_key.pem", Text(Set().server.key)),
       qxerrors::kSslUsePrivateKeyFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, or a file spoiled earlier would decide the code of the next one.
    const qxtest::TempDir dir;
    const std::filesystem::path cfg = InstallCfg(dir);
    c.spoil(cfg);
    EXPECT_QX_ERROR(CreateSslContext(cfg), c.code);
  }
}

TEST_F(TlsSetupTest, ServerAddressIsTheClientCertificatesOrganization) {
  struct Case {
    const char* name;
    CertificateFiles client;
    std::string host;
    const char* logged;
  };
  // 17 is OpenSSL's number for the Organization field. Its absence is logged and gives an empty
  // host, which Attempt replaces with the built-in name.
  const Case cases[] = {
      {"with an Organization", Set().client, "127.0.0.1", "Server certifcate Organization: 127.0.0.1"},
      {"without one", Set().client_without_organization, "", "Certificate does not have a field #17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qxtest::TempDir dir;
    log_->Clear();
    EXPECT_EQ(GetServerAddressFromCertificate(InstallCfg(dir, c.client)), c.host);
    EXPECT_TRUE(log_->Contains(c.logged));
  }
  // A missing file is an error, unlike a missing field, so a caller can tell a broken folder from
  // a certificate that names no server.
  EXPECT_QX_ERROR(GetServerAddressFromCertificate(dir_.path() / "nowhere"),
                  qxerrors::kCannotOpenFileForReading);
}

TEST_F(TlsSetupTest, RootFileGivesOnlyCaCertificatesThatHaveNotExpired) {
  const std::string ca = Text(Set().pki->ca().certificate);
  const std::string other_ca = Text(Set().other_pki->ca().certificate);
  // The framing lines are right but the body is no certificate. Plain text between blocks is
  // skipped when PEM is read, whereas this block makes the read itself fail, and whatever follows
  // it is not loaded.
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nTUlJQ2RhbWFnZWQ=\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string root_file;
    std::vector<std::string> stored;
    std::vector<std::string> logged;
  };
  // A leaf or an expired CA is passed over and reading goes on: leaf + CA still stores the CA. A
  // damaged block stops it: CA + damaged + other CA stores the first alone. An expired CA is
  // logged as loaded before it is turned down, so both lines are expected. Dates from 2050 on use
  // the other ASN.1 time type, which the last CA covers.
  const Case cases[] = {
      {"one CA", ca, {"/CN=Quorvex Test CA"}, {"Loaded root certifcate: /CN=Quorvex Test CA, exp: "}},
      {"two CAs", ca + other_ca, {"/CN=Quorvex Test CA", "/CN=Other Test CA"}, {}},
      {"a damaged block ends the file", ca + damaged + other_ca, {"/CN=Quorvex Test CA"}, {}},
      {"a leaf is skipped",
       Text(Set().server.certificate) + ca,
       {"/CN=Quorvex Test CA"},
       {"Invalid root certificate, ignoring"}},
      {"an expired CA is skipped",
       Text(Set().ca_expired.certificate),
       {},
       {"Loaded root certifcate: /CN=Expired Test CA, exp: Jan  2 00:00:00 2020 GMT",
        "Not adding this certificate, because it has expired"}},
      {"a CA valid past 2050 is added", Text(Set().ca_past2050.certificate), {"/CN=Lasting Test CA"}, {}},
      {"empty", "", {}, {}},
      {"no certificate at all", "just text\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    dir_.Write("roots/root.cer", c.root_file);
    // A bare context, so the store holds nothing but what the call below adds.
    const SslContextPtr context(SSL_CTX_new(TLS_client_method()));
    InitRootCertificates(context.get(), dir_.path() / "roots");
    EXPECT_EQ(StoreSubjects(context.get()), c.stored);
    for (const std::string& line : c.logged) {
      EXPECT_TRUE(log_->Contains(line)) << line;
    }
    // The end of the file is no failure to report later.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// --- Inner steps ---

// A time of the given ASN.1 type holding `text` as it is, valid or not.
std::unique_ptr<ASN1_TIME, OpenSslFree<&ASN1_TIME_free>> RawTime(int type, const std::string& text) {
  // Built from the raw string type because ASN1_TIME_set_string checks its input and would refuse
  // "garbage". The bytes are copied, so `text` need not outlive the call.
  std::unique_ptr<ASN1_TIME, OpenSslFree<&ASN1_TIME_free>> time(ASN1_STRING_type_new(type));
  ASN1_STRING_set(time.get(), text.data(), static_cast<int>(text.size()));
  return time;
}

TEST(TlsTimeTest, ComparesUtcAndGeneralizedTimesWithNow) {
  // 2026-01-01 00:00:00 UTC.
  const std::time_t now = 1767225600;
  struct Case {
    const char* name;
    int type;
    std::string text;
    bool after;
    std::string printed;
  };
  // UTCTime has two year digits: 49 means 2049, while 50 would mean 1950, so 2051 needs the
  // GeneralizedTime form. The comparison is strict: 00:00:01 is after 00:00:00, but the same
  // second is not. An unreadable time is not after now, so an expiry date that cannot be read
  // counts as past.
  const Case cases[] = {
      {"UTCTime in 2049", V_ASN1_UTCTIME, "491231235959Z", true, "Dec 31 23:59:59 2049 GMT"},
      {"GeneralizedTime in 2051", V_ASN1_GENERALIZEDTIME, "20510101000000Z", true,
       "Jan  1 00:00:00 2051 GMT"},
      {"UTCTime in 2020", V_ASN1_UTCTIME, "200102000000Z", false, "Jan  2 00:00:00 2020 GMT"},
      {"one second later", V_ASN1_UTCTIME, "260101000001Z", true, "Jan  1 00:00:01 2026 GMT"},
      {"now itself", V_ASN1_UTCTIME, "260101000000Z", false, "Jan  1 00:00:00 2026 GMT"},
      {"unreadable", V_ASN1_UTCTIME, "garbage", false, "Bad time value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto time = RawTime(c.type, c.text);
    EXPECT_EQ(IsTimeAfter(time.get(), now), c.after);
    EXPECT_EQ(AsnTimeToText(time.get()), c.printed);
  }
  // Null is kept apart from unreadable text: it is not after now either, but prints as an empty
  // string and not as "Bad time value".
  EXPECT_FALSE(IsTimeAfter(nullptr, now));
  EXPECT_EQ(AsnTimeToText(nullptr), "");
}

// A certificate whose subject holds `entries` (field, bytes) in order; unsigned, which reading ignores.
X509Ptr CertificateWithSubject(const std::vector<std::pair<int, std::string>>& entries) {
  X509Ptr certificate(X509_new());
  // This name belongs to the certificate, so the entries are added in place and there is nothing
  // to set or free afterwards.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  for (const auto& [field, bytes] : entries) {
    // -1 appends and 0 starts a new name component, which keeps the entries in the given order;
    // the first-of-two case depends on that. The explicit length carries a zero byte through,
    // where a plain C string would end at it.
    X509_NAME_add_entry_by_NID(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()), -1, 0);
  }
  return certificate;
}

TEST_F(TlsSetupTest, SubjectFieldIsTheFirstEntryWithTextAlone) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> subject;
    int field;
    SubjectEntryStatus status;
    std::string text;
    const char* logged;
  };
  // The 11 counts "server" (6), the zero byte and "evil" (4); without it the string would stop at
  // 6. Such a name is refused whole and not shortened to "server", since a reader that stops at
  // the zero would take it for a different name. 13 is OpenSSL's number for the common name.
  const Case cases[] = {
      {"the first of two",
       {{kCommonNameField, "first"}, {kCommonNameField, "second"}},
       kCommonNameField,
       SubjectEntryStatus::kFound,
       "first",
       nullptr},
      {"another field",
       {{kCommonNameField, "name"}, {kOrganizationField, "10.1.2.3"}},
       kOrganizationField,
       SubjectEntryStatus::kFound,
       "10.1.2.3",
       nullptr},
      {"missing",
       {{kOrganizationField, "org"}},
       kCommonNameField,
       SubjectEntryStatus::kMissing,
       "",
       "Certificate does not have a field #13"},
      {"a zero byte inside",
       {{kCommonNameField, std::string("server\0evil", 11)}},
       kCommonNameField,
       SubjectEntryStatus::kMalformed,
       "",
       "Malformed certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    const X509Ptr certificate = CertificateWithSubject(c.subject);
    const SubjectEntry entry = ReadFirstSubjectEntry(certificate.get(), c.field);
    EXPECT_EQ(entry.status, c.status);
    EXPECT_EQ(entry.text, c.text);
    // The simpler call returns only the text, so missing and malformed both come out empty; the
    // status and the log line are what tell them apart.
    EXPECT_EQ(GetCertificateField(certificate.get(), c.field), c.text);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log_->Contains(c.logged));
    }
  }
}

TEST_F(TlsSetupTest, HandshakeErrorNamesTheQueuedReasonElseTheKind) {
  const ServerEndpoint server{kDefaultServerHost, "127.0.0.1", 443};
  const std::string prefix =
      "Failed to negotiate SSL connection with server.quorvex.invalid (127.0.0.1:443). Error: ";

  // With nothing queued, the kind of failure itself is formatted as an error code: SSL_ERROR_SSL
  // is 1, which gives library 0 and reason 1.
  ERR_clear_error();
  EXPECT_EQ(FormatSslError(SSL_ERROR_SSL, server), prefix + "error:00000001:lib(0)::reason(1)");
  EXPECT_TRUE(log_->Contains("SSL connect failed: error:00000001:lib(0)::reason(1)"));

  // Two errors are queued and the older one has to be named. In OpenSSL 3 the code is the library
  // number shifted left by 23 bits plus the reason: 20 gives 0A000000 and 1040 is hex 410,
  // together 0A000410.
  ERR_raise(ERR_LIB_SSL, SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE);
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  const std::string text = FormatSslError(SSL_ERROR_SSL, server);
  EXPECT_TRUE(text.starts_with(prefix + "error:0A000410:")) << text;
  EXPECT_TRUE(text.ends_with(":sslv3 alert handshake failure")) << text;
  // The second error must be gone as well, or it could be reported for some later, unrelated
  // failure.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(TlsSetupTest, ServerNameIndicationTakesNamesTheLibraryAccepts) {
  const SslContextPtr context(SSL_CTX_new(TLS_client_method()));
  // A socket pair gives the session a real descriptor without a server, as no handshake takes
  // place here.
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const SslPtr session = CreateSsl(context.get(), ends[0]);
  EXPECT_EQ(SSL_get_fd(session.get()), ends[0]);

  // Both names go to the same session, so the second also shows that a name can be replaced. 255
  // bytes is the longest host name the library takes; 256 and the empty name are refused below.
  for (const std::string& host : {std::string("127.0.0.1"), std::string(255, 'a')}) {
    SetSniHostName(session.get(), host);
    EXPECT_STREQ(SSL_get_servername(session.get(), TLSEXT_NAMETYPE_host_name), host.c_str());
  }
  EXPECT_QX_ERROR(SetSniHostName(session.get(), std::string(256, 'a')), qxerrors::kSslSetHostNameFailed);
  EXPECT_QX_ERROR(SetSniHostName(session.get(), ""), qxerrors::kSslSetHostNameFailed);
  ::close(ends[0]);
  ::close(ends[1]);
}

// --- Server-certificate rules against a real peer ---

TEST_F(TlsSetupTest, GoodServerPassesAndSeesTheAgentsNameAndCertificate) {
  // Giving the peer a client CA makes it ask for the agent's certificate, which the CLIENT_CERT
  // check below relies on.
  qxtest::TlsPeer peer(dir_.path(), {.server = Set().server, .client_ca = Set().pki->ca().certificate});
  const AttemptOutcome outcome = Attempt(InstallCfg(dir_), peer.port());
  EXPECT_TRUE(outcome.handshake);
  EXPECT_TRUE(outcome.verified);
  EXPECT_EQ(outcome.error, "");
  // The indicated name is the client certificate's Organization, although the server's certificate
  // carries the built-in name.
  EXPECT_EQ(peer.WaitFor("SNI"), "127.0.0.1");
  EXPECT_EQ(peer.WaitFor("CLIENT_CERT"), "O=127.0.0.1,CN=agent-1");
  EXPECT_TRUE(log_->Contains("TLS session established"));
  EXPECT_TRUE(log_->Contains("Server certifcate CN: server.quorvex.invalid"));
}

// The counterpart of the test above: the client certificate names no server, so the fallback in
// Attempt decides what is indicated, and the server certificate is still accepted.
TEST_F(TlsSetupTest, WithoutOrganizationTheBuiltInNameIsIndicated) {
  qxtest::TlsPeer peer(dir_.path(), {.server = Set().server, .client_ca = Set().pki->ca().certificate});
  const AttemptOutcome outcome = Attempt(InstallCfg(dir_, Set().client_without_organization), peer.port());
  EXPECT_TRUE(outcome.verified) << outcome.error;
  EXPECT_EQ(peer.WaitFor("SNI"), "server.quorvex.invalid");
  EXPECT_EQ(peer.WaitFor("CLIENT_CERT"), "CN=agent-1");
}

TEST_F(TlsSetupTest, EachRuleRefusesItsServerCertificate) {
  const std::filesystem::path ca_file = Set().pki->ca().certificate;
  struct Case {
    const char* name;
    CertificateFiles server;
    // Empty: the certificate passes.
    std::string error;
    // "root.cer" in place of the CA, when set.
    std::string root_file;
  };
  // The refusal shows the serial with upper-case letters, so the table's entry is brought to that
  // form before it is compared. The cast matters because toupper is undefined for negative char
  // values.
  std::string revoked_serial(cert_revoke::kRevokedServerSerials[0]);
  for (char& c : revoked_serial) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Texts for chain failures come from the openssl command, so they follow the installed library's
  // wording. The root-file case uses a single newline: it holds no certificate, yet is not empty,
  // and empty would mean that the usual CA stays. The CN is compared with letter case, and serial
  // 0 is refused as if it were revoked.
  const Case cases[] = {
      {"good", Set().server, "", ""},
      {"CN in other letter case", Set().server_other_case,
       "The CN does not match the expected server name (CN provided: 'SERVER.quorvex.invalid')", ""},
      {"self-signed", Set().server_self_signed,
       "SSL connection verification failed: " +
           OpensslVerifyFailure(Set().server_self_signed.certificate, ca_file),
       ""},
      {"unknown issuer", Set().server_unknown_issuer,
       "SSL connection verification failed: " +
           OpensslVerifyFailure(Set().server_unknown_issuer.certificate, ca_file),
       ""},
      // The peer sends its CA along (it has it for the client certificate), so the chain ends in an untrusted
      // root rather than a missing issuer.
      {"root file without the CA", Set().server,
       "SSL connection verification failed: self-signed certificate in certificate chain (19)", "\n"},
      {"expired", Set().server_expired,
       "SSL connection verification failed: " +
           OpensslVerifyFailure(Set().server_expired.certificate, ca_file),
       ""},
      {"revoked serial", Certificates().server_revoked,
       "Server certificate revoked (serial number provided: '" + revoked_serial + "')", ""},
      {"serial 0", Set().server_serial_zero, "Server certificate revoked (serial number provided: '0')", ""},
      {"valid past 2050", Set().server_past2050, "", ""},
      {"no CN", Set().server_without_cn, "The server certificate does not have a CN field", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qxtest::TempDir dir;
    const std::filesystem::path cfg = InstallCfg(dir);
    // Written after InstallCfg, which has already put the usual CA in this place.
    if (!c.root_file.empty()) {
      dir.Write("cfg/root.cer", c.root_file);
    }
    qxtest::TlsPeer peer(dir.path(), {.server = c.server, .client_ca = ca_file});
    const AttemptOutcome outcome = Attempt(cfg, peer.port());
    // A refused server is refused within the handshake, before the agent's certificate goes out.
    EXPECT_EQ(outcome.handshake, c.error.empty()) << outcome.error;
    EXPECT_EQ(outcome.verified, c.error.empty());
    EXPECT_EQ(outcome.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(peer.WaitFor("CLIENT_CERT"), "O=127.0.0.1,CN=agent-1");
    } else {
      // Waiting for the peer's verdict first gives the search below its meaning: before the
      // handshake has ended, a missing CLIENT_CERT line would prove nothing.
      EXPECT_TRUE(peer.WaitFor("HANDSHAKE_FAILED"));
      EXPECT_TRUE(log_->Contains("Server certificate refused during the handshake: " + c.error));
      for (const std::string& line : peer.Lines()) {
        EXPECT_FALSE(line.starts_with("CLIENT_CERT")) << line;
      }
    }
    log_->Clear();
  }
  // The oracle's numbers for the chain failures.
  EXPECT_TRUE(OpensslVerifyFailure(Set().server_self_signed.certificate, ca_file).ends_with(" (18)"));
  // The table takes its expected texts from this same helper, so a test certificate that failed
  // for the wrong reason would be expected and found alike. Fixed numbers rule that out: an
  // expired certificate from an unknown issuer, say, would give 20 and not 10.
  EXPECT_TRUE(OpensslVerifyFailure(Set().server_unknown_issuer.certificate, ca_file).ends_with(" (20)"));
  EXPECT_TRUE(OpensslVerifyFailure(Set().server_expired.certificate, ca_file).ends_with(" (10)"));
}

TEST_F(TlsSetupTest, ConnectsOverTls12WithEitherKeyExchangeAndOverTls13) {
  struct Case {
    const char* name;
    TlsVersion version;
    std::string ciphers;
    std::string handshake;
  };
  // The last column is the start of what the peer reports. For TLS 1.3 it stops at "TLS_", which
  // leaves the choice of suite open; the TLS 1.2 cases name the suite in full.
  const Case cases[] = {
      {"TLS 1.3", TlsVersion::k13, "", "TLSv1.3 TLS_"},
      {"TLS 1.2, ECDHE only", TlsVersion::k12, "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384",
       "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256"},
      {"TLS 1.2, ECDHE with ChaCha20 only", TlsVersion::k12, "ECDHE-RSA-CHACHA20-POLY1305",
       "TLSv1.2 ECDHE-RSA-CHACHA20-POLY1305"},
      {"TLS 1.2, RSA key exchange only, AES128-GCM-SHA256", TlsVersion::k12, "AES128-GCM-SHA256",
       "TLSv1.2 AES128-GCM-SHA256"},
      {"TLS 1.2, RSA key exchange only, AES256-SHA256", TlsVersion::k12, "AES256-SHA256",
       "TLSv1.2 AES256-SHA256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qxtest::TempDir dir;
    qxtest::TlsPeer peer(dir.path(), {.server = Set().server, .version = c.version, .ciphers = c.ciphers});
    const AttemptOutcome outcome = Attempt(InstallCfg(dir), peer.port());
    EXPECT_TRUE(outcome.verified) << outcome.error;
    const std::optional<std::string> handshake = peer.WaitFor("HANDSHAKE");
    // Without a value the lines below would read an empty optional, so the test has to stop here.
    ASSERT_TRUE(handshake);
    EXPECT_TRUE(handshake->starts_with(c.handshake)) << *handshake;
    // The agent names what it negotiated, at debug level.
    const std::string suite = handshake->substr(handshake->find(' ') + 1);
    // The peer's line is cut after its first space: "TLSv1.2 AES256-SHA256" leaves
    // "AES256-SHA256". Both ends must therefore name the same suite, whichever was chosen.
    EXPECT_TRUE(log_->Contains("cipher suite: " + suite)) << suite;
    log_->Clear();
  }
}

// Both servers offer the same two suites and differ only in whose order counts. The control ends
// on the RSA suite, which shows that the agent does offer it; the ECDHE result of the second
// server then comes from the agent's order and not from a lack of choice.
TEST_F(TlsSetupTest, Tls12ServerThatFollowsTheClientsOrderGetsForwardSecrecy) {
  // s_server takes the client's order unless told otherwise; the RSA suite comes first in its own list.
  qxtest::OpensslServer control({.server = Set().server,
                                 .version = TlsVersion::k12,
                                 .ciphers = "AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384",
                                 .server_preference = true});
  qxtest::OpensslServer server({.server = Set().server,
                                .version = TlsVersion::k12,
                                .ciphers = "AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384"});

  EXPECT_TRUE(Attempt(InstallCfg(dir_), control.port()).verified);
  // The words before the suite are needed: "AES256-GCM-SHA384" alone is also the end of the ECDHE
  // suite's name and would match either outcome.
  EXPECT_TRUE(log_->Contains("cipher suite: AES256-GCM-SHA384"));
  log_->Clear();
  EXPECT_TRUE(Attempt(InstallCfg(dir_), server.port()).verified);
  EXPECT_TRUE(log_->Contains("cipher suite: ECDHE-RSA-AES256-GCM-SHA384"));
}

TEST_F(TlsSetupTest, ServersOfTls10And11AreRefusedWithTheReason) {
  struct Case {
    const char* name;
    TlsVersion version;
  };
  const Case cases[] = {{"TLS 1.0", TlsVersion::k10}, {"TLS 1.1", TlsVersion::k11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qxtest::TempDir dir;
    // These suites work with TLS versions before 1.2, unlike the GCM ones, so the peer could
    // complete an old handshake and the version is what stops it.
    qxtest::TlsPeer peer(dir.path(), {.server = Set().server,
                                      .client_ca = Set().pki->ca().certificate,
                                      .version = c.version,
                                      .ciphers = "ECDHE-RSA-AES128-SHA:AES128-SHA"});
    const AttemptOutcome outcome = Attempt(InstallCfg(dir), peer.port());
    EXPECT_FALSE(outcome.handshake);
    // Only the start is fixed, because the reason after it is the library's. The plain explanation
    // is expected in the log.
    EXPECT_TRUE(outcome.error.starts_with(
        "Failed to negotiate SSL connection with server.quorvex.invalid (127.0.0.1:" +
        std::to_string(peer.port()) + "). Error: "))
        << outcome.error;
    EXPECT_TRUE(log_->Contains("The server 127.0.0.1:" + std::to_string(peer.port()) +
                               " offers no TLS version from 1.2 on; TLS 1.0 and 1.1 are refused"));
    // As with refused certificates, the peer has to be finished before the absence of a client
    // certificate says anything.
    EXPECT_TRUE(peer.WaitFor("HANDSHAKE_FAILED"));
    for (const std::string& line : peer.Lines()) {
      EXPECT_FALSE(line.starts_with("CLIENT_CERT")) << line;
    }
    log_->Clear();
  }
}

TEST_F(TlsSetupTest, HandshakeFailureIsNotNamedAfterAnOlderQueuedError) {
  // A connection the kernel accepted for a listener that then goes: the handshake meets a reset.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one at the bind, and getsockname reads it
  // back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  // The connect succeeds although nothing calls accept, because the kernel completes it for the
  // listening socket. Closing the listener then resets the waiting connection, so the order here
  // is what produces the failure.
  const ClientSocket socket(port);
  ::close(listener);

  const SslContextPtr context = CreateSslContext(InstallCfg(dir_));
  const SslPtr session = CreateSsl(context.get(), socket.fd());
  // Queued after the context and session are made, immediately before the handshake, so that no
  // setup step can clear it and the handshake has to deal with it.
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  std::string error;
  EXPECT_FALSE(DoSslConnect(session.get(), {kDefaultServerHost, "127.0.0.1", port}, error));
  EXPECT_TRUE(error.starts_with("Failed to negotiate SSL connection with server.quorvex.invalid (127.0.0.1:" +
                                std::to_string(port) + "). Error: "))
      << error;
  // The real cause is the reset; "bad decrypt" is the text of the error queued above and would
  // send a reader of the log the wrong way.
  EXPECT_EQ(error.find("bad decrypt"), std::string::npos) << error;
}

TEST_F(TlsSetupTest, OpensslServerIsAcceptedOrRefusedByTheSameRules) {
  struct Case {
    const char* name;
    CertificateFiles server;
    TlsVersion version;
    std::string error;
  };
  // The expected texts are written out here instead of being taken from the openssl command, and
  // the server is openssl's own, so these cases do not rest on the test peer or on the helper
  // above.
  const Case cases[] = {
      {"TLS 1.3", Set().server, TlsVersion::k13, ""},
      {"TLS 1.2", Set().server, TlsVersion::k12, ""},
      {"unknown issuer", Set().server_unknown_issuer, TlsVersion::k13,
       "SSL connection verification failed: unable to get local issuer certificate (20)"},
      {"serial 0", Set().server_serial_zero, TlsVersion::k12,
       "Server certificate revoked (serial number provided: '0')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qxtest::TempDir dir;
    qxtest::OpensslServer server(
        {.server = c.server, .client_ca = Set().pki->ca().certificate, .version = c.version});
    const AttemptOutcome outcome = Attempt(InstallCfg(dir), server.port());
    EXPECT_EQ(outcome.handshake, c.error.empty()) << outcome.error;
    EXPECT_EQ(outcome.error, c.error);
    if (c.error.empty()) {
      // s_server demanded the client certificate and names its subject.
      const std::optional<std::string> subject = server.WaitForLine("subject=");
      ASSERT_TRUE(subject);
      EXPECT_NE(subject->find("agent-1"), std::string::npos) << *subject;
    } else {
      // The agent's alert ends the handshake before its certificate: s_server reports the failure alone.
      ASSERT_TRUE(server.WaitForLine("ERROR"));
      for (const std::string& line : server.Lines()) {
        EXPECT_EQ(line.find("agent-1"), std::string::npos) << line;
      }
    }
  }
}

// The control case proves that the server's request really arrives and would succeed. Without it,
// a request that was never sent could look like a refusal.
TEST_F(TlsSetupTest, RenegotiationThatTheServerAsksForIsRefused) {
  struct Case {
    const char* name;
    // Control: the same context with renegotiation allowed again.
    bool allow_renegotiation;
  };
  const Case cases[] = {{"the agent's context", false}, {"control: renegotiation allowed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qxtest::TempDir dir;
    // TLS 1.2 is required, since TLS 1.3 has no renegotiation.
    qxtest::OpensslServer server(
        {.server = Set().server, .client_ca = Set().pki->ca().certificate, .version = TlsVersion::k12});
    const ClientSocket socket(server.port());
    const SslContextPtr context = CreateSslContext(InstallCfg(dir));
    if (c.allow_renegotiation) {
      // Has to happen before the session is made, because a session copies the context's options
      // when it is created.
      SSL_CTX_clear_options(context.get(), SSL_OP_NO_RENEGOTIATION);
    }
    const SslPtr session = CreateSsl(context.get(), socket.fd());
    std::string error;
    ASSERT_TRUE(DoSslConnect(session.get(), {kDefaultServerHost, "127.0.0.1", server.port()}, error))
        << error;
    // The server prints this once its side of the handshake is done. Input typed sooner might not
    // be taken as a command.
    ASSERT_TRUE(server.WaitForLine("CIPHER is"));
    // Released at the end of each later handshake: the server's request has come and been handled.
    std::binary_semaphore renegotiated(0);
    // The callback is a plain function pointer and can capture nothing, so the semaphore travels
    // with the session. Both are set after the first handshake, which is therefore not counted.
    SSL_set_app_data(session.get(), &renegotiated);
    SSL_set_info_callback(session.get(), [](const SSL* ssl, int where, int /*value*/) {
      if ((where & SSL_CB_HANDSHAKE_DONE) != 0) {
        static_cast<std::binary_semaphore*>(SSL_get_app_data(ssl))->release();
      }
    });

    ASSERT_TRUE(server.Type("R"));
    // The renegotiation runs, or is refused, within the read.
    std::future<std::pair<int, std::string>> reading = std::async(std::launch::async, [&] {
      char buffer[64];
      const int read = SSL_read(session.get(), buffer, sizeof buffer);
      // Asked on the same thread as the read, because the answer depends on OpenSSL's error queue,
      // which each thread has for itself.
      const int kind = read > 0 ? SSL_ERROR_NONE : SSL_get_error(session.get(), read);
      // A failed read returns 0 or less; a negative count turned into a size would be enormous, so
      // it is raised to 0 and gives an empty string.
      return std::make_pair(kind, std::string(buffer, static_cast<std::size_t>(std::max(read, 0))));
    });
    if (c.allow_renegotiation) {
      ASSERT_TRUE(renegotiated.try_acquire_for(30s));
      // Typed once the "R" is done with: s_server takes one read of its input as a command or as data.
      ASSERT_TRUE(server.Type("after"));
      // The read outlasts the renegotiation and returns the data typed after it: "after" plus the
      // newline that ends the typed line.
      EXPECT_EQ(reading.get(), std::make_pair(SSL_ERROR_NONE, std::string("after\n")));
      continue;
    }
    // Refused with an alert, which s_server answers by ending the session.
    EXPECT_EQ(reading.get().first, SSL_ERROR_SSL);
    ASSERT_TRUE(server.WaitForLine("ERROR"));
    // s_server prints the reason on a line of its own after "ERROR", which may not have come yet.
    const auto names_the_refusal = [&server] {
      for (const std::string& line : server.Lines()) {
        if (line.find(":no renegotiation:") != std::string::npos) {
          return true;
        }
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Looks every 10 ms for up to 30 seconds, so a quick answer ends the wait early. The check
    // after the loop scans once more and decides the result, which also catches a line that came
    // at the last moment.
    while (!names_the_refusal() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(names_the_refusal()) << ::testing::PrintToString(server.Lines());
  }
}

}  // namespace
}  // namespace qxagent
