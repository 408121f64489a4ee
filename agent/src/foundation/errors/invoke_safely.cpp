#include "foundation/errors/invoke_safely.h"

#include <cstdio>
#include <exception>

#include "foundation/errors/errors.h"
#include "foundation/log/logger.h"

namespace qxagent {

bool InvokeSafely(const bool& fallback, std::function<bool()> fn) {
  try {
    return fn();
  } catch (const qxerrors::quorvex_error& error) {
    QXLOG(qxlogger::TL::Error, "EXCEPTION. {}. Code: {}", error.what(), error.GetCode());
    std::fprintf(stderr, "%s\n", error.what());
    std::fflush(stderr);
  } catch (const std::exception& error) {
    QXLOG(qxlogger::TL::Error, "EXCEPTION. {}", error.what());
  }
  return fallback;
}

}  // namespace qxagent
