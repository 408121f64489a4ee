// InvokeSafely: runs a step whose failure must be reported but must not end the caller.
//
// Threads: any thread.
// Errors:  every error of the std::exception family is logged at level Error and turned into the
//          fallback result; a quorvex_error's text also goes to standard error, whatever the log level,
//          so that it reaches a user at a console. Anything else thrown passes through.
#pragma once

#include <functional>

namespace qxagent {

// fn(), or `fallback` when it raises. Logs "EXCEPTION. {}. Code: {}" (text, decimal code) for a
// quorvex_error and "EXCEPTION. {}" for another std::exception.
bool InvokeSafely(const bool& fallback, std::function<bool()> fn);

}  // namespace qxagent
