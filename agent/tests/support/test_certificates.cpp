#include "support/test_certificates.h"

#include <atomic>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <utility>

#include "support/shell_command.h"

namespace qxtest {

namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr const char* kExpiredStart = "20200101000000Z";
constexpr const char* kExpiredEnd = "20200102000000Z";
constexpr const char* kCurrentDays = "30";
constexpr const char* kPast2050Days = "9500";
constexpr const char* kKeyPassPhrase = "secret";

// The CA database of `openssl ca` (used for the dated certificates) and the two extension profiles.
std::string Configuration(const std::filesystem::path& folder) {
  return "[ req ]\n"
         "distinguished_name = req_dn\n"
         "[ req_dn ]\n"
         "[ ca ]\n"
         "default_ca = test_ca\n"
         "[ test_ca ]\n"
         "dir = " +
         folder.string() +
         "\n"
         "database = $dir/index.txt\n"
         "serial = $dir/serial\n"
         "new_certs_dir = $dir/issued\n"
         "certificate = $dir/ca.pem\n"
         "private_key = $dir/ca.key\n"
         "default_md = sha256\n"
         "policy = policy_any\n"
         "unique_subject = no\n"
         "email_in_dn = no\n"
         "[ policy_any ]\n"
         "organizationName = optional\n"
         "commonName = optional\n"
         "[ ca_ext ]\n"
         "basicConstraints = critical, CA:TRUE\n"
         "keyUsage = critical, keyCertSign, cRLSign\n"
         "subjectKeyIdentifier = hash\n"
         "[ leaf_ext ]\n"
         "basicConstraints = critical, CA:FALSE\n"
         "keyUsage = critical, digitalSignature, keyEncipherment\n"
         "extendedKeyUsage = serverAuth, clientAuth\n"
         "subjectKeyIdentifier = hash\n";
}

void WriteText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + file.string());
  }
}

std::string Quoted(const std::filesystem::path& path) {
  return ShellQuote(path.string());
}

const char* Extensions(const CertificateSpec& spec) {
  return spec.ca ? "ca_ext" : "leaf_ext";
}

// The next unused key of the build's pool, or nothing once this process has taken them all. Taking is
// process-wide, so no two PKI objects of one process get the same key.
std::optional<std::filesystem::path> TakePooledRsaKey() {
  static std::atomic<int> taken{0};
  const int index = taken.fetch_add(1);
  if (index >= QX_TEST_KEY_COUNT) {
    return std::nullopt;
  }
  return std::filesystem::path(QX_TEST_KEY_FOLDER) / ("rsa-" + std::to_string(index) + ".pem");
}

}  // namespace

TestPki::TestPki(std::filesystem::path folder, const std::string& ca_name) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_ / "issued");
  WriteText(folder_ / "openssl.cnf", Configuration(folder_));
  WriteText(folder_ / "index.txt", "");
  WriteText(folder_ / "serial", "1000\n");
  ca_ = {folder_ / "ca.pem", folder_ / "ca.key"};
  MakeRsaKey(ca_.key, false);
  RunOpenssl("req -x509 -key " + Quoted(ca_.key) + " -subj " + ShellQuote("/CN=" + ca_name) + " -days " +
             kCurrentDays + " -extensions ca_ext -out " + Quoted(ca_.certificate));
}

int TestPki::PooledRsaKeyCount() {
  return QX_TEST_KEY_COUNT;
}

std::filesystem::path TestPki::MakeKey(const std::string& name, KeyType type) {
  const std::filesystem::path key = folder_ / (name + ".key");
  switch (type) {
    case KeyType::kRsa:
      MakeRsaKey(key, false);
      break;
    case KeyType::kEc:
      RunOpenssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + Quoted(key));
      break;
    case KeyType::kEncryptedRsa:
      MakeRsaKey(key, true);
      break;
  }
  return key;
}

