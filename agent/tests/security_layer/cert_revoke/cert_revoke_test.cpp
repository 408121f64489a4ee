/*
 * Checks how a certificate's serial number becomes text and how that text is looked up among the
 * revoked serials. The tests build bare certificates in memory, so no key, signature or file is
 * needed. Printing and lookup are first tested apart, then chained over the whole list to show
 * that a printed serial finds its entry. The last test pins down the case-blind ordering of texts.
 */
#include "security_layer/cert_revoke/cert_revoke.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "security_layer/cert_revoke/revoked_serials.h"

namespace cert_revoke {
namespace {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using CertificatePtr = std::unique_ptr<X509, X509Free>;

// A certificate that holds nothing but the serial `hex` (BN_hex2bn's form: an optional "-", then digits).
CertificatePtr CertificateWithSerial(const std::string& hex) {
  CertificatePtr certificate(X509_new());
  // Must start as null: BN_hex2bn then allocates the number, which this function has to free.
  BIGNUM* number = nullptr;
  EXPECT_GT(BN_hex2bn(&number, hex.c_str()), 0) << hex;
  // Writes into the certificate's own serial field, so the returned pointer is not a second object
  // to free.
  EXPECT_NE(BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get())), nullptr) << hex;
  BN_free(number);
  return certificate;
}

std::string Upper(std::string text) {
  // The cast to unsigned char matters because std::toupper is undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  return text;
}

TEST(CertificateSerialNumberTest, PrintsTheSerialAsTheTlsLibraryDoes) {
  struct Case {
    const char* name;
    std::string serial;
    std::string text;
  };
  // Digits come out upper-case and in whole bytes, so "1" gives "01", yet zero stays a single "0".
  // "80" gains no "00" in front, although its DER encoding has one.
  const Case cases[] = {
      {"zero", "0", "0"},
      {"one byte", "1", "01"},
      {"upper-case digits", "ff", "FF"},
      {"leading zero byte dropped", "00ab", "AB"},
      {"high bit set: no sign byte", "80", "80"},
      {"negative", "-5", "-05"},
      {"seventeen bytes", "0102030405060708090a0b0c0d0e0f1011", "0102030405060708090A0B0C0D0E0F1011"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled beforehand to prove that a successful call leaves the caller's text alone.
    std::string error = "left by the caller";
    EXPECT_EQ(GetCertificateSerialNumber(CertificateWithSerial(c.serial).get(), error), c.text);
    EXPECT_EQ(error, "left by the caller");
  }
}

TEST(CertificateSerialNumberTest, ReportsASerialThatIsNotAnInteger) {
  const CertificatePtr certificate = CertificateWithSerial("1234");
  // The DER type of the field; a serial of another type cannot become a number.
  X509_get_serialNumber(certificate.get())->type = V_ASN1_OCTET_STRING;
  std::string error;
  EXPECT_EQ(GetCertificateSerialNumber(certificate.get(), error), "");
  EXPECT_EQ(error, "Malformed server certificate serial number");
}

TEST(RevokedSerialTest, MatchesWholeListedTextsWhateverTheirCase) {
  const std::string listed(kRevokedServerSerials[0]);
  const std::string other(kRevokedServerSerials[1]);
  struct Case {
    const char* name;
    std::string serial;
    bool revoked;
  };
  // Lookup compares text, not value: "0" is revoked but "00" is not. Empty text, which a malformed
  // serial yields, counts as revoked. Cutting 32 digits to 30 removes one byte.
  const Case cases[] = {
      {"empty text", "", true},
      {"zero", "0", true},
      {"listed, lower case", listed, true},
      {"listed, upper case", Upper(listed), true},
      {"listed, mixed case", Upper(listed.substr(0, 16)) + listed.substr(16), true},
      {"second listed", Upper(other), true},
      {"listed with two more digits", Upper(listed) + "00", false},
      {"listed less its last byte", Upper(listed.substr(0, 30)), false},
      {"zero as two digits", "00", false},
      {"one", "01", false},
      {"negative zero", "-0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsCertificateRevoked(c.serial), c.revoked) << c.serial;
  }
}

// The listed texts must be reachable: a certificate carrying such a serial prints as the entry does.
TEST(RevokedSerialTest, ListedSerialsHaveTheFormACertificatePrints) {
  for (const std::string_view entry : kRevokedServerSerials) {
    const std::string listed(entry);
    SCOPED_TRACE(listed);
    EXPECT_EQ(listed.size(), 32u);
    EXPECT_TRUE(std::all_of(listed.begin(), listed.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
    }));
    std::string error;
    const std::string printed = GetCertificateSerialNumber(CertificateWithSerial(listed).get(), error);
    // Also catches an entry starting with "00": it has 32 digits, but the leading zero byte would
    // be dropped in print.
    EXPECT_EQ(printed, Upper(listed));
    EXPECT_TRUE(IsCertificateRevoked(printed));
  }
}

TEST(CaseInsensitiveLessTest, OrdersByLowerCaseBytes) {
  struct Case {
    std::string a;
    std::string b;
    bool less;
  };
  // "Ab" and "aB" are less in neither direction, which makes them equivalent. A prefix sorts
  // first, as "AB" before "abc".
  const Case cases[] = {
      {"abc", "ABD", true},
      {"ABD", "abc", false},
      {"Ab", "aB", false},
      {"aB", "Ab", false},
      // Byte order would put "Z" (0x5a) before "a" (0x61).
      {"Z", "a", false},
      {"a", "Z", true},
      {"", "0", true},
      {"AB", "abc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " < " + c.b);
    EXPECT_EQ(CaseInsensitiveLess(c.a, c.b), c.less);
  }
}

}  // namespace
}  // namespace cert_revoke
