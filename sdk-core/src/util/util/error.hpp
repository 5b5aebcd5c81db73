#pragma once
// Errors are values: operations return Result<T>, never throw across layers.
// `Error` is the type-erased error box that carries any concrete error kind.
#include <cassert>
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace orvik {

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // What the user sees.
  virtual std::string display() const = 0;
  // The developer's form, used in log lines.
  virtual std::string debug() const { return display(); }
};

// An error that is nothing but its message.
class MessageError final : public ErrorBase {
 public:
  explicit MessageError(std::string text) : text_(std::move(text)) {}
  std::string display() const override { return text_; }

 private:
  std::string text_;
};

class Error {
 public:
  template <std::derived_from<ErrorBase> E>
  Error(E e) : e_(std::make_shared<E>(std::move(e))) {}  // NOLINT: boxing is implicit on purpose

  static Error message(std::string text) { return Error(MessageError(std::move(text))); }

  std::string display() const { return e_->display(); }
  std::string debug() const { return e_->debug(); }

  template <std::derived_from<ErrorBase> E>
  const E* as() const {
    return dynamic_cast<const E*>(e_.get());
  }
  template <std::derived_from<ErrorBase> E>
  bool is() const {
    return as<E>() != nullptr;
  }

 private:
  std::shared_ptr<const ErrorBase> e_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}   // NOLINT
  template <std::derived_from<ErrorBase> E>
  Result(E err) : v_(std::in_place_index<1>, Error(std::move(err))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT
  template <std::derived_from<ErrorBase> E>
  Result(E err) : err_(Error(std::move(err))) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *err_; }

 private:
  std::optional<Error> err_;
};

}  // namespace orvik
