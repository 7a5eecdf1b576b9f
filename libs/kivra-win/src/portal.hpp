#pragma once
// The desktop portal's ScreenCast interface (xdg-desktop-portal over the D-Bus session bus): one
// session that shares one monitor, handed over as a PipeWire remote and the stream's node.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <kivra_laufzeit/fehler.hpp>

namespace kivra_win::detail {

class Bildschirmportal {
 public:
  ~Bildschirmportal();  // closes the session; the compositor stops the stream
  Bildschirmportal(const Bildschirmportal&) = delete;
  Bildschirmportal& operator=(const Bildschirmportal&) = delete;

  // CreateSession, SelectSources (one monitor, pointer embedded where offered, kept until revoked,
  // `token` from an earlier grant), Start and OpenPipeWireRemote. The desktop may show its dialog
  // at SelectSources (wlroots) or at Start (GNOME, KDE); its answer is awaited at most
  // `dialogfrist`, and the wait ends early when `halt` is set.
  static kivra_laufzeit::Ergebnis<std::unique_ptr<Bildschirmportal>> oeffne(const std::string& token,
                                                                            const std::atomic<bool>& halt,
                                                                            std::chrono::milliseconds dialogfrist);

  // The PipeWire remote; the caller takes it over (once; -1 afterwards).
  int nimm_pipewire_fd();
  uint32_t knoten() const { return knoten_; }
  // The stream's size as the portal told it; 0 when it did not.
  uint32_t breite() const { return breite_; }
  uint32_t hoehe() const { return hoehe_; }
  // The restore token for the next start; empty when the portal gave none.
  const std::string& token() const { return token_; }
  bool zeiger_eingebettet() const { return zeiger_eingebettet_; }
  // The desktop closed the session (its own "stop sharing"): the share is over for good.
  // Looks at what the bus has delivered so far, without waiting.
  bool vom_desktop_beendet();

  struct Innen;

 private:
  Bildschirmportal();
  std::unique_ptr<Innen> innen_;
  int fd_ = -1;
  uint32_t knoten_ = 0;
  uint32_t breite_ = 0;
  uint32_t hoehe_ = 0;
  std::string token_;
  bool zeiger_eingebettet_ = false;
};

}  // namespace kivra_win::detail
