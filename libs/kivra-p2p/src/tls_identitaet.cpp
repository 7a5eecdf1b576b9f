/*
 * Turns an Ed25519 key pair into GnuTLS credentials and builds the TLS sessions for QUIC
 * connections, with peers identified by their key instead of a certificate authority. The
 * credentials made by TlsIdentitaet::aus are lent to the sessions from neue_tls_sitzung, so the
 * identity must outlive them. During the handshake pruefe_gegenseite reads the expected id from
 * the session's TlsBindung and writes the seen id or the mismatch flag back into it.
 */
#include "tls_identitaet.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>
#include <ctime>

namespace kivra_p2p {

using kivra_laufzeit::Ergebnis;
using kivra_laufzeit::fehler;

namespace {

std::string tls_text(int rc) { return gnutls_strerror(rc); }

// TLS 1.3 only, the AEADs ngtcp2's GnuTLS backend supports, no middlebox compatibility records.
constexpr const char* prioritaet =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

std::optional<KnotenId> schluessel_der_gegenseite(gnutls_session_t s) {
  unsigned n = 0;
  const gnutls_datum_t* kette = gnutls_certificate_get_peers(s, &n);
  if (!kette || n == 0) return std::nullopt;
  gnutls_pubkey_t pk;
  if (gnutls_pubkey_init(&pk) < 0) return std::nullopt;
  std::optional<KnotenId> id;
  // Only the first certificate, the peer's own, supplies the key; further chain entries are not
  // read.
  if (gnutls_pubkey_import_x509_raw(pk, &kette[0], GNUTLS_X509_FMT_DER, 0) >= 0) {
    gnutls_ecc_curve_t kurve;
    gnutls_datum_t x{}, y{};
    if (gnutls_pubkey_export_ecc_raw2(pk, &kurve, &x, &y, 0) >= 0) {
      // For Ed25519 the whole key is in x and y stays empty. The size test protects the 32-byte
      // copy.
      if (kurve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        KnotenId k;
        std::memcpy(k.data(), x.data, 32);
        id = k;
      }
      // The export allocated these buffers, so they are freed whether or not the curve was
      // accepted.
      gnutls_free(x.data);
      gnutls_free(y.data);
    }
  }
  gnutls_pubkey_deinit(pk);
  return id;
}

// Runs after GnuTLS checked the peer's handshake signature: the key it signed with is the id.
int pruefe_gegenseite(gnutls_session_t s) {
  auto* b = static_cast<TlsBindung*>(gnutls_session_get_ptr(s));
  if (!b) return -1;
  auto id = schluessel_der_gegenseite(s);
  if (!id || !ist_gueltiger_schluessel(*id)) return -1;
  // Without an expected id, a peer with any valid key passes and is just recorded. The flag lets
  // the caller tell a wrong key from other handshake failures, and gesehen stays unset in both.
  if (b->erwartet && *b->erwartet != *id) {
    b->falscher_schluessel = true;
    return -1;
  }
  b->gesehen = id;
  return 0;
}

}  // namespace

Ergebnis<std::unique_ptr<TlsIdentitaet>> TlsIdentitaet::aus(const Schluesselpaar& s) {
  std::unique_ptr<TlsIdentitaet> t(new TlsIdentitaet());
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Captures by reference, so it sees the handles as they are filled in later; the null tests
  // cover a failure in an early step. The credentials are not its concern, as t's destructor frees
  // them.
  auto aufraeumen = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  };
  auto schlecht = [&](const char* was, int rc) {
    aufraeumen();
    return fehler(kivra_laufzeit::Fehler(tls_text(rc)).mit_kontext(std::string("TLS-Schlüssel: ") + was));
  };
  int rc = gnutls_x509_privkey_init(&key);
  if (rc < 0) return schlecht("privkey_init", rc);
  gnutls_datum_t x{const_cast<uint8_t*>(s.oeffentlich.data()), 32};
  gnutls_datum_t k{const_cast<uint8_t*>(s.geheim.data()), 32};  // the seed
  rc = gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rc < 0) return schlecht("Import", rc);
  rc = gnutls_x509_crt_init(&crt);
  if (rc < 0) return schlecht("crt_init", rc);
  gnutls_x509_crt_set_version(crt, 3);
  uint8_t seriennummer[8];
  gnutls_rnd(GNUTLS_RND_NONCE, seriennummer, sizeof seriennummer);
  // A set top bit would make the DER integer negative, and serial numbers have to be positive.
  seriennummer[0] &= 0x7f;
  gnutls_x509_crt_set_serial(crt, seriennummer, sizeof seriennummer);
  const time_t jetzt = time(nullptr);
  // Backdating by a day keeps the certificate valid for a peer whose clock runs behind.
  gnutls_x509_crt_set_activation_time(crt, jetzt - 24 * 3600);
  gnutls_x509_crt_set_expiration_time(crt, jetzt + 30L * 24 * 3600);
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "kivra", 5);
  rc = gnutls_x509_crt_set_key(crt, key);
  if (rc < 0) return schlecht("set_key", rc);
  // Naming crt as its own issuer makes it self-signed. This has to follow the setters above, since
  // the signature covers their fields.
  rc = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0);
  if (rc < 0) return schlecht("Signatur", rc);
  rc = gnutls_certificate_allocate_credentials(&t->cred_);
  if (rc < 0) return schlecht("Zertifikate", rc);
  rc = gnutls_certificate_set_x509_key(t->cred_, &crt, 1, key);
  if (rc < 0) return schlecht("set_x509_key", rc);
  // The credentials hold their own copies by now, so the local handles are released on success
  // too.
  aufraeumen();
  return t;
}

