#include "processes/executable_lookup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "foundation/errors/errors.h"
#include "support/qx_error.h"
#include "support/stub_program.h"
#include "support/temp_dir.h"

namespace process_tools {
namespace {

namespace fs = std::filesystem;

// Each test sets PATH and the current folder as it needs; both come back afterwards.
class ExecutableLookupTest : public qxtest::TempDirTest {
 protected:
  void SetUp() override {
    if (const char* path = ::getenv("PATH")) {
      saved_path_ = path;
    }
    saved_cwd_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(saved_cwd_);
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

  fs::path Folder(const std::string& name) {
    fs::create_directories(dir_.path() / name);
    return dir_.path() / name;
  }

  std::optional<std::string> saved_path_;
  fs::path saved_cwd_;
};

TEST_F(ExecutableLookupTest, BareNameIsFoundAlongPathInOrder) {
  const fs::path a = Folder("a");
  const fs::path b = Folder("b");
  qxtest::WriteStubProgram(b, "tool", "exit 0");
  ::setenv("PATH", (a.string() + ":" + b.string()).c_str(), 1);
  EXPECT_EQ(FindExecutable("tool", true), b / "tool");
  qxtest::WriteStubProgram(a, "tool", "exit 0");
  EXPECT_EQ(FindExecutable("tool", true), a / "tool");
}

TEST_F(ExecutableLookupTest, BareNameIsNeverTakenFromTheCurrentFolderFirst) {
  const fs::path work = Folder("work");
  const fs::path bin = Folder("bin");
  qxtest::WriteStubProgram(work, "tool", "exit 0");  // planted where the agent runs
  qxtest::WriteStubProgram(bin, "tool", "exit 0");
  fs::current_path(work);
  ::setenv("PATH", bin.string().c_str(), 1);
  EXPECT_EQ(FindExecutable("tool", true), bin / "tool");

  qxtest::WriteStubProgram(work, "only-here", "exit 0");
  EXPECT_QX_ERROR(FindExecutable("only-here", true), qxerrors::kExecutableNotFoundInPath);

  // Empty elements are not read as the current folder either.
  for (const std::string& path : {":" + bin.string(), bin.string() + "::/nonexistent", bin.string() + ":"}) {
    SCOPED_TRACE(path);
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_QX_ERROR(FindExecutable("only-here", true), qxerrors::kExecutableNotFoundInPath);
    EXPECT_EQ(FindExecutable("tool", true), bin / "tool");
  }
}

TEST_F(ExecutableLookupTest, FirstPathEntryOfTheNameWinsBeforeItIsChecked) {
  const fs::path a = Folder("a");
  const fs::path b = Folder("b");
  fs::create_directories(a / "tool");  // a directory named like the program
  qxtest::WriteStubProgram(b, "tool", "exit 0");
  ::setenv("PATH", (a.string() + ":" + b.string()).c_str(), 1);
  EXPECT_QX_ERROR(FindExecutable("tool", true), qxerrors::kPathIsDirectory);
}

TEST_F(ExecutableLookupTest, FailuresCarryTheirCodeAndName) {
  const fs::path plain = dir_.Write("plain.txt", "not a program");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path folder = Folder("folder");
  ::unsetenv("PATH");
  struct Case {
    const char* name;
    fs::path program;
    int code;
    std::string in_text;
  };
  const Case cases[] = {
      {"missing absolute path", dir_.path() / "missing", qxerrors::kFileDoesNotExist,
       (dir_.path() / "missing").string()},
      {"directory", folder, qxerrors::kPathIsDirectory, folder.string()},
      {"no execute permission", plain, qxerrors::kFileNotExecutable, plain.string()},
      {"bare name without PATH", "ls", qxerrors::kExecutableNotFoundInPath, "'ls'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      FindExecutable(c.program, true);
      ADD_FAILURE() << "nothing thrown";
    } catch (const qxerrors::quorvex_error& error) {
      EXPECT_EQ(error.GetCode(), c.code);
      EXPECT_NE(std::string(error.what()).find(c.in_text), std::string::npos) << error.what();
    }
  }
  EXPECT_EQ(FindExecutable(plain, false), plain);
}

TEST_F(ExecutableLookupTest, NamesWithAFolderPartAreUsedAsGiven) {
  const fs::path bin = Folder("bin");
  qxtest::WriteStubProgram(bin, "tool", "exit 0");
  fs::current_path(dir_.path());
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(FindExecutable("bin/tool", true), dir_.path() / "bin/tool");
  EXPECT_EQ(FindExecutable(bin / "tool", true), bin / "tool");
  EXPECT_EQ(FindExecutable("", true), fs::path());
}

TEST_F(ExecutableLookupTest, FindFileInPathWantsARegularFileAndNeverThrows) {
  const fs::path a = Folder("a");
  const fs::path b = Folder("b");
  fs::create_directories(a / "data");
  dir_.Write("b/data", "x");
  ::setenv("PATH", (a.string() + ":" + b.string()).c_str(), 1);
  EXPECT_EQ(FindFileInPath("data"), (b / "data").string());
  EXPECT_EQ(FindFileInPath("absent"), "");
  ::unsetenv("PATH");
  EXPECT_EQ(FindFileInPath("data"), "");
}

}  // namespace
}  // namespace process_tools
