#pragma once
// Result<T, E>: a value or an error, never thrown. The member names follow std::expected so that
// moving to it later is a rename.
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "vz/fatal.hpp"

namespace vz {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : error_(std::move(e)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }
  const E& error() const& { return error_; }

 private:
  E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

// Builds the error side of any Result whose error type is constructible from `e`.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, T>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
    requires std::is_constructible_v<E, G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { check_value(); return *std::get_if<0>(&v_); }
  const T& value() const& { check_value(); return *std::get_if<0>(&v_); }
  T&& value() && { check_value(); return std::move(*std::get_if<0>(&v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { check_error(); return *std::get_if<1>(&v_); }
  const E& error() const& { check_error(); return *std::get_if<1>(&v_); }
  E&& error() && { check_error(); return std::move(*std::get_if<1>(&v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check_value() const {
    if (!has_value()) fatal("Result: value() of an error");
  }
  void check_error() const {
    if (has_value()) fatal("Result: error() of a value");
  }
  std::variant<T, E> v_;
};

// Result<void, E>.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
    requires std::is_constructible_v<E, G>
  Result(Unexpected<G> u) : error_(std::in_place, std::move(u).error()) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (error_) fatal("Result: value() of an error");
  }
  E& error() & { check_error(); return *error_; }
  const E& error() const& { check_error(); return *error_; }
  E&& error() && { check_error(); return std::move(*error_); }

 private:
  void check_error() const {
    if (!error_) fatal("Result: error() of a value");
  }
  std::optional<E> error_;
};

// Drops an error on purpose: a failure that leaves nothing better to do (a rollback after the error
// that led to it, a best-effort clean-up). `why` says why dropping it is right. Every function that
// returns an error is [[nodiscard]]; this is the one way to let one go, so each such place can be
// found by its name and read with its reason.
template <class R>
void ignore_error(R&& result, std::string_view why) {
  static_cast<void>(result);
  static_cast<void>(why);
}

// Wraps E in Unexpected so that a Result with another error type constructible from E takes it.
template <class R>
auto propagate_error(R&& r) {
  return unexpected(std::forward<R>(r).error());
}

}  // namespace vz

#define VZ_CONCAT_INNER(a, b) a##b
#define VZ_CONCAT(a, b) VZ_CONCAT_INNER(a, b)

// VZ_TRY(expr): returns the error of `expr` from the enclosing function, else evaluates to nothing.
// VZ_TRY_ASSIGN(lhs, expr): `lhs` (a declaration or an lvalue) receives the value.
#define VZ_TRY(expr)                                                  \
  do {                                                                \
    auto&& vz_try_result_ = (expr);                                   \
    if (!vz_try_result_.has_value())                                  \
      return ::vz::propagate_error(std::move(vz_try_result_));        \
  } while (0)

#define VZ_TRY_ASSIGN_IMPL(tmp, lhs, expr)                            \
  auto tmp = (expr);                                                  \
  if (!tmp.has_value()) return ::vz::propagate_error(std::move(tmp)); \
  lhs = std::move(tmp).value()

#define VZ_TRY_ASSIGN(lhs, expr) VZ_TRY_ASSIGN_IMPL(VZ_CONCAT(vz_try_tmp_, __LINE__), lhs, expr)

// Coroutine forms: the same, with co_return.
#define VZ_CO_TRY(expr)                                               \
  do {                                                                \
    auto&& vz_try_result_ = (expr);                                   \
    if (!vz_try_result_.has_value())                                  \
      co_return ::vz::propagate_error(std::move(vz_try_result_));     \
  } while (0)

#define VZ_CO_TRY_ASSIGN_IMPL(tmp, lhs, expr)                            \
  auto tmp = (expr);                                                     \
  if (!tmp.has_value()) co_return ::vz::propagate_error(std::move(tmp)); \
  lhs = std::move(tmp).value()

#define VZ_CO_TRY_ASSIGN(lhs, expr) VZ_CO_TRY_ASSIGN_IMPL(VZ_CONCAT(vz_try_tmp_, __LINE__), lhs, expr)
