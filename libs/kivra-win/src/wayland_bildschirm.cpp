/*
 * Turns the monitor granted by the desktop portal into pictures in memory. oeffne gets the grant,
 * connects a PipeWire stream over the portal's descriptor and waits for the format; from then on
 * PipeWire's thread runs the callbacks in Innen, which copy the newest buffer to `letztes` and set
 * `neu`. warte sleeps on the loop's signal until such a picture or a failure is there, and greife
 * copies the picture out. PipeWire holds the loop's lock while it runs these callbacks, so they
 * take no lock themselves.
 */
#include "wayland_bildschirm.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include <kivra_laufzeit/protokoll.hpp>

#include "aufnahme_meldung.hpp"
#include "portal.hpp"

namespace kivra_win::detail {

using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::Fehler;
using Uhr = std::chrono::steady_clock;

namespace {

constexpr auto formatfrist = std::chrono::seconds(5);
// More than the two a compositor may offer: one with us, one being filled, and spares, so a
// compositor that captures only on change never finds all of them out.
constexpr int puffer_zahl = 4;

// Byte positions of blue, green and red in one 4-byte pixel of a stream format.
struct Anordnung {
  int b, g, r;
};

// Leaves `a` alone and returns false for formats without a mapping. The format's name gives the
// bytes in memory order: in xRGB red, green and blue sit at 1, 2 and 3, hence b=3, g=2, r=1.
// oeffne offers just the formats handled here, so a new one belongs in both places.
bool anordnung(uint32_t format, Anordnung& a) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA: a = {0, 1, 2}; return true;
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA: a = {2, 1, 0}; return true;
    case SPA_VIDEO_FORMAT_xRGB:
    case SPA_VIDEO_FORMAT_ARGB: a = {3, 2, 1}; return true;
    case SPA_VIDEO_FORMAT_xBGR:
    case SPA_VIDEO_FORMAT_ABGR: a = {1, 2, 3}; return true;
    default: return false;
  }
}

}  // namespace

bool ist_wayland_sitzung() {
  const char* typ = std::getenv("XDG_SESSION_TYPE");
  // A set session type decides alone: with x11 in it the answer is no even if WAYLAND_DISPLAY is
  // set; an empty one counts as unset.
  if (typ && *typ) return std::string_view(typ) == "wayland";
  const char* anzeige = std::getenv("WAYLAND_DISPLAY");
  return anzeige && *anzeige;
}

// The stream runs on PipeWire's own thread and hands each buffer back at once: a compositor that
// sends pictures only on change would otherwise run out of buffers while the capture loop is busy,
// and the last picture of a change would be lost until the next one. Everything below the portal
// is guarded by the thread loop's lock.
struct WaylandBildschirm::Innen {
  std::unique_ptr<Bildschirmportal> portal;
  pw_thread_loop* faden = nullptr;
  pw_context* kontext = nullptr;
  pw_core* kern = nullptr;
  pw_stream* strom = nullptr;
  spa_hook kern_hoerer{};
  spa_hook strom_hoerer{};

  bool format_da = false;
  uint32_t format = 0;
  uint32_t b = 0, h = 0;  // negotiated size
  bool lief = false;      // the stream was streaming once
  // 0 while the connection stands, then an errno or 1; the first cause is kept and nothing resets
  // it.
  int verloren = 0;

  std::vector<uint8_t> letztes;  // the newest picture, B,G,R,X
  // Size of `letztes`, kept apart from b and h because a new format can be negotiated before a
  // picture of that size arrives.
  uint32_t letztes_b = 0, letztes_h = 0;
  bool neu = false;

  // Stream and core go under the loop's lock while the loop still runs; the context only after
  // the loop has stopped, as PipeWire wants it.
  ~Innen() {
    if (faden) {
      pw_thread_loop_lock(faden);
      if (strom) pw_stream_destroy(strom);
      if (kern) pw_core_disconnect(kern);
      pw_thread_loop_unlock(faden);
      pw_thread_loop_stop(faden);
    }
    if (kontext) pw_context_destroy(kontext);
    if (faden) pw_thread_loop_destroy(faden);
  }

