#pragma once
// A value or an error: the result type of this library's pure functions. Unlike std::expected it
// is made from the error directly, which the decoders' many early returns rely on.

#include <utility>
#include <variant>

namespace kivra_core {

template <class T, class E>
class Entweder {
 public:
  Entweder(T wert) : inhalt_(std::in_place_index<0>, std::move(wert)) {}
  Entweder(E fehler) : inhalt_(std::in_place_index<1>, std::move(fehler)) {}

  bool has_value() const { return inhalt_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Reading the value of an error (or the error of a value) is a programming error.
  T& operator*() & { return std::get<0>(inhalt_); }
  const T& operator*() const& { return std::get<0>(inhalt_); }
  T&& operator*() && { return std::get<0>(std::move(inhalt_)); }
  T* operator->() { return &std::get<0>(inhalt_); }
  const T* operator->() const { return &std::get<0>(inhalt_); }
  const E& error() const { return std::get<1>(inhalt_); }

  bool operator==(const Entweder&) const = default;

 private:
  std::variant<T, E> inhalt_;
};

}  // namespace kivra_core