void TestPki::MakeRsaKey(const std::filesystem::path& key, bool encrypted) const {
  const std::string pass_phrase = std::string("pass:") + kKeyPassPhrase;
  const std::optional<std::filesystem::path> pooled = TakePooledRsaKey();
  if (!pooled) {
    RunOpenssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048" +
               (encrypted ? " -aes256 -pass " + pass_phrase : std::string()) + " -out " + Quoted(key));
    return;
  }
  if (encrypted) {
    // Encrypting costs a key derivation, far less than generating a key.
    RunOpenssl("pkey -in " + Quoted(*pooled) + " -aes256 -passout " + pass_phrase + " -out " + Quoted(key));
    return;
  }
  // A private key is the owner's alone, as openssl writes it; the copy must not depend on the pool file.
  std::filesystem::copy_file(*pooled, key, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

CertificateFiles TestPki::Issue(const std::string& name, const CertificateSpec& spec) {
  CertificateFiles files{folder_ / (name + ".pem"), spec.key};
  if (files.key.empty()) {
    files.key = MakeKey(name, spec.key_type);
  }
  const std::string pass_in = spec.key.empty() && spec.key_type == KeyType::kEncryptedRsa
                                  ? std::string(" -passin pass:") + kKeyPassPhrase
                                  : std::string();
  const std::string serial = spec.serial.empty() ? "" : " -set_serial 0x" + spec.serial;
  const std::string extensions = std::string(" -extensions ") + Extensions(spec);

  if (spec.validity != Validity::kExpired) {
    const std::string days =
        std::string(" -days ") + (spec.validity == Validity::kPast2050 ? kPast2050Days : kCurrentDays);
    if (spec.self_signed) {
      RunOpenssl("req -x509 -key " + Quoted(files.key) + pass_in + " -subj " + ShellQuote(spec.subject) +
                 days + serial + extensions + " -out " + Quoted(files.certificate));
    } else {
      const std::filesystem::path request = folder_ / (name + ".csr");
      RunOpenssl("req -new -key " + Quoted(files.key) + pass_in + " -subj " + ShellQuote(spec.subject) +
                 " -out " + Quoted(request));
      RunOpenssl("x509 -req -in " + Quoted(request) + " -CA " + Quoted(ca_.certificate) + " -CAkey " +
                 Quoted(ca_.key) + days + serial + " -extfile " + Quoted(folder_ / "openssl.cnf") +
                 extensions + " -out " + Quoted(files.certificate));
    }
    return files;
  }

  // Only `openssl ca` sets both dates; it takes the serial from its serial file.
  if (!spec.serial.empty()) {
    WriteText(folder_ / "serial", (spec.serial.size() % 2 != 0 ? "0" : "") + spec.serial + "\n");
  }
  const std::filesystem::path request = folder_ / (name + ".csr");
  RunOpenssl("req -new -key " + Quoted(files.key) + pass_in + " -subj " + ShellQuote(spec.subject) +
             " -out " + Quoted(request));
  const std::string signer =
      spec.self_signed ? " -selfsign -keyfile " + Quoted(files.key) + pass_in : std::string();
  RunOpenssl("ca -batch -preserveDN -notext" + signer + " -in " + Quoted(request) + " -out " +
             Quoted(files.certificate) + extensions + " -startdate " + kExpiredStart + " -enddate " +
             kExpiredEnd);
  return files;
}

void TestPki::RunOpenssl(const std::string& arguments) const {
  const std::string command =
      "OPENSSL_CONF=" + Quoted(folder_ / "openssl.cnf") + " " + kOpenssl + " " + arguments + " 2>&1";
  const ShellResult result = RunShell(command);
  if (result.exit_code != 0) {
    throw std::runtime_error("openssl failed (" + std::to_string(result.exit_code) + "): " + command + "\n" +
                             result.output);
  }
}

TestCertificateSet MakeTestCertificateSet(const std::filesystem::path& folder) {
  TestCertificateSet set;
  set.pki = std::make_unique<TestPki>(folder / "ca");
  set.other_pki = std::make_unique<TestPki>(folder / "other-ca", "Other Test CA");
  TestPki& pki = *set.pki;

  set.server = pki.Issue("server");
  const std::filesystem::path& server_key = set.server.key;
  set.server_other_case =
      pki.Issue("server-other-case", CertificateSpec().Subject("/CN=SERVER.quorvex.invalid").Key(server_key));
  set.server_without_cn =
      pki.Issue("server-without-cn", CertificateSpec().Subject("/O=Quorvex Server").Key(server_key));
  set.server_expired =
      pki.Issue("server-expired", CertificateSpec().Validity(Validity::kExpired).Key(server_key));
  set.server_past2050 =
      pki.Issue("server-past-2050", CertificateSpec().Validity(Validity::kPast2050).Key(server_key));
  set.server_serial_zero = pki.Issue("server-serial-zero", CertificateSpec().Serial("0").Key(server_key));
  set.server_self_signed = pki.Issue("server-self-signed", CertificateSpec().SelfSigned().Key(server_key));
  set.server_unknown_issuer = set.other_pki->Issue("server", CertificateSpec().Key(server_key));

  set.client = pki.Issue("client", CertificateSpec().Subject("/O=127.0.0.1/CN=agent-1"));
  set.client_without_organization =
      pki.Issue("client-without-organization", CertificateSpec().Subject("/CN=agent-1").Key(set.client.key));

  set.ca_expired = pki.Issue(
      "ca-expired", CertificateSpec().Subject("/CN=Expired Test CA").Ca().Validity(Validity::kExpired));
  set.ca_past2050 = pki.Issue(
      "ca-past-2050", CertificateSpec().Subject("/CN=Lasting Test CA").Ca().Validity(Validity::kPast2050));
  return set;
}

void InstallAgentCertificates(const std::filesystem::path& cfg_folder, const std::filesystem::path& root_file,
                              const CertificateFiles& client) {
  std::filesystem::create_directories(cfg_folder);
  const auto overwrite = std::filesystem::copy_options::overwrite_existing;
  std::filesystem::copy_file(root_file, cfg_folder / "root.cer", overwrite);
  std::filesystem::copy_file(client.certificate, cfg_folder / "client_cert.cer", overwrite);
  std::filesystem::copy_file(client.key, cfg_folder / "private_key.pem", overwrite);
}

}  // namespace qxtest
