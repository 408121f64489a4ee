// A small program driven by its arguments, for tests that need a child process to behave in a way no
// real program does on demand. The arguments are actions, done in order:
//
//   out TEXT         write TEXT to standard output          err TEXT       the same on standard error
//   out-bytes N      write N bytes ('a' to 'z' repeating) to standard output
//   echo-stdin       copy standard input to standard output until its end
//   ignore-stop      ignore SIGINT and SIGTERM
//   record-signals FILE   on SIGINT or SIGTERM append "INT" or "TERM" to FILE (then go on)
//   pgid             print "pid=P pgid=G sid=S uid=U"
//   close-stdin      close standard input
//   env              print the environment, one NAME=VALUE a line
//   fds              print the open descriptors, "fds=0,1,2"
//   signals          print "ignored=..." (signals whose disposition is SIG_IGN) and "blocked=..."
//   grandchild       start a child that keeps the standard streams and sleeps until killed;
//                    print "grandchild=PID"
//   daemon           the same, but the child leaves the process group for a session of its own (as a
//                    background service would); print "daemon=PID"
//   notify FIFO      write "pid=P pgid=G sid=S uid=U" as one line to FIFO (a test waiting on it learns
//                    that this point was reached, and by which process)
//   wait-fifo FIFO   open FIFO for reading (which waits for a writer) and read it to its end
//   sleep-ms N       sleep N milliseconds
//   sleep            sleep until killed
//   kill-self SIG    send signal SIG (a number) to itself
//   exit N           exit with status N (without it the program exits with 0)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

const char* g_record_file = nullptr;

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::_Exit(99);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void Print(const std::string& text) {
  WriteAll(1, text.data(), text.size());
}

void RecordSignal(int signal_number) {
  const int fd = ::open(g_record_file, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) {
    return;
  }
  const char* text = signal_number == SIGINT ? "INT\n" : "TERM\n";
  ::write(fd, text, std::strlen(text));
  ::close(fd);
}

std::string Identity() {
  return "pid=" + std::to_string(::getpid()) + " pgid=" + std::to_string(::getpgrp()) +
         " sid=" + std::to_string(::getsid(0)) + " uid=" + std::to_string(::getuid()) + "\n";
}

std::string OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return "fds=?\n";
  }
  std::vector<int> fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) {
      fds.push_back(fd);
    }
  }
  ::closedir(dir);
  std::string text = "fds=";
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // Two appends rather than `"," + std::to_string(...)`: g++ 12 at -O3 takes that operator+ for an
    // overlapping copy (-Werror=restrict).
    if (i > 0) {
      text += ',';
    }
    text += std::to_string(fds[i]);
  }
  return text + "\n";
}

std::string SignalState() {
  std::string ignored = "ignored=";
  std::string blocked = "blocked=";
  sigset_t mask;
  ::sigprocmask(SIG_SETMASK, nullptr, &mask);
  for (int signal_number = 1; signal_number < 32; ++signal_number) {
    struct sigaction action;
    if (::sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      ignored += std::to_string(signal_number) + ",";
    }
    if (::sigismember(&mask, signal_number) == 1) {
      blocked += std::to_string(signal_number) + ",";
    }
  }
  return ignored + "\n" + blocked + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string action = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (action == "out" || action == "err") {
      WriteAll(action == "out" ? 1 : 2, value, std::strlen(value));
      ++i;
    } else if (action == "out-bytes") {
      const long count = std::atol(value);
      std::string block(65536, 'a');
      for (std::size_t j = 0; j < block.size(); ++j) {
        block[j] = static_cast<char>('a' + j % 26);
      }
      for (long left = count; left > 0;) {
        const long now = left < static_cast<long>(block.size()) ? left : static_cast<long>(block.size());
        WriteAll(1, block.data(), static_cast<std::size_t>(now));
        left -= now;
      }
      ++i;
    } else if (action == "echo-stdin") {
      char buffer[65536];
      for (;;) {
        const ssize_t count = ::read(0, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) {
          continue;
        }
        if (count <= 0) {
          break;
        }
        WriteAll(1, buffer, static_cast<std::size_t>(count));
      }
    } else if (action == "ignore-stop") {
      ::signal(SIGINT, SIG_IGN);
      ::signal(SIGTERM, SIG_IGN);
    } else if (action == "record-signals") {
      g_record_file = value;
      ::signal(SIGINT, RecordSignal);
      ::signal(SIGTERM, RecordSignal);
      ++i;
    } else if (action == "pgid") {
      Print(Identity());
    } else if (action == "close-stdin") {
      ::close(0);
    } else if (action == "env") {
      for (char** entry = environ; *entry != nullptr; ++entry) {
        Print(std::string(*entry) + "\n");
      }
    } else if (action == "fds") {
      Print(OpenDescriptors());
    } else if (action == "signals") {
      Print(SignalState());
    } else if (action == "grandchild" || action == "daemon") {
      // The parent goes on only once the child has its session, so that a stop of the parent's group
      // that follows can never reach it.
      int ready[2];
      if (::pipe(ready) != 0) {
        return 97;
      }
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(ready[0]);
        if (action == "daemon") {
          ::setsid();
        }
        ::close(ready[1]);
        for (;;) {
          ::pause();
        }
      }
      ::close(ready[1]);
      char byte;
      while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::close(ready[0]);
      Print(action + "=" + std::to_string(pid) + "\n");
    } else if (action == "notify") {
      const int fd = ::open(value, O_WRONLY);
      if (fd >= 0) {
        const std::string line = Identity();
        WriteAll(fd, line.data(), line.size());
        ::close(fd);
      }
      ++i;
    } else if (action == "wait-fifo") {
      const int fd = ::open(value, O_RDONLY);
      for (char buffer[64]; fd >= 0;) {
        const ssize_t count = ::read(fd, buffer, sizeof(buffer));
        if (count == 0 || (count < 0 && errno != EINTR)) {
          ::close(fd);
          break;
        }
      }
      ++i;
    } else if (action == "sleep-ms") {
      ::usleep(static_cast<useconds_t>(std::atol(value)) * 1000);
      ++i;
    } else if (action == "sleep") {
      for (;;) {
        ::pause();
      }
    } else if (action == "kill-self") {
      ::kill(::getpid(), std::atoi(value));
      ++i;
    } else if (action == "exit") {
      exit_code = std::atoi(value);
      ++i;
      break;
    } else {
      std::fprintf(stderr, "fake_program: unknown action %s\n", action.c_str());
      return 98;
    }
  }
  return exit_code;
}
