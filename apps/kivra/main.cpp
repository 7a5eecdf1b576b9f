// Kivra: share one's screen with others, peer to peer. One window, no command-line arguments.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <climits>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSettings>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSGRendererInterface>
#include <QTimer>
#include <xcb/xcb.h>

#include <kivra/einstellungen.hpp>
#include <kivra_win/kamera.hpp>
#include <medien.hpp>

#include "bildflaeche.hpp"
#include "fenster.hpp"
#include "schale.hpp"
#include "sitzungen.hpp"
#include "zeilenausgabe.hpp"

namespace {

// A termination request from the session manager ends the loop like closing the window, so the
// settings are still written and a running meeting is torn down.
std::atomic<bool> ende_verlangt{false};
extern "C" void bei_sigterm(int) { ende_verlangt.store(true); }

int melde_fehler(const std::string& text) {
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  return 1;
}

// Qt ends the process with abort() when its display cannot be opened; ask the X server first so
// a missing display becomes a plain error and exit status 1.
std::optional<std::string> pruefe_anzeige() {
  const char* plattform = std::getenv("QT_QPA_PLATFORM");
  if (plattform && *plattform && std::string(plattform) != "xcb") return std::nullopt;
  const char* anzeige = std::getenv("DISPLAY");
  if (!anzeige || !*anzeige) return "Das Fenster kann nicht erzeugt werden: keine Anzeige (DISPLAY ist nicht gesetzt)";
  xcb_connection_t* verbindung = xcb_connect(nullptr, nullptr);
  const bool gescheitert = xcb_connection_has_error(verbindung) != 0;
  xcb_disconnect(verbindung);
  if (gescheitert)
    return std::string("Das Fenster kann nicht erzeugt werden: die Anzeige \"") + anzeige + "\" ist nicht erreichbar";
  return std::nullopt;
}

// COMPUTERNAME where it is set (Windows sets it; a user may), otherwise the host name. An empty
// value or one that is not valid UTF-8 counts as unset.
std::string rechnername() {
  auto gueltig = [](const char* t) { return *t && QString::fromUtf8(t).toUtf8() == QByteArray(t); };
  if (const char* rechner = std::getenv("COMPUTERNAME"); rechner && gueltig(rechner)) return rechner;
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !gueltig(name)) return "";
  return QString::fromUtf8(name).trimmed().toStdString();
}

kivra::Gemerkt anfangswerte() {
  if (auto g = kivra::lade_einstellungen()) return *g;
  kivra::Gemerkt g;
  g.name = rechnername();
  return g;
}

// Test hook: machines without a camera (the window tests under Xvfb) get a moving pattern instead.
void waehle_testkamera() {
  const char* wert = std::getenv("KIVRA_TESTKAMERA");
  if (!wert || !*wert) return;
  kivra::Medienquellen quellen;
  quellen.kamera = [] { return kivra_win::synthetische_kamera({}); };
  kivra::setze_medienquellen(std::move(quellen));
}

