/*
 * Turns one session event into console text, sorted into two lists, vor and nach. zu picks a
 * branch by the event's type at compile time, and a type without a branch leaves both lists empty.
 * The state carried from one call to the next is gastgeber_: Zuschauen stores it and Ende reads
 * it, both under sperre_, so the same object must see Zuschauen first for Ende to name the host.
 * The strings formatted here carry their own line breaks.
 */
#include <kivra/konsole.hpp>

#include <fmt/format.h>

#include <kivra/statistik.hpp>

namespace kivra {

namespace {
const char* an_aus(bool b) { return b ? "an" : "aus"; }
}  // namespace

Konsolenzeilen::Zeilen Konsolenzeilen::zu(const Sitzungsereignis& e) {
  Zeilen k;
  // The lambda is instantiated once per event type and if constexpr discards the other branches,
  // so a branch may use fields that only its own type has. A new event type therefore compiles
  // without a branch and prints nothing.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ereignis::Einladung>) {
          k.vor.push_back(fmt::format("\nEinladung (auf dem anderen Gerät):\n\n  kivra schauen {}\n\n", v.text));
          // ohne_relay and voll are optional, so an invitation yields one to three entries.
          if (v.ohne_relay) k.vor.push_back(fmt::format("{}\n\n", *v.ohne_relay));
          if (v.voll)
            k.vor.push_back(fmt::format("Mit Adressen (falls die Suche klemmt):\n\n  kivra schauen {}\n\n", *v.voll));
        } else if constexpr (std::is_same_v<V, ereignis::Zuschauen>) {
          {
            // The lock covers just the assignment; the text below reads the event itself.
            std::lock_guard l(sperre_);
            gastgeber_ = v.gastgeber;
          }
          // The one branch that fills nach; the others write to vor.
          k.nach.push_back(
              fmt::format("Bei {} ({}). Tasten im Fenster: M Mikrofon, K Kamera, B Kacheln.\n", v.gastgeber, v.weg));
        } else if constexpr (std::is_same_v<V, ereignis::Geraete>) {
          if (v.geschaltet)
            k.vor.push_back(fmt::format("Du: Kamera {}, Mikrofon {}\n", an_aus(v.kamera), an_aus(v.mikro)));
        } else if constexpr (std::is_same_v<V, ereignis::Statistik>) {
          k.vor.push_back(statistik_zeile(v));
        } else if constexpr (std::is_same_v<V, ereignis::Hinweis>) {
          if (v.art == Hinweisart::Echo) k.vor.push_back("Ton ohne Echo-Unterdrückung – bitte Kopfhörer.\n");
        } else if constexpr (std::is_same_v<V, ereignis::Ende>) {
          // Held while formatting, because both texts read gastgeber_.
          std::lock_guard l(sperre_);
          if (v.beendet) k.vor.push_back(fmt::format("{} hat das Teilen beendet\n", gastgeber_));
          else k.vor.push_back(fmt::format("Verbindung zu {} verloren: {}\n", gastgeber_, v.grund));
        } else if constexpr (std::is_same_v<V, ereignis::Gekommen>) {
          // With weg "direkt" this gives "Gast 2 ist da (direkt)", without it "Gast 2 ist da".
          if (v.weg) k.vor.push_back(fmt::format("{} ist da ({})\n", v.name, *v.weg));
          else k.vor.push_back(fmt::format("{} ist da\n", v.name));
        } else if constexpr (std::is_same_v<V, ereignis::Geschaltet>) {
          k.vor.push_back(fmt::format("{}: Kamera {}, Mikrofon {}\n", v.name, an_aus(v.kamera), an_aus(v.mikro)));
        } else if constexpr (std::is_same_v<V, ereignis::Gegangen>) {
          k.vor.push_back(fmt::format("{} ist gegangen\n", v.name));
        } else if constexpr (std::is_same_v<V, ereignis::Gaeste>) {
          // One entry per guest; an empty list adds nothing.
          for (const auto& g : v.gaeste) k.vor.push_back(gast_zeile(g) + "\n");
        } else if constexpr (std::is_same_v<V, ereignis::Abgewiesen>) {
          k.vor.push_back(fmt::format("Gast getrennt: {}\n", v.grund));
        } else if constexpr (std::is_same_v<V, ereignis::Annahmefehler>) {
          k.vor.push_back(fmt::format("Verbindungsversuch gescheitert: {}\n", v.grund));
        } else if constexpr (std::is_same_v<V, ereignis::Wartet>) {
          // Ctrl-C is the shell's: the session itself ends on its stop signal.
          k.vor.push_back("Warte auf Gäste … Tasten im Fenster: M Mikrofon, K Kamera, B Kacheln. Ctrl-C beendet.\n");
        } else if constexpr (std::is_same_v<V, ereignis::Beendet>) {
          k.vor.push_back(v.grund ? fmt::format("\n{}\n", *v.grund) : std::string("\nTeilen beendet\n"));
        } else if constexpr (std::is_same_v<V, ereignis::Verbinde>) {
          k.vor.push_back("Verbinde …\n");
        } else if constexpr (std::is_same_v<V, ereignis::Aufgelegt>) {
          k.vor.push_back("\nTschüss\n");
        } else if constexpr (std::is_same_v<V, ereignis::Tonlos>) {
          k.vor.push_back("Ton aus (KIVRA_OHNE_TON)\n");
        } else if constexpr (std::is_same_v<V, ereignis::Kamerafehler>) {
          k.vor.push_back(fmt::format("{} geht nicht: {}\n", v.was, v.grund));
        }
      },
      e);
  return k;
}

}  // namespace kivra
