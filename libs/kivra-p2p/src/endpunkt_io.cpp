// The endpoint's I/O thread: reading and writing the UDP sockets, timers, the housekeeping.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include <kivra_laufzeit/protokoll.hpp>
#include <kivra_p2p/dht.hpp>
#include <kivra_p2p/relay.hpp>
#include <kivra_p2p/relay_url.hpp>
#include <kivra_p2p/stun.hpp>
#include <kivra_p2p/verzeichnis.hpp>

#include "endpunkt_intern.hpp"
#include "endpunkt_kern.hpp"
#include "probe.hpp"

namespace kivra_p2p {

using namespace endpunkt_intern;

// ---- the I/O thread ----

void EndpunktKern::lies_weiter(Sockel& s) {
  s.s.async_wait(asio::ip::udp::socket::wait_read, [this, &s](std::error_code ec) {
    if (ec == asio::error::operation_aborted || !s.s.is_open()) return;
    lies_bereit(s);
  });
}

// Drains the socket with recvmmsg (with GRO a message holds many packets of one sender), then
// writes, so acknowledgements cover many packets. Waits for readiness only once the socket is empty.
// The system calls run without the lock (the buffers are this thread's; sockets close only here),
// so the application's threads get in between the batches.
void EndpunktKern::lies_bereit(Sockel& s) {
  constexpr size_t max_pakete = 256;  // then write: the peer waits for our acknowledgements
  bool leer = false;
  size_t pakete = 0;
  while (pakete < max_pakete && s.s.is_open()) {
    for (size_t i = 0; i < Sockel::nachrichten; ++i) {
      s.iov[i] = {s.puffer.data() + i * 65536, 65536};
      auto& h = s.kopf[i].msg_hdr;
      h.msg_name = &s.von[i];
      h.msg_namelen = sizeof s.von[i];
      h.msg_iov = &s.iov[i];
      h.msg_iovlen = 1;
      h.msg_control = s.steuer[i].data();
      h.msg_controllen = s.steuer[i].size();
      h.msg_flags = 0;
    }
    int n = ::recvmmsg(s.s.native_handle(), s.kopf.data(), unsigned(Sockel::nachrichten), MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      leer = true;
      break;
    }
    std::lock_guard l(m);
    if (geschlossen) return;
    for (int i = 0; i < n && !geschlossen; ++i) {
      auto& h = s.kopf[size_t(i)].msg_hdr;
      const size_t laenge = s.kopf[size_t(i)].msg_len;
      size_t segment = laenge;
      for (auto* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int g = 0;
          std::memcpy(&g, CMSG_DATA(c), sizeof g);
          if (g > 0) segment = size_t(g);
        }
      asio::ip::udp::endpoint von;
      if (h.msg_namelen > von.capacity()) continue;
      std::memcpy(von.data(), &s.von[size_t(i)], h.msg_namelen);
      von.resize(h.msg_namelen);
      const uint8_t* d = s.puffer.data() + size_t(i) * 65536;
      for (size_t ab = 0; ab < laenge && !geschlossen; ab += segment, ++pakete)
        empfange(std::span<const uint8_t>(d + ab, std::min(segment, laenge - ab)), von, std::nullopt);
    }
    if (size_t(n) < Sockel::nachrichten) {
      leer = true;
      break;
    }
  }
  {
    std::lock_guard l(m);
    if (geschlossen || !s.s.is_open()) return;
    schreibe_alle();
    vergiss_beendete();
    stelle_zeitgeber();
  }
  if (leer) lies_weiter(s);
  else asio::post(io, [this, &s] { lies_bereit(s); });  // more is queued: after what else is due
}

void EndpunktKern::bei_zeitgeber() {
  std::lock_guard l(m);
  zeitgeber_frist_ns = UINT64_MAX;
  if (geschlossen) return;
  const uint64_t jetzt = jetzt_ns();
  for (size_t i = 0; i < alle.size(); ++i) {
    auto v = alle[i];
    if (quic_naechste_frist(*v) <= jetzt) quic_frist(*v, jetzt);
  }
  if (jetzt >= naechste_haushalt_ns) {
    naechste_haushalt_ns = jetzt + haushalt_ns;
    haushalt(jetzt);
    if (geschlossen) return;
  }
  schreibe_alle();
  vergiss_beendete();
  if (schliessend) haushalt(jetzt);
  stelle_zeitgeber();
}

void EndpunktKern::bei_flush() {
  std::lock_guard l(m);
  flush_geplant = false;
  if (geschlossen) return;
  schreibe_alle();
  if (schliessend) haushalt(jetzt_ns());
  stelle_zeitgeber();
}

}  // namespace kivra_p2p
