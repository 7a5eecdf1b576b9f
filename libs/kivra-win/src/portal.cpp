// GDBus rather than Qt's D-Bus module (this library stays free of Qt) or sdbus-c++ (exceptions,
// an event-loop thread of its own): a private connection and a private main context iterated on
// the capture thread, so the portal's answers arrive on the thread that asked.
#include "portal.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include <kivra_laufzeit/protokoll.hpp>

#include "aufnahme_meldung.hpp"

namespace kivra_win::detail {

using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::Fehler;
using Uhr = std::chrono::steady_clock;

namespace {

constexpr const char* dienst = "org.freedesktop.portal.Desktop";
constexpr const char* objekt = "/org/freedesktop/portal/desktop";
constexpr const char* bildschirm_if = "org.freedesktop.portal.ScreenCast";
// Limits each blocking D-Bus call, and also the wait for the answer to CreateSession, which needs
// no decision from the user.
constexpr int aufruf_frist_ms = 5000;
constexpr const char* portal_fehlt = "Bildschirmportal fehlt";

constexpr uint32_t quelle_monitor = 1;
// Serves both as the bit tested in AvailableCursorModes and as the value sent as cursor_mode.
constexpr uint32_t zeigerart_eingebettet = 2;
constexpr uint32_t behalten_bis_widerruf = 2;

// Owns one reference to a GVariant. The constructor takes over the caller's reference without
// adding one, so a borrowed variant needs g_variant_ref first.
struct Variante {
  GVariant* v = nullptr;
  Variante() = default;
  explicit Variante(GVariant* x) : v(x) {}
  ~Variante() {
    if (v) g_variant_unref(v);
  }
  Variante(Variante&& o) noexcept : v(std::exchange(o.v, nullptr)) {}
  Variante& operator=(Variante&& o) noexcept {
    // The previous value goes to the source object and is released when that one is destroyed.
    std::swap(v, o.v);
    return *this;
  }
  explicit operator bool() const { return v != nullptr; }
};

// GLib expects a null GError* when a call starts, so one object may serve several calls only as
// long as the earlier ones succeeded.
struct GFehler {
  GError* e = nullptr;
  ~GFehler() {
    if (e) g_error_free(e);
  }
  std::string text() const { return e && e->message ? e->message : "unbekannter Fehler"; }
};

// One Request's Response; kept until the portal object goes, since GDBus may still hold it queued.
struct Antwort {
  bool da = false;
  // Starts at a failure code, so an answer that never came cannot look like the success code 0.
  uint32_t code = 2;
  GVariant* ergebnis = nullptr;
  ~Antwort() {
    if (ergebnis) g_variant_unref(ergebnis);
  }
};

// Runs inside g_main_context_iteration on the thread that iterates the context, so Antwort needs
// no lock.
void bei_antwort(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* werte,
                 gpointer zeiger) {
  auto* a = static_cast<Antwort*>(zeiger);
  // Only the first well-formed answer counts; a second would overwrite ergebnis and lose its
  // reference.
  if (a->da || !g_variant_is_of_type(werte, G_VARIANT_TYPE("(ua{sv})"))) return;
  g_variant_get(werte, "(u@a{sv})", &a->code, &a->ergebnis);
  a->da = true;
}

// The portal's error in the wording of this machine.
Fehler dbus_fehler(const GFehler& f, const char* was) {
  // Nobody owns the portal's bus name and it could not be started, so the portal itself is
  // missing.
  if (f.e && f.e->domain == G_DBUS_ERROR &&
      (f.e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || f.e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
       f.e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || f.e->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED))
    return Fehler(fmt::format("kein Desktop-Portal (xdg-desktop-portal) am Sitzungsbus: {}", f.text()))
        .mit_kontext(portal_fehlt);
  // Something answers under the portal's name but does not know the interface, method or property.
  // The outer context is the same as for a missing portal.
  if (f.e && f.e->domain == G_DBUS_ERROR &&
      (f.e->code == G_DBUS_ERROR_UNKNOWN_INTERFACE || f.e->code == G_DBUS_ERROR_UNKNOWN_METHOD ||
       f.e->code == G_DBUS_ERROR_INVALID_ARGS || f.e->code == G_DBUS_ERROR_UNKNOWN_PROPERTY))
    return Fehler(fmt::format("Desktop-Portal ohne Bildschirmaufnahme (ScreenCast): {}", f.text()))
        .mit_kontext(portal_fehlt);
  // Everything else, a call that ran into its time limit included, counts as a failure of an
  // existing portal.
  return Fehler(fmt::format("Bildschirmportal antwortet nicht auf {}: {}", was, f.text())).mit_kontext(geht_nicht);
}

// Gives an empty string for a missing key as well as for a value of another type. Object paths are
// accepted because a session handle is one by nature.
std::string text_aus(GVariant* werte, const char* schluessel) {
  Variante v(g_variant_lookup_value(werte, schluessel, nullptr));
  if (!v) return {};
  if (g_variant_is_of_type(v.v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v.v, G_VARIANT_TYPE_OBJECT_PATH))
    return g_variant_get_string(v.v, nullptr);
  return {};
}

}  // namespace

// Holds the bus connection and what must be undone at the end. Signals are delivered only while
// kontext is iterated, which happens in anfrage, in vom_desktop_beendet and in the destructor;
// outside these, the answers and geschlossen do not change.
struct Bildschirmportal::Innen {
  GMainContext* kontext = g_main_context_new();
  GDBusConnection* bus = nullptr;
  std::string absender;  // the unique name as the portal spells it in Request paths
  std::string sitzung;
  unsigned zaehler = 0;
  std::deque<std::unique_ptr<Antwort>> antworten;
  std::string offene_anfrage;  // a Request still waiting for its Response
  guint schluss_abo = 0;
  bool geschlossen = false;  // the portal sent Closed for the session

