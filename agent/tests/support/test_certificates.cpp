#include "support/test_certificates.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/program_paths.h"
#include "support/shell_command.h"

namespace qxtest {

namespace {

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

// The first kSetKeyCount keys of the build's pool are the certificate set's, the same in every copy of
// it; the keys of every other TestPki come after them, so that they never repeat one of the set's.
constexpr int kSetKeyCount = 6;
// Set while this thread makes a certificate set: the count of the set's keys taken so far.
thread_local int* set_keys_taken = nullptr;

// The next unused key of the build's pool, or nothing once its part of the pool is used up. Taking is
// process-wide, so no two PKI objects of one process get the same key.
std::optional<std::filesystem::path> TakePooledRsaKey() {
  static std::atomic<int> taken{kSetKeyCount};
  const int index = set_keys_taken != nullptr ? (*set_keys_taken)++ : taken.fetch_add(1);
  const int end = set_keys_taken != nullptr ? kSetKeyCount : QX_TEST_KEY_COUNT;
  if (index >= end) {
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

TestPki::TestPki(std::filesystem::path folder, ExistingFolder /*unused*/) : folder_(std::move(folder)) {
  WriteText(folder_ / "openssl.cnf", Configuration(folder_));
  ca_ = {folder_ / "ca.pem", folder_ / "ca.key"};
}

std::unique_ptr<TestPki> TestPki::Open(std::filesystem::path folder) {
  return std::unique_ptr<TestPki>(new TestPki(std::move(folder), ExistingFolder{}));
}

int TestPki::PooledRsaKeyCount() {
  return QX_TEST_KEY_COUNT - kSetKeyCount;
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

namespace {

// One certificate of the set: the member it fills, its file name, what it holds, and the entry whose key it
// certifies (none: a key of its own).
struct SetEntry {
  CertificateFiles TestCertificateSet::*member;
  const char* name;
  CertificateSpec spec;
  CertificateFiles TestCertificateSet::*key_of = nullptr;
  bool by_other_ca = false;
};

const std::vector<SetEntry>& SetEntries() {
  using Set = TestCertificateSet;
  using Spec = CertificateSpec;
  static const std::vector<SetEntry> entries = {
      {&Set::server, "server", Spec()},
      {&Set::server_other_case, "server-other-case", Spec().Subject("/CN=SERVER.quorvex.invalid"),
       &Set::server},
      {&Set::server_without_cn, "server-without-cn", Spec().Subject("/O=Quorvex Server"), &Set::server},
      {&Set::server_expired, "server-expired", Spec().Validity(Validity::kExpired), &Set::server},
      {&Set::server_past2050, "server-past-2050", Spec().Validity(Validity::kPast2050), &Set::server},
      {&Set::server_serial_zero, "server-serial-zero", Spec().Serial("0"), &Set::server},
      {&Set::server_self_signed, "server-self-signed", Spec().SelfSigned(), &Set::server},
      {&Set::server_unknown_issuer, "server", Spec(), &Set::server, true},
      {&Set::client, "client", Spec().Subject("/O=127.0.0.1/CN=agent-1")},
      {&Set::client_without_organization, "client-without-organization", Spec().Subject("/CN=agent-1"),
       &Set::client},
      {&Set::ca_expired, "ca-expired",
       Spec().Subject("/CN=Expired Test CA").Ca().Validity(Validity::kExpired)},
      {&Set::ca_past2050, "ca-past-2050",
       Spec().Subject("/CN=Lasting Test CA").Ca().Validity(Validity::kPast2050)},
  };
  return entries;
}

constexpr const char* kCaFolder = "ca";
constexpr const char* kOtherCaFolder = "other-ca";
constexpr const char* kOtherCaName = "Other Test CA";

// Makes the set in `folder` from the set's own keys of the pool.
void MakeSetIn(const std::filesystem::path& folder) {
  int keys_taken = 0;
  set_keys_taken = &keys_taken;
  struct Restore {
    ~Restore() { set_keys_taken = nullptr; }
  } restore;
  TestCertificateSet set;
  set.pki = std::make_unique<TestPki>(folder / kCaFolder);
  set.other_pki = std::make_unique<TestPki>(folder / kOtherCaFolder, kOtherCaName);
  for (const SetEntry& entry : SetEntries()) {
    CertificateSpec spec = entry.spec;
    if (entry.key_of != nullptr) {
      spec.Key((set.*entry.key_of).key);
    }
    set.*entry.member = (entry.by_other_ca ? set.other_pki : set.pki)->Issue(entry.name, spec);
  }
}

// What the cached set holds, so that a copy made from another recipe or other pool keys is never taken
// for it: the entries, the configuration and the set's pool keys.
std::string SetRecipeDigest() {
  std::string recipe = Configuration("");
  for (const SetEntry& entry : SetEntries()) {
    const CertificateSpec& spec = entry.spec;
    recipe += std::string(entry.name) + "|" + spec.subject + "|" + std::to_string(spec.ca) + "|" +
              std::to_string(static_cast<int>(spec.validity)) + "|" + spec.serial + "|" +
              std::to_string(spec.self_signed) + "|" + std::to_string(static_cast<int>(spec.key_type)) + "|" +
              std::to_string(entry.key_of != nullptr) + "|" + std::to_string(entry.by_other_ca) + "\n";
  }
  for (int index = 0; index < kSetKeyCount; ++index) {
    std::ifstream key(std::filesystem::path(QX_TEST_KEY_FOLDER) / ("rsa-" + std::to_string(index) + ".pem"));
    recipe += std::string(std::istreambuf_iterator<char>(key), std::istreambuf_iterator<char>());
  }
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016zx", std::hash<std::string>()(recipe));
  return digest;
}

// Removes the sets of days before yesterday and what a stopped process left half made, an hour on.
void PruneSetCache(const std::filesystem::path& root, long long today) {
  std::error_code error;
  const auto hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
    const std::string name = entry.path().filename().string();
    const bool old_set = name.starts_with("set-") && std::atoll(name.c_str() + 4) < today - 1;
    const bool stale = name.starts_with("making-") && entry.last_write_time(error) < hour_ago;
    if (old_set || stale) {
      std::filesystem::remove_all(entry.path(), error);
    }
  }
}

// The folder of the set made today from this recipe, made once per build tree and day: every test process
// copies it instead of making the set anew (dozens of openssl runs). Its current certificates are valid for
// 30 days from the day in its name. Made aside and renamed, so that a reader never sees half a set.
std::filesystem::path CachedSetFolder() {
  const std::filesystem::path root = QX_TEST_CERTIFICATE_CACHE;
  const long long today =
      std::chrono::duration_cast<std::chrono::hours>(std::chrono::system_clock::now().time_since_epoch())
          .count() /
      24;
  const std::filesystem::path cached = root / ("set-" + std::to_string(today) + "-" + SetRecipeDigest());
  if (std::filesystem::is_directory(cached)) {
    return cached;
  }
  std::filesystem::create_directories(root);
  PruneSetCache(root, today);
  static std::atomic<int> attempts{0};
  const std::filesystem::path making =
      root / ("making-" + std::to_string(::getpid()) + "-" + std::to_string(attempts.fetch_add(1)));
  std::filesystem::remove_all(making);
  MakeSetIn(making);
  std::error_code error;
  std::filesystem::rename(making, cached, error);
  if (error) {
    // Another process made it first.
    std::filesystem::remove_all(making);
    if (!std::filesystem::is_directory(cached)) {
      throw std::runtime_error("cannot store the certificate set in " + cached.string() + ": " +
                               error.message());
    }
  }
  return cached;
}

}  // namespace

TestCertificateSet MakeTestCertificateSet(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::copy(CachedSetFolder(), folder, std::filesystem::copy_options::recursive);
  TestCertificateSet set;
  set.pki = TestPki::Open(folder / kCaFolder);
  set.other_pki = TestPki::Open(folder / kOtherCaFolder);
  for (const SetEntry& entry : SetEntries()) {
    const std::filesystem::path& pki = (entry.by_other_ca ? set.other_pki : set.pki)->folder();
    set.*entry.member = {
        pki / (std::string(entry.name) + ".pem"),
        entry.key_of != nullptr ? (set.*entry.key_of).key : pki / (std::string(entry.name) + ".key")};
  }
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
