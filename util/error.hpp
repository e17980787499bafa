// Errors as values: a message and, when it wraps another error, that cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace util {

// An error: a message and, when it wraps another error, that cause.
//
// The message is the whole text a user is shown, complete on its own: a wrapper that wants the
// inner failure's words in it writes them there itself ("install chain: copy file: read /x: is
// a directory"), and one that does not, shows none ("Error loading .env file"). Nothing builds
// a text from the chain and nothing prints a cause: what a user sees never depends on it.
//
// The cause is the wrapped error itself, kept for code that asks what failed underneath without
// taking the message apart: the step that failed, the exact inner text. Its readers today are the
// unit tests (an installer's failure read step by step, the exit status under a PFX build's
// message, the stat failure under an IIS or Exchange installer's). An error made from a failed
// system call (util/syserror.hpp) is the innermost one and wraps none.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // Return an error whose text is `message` and which keeps `cause` attached.
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // Return the full text of the error, the one a user is shown.
  const std::string& message() const { return message_; }
  // Return the wrapped error, for inspection by code; nullptr when this error wraps none.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Return an error whose text is `prefix`, ": " and the text of `cause`, and which keeps `cause`
// ("copy file: write /x: no space left on device").
inline Error Wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return Error(std::move(text), std::move(cause));
}

// Return an unexpected value holding an error with text `message`.
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
// Return an unexpected value holding `error`.
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace util

// Evaluate `expr` (a Result or Status); return its error from the enclosing function on failure.
#define TRY(expr)                                                          \
  do {                                                                     \
    auto&& try_result_ = (expr);                                           \
    if (!try_result_) return ::util::Fail(std::move(try_result_).error()); \
  } while (false)

// Evaluate `expr` (a Result); assign its value to `var` or return its error.
#define TRY_ASSIGN(var, expr)                                                \
  auto&& var##_result_ = (expr);                                             \
  if (!var##_result_) return ::util::Fail(std::move(var##_result_).error()); \
  var = std::move(*var##_result_)
