/*
 * Hands log events to at most one subscriber for the whole process, kept in a shared pointer under
 * a mutex with an atomic flag beside it for a cheap check. melde() copies the pointer under the
 * lock and then calls it; Mitschnitt installs itself as that subscriber and collects the events
 * for later searches.
 */
#include <kivra_laufzeit/protokoll.hpp>

#include <atomic>
#include <memory>

namespace kivra_laufzeit::protokoll {

namespace {
std::mutex abnehmer_sperre;
std::shared_ptr<const Abnehmer> abnehmer_zeiger;
// Mirrors whether abnehmer_zeiger is set, so aktiv() needs no lock. Its answer can be stale at
// once, so melde() looks at the pointer again.
std::atomic<bool> abnehmer_da{false};
}  // namespace

void setze_abnehmer(Abnehmer abnehmer) {
  std::shared_ptr<const Abnehmer> neu;
  if (abnehmer) neu = std::make_shared<const Abnehmer>(std::move(abnehmer));
  std::lock_guard l(abnehmer_sperre);
  abnehmer_zeiger = std::move(neu);
  abnehmer_da.store(abnehmer_zeiger != nullptr, std::memory_order_release);
}

bool aktiv() { return abnehmer_da.load(std::memory_order_acquire); }

void melde(Stufe stufe, std::string_view ziel, std::string nachricht, std::vector<Feld> felder) {
  // Shared ownership keeps the subscriber alive through the call, even if another thread replaces
  // it meanwhile.
  std::shared_ptr<const Abnehmer> a;
  {
    std::lock_guard l(abnehmer_sperre);
    a = abnehmer_zeiger;
  }
  if (!a) return;
  // Called outside the lock, so a subscriber may log or replace itself.
  (*a)(Ereignis{stufe, std::string(ziel), std::move(nachricht), std::move(felder)});
}

std::string_view stufen_name(Stufe s) {
  switch (s) {
    case Stufe::Trace: return "TRACE";
    case Stufe::Debug: return "DEBUG";
    case Stufe::Info: return "INFO";
    case Stufe::Warn: return "WARN";
    case Stufe::Error: return "ERROR";
  }
  return "?";
}

std::string als_zeile(const Ereignis& e) {
  std::string s = fmt::format("{} {}: {}", stufen_name(e.stufe), e.ziel, e.nachricht);
  for (auto& f : e.felder) s += fmt::format(" {}={}", f.name, f.wert);
  return s;
}

Mitschnitt::Mitschnitt() {
  setze_abnehmer([this](const Ereignis& e) {
    std::lock_guard l(sperre_);
    ereignisse_.push_back(e);
  });
}

// Leaves the slot empty; a subscriber set before this one does not come back.
Mitschnitt::~Mitschnitt() { setze_abnehmer({}); }

std::vector<Ereignis> Mitschnitt::ereignisse() const {
  std::lock_guard l(sperre_);
  return ereignisse_;
}

std::vector<Ereignis> Mitschnitt::suche(std::string_view ziel, std::string_view nachricht) const {
  std::lock_guard l(sperre_);
  std::vector<Ereignis> treffer;
  for (auto& e : ereignisse_)
    if (e.ziel == ziel && e.nachricht == nachricht) treffer.push_back(e);
  return treffer;
}

}  // namespace kivra_laufzeit::protokoll
