// TestPki's keys: tests lean on every RSA key of a process being its own (a key that must not match a
// certificate, a CA that must not verify another's), while the keys come from a pool made at build time.
#include "support/test_certificates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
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

}  // namespace
}  // namespace qxtest
