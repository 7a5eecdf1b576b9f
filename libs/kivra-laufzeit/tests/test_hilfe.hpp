#pragma once
// Runs one coroutine to its end on a runtime and hands back its value (test threads only).

#include <gtest/gtest.h>

#include <kivra_laufzeit/laufzeit.hpp>

#include <chrono>
#include <stdexcept>

namespace kivra_laufzeit::test {

inline std::shared_ptr<Laufzeit> neue_laufzeit(size_t arbeiter = 2, std::string name = "kivra-test") {
  auto lz = Laufzeit::baue(arbeiter, std::move(name));
  if (!lz) throw std::runtime_error(lz.error().voll());
  return *lz;
}

template <class T>
Wert_t<T> fuehre_aus(Laufzeit& lz, Aufgabe<T> a, std::chrono::seconds grenze = std::chrono::seconds(20)) {
  auto g = lz.starte(std::move(a));
  auto r = g.warte_hoechstens(grenze);
  if (!r) throw std::runtime_error("Aufgabe nicht rechtzeitig fertig");
  if (!*r) throw std::runtime_error(r->error().voll());
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(**r);
}

}  // namespace kivra_laufzeit::test
