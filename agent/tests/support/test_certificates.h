// Certificates for TLS tests, made with the openssl command line: a CA of its own per TestPki and the
// certificates it signs (RSA 2048 keys unless asked otherwise, fit for security level 2).
//
// RSA keys come from a pool the build makes once (generating them was most of these tests' CPU time). Pool
// keys 0 to 5 are the certificate set's (MakeTestCertificateSet); the k-th RSA key that any other TestPki
// of a process makes, the CA keys included, is a copy of pool key 6 + k, and an encrypted one is that key
// encrypted. So within one process every RSA key made outside the set is distinct and none is one of the
// set's; across processes the same keys come back in the same order. Past the pool's end, keys are
// generated. EC keys are always generated.
//
// The certificate set is made once per build tree and day and copied into each test's folder, since each
// test runs in a process of its own and the set is dozens of openssl runs; a test whose certificates are
// its subject (other dates, other names) makes its own with a TestPki.
//
// Every openssl run uses a configuration file of the TestPki's folder (OPENSSL_CONF), never the machine's.
// A failed step throws std::runtime_error with the command and openssl's output.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace qxtest {

// A certificate and its private key, as PEM files.
struct CertificateFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

enum class Validity {
  // From now for 30 days.
  kCurrent,
  // 2020-01-01 to 2020-01-02 (openssl ca -startdate/-enddate).
  kExpired,
  // From now for 9500 days: the not_after is a GeneralizedTime, after 2050.
  kPast2050,
};

enum class KeyType {
  kRsa,
  // P-256.
  kEc,
  // RSA 2048 in encrypted PKCS#8 with the pass phrase "secret".
  kEncryptedRsa,
};

// What TestPki::Issue makes; the setters chain: CertificateSpec().Subject("/CN=x").Validity(...).
struct CertificateSpec {
  // As openssl's -subj takes it: "/O=127.0.0.1/CN=agent-1".
  std::string subject = "/CN=server.quorvex.invalid";
  // basicConstraints CA:TRUE with keyCertSign; otherwise a leaf (CA:FALSE) fit for a TLS server and client.
  bool ca = false;
  qxtest::Validity validity = qxtest::Validity::kCurrent;
  // The serial in hexadecimal digits ("0", "fad7..."); empty: a random one.
  std::string serial;
  // Signed by its own key instead of the CA.
  bool self_signed = false;
  KeyType key_type = KeyType::kRsa;
  // An existing key to certify instead of a new one (key_type is then ignored); saves a key generation.
  std::filesystem::path key;

  CertificateSpec& Subject(std::string value) {
    subject = std::move(value);
    return *this;
  }
  CertificateSpec& Ca() {
    ca = true;
    return *this;
  }
  CertificateSpec& Validity(qxtest::Validity value) {
    validity = value;
    return *this;
  }
  CertificateSpec& Serial(std::string value) {
    serial = std::move(value);
    return *this;
  }
  CertificateSpec& SelfSigned() {
    self_signed = true;
    return *this;
  }
  CertificateSpec& KeyOfType(KeyType value) {
    key_type = value;
    return *this;
  }
  CertificateSpec& Key(std::filesystem::path value) {
    key = std::move(value);
    return *this;
  }
};

class TestPki {
 public:
  // Makes the folder and in it the CA "/CN=<caName>" (self-signed, 30 days) as ca.pem and ca.key.
  explicit TestPki(std::filesystem::path folder, const std::string& ca_name = "Quorvex Test CA");

  const CertificateFiles& ca() const { return ca_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Makes `<name>.pem` (and `<name>.key` unless spec.key is given) in the folder.
  CertificateFiles Issue(const std::string& name, const CertificateSpec& spec = {});
  // Makes the key `<name>.key` alone.
  std::filesystem::path MakeKey(const std::string& name, KeyType type = KeyType::kRsa);

  // A PKI made by a TestPki earlier and copied whole into `folder` (its CA, its index and serial), so that
  // it can issue more; its configuration is written anew for the folder.
  static std::unique_ptr<TestPki> Open(std::filesystem::path folder);

  // How many RSA keys of a process, besides the certificate set's, are copies from the pool.
  static int PooledRsaKeyCount();

 private:
  struct ExistingFolder {};
  TestPki(std::filesystem::path folder, ExistingFolder unused);

  // Writes an RSA key to `key` (owner-only, as openssl writes keys): the next pool key, or a new one once
  // the pool is used up; encrypted with the pass phrase "secret" if asked.
  void MakeRsaKey(const std::filesystem::path& key, bool encrypted) const;
  // Runs `arguments` (shell words, already quoted) after "openssl" with this PKI's configuration.
  void RunOpenssl(const std::string& arguments) const;

  const std::filesystem::path folder_;
  CertificateFiles ca_;
};

// The certificates most connection tests need, copied into `folder` from the build tree's cache: a CA, the
// server and its variants, a client with and without an Organization, a second CA that the agent does not
// trust, and CA certificates of the root-file cases. The server variants share the server's key.
struct TestCertificateSet {
  std::unique_ptr<TestPki> pki;
  std::unique_ptr<TestPki> other_pki;

  // CN server.quorvex.invalid, signed by the CA.
  CertificateFiles server;
  // CN SERVER.quorvex.invalid.
  CertificateFiles server_other_case;
  // O=Quorvex Server and no CN.
  CertificateFiles server_without_cn;
  CertificateFiles server_expired;
  CertificateFiles server_past2050;
  // Serial number 0.
  CertificateFiles server_serial_zero;
  // CN server.quorvex.invalid, signed by its own key.
  CertificateFiles server_self_signed;
  // CN server.quorvex.invalid, signed by the second CA.
  CertificateFiles server_unknown_issuer;
  // O=127.0.0.1, CN agent-1: the agent then connects to 127.0.0.1.
  CertificateFiles client;
  // CN agent-1 only.
  CertificateFiles client_without_organization;
  // CA certificates signed by the CA: expired, and valid past 2050.
  CertificateFiles ca_expired;
  CertificateFiles ca_past2050;
};
TestCertificateSet MakeTestCertificateSet(const std::filesystem::path& folder);

// Writes the agent's three files into `cfg_folder`: "root.cer" (a copy of `root_file`), "client_cert.cer"
// and "private_key.pem".
void InstallAgentCertificates(const std::filesystem::path& cfg_folder, const std::filesystem::path& root_file,
                              const CertificateFiles& client);

}  // namespace qxtest
