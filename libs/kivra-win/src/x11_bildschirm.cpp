/*
 * Captures one monitor of an X11 screen. oeffne connects, picks the monitor, subscribes to change
 * events and sets up shared memory; after that warte tells what changed and greife fetches the
 * picture. Damage events stand for new content, while RandR events and failed grabs set
 * `neu_messen`, upon which the next warte measures the monitor again. greife goes through the
 * shared segment or, without one, through kopiere_voll over the connection.
 */
#include "x11_bildschirm.hpp"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <fmt/format.h>

#include <kivra_laufzeit/protokoll.hpp>

#include "aufnahme_meldung.hpp"

namespace kivra_win::detail {

using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::Fehler;

namespace {

// Owns a reply from xcb, which is allocated with malloc. A null pointer means the request failed;
// the calls here pass no error pointer, so the reason is dropped. Copying is off because two
// owners would free it twice.
template <class T>
struct Antwort {
  T* p = nullptr;
  explicit Antwort(T* x) : p(x) {}
  ~Antwort() { std::free(p); }
  Antwort(const Antwort&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

struct Monitor {
  int16_t x = 0, y = 0;
  uint16_t breite = 0, hoehe = 0;
  bool operator==(const Monitor&) const = default;
};

// RandR 1.3 or later (primary output, current resources).
bool hat_randr13(xcb_connection_t* c) {
  const auto* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (!ext || !ext->present) return false;
  Antwort<xcb_randr_query_version_reply_t> v(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr));
  return v && (v->major_version > 1 || v->minor_version >= 3);
}

// The primary output's CRTC; else the first active CRTC; else the whole root window at its
// current size (the connection's setup keeps the size the screen had when it was made).
Monitor finde_monitor(xcb_connection_t* c, const xcb_screen_t* s, bool randr) {
  Monitor ganz{0, 0, s->width_in_pixels, s->height_in_pixels};
  Antwort<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c, xcb_get_geometry(c, s->root), nullptr));
  if (geo) ganz = {0, 0, geo->width, geo->height};
  if (!randr) return ganz;
  // Writes `m` only for a CRTC that drives something: a disabled one has size 0 by 0, and an
  // output that is off has no CRTC.
  auto crtc_monitor = [&](xcb_randr_crtc_t crtc, Monitor& m) {
    if (crtc == XCB_NONE) return false;
    Antwort<xcb_randr_get_crtc_info_reply_t> info(
        xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtc, XCB_CURRENT_TIME), nullptr));
    if (!info || info->width == 0 || info->height == 0) return false;
    m = {info->x, info->y, info->width, info->height};
    return true;
  };
  Monitor m;
  Antwort<xcb_randr_get_output_primary_reply_t> primaer(
      xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, s->root), nullptr));
  if (primaer && primaer->output != XCB_NONE) {
    Antwort<xcb_randr_get_output_info_reply_t> info(
        xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, primaer->output, XCB_CURRENT_TIME), nullptr));
    if (info && crtc_monitor(info->crtc, m)) return m;
  }
  Antwort<xcb_randr_get_screen_resources_current_reply_t> res(
      xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, s->root), nullptr));
  if (res) {
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.p);
    int n = xcb_randr_get_screen_resources_current_crtcs_length(res.p);
    for (int i = 0; i < n; ++i)
      if (crtc_monitor(crtcs[i], m)) return m;
  }
  return ganz;
}

}  // namespace

struct X11Bildschirm::Innen {
  xcb_connection_t* c = nullptr;
  const xcb_screen_t* bildschirm = nullptr;
  xcb_window_t wurzel = XCB_NONE;
  Monitor monitor;
  bool randr = false;
  // The server assigns each extension's first event number, so event types are compared with this
  // base plus an offset.
  uint8_t randr_ereignis = 0;
  // The screen's size or layout may have changed (RandR told so, or a grab failed): measure anew.
  bool neu_messen = false;
  xcb_damage_damage_t damage = XCB_NONE;
  uint8_t damage_ereignis = 0;
  bool xfixes = false;
  uint8_t xfixes_ereignis = 0;
  // Shared memory for grabs; absent where the server cannot share memory with us.
  xcb_shm_seg_t segment = XCB_NONE;
  // Null means there is no segment; greife looks at this to choose its way.
  uint8_t* speicher = nullptr;
  size_t speicher_bytes = 0;

