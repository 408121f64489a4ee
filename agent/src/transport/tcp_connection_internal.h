// The decision step of TCPConnection::Wait, apart from the poll call so that every outcome (a failed
// poll included, which a test cannot provoke on a real socket) can be tested.
#pragma once

#include "transport/tcp_connection.h"

namespace qxagent::internal {

// The result of a poll for `requested` events on one descriptor: `poll_result` and, when it is -1,
// `error_number` (errno); `revents` as poll reported them. Logs the outcome; raises quorvex_error
// kSelectFailed ("Select operation failed. {}({})" with the system's message and the number) for a failure
// other than EINTR. POLLERR and POLLHUP count as ready, so that the next read or write reports the error.
TCPConnection::WaitResult InterpretWait(int poll_result, int error_number, short revents, short requested,
                                        long seconds);

}  // namespace qxagent::internal
