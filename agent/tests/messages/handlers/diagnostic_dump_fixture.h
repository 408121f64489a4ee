// The fixture of the diagnostic dump tests: the agent's folders under a temporary root, the real zip
// program, and helpers that make, read and compare archives.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json/json.h"
#include "foundation/settings/agent_settings_manager.h"
#include "foundation/text/base64.h"
#include "messages/handlers/diagnostic_dump.h"
#include "processes/zip_archive.h"
#include "support/log_capture.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

namespace qxtest::dump {

namespace fs = std::filesystem;
using qxagent::Json;
using qxtest::ShellQuote;

inline constexpr char kArchivedLog[] = "quorvex_agent_2024-01-02_03-04-05.zip";

inline std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  // Through a pointer: tens of MiB are made, and in the unoptimized test build an index is a call per byte.
  char* const out = bytes.data();
  for (std::size_t i = 0; i < size; i += 4) {
    const std::uint32_t word = random();
    for (std::size_t j = 0; j < 4 && i + j < size; ++j) {
      out[i + j] = static_cast<char>((word >> (8 * j)) & 0xff);
    }
  }
  return bytes;
}

inline void PutLittleEndian(std::string& bytes, std::uint32_t value, int count) {
  for (int i = 0; i < count; ++i) {
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }
}

// The end of an archive as a dump build leaves it, for a directory that starts at `offset`: a central
// directory naming the folder "logs/", and the end record carrying the build's mark as its comment.
inline std::string MarkedTail(std::uint64_t offset) {
  std::string directory("PK\x01\x02", 4);
  directory.append(24, '\0');
  PutLittleEndian(directory, 5, 2);  // the name's length
  directory.append(12, '\0');
  PutLittleEndian(directory, 0, 4);  // where the entry's own header would be
  directory += "logs/";
  std::string tail = directory;
  tail.append("PK\x05\x06", 4);
  PutLittleEndian(tail, 0, 4);  // this disk, and the directory's
  PutLittleEndian(tail, 1, 2);
  PutLittleEndian(tail, 1, 2);
  PutLittleEndian(tail, static_cast<std::uint32_t>(directory.size()), 4);
  PutLittleEndian(tail, static_cast<std::uint32_t>(offset), 4);
  PutLittleEndian(tail, static_cast<std::uint32_t>(qxagent::kDumpArchiveMark.size()), 2);
  tail += qxagent::kDumpArchiveMark;
  return tail;
}

inline std::size_t MarkedTailSize() {
  return MarkedTail(0).size();
}

// The bytes of an archive the dump check takes for a built one, `size` long: random bytes, then the
// marked tail.
inline std::string MarkedArchiveBytes(std::size_t size, unsigned seed) {
  const std::size_t body = size - MarkedTailSize();
  return RandomBytes(body, seed) + MarkedTail(body);
}

// A sparse file of `size` bytes that the dump check takes for a built archive: a hole, then the marked
// tail, which is returned; of the mode a build gives its archive.
inline std::string WriteSparseMarkedArchive(const fs::path& path, std::uint64_t size) {
  const std::uint64_t body = size - MarkedTailSize();
  const std::string tail = MarkedTail(body);
  std::ofstream(path, std::ios::binary).flush();
  fs::resize_file(path, body);
  std::ofstream(path, std::ios::binary | std::ios::app) << tail;
  EXPECT_EQ(fs::file_size(path), size);
  EXPECT_EQ(::chmod(path.c_str(), 0640), 0);
  return tail;
}

inline std::string BytesOf(const Json& answer) {
  const std::vector<unsigned char> bytes = qxagent::Base64Decode(answer["data"].string_value());
  return std::string(bytes.begin(), bytes.end());
}

// Every path below `root` with a fingerprint of what it holds, to show that nothing else changed.
inline std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    entries[relative] = entry.is_regular_file()
                            ? std::to_string(std::hash<std::string>()(qxtest::ReadFile(entry.path())))
                            : std::string("folder");
  }
  return entries;
}

inline std::vector<std::string> ZipEntries(const fs::path& archive) {
  return qxtest::SplitLines(qxtest::RunShell("zipinfo -1 " + ShellQuote(archive.string())).output);
}