  ~Innen() {
    if (speicher) shmdt(speicher);
    if (c) xcb_disconnect(c);  // the server frees damage and segment with the connection
  }

  // Leaves the fields untouched on failure, so greife falls back to plain GetImage and opening
  // still succeeds.
  void richte_shm_ein(size_t bytes) {
    const auto* ext = xcb_get_extension_data(c, &xcb_shm_id);
    if (!ext || !ext->present) return;
    Antwort<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    if (!v) return;
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return;
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return;
    }
    xcb_shm_seg_t seg = xcb_generate_id(c);
    // The check waits for the server's answer, so its mapping exists before the segment is marked
    // for removal; marking first could make the attach fail.
    xcb_generic_error_t* fehler = xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<uint32_t>(id), 0));
    // Marked for removal at once: the segment vanishes when both sides let go, even after a crash.
    shmctl(id, IPC_RMID, nullptr);
    if (fehler) {
      std::free(fehler);
      shmdt(p);
      kivra_laufzeit::protokoll::debug(aufnahme_ziel, "X-Server teilt keinen Speicher, Aufnahme mit GetImage");
      return;
    }
    segment = seg;
    speicher = static_cast<uint8_t*>(p);
    speicher_bytes = bytes;
  }

  void gib_shm_frei() {
    if (!speicher) return;
    xcb_shm_detach(c, segment);
    shmdt(speicher);
    segment = XCB_NONE;
    speicher = nullptr;
    speicher_bytes = 0;
  }
};

X11Bildschirm::X11Bildschirm() : innen_(std::make_unique<Innen>()) {}
X11Bildschirm::~X11Bildschirm() = default;

