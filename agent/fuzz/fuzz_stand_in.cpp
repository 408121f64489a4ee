// The program the fuzz targets put where the agent runs a package tool; it executes and changes nothing.
// Called as "dpkg" or "rpm" (its file name) it prints the file named by its last argument, as those tools
// print what they read of a package ("dpkg --info", "dpkg --fsys-tarfile", "rpm -Kv"). Called by any other
// name it prints each of its arguments in hexadecimal on a line of its own, so that a target sees exactly
// how bash split and rewrote the command the agent built. Built without sanitizers and linked statically:
// it starts once per fuzzed input and its start-up is most of its cost.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace {

bool WriteAll(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, data, size);
    if (written <= 0) {
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

int PrintFile(const char* path) {
  const int file = ::open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return 2;
  }
  char buffer[65536];
  ssize_t count = 0;
  while ((count = ::read(file, buffer, sizeof buffer)) > 0) {
    if (!WriteAll(buffer, static_cast<std::size_t>(count))) {
      return 3;
    }
  }
  ::close(file);
  return count == 0 ? 0 : 2;
}

int PrintArguments(int argc, char** argv) {
  static const char kDigits[] = "0123456789abcdef";
  char line[8192];
  for (int i = 1; i < argc; ++i) {
    std::size_t used = 0;
    for (const char* c = argv[i]; *c != '\0'; ++c) {
      if (used + 3 > sizeof line) {
        if (!WriteAll(line, used)) {
          return 3;
        }
        used = 0;
      }
      const auto byte = static_cast<unsigned char>(*c);
      line[used++] = kDigits[byte >> 4];
      line[used++] = kDigits[byte & 0xf];
    }
    line[used++] = '\n';
    if (!WriteAll(line, used)) {
      return 3;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  const char* name = slash != nullptr ? slash + 1 : argv[0];
  if (std::strcmp(name, "dpkg") == 0 || std::strcmp(name, "rpm") == 0) {
    return argc > 1 ? PrintFile(argv[argc - 1]) : 2;
  }
  return PrintArguments(argc, argv);
}