TlsIdentitaet::~TlsIdentitaet() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Ergebnis<gnutls_session_t> neue_tls_sitzung(const TlsIdentitaet& id, bool server, TlsBindung* bindung,
                                            const std::vector<std::string>& alpns) {
  gnutls_session_t s = nullptr;
  int rc = gnutls_init(&s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS);
  if (rc < 0) return fehler(kivra_laufzeit::Fehler(tls_text(rc)).mit_kontext("TLS-Sitzung"));
  auto schlecht = [&](int rc) {
    gnutls_deinit(s);
    return fehler(kivra_laufzeit::Fehler(tls_text(rc)).mit_kontext("TLS-Sitzung"));
  };
  // The ngtcp2 helpers do not return GnuTLS codes, so a failure is reported as a generic internal
  // error.
  if ((rc = server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                   : ngtcp2_crypto_gnutls_configure_client_session(s)) != 0)
    return schlecht(GNUTLS_E_INTERNAL_ERROR);
  if ((rc = gnutls_priority_set_direct(s, prioritaet, nullptr)) < 0) return schlecht(rc);
  if ((rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, id.zertifikate())) < 0) return schlecht(rc);
  // Servers do not ask for a client certificate by default; without this there would be no key to
  // identify the client by.
  if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(s, pruefe_gegenseite);
  // The same pointer is read by ngtcp2 as a conn_ref and by pruefe_gegenseite as a TlsBindung, so
  // bindung must stay valid and in place while the session is in use.
  gnutls_session_set_ptr(s, bindung);
  std::vector<gnutls_datum_t> namen;
  for (auto& a : alpns)
    namen.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), unsigned(a.size())});
  if (!namen.empty()) {
    // With the mandatory flag the handshake fails when no protocol matches; on a server the order
    // of alpns decides between several matches.
    rc = gnutls_alpn_set_protocols(s, namen.data(), unsigned(namen.size()),
                                   GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0));
    if (rc < 0) return schlecht(rc);
  }
  // The caller now owns the session and has to release it with gnutls_deinit; the error paths have
  // already done so.
  return s;
}

std::string gewaehltes_alpn(gnutls_session_t s) {
  gnutls_datum_t d{};
  // Without an agreed protocol the result is an empty string. The name is copied because d points
  // into the session's memory.
  if (gnutls_alpn_get_selected_protocol(s, &d) < 0) return {};
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

}  // namespace kivra_p2p
