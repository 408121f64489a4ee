// IdHolder: one identity of the agent, the whole content of its file: the agent id from "agent_id.txt"
// or the organisation id from "org_id.txt", both in the configuration folder.
//
// The content is taken byte for byte, without any test of its form: a line break at the end of
// "org_id.txt" is part of the organisation id.
//
// Threads:   GetId may run on any number of threads at once; the id never changes after construction.
// Ownership: made and shared by the settings manager; users may keep the holder (or a getter bound to
//            it) for as long as they like.
// Errors:    the constructor raises the errors of ReadWholeFile (kCannotOpenFileForReading to
//            kFailedReadAttempt) and, when it makes the file, of WriteFileAtomically
//            (kCannotOpenFileForWriting to kFailedWriteAttempt). Nothing is raised afterwards.
// Blocking:  the constructor reads (and may write) one small file.
#pragma once

#include <filesystem>
#include <string>

namespace qxagent {

class IdHolder {
 public:
  // With `create`, a missing or empty file first gets a new random UUID (36 characters, no line break).
  // An empty file can only be left by an interrupted first start, and an empty id is useless to the
  // server. Processes that start for the first time at once publish one id between them: the file is
  // made under an exclusive lock on its folder and is never replaced once it holds an id. The folder is
  // not created. Without `create` the file must exist.
  IdHolder(const std::filesystem::path& path, bool create);
  // No file and the empty id: for the commands that must work on an install whose identity files are
  // missing or damaged (its removal), and must not make them.
  IdHolder() = default;

  std::string GetId() const { return id_; }

 private:
  // Constant after construction.
  std::string id_;
  const std::filesystem::path path_;
};

}  // namespace qxagent
