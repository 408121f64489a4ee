// Which server-sent package names may reach apt-get (DEB) and dnf, yum or zypper (RPM), as one table.
#include "package_versions/package_name_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qxagent {
namespace {

// Runs a table of names through IsAcceptedPackageName, asking about each name once per package
// format. A row holds a name and two separate verdicts, because the formats disagree in both
// directions: "NetworkManager" passes for RPM only, "libc6:amd64" for DEB only. The loop compares
// both verdicts, then expects a refusal for three further formats whatever the row says. Rows
// share no state, so their order does not matter and a new case is just one more row.
TEST(PackageNameCheckTest, EachFormatAcceptsOnlyItsOwnNames) {
  struct Case {
    // Used only to label a failure; no check depends on it.
    const char* why;
    // A std::string rather than a C string, so that a name can hold a NUL. The NUL row passes the
    // length 3 for this reason: without it the name would end at "a" and no longer test an
    // embedded NUL.
    std::string name;
    bool deb;
    bool rpm;
  };
  const std::vector<Case> cases = {
      // Real names.
      {"plain", "openssl", true, true},
      {"digits and dots", "python3.11", true, true},
      {"hyphens", "openssh-server", true, true},
      {"trailing plus, a real name", "g++", true, true},
      {"plus inside", "libstdc++6", true, true},
      {"digit first", "0ad", true, true},
      {"one character", "r", true, true},
      {"upper case, RPM only", "NetworkManager", false, true},
      {"underscore, RPM only", "perl_Text", false, true},
      // Words that a manager reads as something else than one package.
      {"empty", "", false, false},
      {"option", "-y", false, false},
      {"long option", "--download-only", false, false},
      {"trailing hyphen removes the package", "openssh-server-", false, false},
      {"hyphen alone", "-", false, false},
      {"absolute file", "/path/evil.deb", false, false},
      {"relative file", "./evil.deb", false, false},
      {"dot first", ".hidden", false, false},
      {"plus first", "+pkg", false, false},
      {"underscore first", "_pkg", false, false},
      {"pattern", "?installed", false, false},
      {"short pattern", "~nssh", false, false},
      {"release", "bash/bookworm-backports", false, false},
      {"version", "bash=5.2", false, false},
      {"architecture, Debian only", "libc6:amd64", true, false},
      {"architecture with a hyphen", "libc6:musl-linux-amd64", true, false},
      {"empty architecture", "libc6:", false, false},
      {"architecture ending in a hyphen", "libc6:amd64-", false, false},
      {"two architectures", "libc6:amd64:i386", false, false},
      {"architecture alone", ":amd64", false, false},
      {"architecture in capitals", "libc6:AMD64", false, false},
      {"removal through the name before the architecture", "libc6-:amd64", false, false},
      {"zypper kind", "patch:SUSE-2024-1", false, false},
      {"glob", "*", false, false},
      {"glob in a name", "kernel*", false, false},
      {"one-character glob", "bas?", false, false},
      {"bracket glob", "[a-z]sh", false, false},
      {"capability", "perl(Foo)", false, false},
      {"comparison", "bash>=5", false, false},
      {"group", "@core", false, false},
      {"negation", "!bash", false, false},
      {"list", "a,b", false, false},
      {"blank", "a b", false, false},
      {"tab", "a\tb", false, false},
      {"line feed", "a\nb", false, false},
      {"NUL", std::string("a\0b", 3), false, false},
      {"delete", "a\x7f", false, false},
      {"shell", "a$(reboot)", false, false},
      {"quote", "a\"b", false, false},
      {"backslash", "a\\b", false, false},
      {"non-ASCII letter", "\xc3\xa9t\xc3\xa9", false, false},
  };
  for (const Case& c : cases) {
    // PrintToString quotes the name and escapes control characters, so a failure in the tab, line
    // feed or NUL row stays readable on one line.
    SCOPED_TRACE(std::string(c.why) + ": " + ::testing::PrintToString(c.name));
    // EXPECT rather than ASSERT, so a wrong verdict does not hide the results of later rows.
    EXPECT_EQ(IsAcceptedPackageName(c.name, PackageType::DEB), c.deb);
    EXPECT_EQ(IsAcceptedPackageName(c.name, PackageType::RPM), c.rpm);
    // No rule is known for the other formats, so nothing of theirs reaches a command.
    for (const PackageType other : {PackageType::Unsupported, PackageType::MSI, PackageType::PKG}) {
      // Even "openssl", accepted for both DEB and RPM, must be refused here.
      EXPECT_FALSE(IsAcceptedPackageName(c.name, other));
    }
  }
}

}  // namespace
}  // namespace qxagent
