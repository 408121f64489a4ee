#include "processes/linux/process_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace process_tools::unix_like {

namespace {

// Whether /proc/<name>/stat shows a process of `group` that has not ended. A process that is gone by the
// time it is read does not count.
bool IsLiveMember(const char* name, pid_t group) {
  const std::string path = std::string("/proc/") + name + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char text[512];
  ssize_t count = 0;
  do {
    count = ::read(fd, text, sizeof(text) - 1);
  } while (count < 0 && errno == EINTR);
  ::close(fd);
  if (count <= 0) {
    return false;
  }
  text[count] = '\0';
  // The command name is in parentheses and may hold anything, so the fields are read after the last ')'.
  const char* close = std::strrchr(text, ')');
  char state = '?';
  int parent = 0;
  int process_group = 0;
  if (close == nullptr || std::sscanf(close + 1, " %c %d %d", &state, &parent, &process_group) != 3) {
    return false;
  }
  return process_group == group && state != 'Z' && state != 'X';
}

}  // namespace

bool GroupHasLiveMembers(pid_t group) {
  // -1 and 0 are no groups to kill(): they would name every process, or the caller's own group.
  if (group <= 1) {
    return false;
  }
  if (::kill(-group, 0) != 0 && errno == ESRCH) {
    return false;
  }
  DIR* folder = ::opendir("/proc");
  if (folder == nullptr) {
    return true;
  }
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      break;
    }
    if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') {
      found = IsLiveMember(entry->d_name, group);
    }
  }
  ::closedir(folder);
  return found;
}

}  // namespace process_tools::unix_like
