// IdHolder: one identity of the agent, read from its file: the agent id from "agent_id.txt"
// or the organisation id from "org_id.txt", both in the configuration folder.
//
// Both ids are sent to the server, so a file is read only when it is a regular file of root or the agent's
// user with no second name, never through a symbolic link, and its content, without the blanks and line
// breaks around it, must have the id's form: the agent id 1 to 64 letters, digits, '-', '_' or '.' (the
// agent writes a UUID); the organisation id at most 256 bytes of UTF-8 without control characters. A
// refused file is left as it is, and its text is never used.
//
// Threads:   GetId may run on any number of threads at once; the id never changes after construction.
// Ownership: made and shared by the settings manager; users may keep the holder (or a getter bound to
//            it) for as long as they like.
// Errors:    the constructor raises the errors of ReadTrustedFile (kCannotOpenFileForReading to
//            kFailedReadAttempt; a refused file or content gives kCannotOpenFileForReading with the
//            reason in words) and, when it makes the file, of WriteFileAtomically
//            (kCannotOpenFileForWriting to kFailedWriteAttempt). Nothing is raised afterwards.
// Blocking:  the constructor reads (and may write) one small file.
#pragma once

#include <filesystem>
#include <string>

namespace qxagent {

class IdHolder {
 public:
  // With `create` the file holds the agent id, and a missing or empty file first gets a new random UUID
  // (36 characters, no line break); without it, the organisation id.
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
