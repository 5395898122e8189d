// Errors as values: every fallible function returns Result<T, E>, and TRY
// passes an error up in one line so that happy paths stay readable.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace lorvix {

template <class T, class E = std::string>
using Result = std::expected<T, E>;

// The error side of a Result, for `return fail(...)`.
template <class E>
constexpr auto fail(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}
inline auto fail(const char* e) { return std::unexpected<std::string>(e); }

// The result with its error turned by `f`; a value passes as it is.
template <class T, class E, class F>
auto map_error(Result<T, E> r, F&& f) -> Result<T, std::decay_t<std::invoke_result_t<F, E&&>>> {
  if (!r) return std::unexpected(std::forward<F>(f)(std::move(r).error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

}  // namespace lorvix

// TRY(expr): evaluates a Result; on error returns it from the enclosing
// function (converted to that function's error type), otherwise yields the value.
#define LORVIX_TRY_CAT2(a, b) a##b
#define LORVIX_TRY_CAT(a, b) LORVIX_TRY_CAT2(a, b)
#define LORVIX_TRY_IMPL(tmp, expr)                              \
  ({                                                            \
    auto&& tmp = (expr);                                        \
    if (!tmp) return std::unexpected(std::move(tmp).error());   \
    std::move(tmp).value();                                     \
  })
#define TRY(expr) LORVIX_TRY_IMPL(LORVIX_TRY_CAT(lorvix_try_, __COUNTER__), expr)
