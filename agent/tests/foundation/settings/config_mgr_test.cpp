/*
 * Checks how configuration is loaded, looked up and judged. A key path is split at backslashes and
 * walked through nested objects, and a path that leads nowhere gives the caller's default.
 * MakeConfigMgr tries the named file first and turns to a default text if the file cannot be used,
 * keeping the reason in GetLoadError; the loading methods beneath it throw instead.
 * FindConfigFileFault is stricter: it describes in words why a file is unfit, including values of
 * the wrong type that the loader accepts.
 */
#include "foundation/settings/config_mgr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/qx_error.h"
#include "support/temp_dir.h"

namespace qxagent {
namespace {

// The files in the tests use other levels, so reading 1 shows that this text was used.
const char kDefaultText[] = R"({"loglevel": 1})";

// With no file named there is nothing to fall back from, so the load error has to be empty.
std::shared_ptr<ConfigMgr> ConfigFromText(const std::string& text) {
  auto config = MakeConfigMgr("", text);
  EXPECT_TRUE(config->GetLoadError().empty());
  return config;
}

TEST(ConfigMgrTest, KeyPathsWalkNestedObjectsAndNameNothingThroughANonObject) {
  const auto config = ConfigFromText(R"({
    "loglevel": 2,
    "proxy": {"url": "http://proxy:3128", "use_proxy": null, "deep": {"x": 1}},
    "text_proxy": "plain",
    "list": [1, 2],
    "": {"": "empty-named"},
    "a": {"": {"b": 7}}
  })");
  // A text that none of the members holds, so getting it back means that nothing was found.
  const Json fallback("DEFAULT");
  const Json proxy = Json::parse(R"({"url": "http://proxy:3128", "use_proxy": null, "deep": {"x": 1}})");
  struct Case {
    const char* name;
    std::string key_path;
    Json expected;
  };
  // A backslash ends a part, so "proxy\" has one part and names the object itself. In "a\\b" the
  // parts are "a", an empty one and "b", which leads to 7. A lone backslash is one empty part and
  // finds the member with the empty name, while an empty path has no parts and finds nothing. If
  // parts are left over at a text, number or array, the default is returned, even for index 0 of a
  // list.
  const std::vector<Case> cases = {
      {"top-level number", "loglevel", Json(2)},
      {"nested text", "proxy\\url", Json("http://proxy:3128")},
      {"explicit null is a value, not the default", "proxy\\use_proxy", Json()},
      {"missing nested member", "proxy\\missing", fallback},
      {"missing top-level member", "missing", fallback},
      {"three levels", "proxy\\deep\\x", Json(1)},
      {"an object itself", "proxy", proxy},
      {"trailing backslash adds no part", "proxy\\", proxy},
      {"a text with parts left names nothing", "text_proxy\\url", fallback},
      {"a text with a trailing backslash is the text", "text_proxy\\", Json("plain")},
      {"a number with parts left names nothing", "loglevel\\x\\y", fallback},
      {"an array with parts left names nothing", "list\\0", fallback},
      {"a text two levels down with parts left", "proxy\\url\\host", fallback},
      {"two backslashes name the empty member", "a\\\\b", Json(7)},
      {"a lone backslash is one empty part", "\\", Json::parse(R"({"": "empty-named"})")},
      {"empty key path", "", fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config->GetValue(c.key_path, fallback), c.expected)
        << config->GetValue(c.key_path, fallback).dump();
    // FindValue must agree with GetValue: a null pointer where the default was given, and a
    // pointer to a null value for the explicit null.
    const Json* found = config->FindValue(c.key_path);
    if (c.expected == fallback) {
      EXPECT_EQ(found, nullptr);
    } else {
      // Ends the test here on failure, since the next line follows the pointer.
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*found, c.expected);
    }
  }
}

// "proxy": "yes" once forced a proxy at host "yes" and gave children http_proxy=yes: neither proxy key
// may read the text that stands where the proxy object belongs. The control has the object.
TEST(ConfigMgrTest, AProxyTextGivesTheDefaultForBothProxyKeys) {
  const Json fallback("DEFAULT");
  const auto broken = ConfigFromText(R"({"proxy": "yes"})");
  EXPECT_EQ(broken->GetValue("proxy\\use_proxy", fallback), fallback);
  EXPECT_EQ(broken->GetValue("proxy\\url", fallback), fallback);
  // Asked for by its own name the text is still found; it is only the way through it that is
  // closed.
  EXPECT_EQ(broken->GetValue("proxy", fallback), Json("yes"));
  const auto control = ConfigFromText(R"({"proxy": {"use_proxy": "yes", "url": "http://127.0.0.1:3128"}})");
  EXPECT_EQ(control->GetValue("proxy\\use_proxy", fallback), Json("yes"));
  EXPECT_EQ(control->GetValue("proxy\\url", fallback), Json("http://127.0.0.1:3128"));
}

// GetPath treats null like an absent key, whereas GetValue returns the null. A number or an object
// counts as present and gives an empty path, so callers can receive an empty path despite passing
// a default.
TEST(ConfigMgrTest, GetPathUsesTheDefaultOnlyForAnAbsentOrNullValue) {
  const auto config = ConfigFromText(R"({"null": null, "empty": "", "number": 5, "object": {"a": "b"},
                                         "path": "/srv/agent"})");
  const std::filesystem::path fallback = "/default/folder";
  struct Case {
    const char* key;
    std::filesystem::path expected;
  };
  for (const Case& c : std::vector<Case>{{"absent", fallback},
                                         {"null", fallback},
                                         {"empty", ""},
                                         {"number", ""},
                                         {"object", ""},
                                         {"path", "/srv/agent"}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(config->GetPath(c.key, fallback), c.expected);
  }
}

class ConfigFileTest : public qxtest::TempDirTest {};

// Three outcomes can be told apart by the level: 1 means the default text was used, 2 that the
// file was, and 0 that the file was used but has no level.
TEST_F(ConfigFileTest, FileThatCannotBeUsedFallsBackToTheDefaultTextAndKeepsTheReason) {
  std::filesystem::create_directories(dir_.path() / "a_folder");
  struct Case {
    const char* name;
    std::string file;          // relative to the temporary folder; empty for no file at all
    const char* content;       // nullptr: the file is not written
    int loglevel;              // "loglevel" read with a null default
    std::string error_prefix;  // start of GetLoadError(); empty when the file is used
  };
  // An array or a number is valid JSON, so it counts as a usable file without members and leaves
  // no error. A comment line, an empty file or trailing garbage is not JSON and brings in the
  // default text. For the folder the expected start is cut to "Failed to", so it holds whether
  // opening or parsing is what fails.
  const std::vector<Case> cases = {
      {"no file named", "", nullptr, 1, ""},
      {"missing file", "missing.cfg", nullptr, 1, "Failed to open configuration file"},
      {"object", "agent.cfg", R"({"loglevel": 2, "proxy": {"url": "http://p"}})", 2, ""},
      {"object without loglevel", "agent.cfg", R"({"logs_path": "/l"})", 0, ""},
      {"array gives an empty configuration", "agent.cfg", "[1, 2]", 0, ""},
      {"number gives an empty configuration", "agent.cfg", "42", 0, ""},
      {"comment line", "agent.cfg", "// the agent\n{\"loglevel\": 2}", 1,
       "Failed to parse configuration file("},
      {"empty file", "agent.cfg", "", 1, "Failed to parse configuration file("},
      {"trailing garbage", "agent.cfg", R"({"loglevel": 2} x)", 1, "Failed to parse configuration file("},
      {"a folder", "a_folder", nullptr, 1, "Failed to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file;
    // The empty name has to stay empty: joined to the temporary folder it would name that folder
    // instead of no file.
    if (!c.file.empty()) {
      file = (dir_.path() / c.file).string();
      if (c.content != nullptr) {
        dir_.Write(c.file, c.content);
      }
    }
    const auto config = MakeConfigMgr(file, kDefaultText);
    // A missing level gives the null default, whose int_value() is 0.
    EXPECT_EQ(config->GetValue("loglevel", Json()).int_value(), c.loglevel);
    if (c.error_prefix.empty()) {
      EXPECT_EQ(config->GetLoadError(), "");
    } else {
      EXPECT_EQ(config->GetLoadError().rfind(c.error_prefix, 0), 0u) << config->GetLoadError();
      // Nothing of the broken file leaks into the fallback.
      EXPECT_EQ(config->FindValue("proxy"), nullptr);
      EXPECT_EQ(config->FindValue("logs_path"), nullptr);
    }
  }
}

TEST_F(ConfigFileTest, LoadErrorsCarryTheirCodesAndLeaveNoMembers) {
  ConfigMgr config;
  // A member is loaded before each failing call, so that one left over from an earlier load would
  // be noticed.
  config.LoadText(R"({"kept": 1})");
  // Broken text passed in directly carries the code for opening, not the one for parsing, which is
  // used for a broken file further down.
  EXPECT_QX_ERROR(config.LoadText("{"), qxerrors::kFailedToOpenConfigurationFile);
  EXPECT_EQ(config.FindValue("kept"), nullptr);

  config.LoadText(R"({"kept": 1})");
  EXPECT_QX_ERROR(config.LoadFile((dir_.path() / "missing.cfg").string()),
                  qxerrors::kFailedToOpenConfigurationFile);
  EXPECT_EQ(config.FindValue("kept"), nullptr);

  config.LoadText(R"({"kept": 1})");
  const auto broken = dir_.Write("broken.cfg", R"({"loglevel": )");
  EXPECT_QX_ERROR(config.LoadFile(broken.string()), qxerrors::kFailedToParseConfigurationFile);
  EXPECT_EQ(config.FindValue("kept"), nullptr);
  // That this call throws was established above; here the message is what counts.
  try {
    config.LoadFile(broken.string());
  } catch (const qxerrors::quorvex_error& error) {
    // The parser's own explanation fills the placeholder.
    const std::string text = error.what();
    EXPECT_EQ(text.rfind("Failed to parse configuration file(", 0), 0u) << text;
    // Longer than the message with empty parentheses, so some explanation must stand between them.
    EXPECT_GT(text.size(), std::string("Failed to parse configuration file()").size()) << text;
    EXPECT_EQ(text.back(), ')');
  }
}

TEST_F(ConfigFileTest, DefaultTextIsParsedOnlyWhenTheFileCannotBeUsed) {
  // The default text is the last resort, so when it is broken as well the error reaches the
  // caller.
  EXPECT_QX_ERROR(MakeConfigMgr("", "{not json"), qxerrors::kFailedToOpenConfigurationFile);
  EXPECT_QX_ERROR(MakeConfigMgr((dir_.path() / "missing.cfg").string(), "{not json"),
                  qxerrors::kFailedToOpenConfigurationFile);

  const auto file = dir_.Write("agent.cfg", R"({"loglevel": 3})");
  // The broken default goes unnoticed because the file is usable. A mistake in the built-in text
  // would thus show only on a start that needs it.
  const auto config = MakeConfigMgr(file.string(), "{not json");
  EXPECT_EQ(config->GetValue("loglevel", Json()).int_value(), 3);
}

// What the service refuses to run on: every key the agent reads, at the type its reader takes, or null.
TEST_F(ConfigFileTest, FaultNamesTheFileProblemOrTheFirstKnownKeyOfAnotherType) {
  struct Case {
    const char* text;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {R"({})", ""},
      {R"({"loglevel": 2, "max_log_file_size_mb": 1.5, "proxy": {"url": "http://p:1", "use_proxy": "yes"},
           "logs_path": "/l", "test_version": "1.2", "unknown": [1], "data_path": null})",
       ""},
      {"", "it is not JSON: "},
      {"{", "it is not JSON: "},
      {"[1,2]", "it is not a JSON object"},
      {"7", "it is not a JSON object"},
      {R"({"logs_path": 5})", R"("logs_path" must be the path of a folder, not a number)"},
      {R"({"downloads_path": ["/d"]})", R"("downloads_path" must be the path of a folder, not an array)"},
      {R"({"logs_path": ""})", R"("logs_path" must be the path of a folder, not the empty text)"},
      {R"({"data_path": "/a\u0000b"})",
       R"("data_path" must be the path of a folder, not a text holding a NUL byte)"},
      {R"({"loglevel": "2"})", R"("loglevel" must be a number, not a text)"},
      {R"({"retention_count": true})", R"("retention_count" must be a number, not a boolean)"},
      {R"({"proxy": "http://p:1"})", R"("proxy" must be an object, not a text)"},
      {R"({"proxy": {"use_proxy": true}})", R"("proxy.use_proxy" must be a text, not a boolean)"},
      {R"({"proxy": {"url": 8080}})", R"("proxy.url" must be a text, not a number)"},
      {R"({"test_version": {}})", R"("test_version" must be a text, not an object)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::filesystem::path file = dir_.Write("agent.cfg", c.text);
    const std::string fault = qxagent::FindConfigFileFault(file.string());
    // The test for empty has to come first, because back() must not be called on an empty string.
    // With nothing expected the first check below holds for any fault, so the second is the one
    // that demands none.
    if (c.fault.empty() || c.fault.back() == ' ') {
      EXPECT_EQ(fault.substr(0, c.fault.size()), c.fault);
      EXPECT_EQ(fault.empty(), c.fault.empty()) << fault;
    } else {
      EXPECT_EQ(fault, c.fault);
    }
  }
  EXPECT_EQ(qxagent::FindConfigFileFault((dir_.path() / "missing.cfg").string()), "it does not exist");
  EXPECT_EQ(qxagent::FindConfigFileFault(dir_.path().string()), "it is a folder");
  // Neither may hang the start or fill the memory.
  const std::filesystem::path fifo = dir_.path() / "fifo.cfg";
  // Opening a FIFO to read waits until someone writes, and /dev/zero never ends, so the kind of
  // file must be known before its content is read.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(qxagent::FindConfigFileFault(fifo.string()), "it is not a regular file");
  EXPECT_EQ(qxagent::FindConfigFileFault("/dev/zero"), "it is not a regular file");
  // The loader refuses the FIFO as well and goes on with the text it was given, instead of
  // waiting.
  EXPECT_EQ(qxagent::MakeConfigMgr(fifo.string(), "{}")->GetLoadError(), "Failed to open configuration file");
  // The 1048576 letters and 9 characters around them make 1048585 bytes, just over the limit. The
  // text is valid JSON, so its size is the one thing wrong with it.
  const std::string big = "{\"a\": \"" + std::string(1 << 20, 'x') + "\"}";
  EXPECT_EQ(qxagent::FindConfigFileFault(dir_.Write("big.cfg", big).string()),
            "it is larger than 1048576 bytes");
}

TEST(ConfigMgrTest, DefaultConfigPathIsAgentCfgInTheBuiltInFolder) {
  EXPECT_EQ(DefaultConfigPath(), std::filesystem::path("/var/opt/quorvex/agent.cfg"));
}

}  // namespace
}  // namespace qxagent
