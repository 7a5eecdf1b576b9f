#pragma once
// Paints on the root window of an X screen (the host's screen in the capture and meeting tests and
// the benchmarks): changes the capture must see; and painters that keep doing so on a thread.
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <kivra_testhilfe/zeitfarbe.hpp>

namespace kivra_testhilfe {

class Maler {
 public:
  // `breite` × `hoehe`: the area `flaeche` and `rechtecke` paint in; 0 for the whole screen.
  explicit Maler(const std::string& anzeige, uint16_t breite = 0, uint16_t hoehe = 0)
      : c_(xcb_connect(anzeige.c_str(), nullptr)), breite_(breite), hoehe_(hoehe) {
    if (xcb_connection_has_error(c_)) return;
    const xcb_screen_t* schirm = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    wurzel_ = schirm->root;
    if (breite_ == 0) breite_ = schirm->width_in_pixels;
    if (hoehe_ == 0) hoehe_ = schirm->height_in_pixels;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, wurzel_, 0, nullptr);
  }
  ~Maler() { xcb_disconnect(c_); }
  Maler(const Maler&) = delete;
  Maler& operator=(const Maler&) = delete;
  bool bereit() const { return wurzel_ != 0; }

  // The whole screen in one colour; returns once the server has filled it.
  void flaeche(uint32_t rgb) {
    const xcb_rectangle_t alles{0, 0, breite_, hoehe_};
    fuelle(rgb, &alles, 1);
  }
  // One rectangle in one colour.
  void feld(uint32_t rgb, int16_t x, int16_t y, uint16_t b, uint16_t h) {
    const xcb_rectangle_t r{x, y, b, h};
    fuelle(rgb, &r, 1);
  }
  // The pointer to (x, y); returns once the server has moved it.
  void zeiger_nach(int16_t x, int16_t y) {
    xcb_warp_pointer(c_, XCB_NONE, wurzel_, 0, 0, 0, 0, x, y);
    sync();
  }
  // Some rectangles of random place, size and colour: a screen that keeps changing in parts.
  // None that would touch `frei`: a capture between two fills must not see that area covered.
  void rechtecke(std::mt19937& zufall, int anzahl, const xcb_rectangle_t* frei = nullptr) {
    std::uniform_int_distribution<int> x(0, breite_ - 1), y(0, hoehe_ - 1), b(16, 480), h(16, 320);
    std::uniform_int_distribution<uint32_t> farbe(0, 0xffffff);
    for (int i = 0; i < anzahl; ++i) {
      const xcb_rectangle_t r{static_cast<int16_t>(x(zufall)), static_cast<int16_t>(y(zufall)),
                              static_cast<uint16_t>(b(zufall)), static_cast<uint16_t>(h(zufall))};
      const uint32_t c = farbe(zufall);
      if (frei && r.x < frei->x + frei->width && frei->x < r.x + r.width && r.y < frei->y + frei->height &&
          frei->y < r.y + r.height)
        continue;
      fuelle(c, &r, 1);
    }
  }
  // `anzahl` cells of 6 × 6 pixels in 16 random colours at random places: detail like small text,
  // which costs an encoder many bits, unlike the flat rectangles. None in `frei`.
  void koernung(std::mt19937& zufall, int anzahl, const xcb_rectangle_t* frei = nullptr) {
    std::uniform_int_distribution<int> x(0, breite_ - 7), y(0, hoehe_ - 7);
    std::uniform_int_distribution<uint32_t> farbe(0, 0xffffff);
    std::vector<xcb_rectangle_t> zellen;
    for (int f = 0; f < 16; ++f) {
      zellen.clear();
      for (int i = f; i < anzahl; i += 16) {
        const xcb_rectangle_t r{static_cast<int16_t>(x(zufall)), static_cast<int16_t>(y(zufall)), 6, 6};
        if (frei && r.x < frei->x + frei->width && frei->x < r.x + 6 && r.y < frei->y + frei->height &&
            frei->y < r.y + 6)
          continue;
        zellen.push_back(r);
      }
      if (!zellen.empty()) fuelle(farbe(zufall), zellen.data(), uint32_t(zellen.size()));
    }
  }

