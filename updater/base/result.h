#pragma once
// Operations return a value and an error; an error is a text (possibly empty, as some libraries
// give), so its presence is the optional's, not the text's.

#include <optional>
#include <string>
#include <utility>

namespace quill {

template <typename T>
struct Result {
  T value{};
  std::optional<std::string> error;

  bool ok() const { return !error.has_value(); }
  static Result success(T v) { return Result{std::move(v), std::nullopt}; }
  static Result failure(std::string e) { return Result{T{}, std::move(e)}; }
};

struct Unit {};

}  // namespace quill