Ergebnis<std::unique_ptr<X11Bildschirm>> X11Bildschirm::oeffne() {
  std::unique_ptr<X11Bildschirm> b(new X11Bildschirm());
  auto& in = *b->innen_;
  int nummer = 0;
  in.c = xcb_connect(nullptr, &nummer);
  // xcb_connect returns an object even on failure; the error is asked for here, and ~Innen
  // disconnects it all the same.
  if (int e = xcb_connection_has_error(in.c)) {
    const char* anzeige = std::getenv("DISPLAY");
    return kivra_laufzeit::fehler(
        Fehler(fmt::format("DISPLAY \"{}\" nicht erreichbar (xcb-Fehler {})", anzeige ? anzeige : "", e))
            .mit_kontext("kein X-Server"));
  }
  const xcb_setup_t* setup = xcb_get_setup(in.c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  // DISPLAY=:0.1 gives screen 1, so one step; the check on `rem` ends the walk if the number is
  // too high.
  for (int i = 0; i < nummer && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem || !it.data) return kivra_laufzeit::fehler("kein Bildschirm gefunden");
  const xcb_screen_t* s = it.data;
  in.bildschirm = s;
  in.wurzel = s->root;

  // Grabs are read as 4 bytes per pixel, B, G, R, X: depth 24 or 32 in 32-bit pixels.
  bool passend = false;
  // The root depth alone does not give the pixel size: a server can store depth 24 in 24 bits per
  // pixel, which the 4-byte layout here does not fit.
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == s->root_depth) passend = f.data->bits_per_pixel == 32;
  if (!passend || (s->root_depth != 24 && s->root_depth != 32))
    return kivra_laufzeit::fehler(
        Fehler(fmt::format("Farbtiefe {} wird nicht unterstützt", s->root_depth)).mit_kontext(geht_nicht));

  in.randr = hat_randr13(in.c);
  if (in.randr) {
    // A new resolution or a changed layout of the monitors moves or resizes the grabbed area.
    in.randr_ereignis = xcb_get_extension_data(in.c, &xcb_randr_id)->first_event;
    xcb_randr_select_input(
        in.c, in.wurzel,
        XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
  }
  // Measured after the RandR events were selected, so a change in between is still reported.
  in.monitor = finde_monitor(in.c, s, in.randr);
  b->breite_ = in.monitor.breite;
  b->hoehe_ = in.monitor.hoehe;

  const auto* damage = xcb_get_extension_data(in.c, &xcb_damage_id);
  // DAMAGE expects its version to be agreed before other requests. It is the one extension that
  // must be there; without it nothing would tell of new content, while RandR, XFIXES and shared
  // memory are optional.
  Antwort<xcb_damage_query_version_reply_t> dv(
      damage && damage->present ? xcb_damage_query_version_reply(in.c, xcb_damage_query_version(in.c, 1, 1), nullptr)
                                : nullptr);
  if (!dv) return kivra_laufzeit::fehler(Fehler("X-Server ohne DAMAGE-Erweiterung").mit_kontext(geht_nicht));
  in.damage_ereignis = damage->first_event;
  in.damage = xcb_generate_id(in.c);
  xcb_damage_create(in.c, in.damage, in.wurzel, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);

  const auto* xfixes = xcb_get_extension_data(in.c, &xcb_xfixes_id);
  if (xfixes && xfixes->present) {
    Antwort<xcb_xfixes_query_version_reply_t> xv(
        xcb_xfixes_query_version_reply(in.c, xcb_xfixes_query_version(in.c, 4, 0), nullptr));
    if (xv) {
      in.xfixes = true;
      in.xfixes_ereignis = xfixes->first_event;
      xcb_xfixes_select_cursor_input(in.c, in.wurzel, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    }
  }
  in.richte_shm_ein(static_cast<size_t>(b->breite_) * b->hoehe_ * 4);
  xcb_flush(in.c);
  if (int e = xcb_connection_has_error(in.c))
    return kivra_laufzeit::fehler(Fehler(fmt::format("xcb-Fehler {}", e)).mit_kontext(geht_nicht));
  return b;
}

X11Ereignisse X11Bildschirm::warte(std::chrono::milliseconds dauer) {
  auto& in = *innen_;
  X11Ereignisse ereignisse;
  // Empties xcb's queue and tells whether anything was in it. Mask 0x7F removes the bit for events
  // sent by another client. Errors arrive here too, with type 0; the RandR base is 0 without the
  // extension and its first offset is 0 as well, so the test on in.randr keeps such errors from
  // passing for a layout change.
  auto sammle = [&] {
    bool etwas = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(in.c)) {
      etwas = true;
      uint8_t typ = e->response_type & 0x7F;
      if (typ == in.damage_ereignis + XCB_DAMAGE_NOTIFY) ereignisse.geaendert = true;
      else if (in.xfixes && typ == in.xfixes_ereignis + XCB_XFIXES_CURSOR_NOTIFY) ereignisse.zeigerform = true;
      else if (in.randr && (typ == in.randr_ereignis + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                            typ == in.randr_ereignis + XCB_RANDR_NOTIFY))
        in.neu_messen = true;
      std::free(e);
    }
    return etwas;
  };
  // Events may already sit in xcb's queue, read along with an earlier reply, and poll on the
  // socket does not see those; polling first could sleep through them.
  if (!sammle() && !xcb_connection_has_error(in.c)) {
    pollfd p{xcb_get_file_descriptor(in.c), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(dauer.count())) > 0) sammle();
  }
  // However many RandR events came, this measures once. A grab that fails later sets the flag
  // again for the next call.
  if (in.neu_messen && !xcb_connection_has_error(in.c)) {
    in.neu_messen = false;
    if (miss_neu()) {
      ereignisse.geaendert = true;
      ereignisse.neue_groesse = true;
    }
  }
  // Re-arm: with report level NON_EMPTY the server tells again only once the damage is cleared.
  if (ereignisse.geaendert) xcb_damage_subtract(in.c, in.damage, XCB_NONE, XCB_NONE);
  // The clearing is sent before the caller grabs, so a change during the grab raises a fresh event
  // and is not lost.
  xcb_flush(in.c);
  ereignisse.verbindungsfehler = xcb_connection_has_error(in.c);
  return ereignisse;
}

bool X11Bildschirm::miss_neu() {
  auto& in = *innen_;
  const Monitor m = finde_monitor(in.c, in.bildschirm, in.randr);
  if (m == in.monitor || m.breite == 0 || m.hoehe == 0) return false;
  kivra_laufzeit::protokoll::info(aufnahme_ziel, "Bildschirm geändert",
                                  {{"b", m.breite}, {"h", m.hoehe}, {"x", m.x}, {"y", m.y}});
  in.monitor = m;
  breite_ = m.breite;
  hoehe_ = m.hoehe;
  const size_t bytes = static_cast<size_t>(breite_) * hoehe_ * 4;
  // The segment only grows: a smaller monitor uses the front of the old one. Going from 1920 by
  // 1080 to 2560 by 1440 raises the need from 8294400 to 14745600 bytes. If the new segment cannot
  // be set up, grabs go on through kopiere_voll.
  if (bytes > in.speicher_bytes && in.speicher) {
    in.gib_shm_frei();
    in.richte_shm_ein(bytes);
  }
  return true;
}

