#pragma once
// TLS 1.3 for QUIC: each side shows a self-signed certificate of its Ed25519 device key; the client
// checks the server's key against the id it dialled, the server requires the client's key.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kivra_laufzeit/fehler.hpp>
#include <kivra_p2p/identitaet.hpp>

namespace kivra_p2p {

class TlsIdentitaet {
 public:
  static kivra_laufzeit::Ergebnis<std::unique_ptr<TlsIdentitaet>> aus(const Schluesselpaar& s);
  ~TlsIdentitaet();
  gnutls_certificate_credentials_t zertifikate() const { return cred_; }

 private:
  TlsIdentitaet() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// The session pointer of every QUIC TLS session points here; ngtcp2's conn_ref must come first.
struct TlsBindung {
  ngtcp2_crypto_conn_ref ref{};
  std::optional<KnotenId> erwartet;  // client: the id it dialled
  std::optional<KnotenId> gesehen;   // the peer's key once its certificate was checked
  bool falscher_schluessel = false;
};

// A session for one QUIC connection. Server: `alpns` is the accepted list; client: the one ALPN.
kivra_laufzeit::Ergebnis<gnutls_session_t> neue_tls_sitzung(const TlsIdentitaet& id, bool server, TlsBindung* bindung,
                                                            const std::vector<std::string>& alpns);
std::string gewaehltes_alpn(gnutls_session_t s);

}  // namespace kivra_p2p
