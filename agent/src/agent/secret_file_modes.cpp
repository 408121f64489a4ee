/*
 * Names the files that hold secrets and logs an error for each regular file among them whose mode
 * lets everyone read or write it.
 */
#include "agent/secret_file_modes.h"

#include <sys/stat.h>

#include "foundation/log/logger.h"

namespace qxagent {

std::vector<std::filesystem::path> SecretFilesOf(const std::filesystem::path& cfg_folder,
                                                 const std::filesystem::path& config_file) {
  return {cfg_folder / "private_key.pem", config_file};
}

int LogSecretFilesOpenToEveryone(const std::vector<std::filesystem::path>& files) {
  int logged = 0;
  for (const std::filesystem::path& file : files) {
    struct stat status {};
    // stat follows links, so a link is judged by its target.
    if (file.empty() || ::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      continue;
    }
    // 0644 has the others' read bit and is logged; 0640 passes.
    if ((status.st_mode & (S_IROTH | S_IWOTH)) != 0) {
      QXLOG(qxlogger::TL::Error,
            "Secret file {} is open to every user (mode {:04o}); it should be readable by root only",
            file.string(), status.st_mode & 07777);
      ++logged;
    }
  }
  return logged;
}

}  // namespace qxagent