  static void bei_kernfehler(void* daten, uint32_t id, int, int res, const char* meldung) {
    auto* in = static_cast<Innen*>(daten);
    kivra_laufzeit::protokoll::debug(aufnahme_ziel, "PipeWire meldet einen Fehler",
                                     {{"id", id}, {"res", res}, {"meldung", meldung ? meldung : ""}});
    // Errors on other objects are logged but end nothing. PipeWire passes a negative errno, so -32
    // is kept as 32; a value without an errno becomes 1, since 0 would read as still connected.
    if (id == PW_ID_CORE && in->verloren == 0) in->verloren = res < 0 ? -res : 1;
    pw_thread_loop_signal(in->faden, false);
  }

  static void bei_zustand(void* daten, pw_stream_state, pw_stream_state neu_, const char* meldung) {
    auto* in = static_cast<Innen*>(daten);
    if (neu_ == PW_STREAM_STATE_STREAMING) in->lief = true;
    // A stream is also unconnected before it starts; without `lief` that would count as a loss.
    if (neu_ == PW_STREAM_STATE_ERROR || (neu_ == PW_STREAM_STATE_UNCONNECTED && in->lief)) {
      kivra_laufzeit::protokoll::debug(aufnahme_ziel, "Bildschirmstrom endet", {{"meldung", meldung ? meldung : ""}});
      if (in->verloren == 0) in->verloren = EPIPE;
    }
    pw_thread_loop_signal(in->faden, false);
  }

  static void bei_parameter(void* daten, uint32_t id, const spa_pod* param) {
    auto* in = static_cast<Innen*>(daten);
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    Anordnung a;
    if (!anordnung(info.format, a) || info.size.width == 0 || info.size.height == 0) return;
    in->format = info.format;
    in->b = info.size.width;
    in->h = info.size.height;
    in->format_da = true;
    pw_thread_loop_signal(in->faden, false);
    // Shared memory only: the pictures are read by the CPU anyway, and a mapped DMA-BUF would
    // cost a readback from the GPU on top.
    uint8_t puffer[256];
    spa_pod_builder bau = SPA_POD_BUILDER_INIT(puffer, sizeof puffer);
    const spa_pod* p = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&bau, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
                                   SPA_POD_CHOICE_RANGE_Int(puffer_zahl, 2, 16), SPA_PARAM_BUFFERS_dataType,
                                   SPA_POD_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    pw_stream_update_params(in->strom, &p, 1);
  }

  static void bei_bild(void* daten) {
    auto* in = static_cast<Innen*>(daten);
    pw_buffer* puffer = nullptr;
    // Only the newest picture counts; older ones go straight back.
    while (pw_buffer* n = pw_stream_dequeue_buffer(in->strom)) {
      if (puffer) pw_stream_queue_buffer(in->strom, puffer);
      puffer = n;
    }
    if (!puffer) return;
    // The copy is made before the buffer goes back, as the compositor may overwrite it from then
    // on.
    in->uebernimm(*puffer->buffer);
    pw_stream_queue_buffer(in->strom, puffer);
    if (in->neu) pw_thread_loop_signal(in->faden, false);
  }

  // Copies one buffer to `letztes`, rows packed to 4 bytes per pixel. A buffer that is empty,
  // corrupt or out of bounds leaves the previous picture and `neu` as they were.
  void uebernimm(const spa_buffer& puffer) {
    if (!format_da || puffer.n_datas < 1) return;
    const spa_data& d = puffer.datas[0];
    if (!d.data || !d.chunk || d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return;
    Anordnung a;
    if (!anordnung(format, a)) return;
    const size_t zeile = static_cast<size_t>(b) * 4;
    const size_t schritt = d.chunk->stride > 0 ? static_cast<size_t>(d.chunk->stride) : zeile;
    const size_t anfang = d.chunk->offset % (d.maxsize ? d.maxsize : 1);
    // The last row needs only its pixels, not the padding: 1366 by 768 with a stride of 5504 takes
    // 5504 * 767 + 5464 = 4227032 bytes. h is at least 1, as bei_parameter rejects 0, so h - 1
    // cannot wrap. A maxsize of 0 fails here too.
    if (schritt < zeile || anfang + schritt * (h - 1) + zeile > d.maxsize) return;
    const uint8_t* quelle = static_cast<const uint8_t*>(d.data) + anfang;
    letztes.resize(zeile * h);
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* q = quelle + schritt * y;
      uint8_t* z = letztes.data() + zeile * y;
      // Already in the target order, so whole rows are copied; the fourth byte then stays what the
      // sender wrote, while the loop below sets 255.
      if (a.b == 0 && a.g == 1 && a.r == 2) {
        std::memcpy(z, q, zeile);
        continue;
      }
      for (uint32_t x = 0; x < b; ++x, q += 4, z += 4) {
        z[0] = q[a.b];
        z[1] = q[a.g];
        z[2] = q[a.r];
        z[3] = 255;
      }
    }
    letztes_b = b;
    letztes_h = h;
    neu = true;
  }

