// Reading the output pipes of a child.
//
// A hang-up is not the end: the pipe may still hold what the child wrote before it exited, so reading
// goes on until read reports end of file. A cancel ends the reading at once with whatever the pipe holds
// at that moment, so that a background process which inherited the pipe and keeps it open (or keeps
// writing) cannot hold the reader.
#pragma once

#include <string>
#include <vector>

namespace process_tools::unix_like {

enum class ReadOutcome {
  Data,    // bytes were appended
  End,     // end of file
  Again,   // nothing there now (a non-blocking pipe) or interrupted: poll and read again
  Failed,  // a read error, logged "Read pipe failed with error {}" (level Info)
};

// One read of up to 64 KiB from `fd`, appended to `out`.
ReadOutcome ReadOnce(int fd, std::string& out);

// Appends what the pipe holds now, without waiting for more.
void ReadWhatIsThere(int fd, std::string& out);

// Reads `fd` until end of file, a read error or `cancel_fd` (an eventfd) becoming readable, on the
// calling thread. Returns every byte read.
std::vector<unsigned char> ReadPipeToEnd(int fd, int cancel_fd);

// Makes `event_fd` readable for every reader waiting on it.
void SignalCancel(int event_fd);

}  // namespace process_tools::unix_like
