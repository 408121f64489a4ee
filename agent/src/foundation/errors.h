// quorvex_error: the agent's one exception type, a std::runtime_error that carries an int error code.
//
// A raise site names a code and the values for its placeholders; the text comes from the error-code
// table (151 codes, grouped by their high byte). A code missing from the table reads "Unknown error".
//
// Threads:  raising and looking up texts is safe from any thread (the table map is built once).
// Errors:   when a code's text does not fit the values given, fmt::format_error leaves the constructor
//           instead of a quorvex_error (every raise site passes as many values as its text asks for).
#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <type_traits>

namespace qxerrors {

// Symbolic names of the error codes, grouped as the table is.
enum ErrorCode : int {
  // ERROR_CODES_BEGIN (filled from the table)
  // ERROR_CODES_END
};

namespace detail {
// (text, bool) after the code is the stored-text form, not a table text with two values.
template <typename... Args>
inline constexpr bool kIsStoredTextForm = false;
template <typename Text, typename Flag>
inline constexpr bool kIsStoredTextForm<Text, Flag> = std::is_same_v<std::remove_cvref_t<Flag>, bool>;
}  // namespace detail

// The table text of `code` with its placeholders unfilled; "Unknown error" for a code not in the table.
std::string GetErrorMessage(int code);

// The stored text of an error: `text` itself when `noCodeSuffix`, else `text`, ": " when `text` is not
// empty, and the code printed as an unsigned 32-bit number.
std::string BuildErrorText(int code, std::string text, bool noCodeSuffix);

class quorvex_error : public std::runtime_error {
 public:
  // Stores a finished text.
  quorvex_error(int code, const std::string& text, bool noCodeSuffix);

  // The form of every raise site: the code's table text filled with `args` in order.
  template <typename... Args>
  requires(!detail::kIsStoredTextForm<Args...>) explicit quorvex_error(int code, const Args&... args)
      : quorvex_error(code, fmt::vformat(GetErrorMessage(code), fmt::make_format_args(args...)), true) {}

  ~quorvex_error() override;

  int GetCode() const noexcept { return code_; }

 private:
  int code_;
};

}  // namespace qxerrors
