#include <kivra_win/aufnahme.hpp>

#include <algorithm>
#include <functional>
#include <string>

#include <kivra_core/vorrat.hpp>
#include <kivra_laufzeit/faden.hpp>
#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_win/dienste.hpp>

#include "aufnahme_intern.hpp"
#include "aufnahme_meldung.hpp"
#include "faden_start.hpp"
#include "wayland_bildschirm.hpp"

namespace kivra_win {

using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::Fehler;
namespace protokoll = kivra_laufzeit::protokoll;
using Uhr = std::chrono::steady_clock;

namespace {

constexpr auto stille_bis_vollkopie = std::chrono::seconds(1);
constexpr auto neuversuch = std::chrono::milliseconds(250);
constexpr auto laengste_wartezeit = std::chrono::milliseconds(100);  // how soon halt is seen
// On Wayland the desktop may ask the user first; the start waits for that answer a while longer.
constexpr auto portal_dialogfrist = std::chrono::seconds(110);
constexpr auto portal_startfrist = std::chrono::seconds(120);

struct Groesse {
  uint32_t b, h;
};

// The same loop over an X server (X11Bildschirm) and over the Wayland portal's stream (WaylandBildschirm).
template <class Quelle>
class Aufnahmeschleife {
 public:
  using Oeffner = std::function<Ergebnis<std::unique_ptr<Quelle>>()>;
  Aufnahmeschleife(std::unique_ptr<Quelle> x, Oeffner oeffne, Groesse ziel_groesse, uint32_t fps, Rohbildsender sender,
                   std::shared_ptr<std::atomic<bool>> halt, std::function<void(const Fehler&)> bei_ende)
      : x_(std::move(x)),
        oeffne_(std::move(oeffne)),
        ziel_(ziel_groesse),
        sender_(std::move(sender)),
        halt_(std::move(halt)),
        bei_ende_(std::move(bei_ende)),
        abstand_(std::chrono::nanoseconds(1'000'000'000 / std::max<uint32_t>(fps, 1))) {}

  void laufe() {
    auto jetzt = Uhr::now();
    zuletzt_gesendet_ = jetzt - abstand_;  // the first picture goes out at once
    zuletzt_erfasst_ = jetzt;
    protokoll::info(detail::aufnahme_ziel, "Aufnahme läuft",
                    {{"quelle_b", x_->breite()}, {"quelle_h", x_->hoehe()}, {"b", ziel_.b}, {"h", ziel_.h}});
    lies_zeiger(true);
    while (!halt_->load()) {
      // Until the next picture is due; with nothing pending, one picture period at most, since the
      // pointer is read once a pass and a moving pointer alone sends no X event.
      auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(zuletzt_gesendet_ + abstand_ - Uhr::now());
      if (!aenderung_offen_ && !zeiger_offen_ && rest <= std::chrono::milliseconds(0))
        rest = std::chrono::duration_cast<std::chrono::milliseconds>(abstand_);
      auto warten = std::clamp(rest, std::chrono::milliseconds(0), laengste_wartezeit);
      auto e = x_->warte(warten);
      if (e.beendet) {
        // The desktop's own stop: opening the portal again would undo it (with the restore
        // token silently, without one with the dialog once more).
        protokoll::info(detail::aufnahme_ziel, "Bildschirmfreigabe vom Desktop beendet");
        if (bei_ende_)
          bei_ende_(
              Fehler("der Desktop hat das Teilen des Bildschirms beendet").mit_kontext("Bildschirmfreigabe beendet"));
        return;
      }
      if (e.verbindungsfehler) {
        if (!verbinde_neu(e.verbindungsfehler)) return;
        continue;
      }
      // The held picture has the old size; the encoder's size stays, the next grab is scaled to it.
      if (e.neue_groesse) hat_bild_ = false;
      aenderung_offen_ |= e.geaendert;
      lies_zeiger(e.zeigerform);

      jetzt = Uhr::now();
      if (jetzt - zuletzt_gesendet_ < abstand_) continue;
      bool senden = false;
      const char* art = "geaendert";
      if (aenderung_offen_) {
        if (x_->greife(bild_)) {
          hat_bild_ = true;
          zuletzt_erfasst_ = jetzt;
          senden = true;
        }
        aenderung_offen_ = false;
      } else if (zeiger_offen_ && hat_bild_) {
        senden = true;  // only the pointer moved: the held picture carries it
        art = "zeiger";
      } else if (jetzt - zuletzt_erfasst_ >= stille_bis_vollkopie) {
        if (x_->kopiere_voll(bild_)) {
          hat_bild_ = true;
          senden = true;
          art = "vollkopie";
        }
        zuletzt_erfasst_ = jetzt;
      }
      if (senden && !sende(jetzt, art)) return;
    }
  }

 private:
  void lies_zeiger(bool form_neu) {
    if (form_neu || !zeiger_gelesen_) zeiger_gelesen_ = x_->zeigerbild(zeiger_);
    int32_t x = 0, y = 0;
    bool da = x_->zeigerort(x, y);
    if (da != zeiger_da_ || x != zeiger_x_ || y != zeiger_y_ || form_neu) zeiger_offen_ = true;
    zeiger_da_ = da;
    zeiger_x_ = x;
    zeiger_y_ = y;
  }

  bool sende(Uhr::time_point jetzt, const char* art) {
    protokoll::trace(detail::aufnahme_ziel, "Bild gesendet", {{"art", art}});
    zuletzt_gesendet_ = jetzt;
    zeiger_offen_ = false;
    const std::vector<uint8_t>* quelle = &bild_;
    if (zeiger_da_ && zeiger_gelesen_) {
      arbeit_ = bild_;  // the pointer goes into a copy, so the captured picture stays clean
      detail::blende_zeiger(arbeit_, x_->breite(), x_->hoehe(), zeiger_, zeiger_x_ - zeiger_.heiss_x,
                            zeiger_y_ - zeiger_.heiss_y);
      quelle = &arbeit_;
    }
    if (x_->breite() != ziel_.b || x_->hoehe() != ziel_.h) {
      if (!kivra_core::skaliere_bgra(*quelle, x_->breite(), x_->hoehe(), ziel_.b, ziel_.h, skaliert_)) return true;
      quelle = &skaliert_;
    }
    auto nv12 = nv12_vorrat_.nimm();
    // A reused picture keeps the rows a short input or an odd last row would leave untouched.
    if (nv12->breite != ziel_.b || nv12->hoehe != ziel_.h || ziel_.h % 2 != 0 ||
        quelle->size() < size_t{ziel_.b} * ziel_.h * 4)
      *nv12 = kivra_core::erzeuge_nv12_bild(ziel_.b, ziel_.h);
    if (!kivra_core::bgra_zu_nv12(*quelle, *nv12)) return true;
    return sender_.sende(Rohbild{std::move(nv12), jetzt_us()});
  }

  // Reconnects every 250 ms until it works or halt is set; false when halted.
  bool verbinde_neu(int code) {
    protokoll::info(detail::aufnahme_ziel, fmt::format("Aufnahme neu verbinden: {:#x}", static_cast<unsigned>(code)));
    x_.reset();
    while (!halt_->load()) {
      if (auto neu = oeffne_()) {
        x_ = std::move(*neu);
        zuletzt_erfasst_ = Uhr::now();
        hat_bild_ = false;
        aenderung_offen_ = true;
        zeiger_gelesen_ = false;
        return true;
      }
      for (auto bis = Uhr::now() + neuversuch; Uhr::now() < bis && !halt_->load();)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<Quelle> x_;
  Oeffner oeffne_;
  Groesse ziel_;
  Rohbildsender sender_;
  std::shared_ptr<std::atomic<bool>> halt_;
  std::function<void(const Fehler&)> bei_ende_;
  Uhr::duration abstand_;
  Uhr::time_point zuletzt_gesendet_, zuletzt_erfasst_;
  bool aenderung_offen_ = true;  // nothing captured yet
  bool hat_bild_ = false;
  bool zeiger_offen_ = false;
  bool zeiger_gelesen_ = false;
  bool zeiger_da_ = false;
  int32_t zeiger_x_ = 0, zeiger_y_ = 0;
  detail::Zeigerbild zeiger_;
  std::vector<uint8_t> bild_, arbeit_, skaliert_;
  kivra_core::Vorrat<kivra_core::Nv12Bild> nv12_vorrat_;
};

// The capture thread's body after the codecs: open, report the fitted size, run the loop.
template <class Quelle>
void laufe_aufnahme(typename Aufnahmeschleife<Quelle>::Oeffner oeffne, const Aufnahmevorgabe& vorgabe,
                    Rohbildsender sender, const std::shared_ptr<std::atomic<bool>>& halt,
                    detail::Startmelder<Groesse> melder) {
  auto x = oeffne();
  if (!x) {
    melder.sende(kivra_laufzeit::fehler(std::move(x.error())));
    return;
  }
  auto g = kivra_core::passe_groesse_ein((*x)->breite(), (*x)->hoehe(), vorgabe.max_breite, vorgabe.max_hoehe);
  if (!g) {
    melder.sende(kivra_laufzeit::fehler("Bildschirm meldet keine Grösse"));
    return;
  }
  Groesse ziel_groesse{g->first, g->second};
  if (halt->load() || !melder.sende(ziel_groesse)) return;  // the starter gave up on us
  Aufnahmeschleife<Quelle>(std::move(*x), std::move(oeffne), ziel_groesse, vorgabe.fps, std::move(sender), halt,
                           vorgabe.bei_ende)
      .laufe();
}

}  // namespace

namespace detail {

void blende_zeiger(std::vector<uint8_t>& bild, uint32_t breite, uint32_t hoehe, const Zeigerbild& zeiger, int32_t links,
                   int32_t oben) {
  if (bild.size() < static_cast<size_t>(breite) * hoehe * 4) return;
  for (uint32_t zy = 0; zy < zeiger.hoehe; ++zy) {
    int64_t y = static_cast<int64_t>(oben) + zy;
    if (y < 0 || y >= hoehe) continue;
    for (uint32_t zx = 0; zx < zeiger.breite; ++zx) {
      int64_t x = static_cast<int64_t>(links) + zx;
      if (x < 0 || x >= breite) continue;
      const uint8_t* z = &zeiger.bgra[(static_cast<size_t>(zy) * zeiger.breite + zx) * 4];
      uint32_t a = z[3];
      if (a == 0) continue;
      uint8_t* p = &bild[(static_cast<size_t>(y) * breite + static_cast<size_t>(x)) * 4];
      for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>((z[k] * a + p[k] * (255 - a)) / 255);
    }
  }
}

Ergebnis<std::shared_ptr<Bildschirmaufnahme>> starte_bildschirmaufnahme(const Aufnahmevorgabe& vorgabe,
                                                                        Rohbildsender sender,
                                                                        std::chrono::milliseconds frist) {
  auto halt = std::make_shared<std::atomic<bool>>(false);
  auto abbruch = vorgabe.abbruch;
  std::thread faden;
  auto koerper = [vorgabe, sender = std::move(sender), halt](detail::Startmelder<Groesse> melder) mutable {
    kivra_laufzeit::benenne_faden("kivra-aufnahme");
    sichere_codecs();
    if (detail::ist_wayland_sitzung()) {
      // The newest restore token serves every later reopen, and the caller keeps it for the next start.
      auto token = std::make_shared<std::string>(vorgabe.portal_token);
      auto oeffne = [token, halt, melde = vorgabe.neues_portal_token]() {
        auto w = detail::WaylandBildschirm::oeffne(*token, *halt, portal_dialogfrist);
        if (w && !(*w)->token().empty() && (*w)->token() != *token) {
          *token = (*w)->token();
          if (melde) melde(*token);
        }
        return w;
      };
      laufe_aufnahme<detail::WaylandBildschirm>(oeffne, vorgabe, std::move(sender), halt, std::move(melder));
    } else {
      laufe_aufnahme<detail::X11Bildschirm>([] { return detail::X11Bildschirm::oeffne(); }, vorgabe, std::move(sender),
                                            halt, std::move(melder));
    }
  };
  auto g = detail::starte_faden<Groesse>(faden, halt, frist, "Bildschirmaufnahme antwortet nicht", std::move(koerper),
                                         std::make_shared<detail::Ende>(), abbruch);
  if (!g) return kivra_laufzeit::fehler(std::move(g.error()));
  return std::make_shared<Bildschirmaufnahme>(halt, std::move(faden), g->b, g->h);
}

}  // namespace detail

Bildschirmaufnahme::Bildschirmaufnahme(std::shared_ptr<std::atomic<bool>> halt, std::thread faden, uint32_t breite,
                                       uint32_t hoehe)
    : halt_(std::move(halt)), faden_(std::move(faden)), breite_(breite), hoehe_(hoehe) {}

Bildschirmaufnahme::~Bildschirmaufnahme() { stoppe_bildschirmaufnahme(*this); }

Ergebnis<std::shared_ptr<Bildschirmaufnahme>> starte_bildschirmaufnahme(const Aufnahmevorgabe& vorgabe,
                                                                        Rohbildsender sender) {
  auto frist = detail::ist_wayland_sitzung() ? std::chrono::milliseconds(portal_startfrist)
                                             : std::chrono::milliseconds(std::chrono::seconds(10));
  return detail::starte_bildschirmaufnahme(vorgabe, std::move(sender), frist);
}

void stoppe_bildschirmaufnahme(Bildschirmaufnahme& a) {
  a.halt_->store(true);
  std::thread t;
  {
    std::lock_guard sperre(a.faden_sperre_);
    t = std::move(a.faden_);
  }
  if (t.joinable()) t.join();
}

}  // namespace kivra_win
