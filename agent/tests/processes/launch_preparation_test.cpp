/*
 * Calls the launch preparation directly and inspects the argv and envp vectors it fills, without
 * starting a program. The environment tests turn envp back into a map or a list of texts and check
 * who wins: the forced locale over the caller's entries, and those over inherited or session ones.
 * Some tests replace environ or PATH for the whole process, so no other thread may read the
 * environment while they run.
 */
#include "processes/launch_preparation.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "foundation/errors/errors.h"
#include "support/log_capture.h"
#include "support/qx_error.h"
#include "support/temp_dir.h"

extern char** environ;

namespace process_tools {
namespace {

namespace fs = std::filesystem;

const char* const kProgram = "/bin/sh";

// Runs the preparation and reads envp back as a map, checking that it ends with its null pointer.
std::map<std::string, std::string> PreparedEnvironment(const EnvironmentMap& environment, bool inherit,
                                                       std::size_t* entries = nullptr) {
  fs::path resolved = kProgram;
  std::vector<char*> argv;
  std::vector<char*> envp;
  // Declared after both vectors, so it is destroyed while they still exist.
  CStringsGuard guard(argv, envp);
  PrepareArgAndEnvForLaunch(kProgram, resolved, {}, argv, environment, inherit, envp);
  EXPECT_FALSE(envp.empty());
  EXPECT_EQ(envp.back(), nullptr);
  std::map<std::string, std::string> result;
  for (std::size_t i = 0; i + 1 < envp.size(); ++i) {
    const std::string entry = envp[i];
    // Splits at the first equals sign, so "A=b=c" gives A and "b=c". Without a sign, npos + 1
    // wraps to 0 and the whole text becomes both name and value.
    const std::size_t equals = entry.find('=');
    result[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  // A repeated name collapses in the map, so the raw count is reported separately to let a test
  // notice duplicates.
  if (entries != nullptr) {
    *entries = envp.size() - 1;
  }
  return result;
}

// Replaces the process environment for one test and puts the old one back.
class ScopedEnviron {
 public:
  explicit ScopedEnviron(std::vector<std::string> entries) : texts_(std::move(entries)), saved_(environ) {
    // The pointers lead into texts_, so that vector must not change after this loop.
    for (std::string& text : texts_) {
      pointers_.push_back(text.data());
    }
    pointers_.push_back(nullptr);
    environ = pointers_.data();
  }
  // Runs before the members are destroyed, so environ never points at freed texts.
  ~ScopedEnviron() { environ = saved_; }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
  char** saved_;
};

// LANG is given by the agent, the caller and the forced list, which shows the full order. LC_ALL
// and LANGUAGE are not in that list and keep the agent's values.
TEST(LaunchPreparationTest, CallerEntriesOverrideTheAgentsAndTheLocaleOverridesBoth) {
  ScopedEnviron env({"PATH=/agent/bin", "LANG=de_DE.UTF-8", "LC_ALL=C", "LANGUAGE=de", "KEEP=1"});
  const auto prepared = PreparedEnvironment({{"PATH", "/caller/bin"}, {"LANG", "C"}, {"LC_TIME", "C"}}, true);
  EXPECT_EQ(prepared.at("PATH"), "/caller/bin");
  EXPECT_EQ(prepared.at("KEEP"), "1");
  EXPECT_EQ(prepared.at("LC_ALL"), "C");
  EXPECT_EQ(prepared.at("LANGUAGE"), "de");
  for (const char* name : kForcedLocaleNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(prepared.at(name), "en_US.UTF-8");
  }
}

TEST(LaunchPreparationTest, WithoutInheritanceOnlyTheLocaleIsThere) {
  std::size_t entries = 0;
  const auto prepared = PreparedEnvironment({}, false, &entries);
  EXPECT_EQ(entries, 7u);
  // Equal to the raw count, so none of the seven names was written twice.
  EXPECT_EQ(prepared.size(), 7u);
  EXPECT_EQ(prepared.count("PATH"), 0u);
}

TEST(LaunchPreparationTest, InheritedEnvironmentKeepsFirstValuesAndWholeValues) {
  ScopedEnviron env({"A=b=c", "NOEQUALS", "DUP=first", "DUP=second", "=empty-name"});
  const EnvironmentMap inherited = ReadInheritedEnvironment();
  EXPECT_EQ(inherited.at("A"), "b=c");
  EXPECT_EQ(inherited.at("DUP"), "first");
  EXPECT_EQ(inherited.count("NOEQUALS"), 0u);
  EXPECT_EQ(inherited.size(), 3u);  // A, DUP and the empty name
}

TEST(LaunchPreparationTest, ArgvHoldsTheResolvedPathThenTheArguments) {
  const char* saved = ::getenv("PATH");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string saved_path = saved != nullptr ? saved : "";
  ::setenv("PATH", "/usr/bin:/bin", 1);
  fs::path resolved;
  std::vector<char*> argv;
  std::vector<char*> envp;
  CStringsGuard guard(argv, envp);
  PrepareArgAndEnvForLaunch("sh", resolved, {"-c", "exit 0"}, argv, {}, false, envp);
  ::setenv("PATH", saved_path.c_str(), 1);
  EXPECT_TRUE(resolved.is_absolute());
  EXPECT_EQ(resolved.filename(), "sh");
  // One path, two arguments and the closing null make 4; the indexing below relies on it.
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(std::string(argv[0]), resolved.string());
  EXPECT_EQ(std::string(argv[1]), "-c");
  EXPECT_EQ(std::string(argv[2]), "exit 0");
  EXPECT_EQ(argv[3], nullptr);
}

TEST(LaunchPreparationTest, LookupFailureIsLoggedAndWrappedIn1801) {
  qxtest::LogCapture log;
  qxtest::TempDir dir;
  const fs::path missing = dir.path() / "missing";
  fs::path resolved;
  std::vector<char*> argv;
  std::vector<char*> envp;
  try {
    PrepareArgAndEnvForLaunch(missing, resolved, {"x"}, argv, {}, true, envp);
    ADD_FAILURE() << "nothing thrown";
  } catch (const qxerrors::quorvex_error& error) {
    EXPECT_EQ(error.GetCode(), qxerrors::kLaunchPreparationFailed);
    // Builds the expected text in two layers: the what() of the missing-file error becomes the
    // argument of the outer error.
    const std::string inner = qxerrors::quorvex_error(qxerrors::kFileDoesNotExist, missing.string()).what();
    EXPECT_EQ(std::string(error.what()),
              qxerrors::quorvex_error(qxerrors::kLaunchPreparationFailed, inner).what());
    EXPECT_TRUE(log->Contains("Failed to prepare parameters " + inner));
  }
  // A failed preparation leaves nothing behind in the vectors, which is why this test needs no
  // guard.
  EXPECT_TRUE(argv.empty());
  EXPECT_TRUE(envp.empty());
}

TEST(LaunchPreparationTest, SessionAddsItsEntriesUnlessTheCallerGaveThem) {
  const qxagent::Json session(qxagent::Json::object{{"uid", "4000000123"},
                                                    {"name", "alice"},
                                                    {"display", ":7"},
                                                    {"x_authority", "/run/alice/xauth"},
                                                    {"xdg_runtime_dir", "/run/user/4000000123"}});
  fs::path resolved;
  std::vector<char*> argv;
  std::vector<char*> envp;
  CStringsGuard guard(argv, envp);
  PrepareArgAndEnvForLaunchAsUser(kProgram, resolved, session, {}, argv, {{"DISPLAY", ":0"}}, false, envp);
  // Stops one short of the end, since building a string from the closing null pointer is
  // undefined.
  std::vector<std::string> entries(envp.begin(), envp.end() - 1);
  const auto has = [&](const std::string& entry) {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
  };
  EXPECT_TRUE(has("HOME=/home/alice"));  // no such user id in the password database
  // The caller's :0 beats the session's :7.
  EXPECT_TRUE(has("DISPLAY=:0"));
  EXPECT_TRUE(has("XAUTHORITY=/run/alice/xauth"));
  EXPECT_TRUE(has("XDG_RUNTIME_DIR=/run/user/4000000123"));
}

TEST(LaunchPreparationTest, SessionUserIdReadsLeadingDigits) {
  struct Case {
    const char* uid;
    unsigned int expected;
  };
  // A number too large for the type is clamped, not wrapped: 99999999999 gives 4294967295, where
  // taking it modulo 2^32 would give 1215752191. Text without leading digits gives 0.
  const Case cases[] = {{"1000", 1000}, {"1000abc", 1000}, {"abc", 0}, {"", 0}, {"99999999999", 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(SessionUserId(qxagent::Json(qxagent::Json::object{{"uid", c.uid}})), c.expected);
  }
}

}  // namespace
}  // namespace process_tools
