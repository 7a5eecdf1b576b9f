#pragma once
// Structured log events: level, target (e.g. "kivra_net"), message and named fields.
// No output is installed by default, so events go nowhere until a subscriber is attached.

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kivra_laufzeit::protokoll {

enum class Stufe { Trace, Debug, Info, Warn, Error };

struct Feld {
  std::string name;
  std::string wert;
  template <class T>
  Feld(std::string n, const T& w) : name(std::move(n)), wert(fmt::format("{}", w)) {}
};

struct Ereignis {
  Stufe stufe;
  std::string ziel;
  std::string nachricht;
  std::vector<Feld> felder;

  // The value of a field, or nullptr.
  const std::string* feld(std::string_view name) const {
    for (auto& f : felder)
      if (f.name == name) return &f.wert;
    return nullptr;
  }
};

using Abnehmer = std::function<void(const Ereignis&)>;

// Replaces the process-wide subscriber (an empty one detaches it).
void setze_abnehmer(Abnehmer abnehmer);
// Cheap check, so callers skip formatting when nobody listens.
bool aktiv();
void melde(Stufe stufe, std::string_view ziel, std::string nachricht, std::vector<Feld> felder = {});

inline void trace(std::string_view z, std::string n, std::vector<Feld> f = {}) {
  if (aktiv()) melde(Stufe::Trace, z, std::move(n), std::move(f));
}
inline void debug(std::string_view z, std::string n, std::vector<Feld> f = {}) {
  if (aktiv()) melde(Stufe::Debug, z, std::move(n), std::move(f));
}
inline void info(std::string_view z, std::string n, std::vector<Feld> f = {}) {
  if (aktiv()) melde(Stufe::Info, z, std::move(n), std::move(f));
}
inline void warn(std::string_view z, std::string n, std::vector<Feld> f = {}) {
  if (aktiv()) melde(Stufe::Warn, z, std::move(n), std::move(f));
}
inline void error(std::string_view z, std::string n, std::vector<Feld> f = {}) {
  if (aktiv()) melde(Stufe::Error, z, std::move(n), std::move(f));
}

std::string_view stufen_name(Stufe s);
// One line per event: "WARN kivra_net: nachricht feld=wert ..."
std::string als_zeile(const Ereignis& e);

// Test helper: collects every event while it lives, then restores "no subscriber".
class Mitschnitt {
 public:
  Mitschnitt();
  ~Mitschnitt();
  Mitschnitt(const Mitschnitt&) = delete;
  Mitschnitt& operator=(const Mitschnitt&) = delete;

  std::vector<Ereignis> ereignisse() const;
  // Events of the given target whose message equals the text.
  std::vector<Ereignis> suche(std::string_view ziel, std::string_view nachricht) const;

 private:
  mutable std::mutex sperre_;
  std::vector<Ereignis> ereignisse_;
};

}  // namespace kivra_laufzeit::protokoll