inline bool ZipTestPasses(const fs::path& archive) {
  return qxtest::RunShell("unzip -tqq " + ShellQuote(archive.string()) + " >/dev/null 2>&1").exit_code == 0;
}

// Gives `folder` and every folder below it the mode a build gives its folders, and the files the mode a
// build gives its copies (0640 at most), as a build cut short leaves them.
inline void MakeBuildTree(const fs::path& folder) {
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0) << folder.string();
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_symlink()) {
      continue;
    }
    ASSERT_EQ(::chmod(entry.path().c_str(), entry.is_directory() ? 0700 : 0640), 0) << entry.path().string();
  }
}

// The agent's folders under a temporary root, as the configuration file names them: logs with the current
// log, an archived log, a sub-folder and a file of another kind; states (under the data folder) with two
// state files and the messages folder.
class DiagnosticDumpTest : public qxtest::TempDirTest {
 protected:
  void SetUp() override {
    dir_.Write("cfg/agent_id.txt", "agent-1");
    dir_.Write("cfg/org_id.txt", "org-1");
    dir_.Write("logs/quorvex_agent.log", log_text_);
    dir_.Write(std::string("logs/") + kArchivedLog, archived_log_);
    dir_.Write("logs/sub/inner.log", "not taken");
    dir_.Write("logs/notes.txt", "not taken");
    dir_.Write("data/states/agent_state.json", R"({"a": 1})");
    dir_.Write("data/states/rules.json", R"({"eTag": "r-1"})");
    dir_.Write("data/states/messages/msg_1.json", "{}");
    fs::create_directories(dumps_);
    settings_ = MakeSettings();
  }

  // Writes `bytes` at `relative` below the temporary root with the mode a build gives its archive.
  fs::path WriteBuiltArchive(const std::string& relative, const std::string& bytes) const {
    const fs::path path = dir_.Write(relative, bytes);
    EXPECT_EQ(::chmod(path.c_str(), 0640), 0);
    return path;
  }

  // Settings from an "agent.cfg" with absolute folders; `overrides` replaces some of them.
  qxagent::AgentSettingsManager::Ptr MakeSettings(const Json::object& overrides = {}) {
    Json::object config{
        {"cfg_path", (root_ / "cfg").string()},   {"data_path", (root_ / "data").string()},
        {"logs_path", (root_ / "logs").string()}, {"states_path", (root_ / "data" / "states").string()},
        {"dumps_path", dumps_.string()},          {"loglevel", 0}};
    for (const auto& [key, value] : overrides) {
      config[key] = value;
    }
    const fs::path file = dir_.Write("agent.cfg", Json(config).dump());
    return qxagent::MakeAgentSettingsManager(file.string(), "{}");
  }

  static Json::object Request(const std::string& file, Json offset, Json length) {
    return {{"message_type", "DOWNLOAD_DMP_REQUEST"},
            {"file", file},
            {"start_offset", offset},
            {"length", length}};
  }

  Json Dump(const Json::object& request, process_tools::StopPendingFunc stop = {}) {
    return qxagent::ProcessDmpRequest(Json(request), settings_, std::move(stop), zip_);
  }

  // An error answer: the text, and nothing else but the echoes.
  static void ExpectRefusal(const Json& answer, const std::string& text) {
    EXPECT_EQ(answer["result"].string_value(), text);
    EXPECT_EQ(answer["length"], Json(0));
    EXPECT_EQ(answer["total_size"], Json(0));
    EXPECT_EQ(answer["data"], Json(""));
  }

  qxtest::LogCapture log_;
  const fs::path root_ = dir_.path();
  const fs::path dumps_ = root_ / "dumps";
  const std::string log_text_ = "line 1\nline 2\n";
  std::string archived_log_ = RandomBytes(3000, 7);
  qxagent::AgentSettingsManager::Ptr settings_;
  qxagent::ZipProgram zip_;
};

// The lines at level Error that hold `text`.
inline int ErrorLinesNaming(const qxtest::LogCapture& log, const std::string& text) {
  int count = 0;
  for (const qxtest::LogRecord& record : log->Records()) {
    count += record.level == qxlogger::TL::Error && record.text.find(text) != std::string::npos ? 1 : 0;
  }
  return count;
}

}  // namespace qxtest::dump