 private:
  void fuelle(uint32_t rgb, const xcb_rectangle_t* r, uint32_t n) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
    xcb_poly_fill_rectangle(c_, wurzel_, gc_, n, r);
    xcb_flush(c_);
    sync();
  }
  // A round trip: every request before it is done when the reply comes (as xcb_aux_sync).
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_;
  uint16_t breite_, hoehe_;
  xcb_window_t wurzel_ = 0;
  xcb_gcontext_t gc_ = 0;
};

// Paints on a thread of its own until `halte` (or its end): `schritt(maler, i)` every `takt`, i
// counting from 0. One that falls more than `nachholen_bis` behind starts afresh instead of
// painting the missed steps at once.
class Malfaden {
 public:
  using Schritt = std::function<void(Maler&, uint64_t)>;
  Malfaden(const std::string& anzeige, uint16_t breite, uint16_t hoehe, std::chrono::microseconds takt, Schritt schritt,
           std::optional<std::chrono::milliseconds> nachholen_bis = std::nullopt)
      : faden_([this, anzeige, breite, hoehe, takt, schritt = std::move(schritt), nachholen_bis] {
          Maler maler(anzeige, breite, hoehe);
          if (!maler.bereit()) return;
          auto naechster = std::chrono::steady_clock::now();
          for (uint64_t i = 0; laeuft_.load(); ++i) {
            schritt(maler, i);
            naechster += takt;
            std::this_thread::sleep_until(naechster);
            if (nachholen_bis && std::chrono::steady_clock::now() > naechster + *nachholen_bis)
              naechster = std::chrono::steady_clock::now();
          }
        }) {}
  ~Malfaden() { halte(); }
  Malfaden(const Malfaden&) = delete;
  Malfaden& operator=(const Malfaden&) = delete;
  void halte() {
    laeuft_ = false;
    if (faden_.joinable()) faden_.join();
  }

 private:
  std::atomic<bool> laeuft_{true};
  std::thread faden_;
};

inline constexpr auto dreissig_je_sekunde = std::chrono::microseconds(1'000'000 / 30);

// A screen that keeps changing in parts: 20 random rectangles (from `saat`) 30 times a second,
// none touching `frei`; `danach` runs after each step with the painter.
inline std::unique_ptr<Malfaden> male_rechtecke(const std::string& anzeige, uint16_t breite, uint16_t hoehe,
                                                unsigned saat, std::optional<xcb_rectangle_t> frei = std::nullopt,
                                                std::function<void(Maler&)> danach = {},
                                                std::optional<std::chrono::milliseconds> nachholen_bis = std::nullopt,
                                                int koerner = 0) {
  auto zufall = std::make_shared<std::mt19937>(saat);
  return std::make_unique<Malfaden>(
      anzeige, breite, hoehe, dreissig_je_sekunde,
      [zufall, frei, danach = std::move(danach), koerner](Maler& m, uint64_t) {
        m.rechtecke(*zufall, 20, frei ? &*frei : nullptr);
        if (koerner > 0) m.koernung(*zufall, koerner, frei ? &*frei : nullptr);
        if (danach) danach(m);
      },
      nachholen_bis);
}

// The same, with the block `probe` in the time colour (zeitfarbe.hpp) of the step `schritt_jetzt()`
// it is painted in, so a picture of the screen can be dated.
inline std::unique_ptr<Malfaden> male_zeitfarben(const std::string& anzeige, uint16_t breite, uint16_t hoehe,
                                                 xcb_rectangle_t probe, std::function<uint64_t()> schritt_jetzt,
                                                 std::optional<std::chrono::milliseconds> nachholen_bis = std::nullopt,
                                                 int koerner = 0) {
  return male_rechtecke(
      anzeige, breite, hoehe, 7, probe,
      [probe, schritt_jetzt = std::move(schritt_jetzt)](Maler& m) {
        m.feld(zeitfarbe(schritt_jetzt()), probe.x, probe.y, probe.width, probe.height);
      },
      nachholen_bis, koerner);
}

}  // namespace kivra_testhilfe
