// Boost.Asio orders its handler calls with std::atomic_thread_fence, which ThreadSanitizer cannot follow
// and g++ reports as an error under -Werror. Here one thread both runs the context and calls the handler,
// so the fence orders nothing that the sanitizer needs to see. The pragma comes before every include so
// that it covers the headers that hold the fence.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "core/stop_signal_waiter.h"

#include <csignal>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "foundation/log/logger.h"

namespace qxagent {

void RunStopHandler(bool /*serviceMode*/) {
  boost::asio::io_context io;
  QXLOG(qxlogger::TL::Info, "Run stop handler");
  // Declared after the context, so that it is destroyed first and the signals' default comes back
  // before the context goes.
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait(std::bind(&OnStopSignal, std::placeholders::_1, std::placeholders::_2));
  QXLOG(qxlogger::TL::Debug, "Run stop handler. after async_wait");
  io.run();
  QXLOG(qxlogger::TL::Info, "Run stop handler. after io.run");
}

void OnStopSignal(const boost::system::error_code& error, int signalNumber) {
  QXLOG(qxlogger::TL::Info, "Signal {} handled, err: {}", signalNumber, error.value());
}

}  // namespace qxagent
