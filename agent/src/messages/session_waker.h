// SessionWaker: a subscriber of "WaitHandshake" that runs a function each time the event is reset, that
// is each time the server accepts a session. Queues that retry refused sends only on a period register
// one, so that what was made while the agent was offline goes out as soon as a session is accepted.
//
// Threads:   the function runs on the thread that reset the event, with the processor lock held: it must
//            only wake a worker, never send or wait.
// Ownership: the processor holds its subscribers weakly: whoever registers the waker keeps it.
// Errors:    nothing raises; an exception of the function reaches the processor, which logs it.
#pragma once

#include <functional>
#include <memory>

#include "messages/message_handler.h"

namespace qxagent {

std::shared_ptr<IMessageHandler> MakeSessionWaker(std::function<void()> on_session_accepted);

}  // namespace qxagent