  // The hook keeps a pointer to this table, so it has to outlive the connection; static storage
  // sees to that.
  static const pw_core_events& kernereignisse() {
    static const pw_core_events e = [] {
      pw_core_events x{};
      x.version = PW_VERSION_CORE_EVENTS;
      x.error = bei_kernfehler;
      return x;
    }();
    return e;
  }
  static const pw_stream_events& stromereignisse() {
    static const pw_stream_events e = [] {
      pw_stream_events x{};
      x.version = PW_VERSION_STREAM_EVENTS;
      x.state_changed = bei_zustand;
      x.param_changed = bei_parameter;
      x.process = bei_bild;
      return x;
    }();
    return e;
  }
};

WaylandBildschirm::WaylandBildschirm() : innen_(std::make_unique<Innen>()) {}
WaylandBildschirm::~WaylandBildschirm() = default;

const std::string& WaylandBildschirm::token() const { return innen_->portal->token(); }

namespace {
// The desktop's stop and the stream's end come by different ways (D-Bus, PipeWire): a stream that
// ends waits this long for the portal's word before it counts as a lost connection.
constexpr auto schluss_nachfrist = std::chrono::milliseconds(500);

struct Sperre {
  pw_thread_loop* f;
  explicit Sperre(pw_thread_loop* x) : f(x) { pw_thread_loop_lock(f); }
  ~Sperre() { pw_thread_loop_unlock(f); }
};
}  // namespace

