// Reading the output pipes of a child.
//
// A hang-up is not the end: the pipe may still hold what the child wrote before it exited, so reading
// goes on until read reports end of file. A cancel ends the reading at once with whatever the pipe holds
// at that moment, so that a background process which inherited the pipe and keeps it open (or keeps
// writing) cannot hold the reader.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace process_tools::unix_like {

// What one output stream gave, kept up to `cap` bytes. Bytes past the cap are read all the same and
// thrown away (and `cut` is set), so that the pipe keeps draining and the writer is never held by us;
// the text's capacity never grows past the cap either.
struct CappedOutput {
  std::size_t cap = std::numeric_limits<std::size_t>::max();
  std::string text;
  bool cut = false;

  void Append(const char* bytes, std::size_t count);
};

enum class ReadOutcome {
  Data,    // bytes were appended
  End,     // end of file
  Again,   // nothing there now (a non-blocking pipe) or interrupted: poll and read again
  Failed,  // a read error, logged "Read pipe failed with error {}" (level Info)
};

// One read of up to 64 KiB from `fd`, appended to `out` (Data also when every byte was past the cap).
ReadOutcome ReadOnce(int fd, CappedOutput& out);

// Appends what the pipe holds now, without waiting for more.
void ReadWhatIsThere(int fd, CappedOutput& out);

// Reads `fd` until end of file, a read error or `cancel_fd` (an eventfd) becoming readable, on the
// calling thread. Returns every byte read.
std::vector<unsigned char> ReadPipeToEnd(int fd, int cancel_fd);

// Makes `event_fd` readable for every reader waiting on it.
void SignalCancel(int event_fd);

}  // namespace process_tools::unix_like