  ~Innen() {
    if (bus) {
      // Without waiting for an answer: a backend busy with its dialog may answer late or never,
      // and the start that is given up must not wait for it. Closing the session ends the dialog.
      if (!sitzung.empty() && !geschlossen) schliesse(sitzung.c_str(), "org.freedesktop.portal.Session");
      else if (!offene_anfrage.empty()) schliesse(offene_anfrage.c_str(), "org.freedesktop.portal.Request");
      if (schluss_abo) g_dbus_connection_signal_unsubscribe(bus, schluss_abo);
      // schliesse only queues its message, so without the flush the connection could close before
      // Close has left.
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    // Runs what GDBus still has queued for this context. The members, antworten among them, are
    // destroyed after this body, so a late callback still finds its Antwort.
    while (g_main_context_iteration(kontext, FALSE)) {
    }
    g_main_context_unref(kontext);
  }

  void schliesse(const char* pfad, const char* schnittstelle) {
    GDBusMessage* m = g_dbus_message_new_method_call(dienst, pfad, schnittstelle, "Close");
    g_dbus_message_set_flags(m, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    g_dbus_connection_send_message(bus, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    // The connection keeps its own reference while the message is queued; this drops ours.
    g_object_unref(m);
  }

  static void bei_schluss(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                          gpointer zeiger) {
    // Only sets the flag: the destructor then skips Close for the session, and vom_desktop_beendet
    // reports it.
    static_cast<Innen*>(zeiger)->geschlossen = true;
  }

  // The desktop may end the session at any time from now on, during its dialog too.
  void beobachte_sitzung() {
    // GDBus delivers a signal in the context that was the thread default when subscribing. Without
    // the push, Closed would go to a context that is not iterated here.
    g_main_context_push_thread_default(kontext);
    schluss_abo =
        g_dbus_connection_signal_subscribe(bus, dienst, "org.freedesktop.portal.Session", "Closed", sitzung.c_str(),
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, bei_schluss, this, nullptr);
    g_main_context_pop_thread_default(kontext);
  }

  // The caller must unsubscribe the returned id, and the Antwort must stay alive beyond that, as a
  // delivery may already be queued.
  guint abonniere(const std::string& pfad, Antwort* a) {
    g_main_context_push_thread_default(kontext);
    guint id =
        g_dbus_connection_signal_subscribe(bus, dienst, "org.freedesktop.portal.Request", "Response", pfad.c_str(),
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, bei_antwort, a, nullptr);
    g_main_context_pop_thread_default(kontext);
    return id;
  }

  Ergebnis<Variante> eigenschaft(const char* name) {
    GFehler f;
    Variante r(g_dbus_connection_call_sync(bus, dienst, objekt, "org.freedesktop.DBus.Properties", "Get",
                                           g_variant_new("(ss)", bildschirm_if, name), G_VARIANT_TYPE("(v)"),
                                           G_DBUS_CALL_FLAGS_NONE, aufruf_frist_ms, nullptr, &f.e));
    if (!r) return kivra_laufzeit::fehler(dbus_fehler(f, name));
    GVariant* innen = nullptr;
    g_variant_get(r.v, "(v)", &innen);
    // Get wraps the value in a variant; unpacking it yields a new reference, which the result
    // takes over. The type is left for the caller to check.
    return Variante(innen);
  }

  // A portal method that answers through a Request object: subscribe first, call, then wait for
  // the Response (the user may be looking at a dialog).
  Ergebnis<Variante> anfrage(const char* methode, const std::function<GVariant*(const std::string&)>& argumente,
                             const std::atomic<bool>& halt, std::chrono::milliseconds frist) {
    std::string token = fmt::format("kivra{}_{}", getpid(), ++zaehler);
    // The path is worked out in advance so that the subscription exists before the call. With
    // sender 1_42, process 4711 and the second request it ends in request/1_42/kivra4711_2.
    std::string pfad = fmt::format("{}/request/{}/{}", objekt, absender, token);
    antworten.push_back(std::make_unique<Antwort>());
    Antwort* a = antworten.back().get();
    guint abo = abonniere(pfad, a);
    GFehler f;
    Variante r(g_dbus_connection_call_sync(bus, dienst, objekt, bildschirm_if, methode, argumente(token),
                                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, aufruf_frist_ms, nullptr,
                                           &f.e));
    if (!r) {
      g_dbus_connection_signal_unsubscribe(bus, abo);
      return kivra_laufzeit::fehler(dbus_fehler(f, methode));
    }
    // Points into r without a copy, so it is valid only while r lives.
    const char* griff = nullptr;
    g_variant_get(r.v, "(&o)", &griff);
    if (pfad != griff) {  // an older portal that names its Request differently
      g_dbus_connection_signal_unsubscribe(bus, abo);
      abo = abonniere(griff, a);
    }
    // Noted before the wait, so that giving up here lets the destructor close the Request and with
    // it a dialog still on screen, if there is no session to close yet.
    offene_anfrage = griff;
    auto bis = Uhr::now() + frist;
    // Polls instead of blocking in the context, because neither halt nor the deadline would wake
    // it. The pause of 5 ms bounds how late either is noticed.
    while (!a->da && !halt.load() && Uhr::now() < bis) {
      while (g_main_context_iteration(kontext, FALSE)) {
      }
      if (!a->da) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    g_dbus_connection_signal_unsubscribe(bus, abo);
    if (a->da) offene_anfrage.clear();
    // An answer that has arrived wins over halt and over the deadline; only without one does the
    // reason for giving up matter.
    if (!a->da) {
      if (halt.load()) return kivra_laufzeit::fehler(Fehler("Start abgebrochen").mit_kontext(geht_nicht));
      return kivra_laufzeit::fehler(Fehler(fmt::format("Bildschirmportal beantwortet {} nicht binnen {} s", methode,
                                                       std::chrono::duration_cast<std::chrono::seconds>(frist).count()))
                                        .mit_kontext(geht_nicht));
    }
    // Code 1 means the user said no, which gets its own context so it can be told from a technical
    // failure.
    if (a->code == 1)
      return kivra_laufzeit::fehler(
          Fehler("im Dialog des Desktops abgebrochen oder abgelehnt").mit_kontext("Bildschirmfreigabe abgelehnt"));
    if (a->code != 0)
      return kivra_laufzeit::fehler(
          Fehler(fmt::format("Bildschirmportal meldet einen Fehler bei {} (Antwort {})", methode, a->code))
              .mit_kontext(geht_nicht));
    // The Antwort keeps its reference until the portal object goes, so the caller gets a second
    // one.
    return Variante(g_variant_ref(a->ergebnis));
  }
};

Bildschirmportal::Bildschirmportal() : innen_(std::make_unique<Innen>()) {}

// Closes the descriptor only if nimm_pipewire_fd has not handed it out. Destroying innen_
// afterwards closes the session, so this object has to live as long as the capture.
Bildschirmportal::~Bildschirmportal() {
  if (fd_ >= 0) ::close(fd_);
}

// Passes ownership to the caller, who must close it; a second call gives -1.
int Bildschirmportal::nimm_pipewire_fd() { return std::exchange(fd_, -1); }

bool Bildschirmportal::vom_desktop_beendet() {
  // Closed waits in the queue until the context runs, so the flag would be stale without this.
  while (g_main_context_iteration(innen_->kontext, FALSE)) {
  }
  return innen_->geschlossen;
}

// Goes through bus, properties, CreateSession, SelectSources, Start and OpenPipeWireRemote in that
// order, as each step needs the one before. Any failure returns early, and destroying p then
// undoes what was reached. dialogfrist applies to SelectSources and Start separately, so the whole
// call can take more than twice as long.
Ergebnis<std::unique_ptr<Bildschirmportal>> Bildschirmportal::oeffne(const std::string& token,
                                                                     const std::atomic<bool>& halt,
                                                                     std::chrono::milliseconds dialogfrist) {
  std::unique_ptr<Bildschirmportal> p(new Bildschirmportal());
  auto& in = *p->innen_;
  {
    GFehler f;
    gchar* adresse = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &f.e);
    if (!adresse)
      return kivra_laufzeit::fehler(
          Fehler(fmt::format("kein D-Bus-Sitzungsbus: {}", f.text())).mit_kontext(portal_fehlt));
    // The message bus flag makes GDBus register with the bus, which is what gives the connection
    // the unique name read below.
    in.bus = g_dbus_connection_new_for_address_sync(
        adresse,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &f.e);
    g_free(adresse);
    if (!in.bus)
      return kivra_laufzeit::fehler(
          Fehler(fmt::format("D-Bus-Sitzungsbus nicht erreichbar: {}", f.text())).mit_kontext(portal_fehlt));
  }
  // Request paths carry the unique name without its colon and with underscores for dots: :1.42
  // becomes 1_42.
  std::string name = g_dbus_connection_get_unique_name(in.bus);
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  for (char& c : name)
    if (c == '.') c = '_';
  in.absender = name;

  // The first call to the portal, so a missing one shows up here, before any session exists.
  auto version = in.eigenschaft("version");
  if (!version) return kivra_laufzeit::fehler(std::move(version.error()));
  uint32_t v = g_variant_is_of_type(version->v, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(version->v) : 0;
  // A portal that cannot name its cursor modes is no failure; zero just leaves the pointer out of
  // the request.
  uint32_t zeigerarten = 0;
  if (auto z = in.eigenschaft("AvailableCursorModes"); z && g_variant_is_of_type(z->v, G_VARIANT_TYPE_UINT32))
    zeigerarten = g_variant_get_uint32(z->v);
  auto kurz = std::min(dialogfrist, std::chrono::milliseconds(aufruf_frist_ms));

  auto s = in.anfrage(
      "CreateSession",
      [](const std::string& t) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(t.c_str()));
        g_variant_builder_add(&b, "{sv}", "session_handle_token", g_variant_new_string(t.c_str()));
        // g_variant_new empties the builder into the tuple, so b needs no clearing.
        return g_variant_new("(a{sv})", &b);
      },
      halt, kurz);
  if (!s) return kivra_laufzeit::fehler(std::move(s.error()));
  in.sitzung = text_aus(s->v, "session_handle");
  if (in.sitzung.empty())
    return kivra_laufzeit::fehler(Fehler("Bildschirmportal nennt keine Sitzung").mit_kontext(geht_nicht));
  in.beobachte_sitzung();

  // Tests one bit of a mask: 7 & 2 is set, while 1 & 2 is not, and then cursor_mode is not sent.
  p->zeiger_eingebettet_ = (zeigerarten & zeigerart_eingebettet) != 0;
  const bool merken = v >= 4;  // restore tokens came with version 4 of the interface
  auto w = in.anfrage(
      "SelectSources",
      [&](const std::string& t) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(t.c_str()));
        g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(quelle_monitor));
        g_variant_builder_add(&b, "{sv}", "multiple", g_variant_new_boolean(FALSE));
        if (p->zeiger_eingebettet_)
          g_variant_builder_add(&b, "{sv}", "cursor_mode", g_variant_new_uint32(zeigerart_eingebettet));
        // persist_mode is sent even without a token, since it is what asks the portal for one in
        // the first place.
        if (merken) {
          g_variant_builder_add(&b, "{sv}", "persist_mode", g_variant_new_uint32(behalten_bis_widerruf));
          if (!token.empty()) g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
        }
        return g_variant_new("(oa{sv})", in.sitzung.c_str(), &b);
      },
      halt, dialogfrist);  // wlroots shows its chooser here, not at Start
  if (!w) return kivra_laufzeit::fehler(std::move(w.error()));

