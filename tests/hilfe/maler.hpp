#pragma once
// Paints on the root window of an X screen (the host's screen in the meeting tests and the
// session benchmark): changes the capture must see.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace kivra_e2e {

class Maler {
 public:
  // `breite` × `hoehe`: the size of the screen on display `anzeige`.
  Maler(const std::string& anzeige, uint16_t breite, uint16_t hoehe)
      : c_(xcb_connect(anzeige.c_str(), nullptr)), breite_(breite), hoehe_(hoehe) {
    if (xcb_connection_has_error(c_)) return;
    wurzel_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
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

 private:
  void fuelle(uint32_t rgb, const xcb_rectangle_t* r, uint32_t n) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
    xcb_poly_fill_rectangle(c_, wurzel_, gc_, n, r);
    xcb_flush(c_);
    // A round trip: every request before it is done when the reply comes (as xcb_aux_sync).
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

  xcb_connection_t* c_;
  uint16_t breite_, hoehe_;
  xcb_window_t wurzel_ = 0;
  xcb_gcontext_t gc_ = 0;
};

}  // namespace kivra_e2e
