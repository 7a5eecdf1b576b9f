#pragma once
// Detached companion tasks, each on a fresh strand of the meeting runtime's executor.
//
// Not through Laufzeit::starte: called from a worker of the same runtime it holds the runtime's
// lock while the new strand may run the task inline, and the task's first wait takes that lock
// again (deadlock seen with the host's rating task).

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include <kivra_laufzeit/laufzeit.hpp>

namespace kivra {

template <class T>
void starte_los(const asio::any_io_executor& ex, kivra_laufzeit::Aufgabe<T> aufgabe) {
  asio::any_io_executor basis = ex;
  if (auto lz = kivra_laufzeit::Laufzeit::aktuelle()) basis = lz->executor();
  asio::co_spawn(asio::make_strand(basis), std::move(aufgabe), asio::detached);
}

}  // namespace kivra
