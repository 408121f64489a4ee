// EXPECT_QX_ERROR(statement, code): the statement throws qxerrors::quorvex_error with that code.
#pragma once

#include <gtest/gtest.h>

#include "foundation/errors/errors.h"

// Runs the statement once inside a try block and lets the flag tell a throw from a quiet return.
// The quorvex_error handler stands first, since a std::exception handler before it would catch any
// type derived from that class. A std::runtime_error thus gives one failure, "got another
// exception", and sets the flag, so that "nothing thrown" is not added to it. A type outside both
// handlers leaves the macro. Failures are non-fatal and the test goes on. The do/while makes the
// macro one statement, usable under an if without braces.
#define EXPECT_QX_ERROR(statement, expected_code)                                                          \
  do {                                                                                                     \
    bool qx_thrown_ = false;                                                                               \
    try {                                                                                                  \
      statement;                                                                                           \
    } catch (const ::qxerrors::quorvex_error& qx_error_) {                                                 \
      qx_thrown_ = true;                                                                                   \
      EXPECT_EQ(qx_error_.GetCode(), static_cast<int>(expected_code)) << "what(): " << qx_error_.what();   \
    } catch (const std::exception& qx_other_) {                                                            \
      qx_thrown_ = true;                                                                                   \
      ADD_FAILURE() << "expected quorvex_error " << static_cast<int>(expected_code)                        \
                    << ", got another exception: " << qx_other_.what();                                    \
    }                                                                                                      \
    if (!qx_thrown_) {                                                                                     \
      ADD_FAILURE() << "expected quorvex_error " << static_cast<int>(expected_code) << ", nothing thrown"; \
    }                                                                                                      \
  } while (false)
