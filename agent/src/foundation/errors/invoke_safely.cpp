#include "foundation/errors/invoke_safely.h"

#include <cstdio>
#include <exception>

#include "foundation/errors/errors.h"
#include "foundation/log/log_escape.h"
#include "foundation/log/logger.h"

namespace qxagent {

bool InvokeSafely(const bool& fallback, std::function<bool()> fn) {
  try {
    return fn();
  } catch (const qxerrors::quorvex_error& error) {
    QXLOG(qxlogger::TL::Error, "EXCEPTION. {}. Code: {}", error.what(), error.GetCode());
    // The text may carry what a server or a file held: written as the log writes it.
    std::fprintf(stderr, "%s\n", qxlogger::LogEscaped(error.what()).c_str());
    std::fflush(stderr);
  } catch (const std::exception& error) {
    QXLOG(qxlogger::TL::Error, "EXCEPTION. {}", error.what());
  }
  return fallback;
}

}  // namespace qxagent