  auto st = in.anfrage(
      "Start",
      [&](const std::string& t) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(t.c_str()));
        return g_variant_new("(osa{sv})", in.sitzung.c_str(), "", &b);
      },
      halt, dialogfrist);
  if (!st) return kivra_laufzeit::fehler(std::move(st.error()));
  // Asking for the exact type makes a missing entry and one of another type both null, so they end
  // in the same error as an empty list.
  Variante stroeme(g_variant_lookup_value(st->v, "streams", G_VARIANT_TYPE("a(ua{sv})")));
  if (!stroeme || g_variant_n_children(stroeme.v) == 0)
    return kivra_laufzeit::fehler(Fehler("Bildschirmportal gab keinen Bildschirm frei").mit_kontext(geht_nicht));
  {
    // Only one source was asked for, so the first stream is the one to use.
    Variante erster(g_variant_get_child_value(stroeme.v, 0));
    GVariant* eigenschaften = nullptr;
    g_variant_get(erster.v, "(u@a{sv})", &p->knoten_, &eigenschaften);
    Variante e(eigenschaften);
    gint32 b = 0, h = 0;
    // The size is optional. Requiring positive values keeps the cast from turning -1 into
    // 4294967295; otherwise breite_ and hoehe_ stay as they were.
    if (g_variant_lookup(e.v, "size", "(ii)", &b, &h) && b > 0 && h > 0) {
      p->breite_ = static_cast<uint32_t>(b);
      p->hoehe_ = static_cast<uint32_t>(h);
    }
  }
  // Takes what Start returned, not the token passed in; empty if the portal gave none.
  p->token_ = text_aus(st->v, "restore_token");

  GFehler f;
  GUnixFDList* fds = nullptr;
  // The reply holds only an index, while the descriptor itself travels beside it in the list. The
  // null stands for an empty options dictionary.
  Variante r(g_dbus_connection_call_with_unix_fd_list_sync(in.bus, dienst, objekt, bildschirm_if, "OpenPipeWireRemote",
                                                           g_variant_new("(oa{sv})", in.sitzung.c_str(), nullptr),
                                                           G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
                                                           aufruf_frist_ms, nullptr, &fds, nullptr, &f.e));
  if (!r) return kivra_laufzeit::fehler(dbus_fehler(f, "OpenPipeWireRemote"));
  gint32 index = -1;
  g_variant_get(r.v, "(h)", &index);
  // g_unix_fd_list_get duplicates the descriptor, so fd_ stays open after the list is released.
  p->fd_ = fds ? g_unix_fd_list_get(fds, index, &f.e) : -1;
  if (fds) g_object_unref(fds);
  if (p->fd_ < 0)
    return kivra_laufzeit::fehler(
        Fehler(fmt::format("Bildschirmportal gab keinen PipeWire-Zugang: {}", f.text())).mit_kontext(geht_nicht));
  kivra_laufzeit::protokoll::debug(aufnahme_ziel, "Bildschirmportal gibt frei",
                                   {{"knoten", p->knoten_},
                                    {"b", p->breite_},
                                    {"h", p->hoehe_},
                                    {"zeiger", p->zeiger_eingebettet_ ? "eingebettet" : "ohne"}});
  return p;
}

}  // namespace kivra_win::detail