Ergebnis<std::unique_ptr<WaylandBildschirm>> WaylandBildschirm::oeffne(const std::string& token,
                                                                       const std::atomic<bool>& halt,
                                                                       std::chrono::milliseconds dialogfrist) {
  static std::once_flag einmal;
  std::call_once(einmal, [] { pw_init(nullptr, nullptr); });

  std::unique_ptr<WaylandBildschirm> w(new WaylandBildschirm());
  auto& in = *w->innen_;
  auto portal = Bildschirmportal::oeffne(token, halt, dialogfrist);
  if (!portal) return kivra_laufzeit::fehler(std::move(portal.error()));
  in.portal = std::move(*portal);

  in.faden = pw_thread_loop_new("kivra-bildschirm", nullptr);
  if (!in.faden)
    return kivra_laufzeit::fehler(Fehler::aus_errno("PipeWire startet nicht", errno).mit_kontext(geht_nicht));
  // Declared after `w`, so on an early return the lock is released before ~Innen takes it and
  // stops the loop; the loop must not be stopped with the lock held.
  Sperre sperre(in.faden);
  in.kontext = pw_context_new(pw_thread_loop_get_loop(in.faden), nullptr, 0);
  if (!in.kontext)
    return kivra_laufzeit::fehler(Fehler::aus_errno("PipeWire startet nicht", errno).mit_kontext(geht_nicht));
  int fd = in.portal->nimm_pipewire_fd();
  in.kern = pw_context_connect_fd(in.kontext, fd, nullptr, 0);  // owns fd from here, also on failure
  if (!in.kern)
    return kivra_laufzeit::fehler(Fehler::aus_errno("PipeWire nicht erreichbar", errno).mit_kontext(geht_nicht));
  pw_core_add_listener(in.kern, &in.kern_hoerer, &Innen::kernereignisse(), &in);

  in.strom = pw_stream_new(in.kern, "kivra-bildschirm",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!in.strom)
    return kivra_laufzeit::fehler(Fehler::aus_errno("PipeWire-Strom fehlt", errno).mit_kontext(geht_nicht));
  pw_stream_add_listener(in.strom, &in.strom_hoerer, &Innen::stromereignisse(), &in);

  uint8_t puffer[512];
  spa_pod_builder bau = SPA_POD_BUILDER_INIT(puffer, sizeof puffer);
  // The portal may not give a size; 1920 by 1080 is then the preferred value, while sizes from 1
  // to 16384 a side are still accepted.
  spa_rectangle vorgabe{in.portal->breite() ? in.portal->breite() : 1920,
                        in.portal->hoehe() ? in.portal->hoehe() : 1080};
  spa_rectangle klein{1, 1}, gross{16384, 16384};
  // The count 9 is the default plus eight choices, which is why BGRx is named twice.
  const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &bau, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_ARGB,
                             SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&vorgabe, &klein, &gross)));
  // Without PW_STREAM_FLAG_RT_PROCESS the process callback runs in the loop's thread under its
  // lock, which bei_bild relies on. PW_STREAM_FLAG_MAP_BUFFERS makes PipeWire map the memory that
  // uebernimm reads through `data`.
  int r = pw_stream_connect(in.strom, PW_DIRECTION_INPUT, in.portal->knoten(),
                            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                            &format, 1);
  if (r < 0)
    return kivra_laufzeit::fehler(Fehler::aus_errno("PipeWire-Strom verbindet nicht", -r).mit_kontext(geht_nicht));

  // The format comes from the compositor within a moment; the pictures only once something changes.
  if (pw_thread_loop_start(in.faden) < 0)
    return kivra_laufzeit::fehler(Fehler::aus_errno("PipeWire startet nicht", errno).mit_kontext(geht_nicht));
  // Waiting releases the lock so the callbacks can run. Nothing signals the loop when `halt` is
  // set, so each wait ends after 50 ms at the latest to look at it. Running out of time or a halt
  // is no error: the portal's size is used below until greife has a picture.
  for (auto bis = Uhr::now() + formatfrist; !in.format_da && !in.verloren && !halt.load() && Uhr::now() < bis;) {
    timespec t;
    pw_thread_loop_get_time(in.faden, &t, 50'000'000);
    pw_thread_loop_timed_wait_full(in.faden, &t);
  }
  if (in.verloren)
    return kivra_laufzeit::fehler(
        Fehler(fmt::format("PipeWire-Strom bricht ab (Fehler {})", in.verloren)).mit_kontext(geht_nicht));
  w->breite_ = in.format_da ? in.b : in.portal->breite();
  w->hoehe_ = in.format_da ? in.h : in.portal->hoehe();
  kivra_laufzeit::protokoll::debug(
      aufnahme_ziel, "PipeWire-Strom verbunden",
      {{"knoten", in.portal->knoten()}, {"b", w->breite_}, {"h", w->hoehe_}, {"format", in.format}});
  return w;
}

X11Ereignisse WaylandBildschirm::warte(std::chrono::milliseconds dauer) {
  auto& in = *innen_;
  X11Ereignisse e;
  {
    Sperre sperre(in.faden);
    if (!in.neu && !in.verloren) {
      timespec t;
      // An absolute deadline, set once, so wake-ups without news do not lengthen the wait.
      pw_thread_loop_get_time(in.faden, &t, std::chrono::duration_cast<std::chrono::nanoseconds>(dauer).count());
      while (!in.neu && !in.verloren)
        if (pw_thread_loop_timed_wait_full(in.faden, &t) != 0) break;
    }
    // Several pictures since the last call count as one change; `verloren` stays set, so later
    // calls report the failure again.
    e.geaendert = std::exchange(in.neu, false);
    e.verbindungsfehler = in.verloren;
  }
  e.beendet = in.portal->vom_desktop_beendet();
  // Loops after a failure only, outside the lock, asking the portal about every 10 ms. `beendet`
  // and `verbindungsfehler` can both be set on return, so a caller has to look at `beendet` first
  // to tell a stop from a loss.
  for (auto bis = Uhr::now() + schluss_nachfrist; e.verbindungsfehler && !e.beendet && Uhr::now() < bis;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    e.beendet = in.portal->vom_desktop_beendet();
  }
  return e;
}

bool WaylandBildschirm::greife(std::vector<uint8_t>& bgra) {
  auto& in = *innen_;
  Sperre sperre(in.faden);
  if (in.letztes.empty()) return false;
  bgra = in.letztes;
  // The size belongs to the copied picture, not to the format negotiated last. `letztes` is kept,
  // so a repeated call without a new picture gives the same one.
  breite_ = in.letztes_b;
  hoehe_ = in.letztes_h;
  return true;
}

}  // namespace kivra_win::detail
