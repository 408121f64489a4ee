// Inner steps of file_io.cpp, apart so that tests can drive them with streams that misbehave on demand.
#pragma once

#include <cstdio>
#include <string>

namespace qxagent::detail {

// The whole contents of an open stream, measured from its end and read from its start, as ReadWholeFile
// describes. Raises kFailedToGetFileSize, kFailedToReadFile or kFailedReadAttempt; the stream stays open.
std::string ReadWholeStream(std::FILE* stream);

}  // namespace qxagent::detail
