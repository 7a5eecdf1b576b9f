#pragma once
// What the channel kinds of kanal.hpp share.

#include <kivra_laufzeit/wecker.hpp>

#include <optional>
#include <utility>

namespace kivra_laufzeit::detail {

// The waits' view of a queue's or one-shot's take: the item, or nullopt for the end.
template <class T>
std::optional<std::optional<T>> als_optional(Abholung<T> e) {
  if (e.leer()) return std::nullopt;
  if (e.geschlossen()) return std::optional<T>();
  return std::optional<T>(std::move(*e));
}

}  // namespace kivra_laufzeit::detail
