// The Debian order against dpkg itself: the root agent installs the package these comparisons choose, so
// they must agree with the distribution's own tool, asked at test time.
#include "package_versions/debian_version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "package_versions/dpkg_oracle.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

using qxtest::DpkgQuestion;

// Fixed, so that a failure can be run again as it was.
constexpr std::uint32_t kSeed = 20240611;

class DebianVersionTest : public qxtest::TempDirTest {
 protected:
  void SetUp() override {
    if (!qxtest::HasDpkg()) {
      GTEST_SKIP() << "dpkg is not installed";
    }
  }
};

// The relation that IsDebVersionLess gives, as an operator of "dpkg --compare-versions".
std::string Relation(const std::string& a, const std::string& b) {
  if (IsDebVersionLess(a, b)) {
    return "lt";
  }
  return IsDebVersionLess(b, a) ? "gt" : "eq";
}

TEST_F(DebianVersionTest, ExamplesHoldAndAgreeWithDpkg) {
  const std::string thirty_digits = "123456789012345678901234567890";
  struct Case {
    std::string a;
    std::string b;
    // "lt": a is less than b; "eq": neither is less.
    std::string relation;
  };
  const std::vector<Case> cases = {
      {"1.0~rc1", "1.0", "lt"},
      {"2.0", "1:0.9", "lt"},
      {"2.0-1", "2.0-1ubuntu1", "lt"},
      {"1.0", "1.0.0", "lt"},
      {"1.0a", "1.0+b1", "lt"},
      {"9.0", "10.0", "lt"},
      {"1.0-1~bpo1", "1.0-1", "lt"},
      {"1.0~~", "1.0~", "lt"},
      {"1.0~", "1.0", "lt"},
      {"1.0", "1.0a", "lt"},
      {"1.0a", "1.0.", "lt"},
      {"1.0Z", "1.0a", "lt"},
      {"1.0-a", "1.0-+", "lt"},
      {"2147483646:1", "2147483647:0", "lt"},
      {"1.0", "1.00", "eq"},
      {"1a", "1a0", "eq"},
      {"0:1.0", "1.0", "eq"},
      {"00:1.0", "1.0", "eq"},
      {"1.0", "1.0-0", "eq"},
      {"1.001", "1.1", "eq"},
      {"1.0-1ubuntu1", "1.0-1ubuntu1", "eq"},
      // Digit runs longer than any integer type still compare by value.
      {"1." + thirty_digits, "1.0000" + thirty_digits, "eq"},
      {"1." + thirty_digits, "1.1" + thirty_digits, "lt"},
      {"1." + thirty_digits, "1." + thirty_digits.substr(0, 29) + "1", "lt"},
  };
  std::vector<DpkgQuestion> questions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " " + c.relation + " " + c.b);
    EXPECT_EQ(Relation(c.a, c.b), c.relation);
    EXPECT_EQ(Relation(c.b, c.a), c.relation == "lt" ? "gt" : "eq");
    questions.push_back({c.a, c.relation, c.b});
  }
  const std::vector<int> answers = qxtest::AskDpkg(dir_.path(), questions);
  ASSERT_EQ(answers.size(), questions.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i], 0) << "dpkg disagrees: " << questions[i].a << " " << questions[i].op << " "
                             << questions[i].b;
  }
}

// Valid texts over dpkg's own alphabet, with many near neighbours so that the sorted list holds equal
// and barely different versions side by side.
class DebianVersionGenerator {
 public:
  explicit DebianVersionGenerator(std::uint32_t seed) : random_(seed) {}

  // Epoch absent or 0 to 2147483647 with leading zeros; an upstream version that begins with a digit,
  // over [0-9A-Za-z.+~-] ('-' only when a revision follows); a revision over [0-9A-Za-z.+~] with
  // frequent '~'; digit runs of up to 30 digits.
  std::string Next() {
    std::string text;
    if (Chance(60)) {
      text += Epoch() + ":";
    }
    const bool revision = Chance(60);
    text += Upstream(revision);
    if (revision) {
      text += "-" + Revision();
    }
    return text;
  }

