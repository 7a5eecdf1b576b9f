#include "ratenregler.hpp"

#include <algorithm>

namespace kivra {

namespace {
double sekunden(Ratenregler::Uhr::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

Ratenregler::Urteil Ratenregler::beurteile(const Gastpfad& g, Verlauf& v, Uhr::time_point jetzt) const {
  v.proben.push_back({jetzt, g.gepuffert_bytes, g.geschrieben_bytes, g.bestaetigt_bytes});
  // Half a tick of slack, so a late tick does not leave the window a sample short.
  while (v.proben.size() > 1 && jetzt - v.proben.front().zeit > fenster + takt / 2) v.proben.pop_front();
  const Probe& a = v.proben.front();
  const Probe& b = v.proben.back();
  const double dauer_s = sekunden(b.zeit - a.zeit);
  double geliefert = 0, geschrieben = 0;
  if (dauer_s > 0) {
    geliefert = double(b.bestaetigt - std::min(a.bestaetigt, b.bestaetigt)) * 8 / dauer_s;
    geschrieben = double(b.geschrieben - std::min(a.geschrieben, b.geschrieben)) * 8 / dauer_s;
  }
  // A queue drains at what the path delivers; an idle path (a still screen) delivers little, so
  // a quarter of the encoder's rate stands in as the least, and one picture is no queue.
  const double abfluss = std::max(geliefert, double(rate_) / 4);
  uint64_t kleinster = b.gepuffert;
  for (const auto& p : v.proben) kleinster = std::min(kleinster, p.gepuffert);
  const double rtt_s = double(g.rtt_us) / 1e6;
  Urteil u;
  u.id = g.id;
  u.warte_s = std::max(0.0, double(kleinster) * 8 / abfluss - rtt_s);
  u.jetzt_s = std::max(0.0, double(b.gepuffert) * 8 / abfluss - rtt_s);
  if (geschrieben > 0 && geliefert < geschrieben) u.anteil = geliefert / geschrieben;
  // A queue that grew over the whole window is one before it is long.
  const bool waechst = u.warte_s > frei_s && u.anteil < 0.97;
  u.stau = v.proben.size() >= 2 && (u.warte_s > stau_s || waechst) && kleinster > v.bei_senkung;
  const uint64_t vorher = v.proben.size() >= 2 ? v.proben[v.proben.size() - 2].gepuffert : b.gepuffert;
  u.ruhig = u.jetzt_s < frei_s && double(b.gepuffert - std::min(vorher, b.gepuffert)) * 8 / abfluss < zuwachs_s;
  return u;
}

uint32_t Ratenregler::anstieg() {
  const double r = rate_;
  double neu = r * 1.3;
  if (staurate_ && r < *staurate_ * 0.95) {
    neu = std::min(r * 1.15, *staurate_ * 0.95);
  } else if (staurate_) {
    // Around the rate that last queued: small steps first, each twice the last, so a steady limit
    // is met with a small queue and a lifted one is left within seconds.
    neu = r * std::min(1.3, 1 + 0.02 * double(1u << std::min(proben_an_der_grenze_, 4u)));
    ++proben_an_der_grenze_;
  }
  return uint32_t(std::min<double>(decke_, std::max(neu, r + 10'000)));
}

uint32_t Ratenregler::schritt(const std::vector<Gastpfad>& gaeste, Uhr::time_point jetzt) {
  std::erase_if(verlauf_, [&](const auto& e) {
    return std::none_of(gaeste.begin(), gaeste.end(), [&](const Gastpfad& g) { return g.id == e.first; });
  });
  std::vector<Urteil> urteile;
  urteile.reserve(gaeste.size());
  for (const auto& g : gaeste) urteile.push_back(beurteile(g, verlauf_[g.id], jetzt));
  for (const auto& u : urteile)
    if (u.jetzt_s < frei_s) verlauf_[u.id].bei_senkung = 0;

  const bool gehalten = letzte_senkung_ && jetzt - *letzte_senkung_ < halt;
  if (!urteile.empty()) {
    // From the worst path to the best; the one at n/2 is the upper median: of two guests the
    // better, of three the middle one.
    auto schlechter = [](const Urteil& x, const Urteil& y) {
      if (x.stau != y.stau) return x.stau;
      if (x.anteil != y.anteil) return x.anteil < y.anteil;
      return x.warte_s > y.warte_s;
    };
    std::vector<Urteil> reihe = urteile;
    std::sort(reihe.begin(), reihe.end(), schlechter);
    const Urteil& mitte = reihe[reihe.size() / 2];
    if (mitte.stau && !gehalten) {
      // The path carried `anteil` of what went in; a tenth below it lets the queue drain.
      const double faktor = std::clamp(0.9 * mitte.anteil, 0.5, 0.9);
      staurate_ = uint32_t(double(rate_) * std::min(1.0, mitte.anteil));
      proben_an_der_grenze_ = 0;
      rate_ = std::max(boden_, uint32_t(double(rate_) * faktor));
      letzte_senkung_ = jetzt;
      for (auto& [id, v] : verlauf_) v.bei_senkung = v.proben.back().gepuffert;
      return rate_;
    }
    std::sort(reihe.begin(), reihe.end(),
              [](const Urteil& x, const Urteil& y) { return x.ruhig != y.ruhig ? !x.ruhig : x.jetzt_s > y.jetzt_s; });
    if (!reihe[reihe.size() / 2].ruhig) return rate_;
  }
  if (!gehalten && rate_ < decke_) rate_ = anstieg();
  return rate_;
}

}  // namespace kivra
