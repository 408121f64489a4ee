// Reading one output pipe of a child to its end.
//
// A hang-up is not the end: the pipe may still hold what the child wrote before it exited, so reading
// goes on until read reports end of file. A cancel event (an eventfd that becomes readable) ends the
// reading at once with whatever the pipe holds at that moment, so that a background process which
// inherited the pipe and keeps it open (or keeps writing) cannot hold the reader.
#pragma once

#include <vector>

namespace process_tools::unix_like {

// Reads `fd` until end of file, a read error (logged "Read pipe failed with error {}", level Info) or
// `cancel_fd` becoming readable. Returns every byte read.
std::vector<unsigned char> ReadPipeToEnd(int fd, int cancel_fd);

// Makes `event_fd` readable for every reader waiting on it.
void SignalCancel(int event_fd);

}  // namespace process_tools::unix_like