  // A text equal to `text` in the order, or just beside it.
  std::string Variant(const std::string& text) {
    switch (Below(7)) {
      case 0:
        return text.find(':') == std::string::npos ? "0:" + text : text + "~";
      case 1: {
        // A leading zero more in front of some run of digits.
        std::vector<std::size_t> run_starts;
        for (std::size_t i = 0; i < text.size(); ++i) {
          if (IsDigit(text[i]) && (i == 0 || !IsDigit(text[i - 1]))) {
            run_starts.push_back(i);
          }
        }
        std::string varied = text;
        varied.insert(run_starts[Below(static_cast<std::uint32_t>(run_starts.size()))], "0");
        return varied;
      }
      case 2:
        return IsDigit(text.back()) ? text + "a" : text + "0";
      case 3:
        return text.find('-') == std::string::npos ? text + "-0" : text + "~";
      case 4:
        return text + "~";
      case 5:
        return text + Pick("+.a");
      default:
        return text + "~~";
    }
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  std::uint32_t Below(std::uint32_t n) { return random_() % n; }
  bool Chance(std::uint32_t percent) { return Below(100) < percent; }
  char Pick(std::string_view set) { return set[Below(static_cast<std::uint32_t>(set.size()))]; }
  std::string Zeros() { return std::string(Chance(20) ? 1 + Below(3) : 0, '0'); }

  std::string Epoch() {
    static const char* const kEpochs[] = {"0", "1", "2", "10", "2147483646", "2147483647"};
    if (Chance(75)) {
      return Zeros() + kEpochs[Below(6)];
    }
    return Zeros() + std::to_string(random_() % 2147483648u);
  }

  std::string DigitRun() {
    std::string run = Zeros();
    const std::uint32_t length = Chance(8) ? 1 + Below(30 - static_cast<std::uint32_t>(run.size())) : 1;
    for (std::uint32_t i = 0; i < length; ++i) {
      run.push_back(Pick(Chance(50) ? "0123" : "0123456789"));
    }
    return run;
  }

  std::string NonDigitRun(std::string_view alphabet) {
    std::string run;
    const std::uint32_t length = 1 + Below(Chance(20) ? 3 : 1);
    for (std::uint32_t i = 0; i < length; ++i) {
      run.push_back(Pick(alphabet));
    }
    return run;
  }

  std::string Upstream(bool hyphen_allowed) {
    const std::string_view alphabet = hyphen_allowed ? "..~+aAzZ-" : "..~+aAzZ";
    std::string text = DigitRun();
    for (std::uint32_t runs = Below(4); runs > 0; --runs) {
      text += NonDigitRun(alphabet);
      if (Chance(80)) {
        text += DigitRun();
      }
    }
    return text;
  }

  std::string Revision() {
    std::string text;
    bool digits = Chance(60);
    for (std::uint32_t runs = 1 + Below(3); runs > 0; --runs) {
      text += digits ? DigitRun() : NonDigitRun("~~~.+bzB");
      digits = !digits;
    }
    return text;
  }

  std::mt19937 random_;
};

// Sorted by IsDebVersionLess, every neighbour pair is asked of dpkg exactly as the sort has it ("lt" or
// "eq"); by transitivity that checks every pair of the list, and a few hundred random pairs check it
// once more without relying on it.
TEST_F(DebianVersionTest, SortedCorpusAgreesWithDpkg) {
  DebianVersionGenerator generator(kSeed);
  std::vector<std::string> corpus;
  for (int i = 0; i < 300; ++i) {
    corpus.push_back(generator.Next());
  }
  for (int i = 0; i < 120; ++i) {
    corpus.push_back(generator.Variant(corpus[static_cast<std::size_t>(i) * 2]));
  }
  for (const std::string& text : corpus) {
    ASSERT_TRUE(IsValidDebVersion(text)) << text;
  }
  // A strict weak order on valid texts, so it may sort them.
  std::stable_sort(corpus.begin(), corpus.end(), IsDebVersionLess);

  std::vector<DpkgQuestion> questions;
  int equal_neighbours = 0;
  for (std::size_t i = 0; i + 1 < corpus.size(); ++i) {
    const std::string relation = Relation(corpus[i], corpus[i + 1]);
    ASSERT_NE(relation, "gt") << corpus[i] << " sorted before " << corpus[i + 1];
    equal_neighbours += relation == "eq" ? 1 : 0;
    questions.push_back({corpus[i], relation, corpus[i + 1]});
  }
  std::mt19937 random(kSeed + 1);
  for (int i = 0; i < 250; ++i) {
    const std::string& a = corpus[random() % corpus.size()];
    const std::string& b = corpus[random() % corpus.size()];
    questions.push_back({a, Relation(a, b), b});
  }
  // Equal versions side by side, or "eq" would hardly be checked.
  EXPECT_GE(equal_neighbours, 40);

  const std::vector<int> answers = qxtest::AskDpkg(dir_.path(), questions);
  ASSERT_EQ(answers.size(), questions.size());
  int disagreements = 0;
  for (std::size_t i = 0; i < answers.size() && disagreements < 20; ++i) {
    if (answers[i] != 0) {
      ++disagreements;
      ADD_FAILURE() << "dpkg answers " << answers[i] << " to: " << questions[i].a << " " << questions[i].op
                    << " " << questions[i].b;
    }
  }
}

// Validity where the rules meet, against dpkg's exit code 2 (bad syntax). Left out because dpkg reads them
// otherwise or only warns about them: a leading '-' (dpkg's number reading takes a sign), a '+' in the
// epoch (likewise), blanks (dpkg trims them), the empty text (dpkg's "no version"), an upstream version
// that does not begin with a digit and bytes outside its alphabet (a warning only).
TEST_F(DebianVersionTest, ValidityAtTheEdgesAgreesWithDpkg) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"1:", false},
      {":1", false},
      {":", false},
      {"1.0-", false},
      {"1:-1", false},
      {"1:2-", false},
      {"1-2:3", false},
      {"a:1", false},
      {"1a:1", false},
      {"0x1:1", false},
      {"2147483647:1", true},
      {"2147483648:1", false},
      {"02147483647:1", true},
      {"000000000002147483648:1", false},
      {"9999999999:1", false},
      {"10000000000:1", false},
      {"99999999999999999999:1", false},
      {"0:1", true},
      {"0000:1", true},
      {"00000000000000000001:1", true},
      {"1:2:3-4", true},
      {"1:2-3-4", true},
      {"1.0--1", true},
      {"1", true},
  };
  std::vector<DpkgQuestion> questions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsValidDebVersion(c.text), c.valid);
    // Invalid input is less both ways, against a valid text and against itself.
    if (!c.valid) {
      EXPECT_TRUE(IsDebVersionLess(c.text, "1.0"));
      EXPECT_TRUE(IsDebVersionLess("1.0", c.text));
      EXPECT_TRUE(IsDebVersionLess(c.text, c.text));
    }
    questions.push_back({c.text, "eq", c.text});
  }
  EXPECT_FALSE(IsValidDebVersion(""));

  const std::vector<int> answers = qxtest::AskDpkg(dir_.path(), questions);
  ASSERT_EQ(answers.size(), questions.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(answers[i], cases[i].valid ? 0 : 2);
  }
}

}  // namespace
}  // namespace qxagent
