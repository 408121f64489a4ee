// TestPki's keys and the certificate set: tests lean on every RSA key of a process being its own (a key
// that must not match a certificate, a CA that must not verify another's), while the keys come from a pool
// made at build time and the set from a cache made once.
#include "support/test_certificates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace qxtest {
namespace {

namespace fs = std::filesystem;

// The PEM public key of `key` (a private key, or with `certificate` a certificate), read by openssl.
std::string PublicKey(const fs::path& file, bool certificate = false, const std::string& pass_phrase = "") {
  const std::string read = certificate ? "x509 -noout -pubkey" : "pkey -pubout";
  const std::string pass = pass_phrase.empty() ? "" : " -passin " + ShellQuote("pass:" + pass_phrase);
  const ShellResult result = RunShell("OPENSSL_CONF=/dev/null /usr/bin/openssl " + read + pass + " -in " +
                                      ShellQuote(file.string()));
  EXPECT_EQ(result.exit_code, 0) << "openssl cannot read " << file.string();
  EXPECT_NE(result.output.find("BEGIN PUBLIC KEY"), std::string::npos) << result.output;
  return result.output;
}

void ExpectOwnerOnly(const fs::path& key) {
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
      << key.string();
}

TEST(TestPkiTest, RsaKeysOfOneProcessAreDistinctOwnerOnlyAndMatchTheirCertificates) {
  TempDir dir;
  TestPki first(dir.path() / "first");
  TestPki second(dir.path() / "second", "Second Test CA");
  const CertificateFiles leaf = first.Issue("leaf");
  const fs::path plain = second.MakeKey("plain");
  const fs::path encrypted = first.MakeKey("encrypted", KeyType::kEncryptedRsa);

  const std::vector<std::string> keys = {PublicKey(first.ca().key), PublicKey(second.ca().key),
                                         PublicKey(leaf.key), PublicKey(plain),
                                         PublicKey(encrypted, false, "secret")};
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());

  EXPECT_EQ(PublicKey(first.ca().certificate, true), keys[0]);
  EXPECT_EQ(PublicKey(second.ca().certificate, true), keys[1]);
  EXPECT_EQ(PublicKey(leaf.certificate, true), keys[2]);

  for (const fs::path& key : {first.ca().key, second.ca().key, leaf.key, plain, encrypted}) {
    ExpectOwnerOnly(key);
  }
  // Encrypted for real: without the pass phrase openssl cannot read it.
  EXPECT_NE(RunShell("OPENSSL_CONF=/dev/null /usr/bin/openssl pkey -passin pass:wrong -noout -in " +
                     ShellQuote(encrypted.string()))
                .exit_code,
            0);
}

TEST(TestPkiTest, KeysPastThePoolAreGeneratedAndStillDistinct) {
  TempDir dir;
  TestPki pki(dir.path() / "pki");
  std::set<std::string> keys = {PublicKey(pki.ca().key)};
  // The CA took one key already, so this runs past the pool's end even when it is the process's first PKI.
  for (int index = 0; index < TestPki::PooledRsaKeyCount() + 1; ++index) {
    keys.insert(PublicKey(pki.MakeKey("key-" + std::to_string(index))));
  }
  const CertificateFiles leaf = pki.Issue("leaf", CertificateSpec().KeyOfType(KeyType::kEncryptedRsa));
  keys.insert(PublicKey(leaf.key, false, "secret"));

  EXPECT_EQ(keys.size(), static_cast<size_t>(TestPki::PooledRsaKeyCount()) + 3);
  EXPECT_EQ(PublicKey(leaf.certificate, true), PublicKey(leaf.key, false, "secret"));
}

// The set is made once and copied: each copy must be a PKI of its own that can issue more (its openssl
// configuration names its own folder, not the cache's), hold the same certificates as any other copy, and
// share no key with the other PKIs of the process.
TEST(TestCertificateSetTest, CopiesAreAlikeYetApartAndShareNoKeyWithOtherPkis) {
  TempDir dir;
  const TestCertificateSet first = MakeTestCertificateSet(dir.path() / "first");
  const TestCertificateSet second = MakeTestCertificateSet(dir.path() / "second");
  for (const auto& [a, b] : {std::pair{first.server, second.server}, std::pair{first.client, second.client},
                             std::pair{first.ca_expired, second.ca_expired}}) {
    EXPECT_EQ(ReadFile(a.certificate), ReadFile(b.certificate));
    EXPECT_EQ(fs::relative(a.certificate, dir.path() / "first"),
              fs::relative(b.certificate, dir.path() / "second"));
    ExpectOwnerOnly(a.key);
  }
  EXPECT_EQ(PublicKey(first.server_expired.certificate, true), PublicKey(first.server.key));

  const auto verifies = [](const CertificateFiles& ca, const CertificateFiles& leaf) {
    return RunShell("OPENSSL_CONF=/dev/null /usr/bin/openssl verify -CAfile " +
                    ShellQuote(ca.certificate.string()) + " " + ShellQuote(leaf.certificate.string()))
               .exit_code == 0;
  };
  EXPECT_TRUE(verifies(first.pki->ca(), first.server));
  EXPECT_TRUE(verifies(first.pki->ca(), first.client));
  EXPECT_FALSE(verifies(first.pki->ca(), first.server_unknown_issuer));
  EXPECT_TRUE(verifies(first.other_pki->ca(), first.server_unknown_issuer));

  // `openssl ca` writes its index and serial where the configuration says: the first copy's folder only.
  const std::string second_index = ReadFile(second.pki->folder() / "index.txt");
  const CertificateFiles extra =
      first.pki->Issue("extra", CertificateSpec().Validity(Validity::kExpired).Key(first.server.key));
  EXPECT_EQ(extra.certificate.parent_path(), first.pki->folder());
  EXPECT_NE(ReadFile(first.pki->folder() / "index.txt"), second_index);
  EXPECT_EQ(ReadFile(second.pki->folder() / "index.txt"), second_index);
  EXPECT_FALSE(fs::exists(second.pki->folder() / "extra.pem"));

  TestPki other(dir.path() / "other");
  const std::set<std::string> set_keys = {
      PublicKey(first.pki->ca().key), PublicKey(first.other_pki->ca().key), PublicKey(first.server.key),
      PublicKey(first.client.key),    PublicKey(first.ca_expired.key),      PublicKey(first.ca_past2050.key)};
  EXPECT_EQ(set_keys.size(), 6u);
  EXPECT_EQ(set_keys.count(PublicKey(other.ca().key)), 0u);
  EXPECT_EQ(set_keys.count(PublicKey(other.MakeKey("leaf"))), 0u);
}

}  // namespace
}  // namespace qxtest