// Qt Quick's OpenGL path costs more than its own software renderer when OpenGL itself is drawn
// by the CPU (no GPU): every picture is uploaded, rendered and swapped by the same CPU. Then the
// software renderer draws; a choice made in the environment stands.
void waehle_renderer() {
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND")) return;
  std::string renderer;
  {
    QOpenGLContext kontext;
    QOffscreenSurface flaeche;
    if (kontext.create()) {
      flaeche.setFormat(kontext.format());
      flaeche.create();
      if (kontext.makeCurrent(&flaeche)) {
        if (const auto* r = kontext.functions()->glGetString(GL_RENDERER)) renderer = reinterpret_cast<const char*>(r);
        kontext.doneCurrent();
      }
    }
  }
  const bool cpu = renderer.empty() || renderer.find("llvmpipe") != std::string::npos ||
                   renderer.find("softpipe") != std::string::npos || renderer.find("SWR") != std::string::npos ||
                   renderer.find("Software") != std::string::npos;
  if (cpu) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace

int main(int, char** argv) {
  // First, before anything opens a descriptor that could land on a closed standard output.
  const auto ausgabe = kivra_fenster::Zeilenausgabe::fuer_standardausgabe();
  // On a Wayland desktop the window is a native Wayland client (XWayland only as a fallback).
  const char* sitzung = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!std::getenv("QT_QPA_PLATFORM") &&
      ((sitzung && std::string(sitzung) == "wayland") || (!(sitzung && *sitzung) && wayland && *wayland)))
    ::setenv("QT_QPA_PLATFORM", "wayland;xcb", 1);
  if (auto fehler = pruefe_anzeige()) return melde_fehler(*fehler);
  waehle_testkamera();

  // Qt would read options such as -platform from the command line; the program reads none.
  // A requested frame waits 5 ms by default before it is drawn; a new picture should not.
  if (!qEnvironmentVariableIsSet("QT_QPA_UPDATE_IDLE_TIME")) qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QApplication app(qt_argc, qt_argv);
  QApplication::setApplicationName("Kivra");
  QApplication::setWindowIcon(QIcon(":/Kivra/ui/logo.png"));
  // Ties the window to its menu entry (kivra.desktop) where the desktop matches them by name.
  QApplication::setDesktopFileName("kivra");
  // Qt's folder dialog keeps its history in QtProject.conf; beside Kivra's settings, not in ~/.config.
  if (auto pfad = kivra::einstellungen_pfad())
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(pfad->parent_path()));
  QTranslator qt_texte;
  if (!kivra_fenster::lade_qt_uebersetzung(qt_texte))
    std::fprintf(stderr, "Warnung: Qts deutsche Texte (qtbase_de) fehlen, Dialoge erscheinen englisch\n");

  waehle_renderer();
  qmlRegisterType<kivra_fenster::Bildflaeche>("Kivra.Bild", 1, 0, "Bildflaeche");
  qmlRegisterType<kivra_fenster::Hauptbild>("Kivra.Bild", 1, 0, "Hauptbild");
  // The window object's enums (Schale.Schaut, Schale.AJour); the object itself is "fenster".
  qmlRegisterUncreatableType<kivra_fenster::Fenster>("Kivra.Schale", 1, 0, "Schale",
                                                     "Das Fenster legt sein Objekt selbst an");
  kivra_fenster::Fenster fenster;
  fenster.setze_ausgabe(ausgabe);
  QQmlApplicationEngine engine;
  engine.rootContext()->setContextProperty("fenster", &fenster);
  engine.load(QUrl("qrc:/Kivra/ui/Fenster.qml"));
  if (engine.rootObjects().isEmpty()) return melde_fehler("Das Fenster kann nicht erzeugt werden");
  auto* fensterobjekt = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (!fensterobjekt) return melde_fehler("Das Fenster kann nicht erzeugt werden");

  const kivra::Gemerkt gemerkt = anfangswerte();
  fenster.set_dein_name(QString::fromStdString(gemerkt.name));
  fenster.set_mit_kamera(gemerkt.kamera);
  fenster.set_mit_mikro(gemerkt.mikro);

  QTimer takt;
  takt.setTimerType(Qt::PreciseTimer);
  takt.setInterval(16);
  QObject::connect(&takt, &QTimer::timeout, &fenster, [&fenster] {
    if (ende_verlangt.load()) QCoreApplication::quit();
    fenster.takt();
  });
  takt.start();
  std::signal(SIGTERM, bei_sigterm);

  fensterobjekt->show();
  const int ergebnis = app.exec();
  if (ergebnis != 0) return melde_fehler("Die Ereignisschleife ist gescheitert");

  kivra::sichere_einstellungen({fenster.dein_name().toStdString(), fenster.mit_kamera(), fenster.mit_mikro()});
  // The meeting still held and every earlier one still being torn down end before main does.
  fenster.schliesse_sitzungen();
  if (ausgabe) ausgabe->beende(std::chrono::seconds(1));
  takt.stop();
  return 0;
}
