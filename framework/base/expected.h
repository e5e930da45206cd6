// Error propagation for std::expected in one line. libstdc++ 12 has no
// and_then/transform_error, so TRY is a statement expression (g++, clang).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

// Evaluates an std::expected: on an error, returns that error from the
// enclosing function; otherwise the whole expression is its value (moved out).
#define TRY(...)                                                               \
  ({                                                                           \
    auto&& try_result_ = (__VA_ARGS__);                                        \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                            \
  })

namespace framework {

// result, with `context` put before its error text.
template <class T>
std::expected<T, std::string> withContext(std::expected<T, std::string> result, std::string_view context) {
  if (!result) return std::unexpected(std::string(context) + result.error());
  return result;
}

}  // namespace framework