// The server writes the area into the segment before it replies, so the memory is read only once
// the reply has come. On false `bgra` is unchanged.
bool X11Bildschirm::greife(std::vector<uint8_t>& bgra) {
  auto& in = *innen_;
  if (!in.speicher) return kopiere_voll(bgra);
  const size_t bytes = static_cast<size_t>(breite_) * hoehe_ * 4;
  auto cookie = xcb_shm_get_image(in.c, in.wurzel, in.monitor.x, in.monitor.y, static_cast<uint16_t>(breite_),
                                  static_cast<uint16_t>(hoehe_), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, in.segment, 0);
  Antwort<xcb_shm_get_image_reply_t> a(xcb_shm_get_image_reply(in.c, cookie, nullptr));
  if (!a || a->size < bytes) {
    in.neu_messen = true;  // an area beyond the screen: it shrank before RandR said so
    return false;
  }
  bgra.resize(bytes);
  std::memcpy(bgra.data(), in.speicher, bytes);
  return true;
}

// Same picture, sent through the connection instead of shared memory; a failure is treated as in
// greife.
bool X11Bildschirm::kopiere_voll(std::vector<uint8_t>& bgra) {
  auto& in = *innen_;
  const size_t bytes = static_cast<size_t>(breite_) * hoehe_ * 4;
  auto cookie = xcb_get_image(in.c, XCB_IMAGE_FORMAT_Z_PIXMAP, in.wurzel, in.monitor.x, in.monitor.y,
                              static_cast<uint16_t>(breite_), static_cast<uint16_t>(hoehe_), ~0u);
  Antwort<xcb_get_image_reply_t> a(xcb_get_image_reply(in.c, cookie, nullptr));
  if (!a || static_cast<size_t>(xcb_get_image_data_length(a.p)) < bytes) {
    in.neu_messen = true;
    return false;
  }
  bgra.resize(bytes);
  std::memcpy(bgra.data(), xcb_get_image_data(a.p), bytes);
  return true;
}

// Relative to the grabbed monitor and not clipped: with the monitor at x 1920, a pointer at 2000
// gives 80 and one at 100 gives -1820.
bool X11Bildschirm::zeigerort(int32_t& x, int32_t& y) {
  auto& in = *innen_;
  Antwort<xcb_query_pointer_reply_t> a(xcb_query_pointer_reply(in.c, xcb_query_pointer(in.c, in.wurzel), nullptr));
  if (!a || !a->same_screen) return false;
  x = a->root_x - in.monitor.x;
  y = a->root_y - in.monitor.y;
  return true;
}

bool X11Bildschirm::zeigerbild(Zeigerbild& bild) {
  auto& in = *innen_;
  if (!in.xfixes) return false;
  Antwort<xcb_xfixes_get_cursor_image_reply_t> a(
      xcb_xfixes_get_cursor_image_reply(in.c, xcb_xfixes_get_cursor_image(in.c), nullptr));
  if (!a) return false;
  const size_t n = static_cast<size_t>(a->width) * a->height;
  // The length counts 32-bit pixels. `bild` is written only after this check, so false leaves it
  // unchanged.
  if (static_cast<size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(a.p)) < n) return false;
  const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(a.p);
  bild.breite = a->width;
  bild.hoehe = a->height;
  bild.heiss_x = a->xhot;
  bild.heiss_y = a->yhot;
  bild.bgra.resize(n * 4);
  for (size_t i = 0; i < n; ++i) {
    uint32_t p = argb[i];
    uint32_t alpha = p >> 24;
    // Alpha 128 with a stored 64 gives 64 * 255 / 128 = 127. A channel above its alpha is capped
    // at 255, and alpha 0 gives 0 without dividing.
    auto kanal = [&](int verschiebung) -> uint8_t {
      uint32_t v = (p >> verschiebung) & 0xFF;
      // The server hands premultiplied colours; blending wants them plain.
      return static_cast<uint8_t>(alpha ? std::min<uint32_t>(255, v * 255 / alpha) : 0);
    };
    bild.bgra[4 * i] = kanal(0);
    bild.bgra[4 * i + 1] = kanal(8);
    bild.bgra[4 * i + 2] = kanal(16);
    bild.bgra[4 * i + 3] = static_cast<uint8_t>(alpha);
  }
  return true;
}

}  // namespace kivra_win::detail
