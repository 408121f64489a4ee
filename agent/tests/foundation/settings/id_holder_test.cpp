#include "foundation/settings/id_holder.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>
#include <vector>

#include "foundation/errors/errors.h"
#include "support/qx_error.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

bool IsUuid(const std::string& text) {
  static const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return std::regex_match(text, kUuid);
}

class IdHolderTest : public qxtest::TempDirTest {
 protected:
  std::filesystem::path file() const { return dir_.path() / "agent_id.txt"; }
};

TEST_F(IdHolderTest, ContentIsTakenByteForByte) {
  for (const std::string& content :
       std::vector<std::string>{"abc\n", "  spaced id \r\n", std::string("nul\0byte", 8)}) {
    SCOPED_TRACE(content);
    dir_.Write("org_id.txt", content);
    EXPECT_EQ(IdHolder(dir_.path() / "org_id.txt", false).GetId(), content);
    EXPECT_EQ(IdHolder(dir_.path() / "org_id.txt", true).GetId(), content);
    EXPECT_EQ(qxtest::ReadFile(dir_.path() / "org_id.txt"), content);
  }
}

TEST_F(IdHolderTest, MissingOrEmptyFileGetsANewUuidWhenAllowedToCreate) {
  for (const bool empty_file : {false, true}) {
    SCOPED_TRACE(empty_file ? "empty file" : "no file");
    std::filesystem::remove(file());
    if (empty_file) {
      dir_.Write("agent_id.txt", "");
    }
    const std::string id = IdHolder(file(), true).GetId();
    EXPECT_TRUE(IsUuid(id)) << id;
    EXPECT_EQ(qxtest::ReadFile(file()), id);
    EXPECT_EQ(std::filesystem::status(file()).permissions() & ~std::filesystem::perms(0640),
              std::filesystem::perms::none);
    EXPECT_EQ(IdHolder(file(), true).GetId(), id);
  }
}

TEST_F(IdHolderTest, FileThatCannotBeHadRaisesTheFileErrors) {
  EXPECT_QX_ERROR(IdHolder(file(), false), qxerrors::kCannotOpenFileForReading);
  EXPECT_FALSE(std::filesystem::exists(file()));
  // The folder is not created.
  EXPECT_QX_ERROR(IdHolder(dir_.path() / "missing" / "agent_id.txt", true),
                  qxerrors::kCannotOpenFileForWriting);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing"));
  // A folder in the file's place is never replaced.
  std::filesystem::create_directories(file());
  EXPECT_QX_ERROR(IdHolder(file(), true), qxerrors::kCannotOpenFileForReading);
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}

TEST_F(IdHolderTest, HoldersMadeAtOnceOnAFirstStartAgreeOnOneId) {
  constexpr int kHolders = 8;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(file());
    if (round % 2 == 1) {
      dir_.Write("agent_id.txt", "");
    }
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::vector<std::future<std::string>> ids;
    for (int i = 0; i < kHolders; ++i) {
      ids.push_back(std::async(std::launch::async, [&, started] {
        started.wait();
        return IdHolder(file(), true).GetId();
      }));
    }
    go.set_value();
    const std::string first = ids[0].get();
    EXPECT_TRUE(IsUuid(first)) << first;
    for (int i = 1; i < kHolders; ++i) {
      EXPECT_EQ(ids[i].get(), first);
    }
    EXPECT_EQ(qxtest::ReadFile(file()), first);
  }
}

}  // namespace
}  // namespace qxagent
