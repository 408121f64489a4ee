/*
 * Checks the conversion between package type names and enum values in both directions. Parsing
 * reports success through its return value and writes the type through a pointer; printing falls
 * back to "Unsupported" for values it does not know.
 */
#include "processes/package_type.h"

#include <gtest/gtest.h>

#include <string>

namespace qxagent {
namespace {

TEST(PackageTypeTest, ParsesNamesOfTheTable) {
  struct Case {
    std::string name;
    bool ignore_case;
    bool found;
    PackageType type;
  };
  // "Unsupported" is itself a valid name, so the type alone cannot tell a match from a failure;
  // the found column can. The entry with an embedded null is four characters long and would pass
  // as DEB if compared as a C string.
  const Case cases[] = {
      {"DEB", false, true, PackageType::DEB},
      {"RPM", false, true, PackageType::RPM},
      {"MSI", false, true, PackageType::MSI},
      {"PKG", false, true, PackageType::PKG},
      {"Unsupported", false, true, PackageType::Unsupported},
      {"deb", true, true, PackageType::DEB},
      {"Rpm", true, true, PackageType::RPM},
      {"unsupported", true, true, PackageType::Unsupported},
      // Without ignoring case only the exact spelling matches.
      {"deb", false, false, PackageType::Unsupported},
      {"", true, false, PackageType::Unsupported},
      {"apk", true, false, PackageType::Unsupported},
      // Same letters but another length: a prefix or a longer text is not a name.
      {"DE", true, false, PackageType::Unsupported},
      {"DEBS", true, false, PackageType::Unsupported},
      {"DEB ", true, false, PackageType::Unsupported},
      {std::string("DEB\0", 4), true, false, PackageType::Unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from a value the parse must overwrite either way.
    PackageType type = PackageType::PKG;
    EXPECT_EQ(ParsePackageType(c.name, &type, c.ignore_case), c.found);
    EXPECT_EQ(type, c.type);
  }
}

TEST(PackageTypeTest, EveryPrintedNameParsesBackToItsValue) {
  // Covers the values 0 to 4, which include Unsupported.
  for (int value = 0; value <= 4; ++value) {
    const PackageType type = static_cast<PackageType>(value);
    SCOPED_TRACE(value);
    PackageType parsed = PackageType::Unsupported;
    ASSERT_TRUE(ParsePackageType(PackageTypeToString(type), &parsed, false));
    EXPECT_EQ(parsed, type);
  }
  // The round trip would still pass if two names were swapped in both directions, so two spellings
  // are fixed here.
  EXPECT_EQ(PackageTypeToString(PackageType::DEB), "DEB");
  EXPECT_EQ(PackageTypeToString(PackageType::PKG), "PKG");
}

TEST(PackageTypeTest, ValueOutsideTheTablePrintsAsUnsupported) {
  // One value above the table and one below it, so both ends of the range are checked.
  EXPECT_EQ(PackageTypeToString(static_cast<PackageType>(7)), "Unsupported");
  EXPECT_EQ(PackageTypeToString(static_cast<PackageType>(-1)), "Unsupported");
}

}  // namespace
}  // namespace qxagent
