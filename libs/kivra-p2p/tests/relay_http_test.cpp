// The HTTP helper under the relay: URLs, strict head parsing, and TLS with real certificate checks.
#include "http.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <kivra_p2p/relay.hpp>

#include "relay_test_hilfe.hpp"

namespace kivra_p2p {
namespace {

TEST(RelayUrl, zerlegen_und_normalisieren) {
  struct Fall {
    const char* url;
    const char* text;  // nullptr: refused
  };
  const Fall faelle[] = {
      {"http://127.0.0.1:3340", "http://127.0.0.1:3340/"},
      {"http://127.0.0.1:3340/", "http://127.0.0.1:3340/"},
      {"https://Relay.Example", "https://relay.example/"},
      {"https://relay.example:443/kivra", "https://relay.example/kivra/"},
      {"http://[::1]:8080/a/", "http://[::1]:8080/a/"},
      {"", nullptr},
      {"relay.example", nullptr},
      {"ftp://relay.example/", nullptr},
      {"http://:80/", nullptr},
      {"http://user@relay.example/", nullptr},
      {"http://relay.example/?x=1", nullptr},
      {"http://relay.example:0/", nullptr},
      {"http://relay.example:70000/", nullptr},
      {"http://relay example/", nullptr},
      {"http://[::1/", nullptr},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.url);
    auto u = zerlege_relay_url(f.url);
    // A null text marks a refused URL. The continue keeps such a case away from the comparison
    // below, which needs both a parsed URL and an expected string.
    if (!f.text) {
      EXPECT_FALSE(u);
      continue;
    }
    ASSERT_TRUE(u) << u.error().voll();
    EXPECT_EQ(u->text(), f.text);
  }
  // Brackets belong to the written form only, so host holds the bare IPv6 address. The port is
  // filled in from the scheme even where text() leaves it out.
  EXPECT_EQ(zerlege_relay_url("http://[::1]:8080/")->host, "::1");
  EXPECT_EQ(zerlege_relay_url("https://relay.example")->port, 443);
}

TEST(Http, koepfe_werden_streng_gelesen) {
  // The lower-case field name and the extra blanks around the value are deliberate: feld() has to
  // ignore case and return the value trimmed.
  auto a = http::lies_anfrage("GET /relay HTTP/1.1\r\nHost: x\r\nupgrade:  kivra-relay \r\n\r\n");
  ASSERT_TRUE(a) << a.error().voll();
  EXPECT_EQ(a->methode, "GET");
  EXPECT_EQ(a->pfad, "/relay");
  ASSERT_TRUE(a->feld("Upgrade"));
  EXPECT_EQ(*a->feld("Upgrade"), "kivra-relay");
  EXPECT_TRUE(http::enthaelt_wort("websocket, Kivra-Relay", "kivra-relay"));

  // Each head breaks one rule: the version, the path's leading slash, single blanks, the colon, no
  // folded lines, no control characters, and the closing blank line.
  for (const char* falsch : {
           "GET /relay HTTP/1.0\r\n\r\n",
           "GET relay HTTP/1.1\r\n\r\n",
           "GET  /relay HTTP/1.1\r\n\r\n",
           "GET /relay HTTP/1.1\r\nohne doppelpunkt\r\n\r\n",
           "GET /relay HTTP/1.1\r\n fortsetzung: x\r\n\r\n",
           "GET /relay HTTP/1.1\r\nX: a\x01b\r\n\r\n",
           "GET /relay HTTP/1.1\r\nX: a\r\n",
       }) {
    SCOPED_TRACE(falsch);
    EXPECT_FALSE(http::lies_anfrage(falsch));
  }
  auto r = http::lies_antwort("HTTP/1.1 101 Switching Protocols\r\nUpgrade: kivra-relay\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 101);
  EXPECT_FALSE(http::lies_antwort("HTTP/1.1 2000 OK\r\n\r\n"));
  EXPECT_FALSE(http::lies_antwort("ICY 200 OK\r\n\r\n"));

  using F = std::vector<http::Feld>;
  // The second argument is the largest length accepted. No field means 0, but 101 is over the
  // limit, a repeated field is refused even when both values agree, and the twenty-digit number
  // does not fit in 64 bits.
  EXPECT_EQ(http::inhalt_laenge(F{{"content-length", "12"}}, 100), 12u);
  EXPECT_EQ(http::inhalt_laenge(F{}, 100), 0u);
  EXPECT_FALSE(http::inhalt_laenge(F{{"Content-Length", "101"}}, 100));
  EXPECT_FALSE(http::inhalt_laenge(F{{"Content-Length", "1"}, {"Content-Length", "1"}}, 100));
  EXPECT_FALSE(http::inhalt_laenge(F{{"Content-Length", "-1"}}, 100));
  EXPECT_FALSE(http::inhalt_laenge(F{{"Content-Length", "99999999999999999999"}}, 100));
  EXPECT_FALSE(http::inhalt_laenge(F{{"Transfer-Encoding", "chunked"}}, 100));
}

// A self-signed certificate for 127.0.0.1, written as PEM files for the relay.
struct TestZertifikat {
  std::filesystem::path zert, schluessel;
  TestZertifikat() {
    // The process id keeps test processes running side by side apart. Two instances within one
    // process would share the directory, and the first destructor would delete the files of both.
    const auto ordner = std::filesystem::temp_directory_path() / fmt::format("kivra-relay-tls-{}", getpid());
    std::filesystem::create_directories(ordner);
    zert = ordner / "zert.pem";
    schluessel = ordner / "schluessel.pem";
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // The offsets are seconds from now, so the certificate is valid from an hour ago until an hour
    // ahead.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, k);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name, which lets the certificate serve as its own trust
    // anchor when a client loads it.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // OpenSSL's check of an IP address looks at the iPAddress entries here and does not fall back
    // on the common name.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(x, san, -1);
    // X509_add_ext stored a copy, so this one still has to be freed.
    X509_EXTENSION_free(san);
    // The signature covers all the fields set above, so signing must stay the last change to the
    // certificate.
    X509_sign(x, k, EVP_sha256());
    FILE* f = std::fopen(zert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(schluessel.c_str(), "w");
    // No cipher is given, so the key is written unencrypted and can be loaded without a
    // passphrase.
    PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(k);
  }
  ~TestZertifikat() { std::filesystem::remove_all(zert.parent_path()); }
};

TEST(Http, tls_mit_zertifikatspruefung) {
  TestZertifikat z;
  RelayEinstellungen e;
  // Port 0 lets the system pick a free port; the real one is read back from url() below.
  e.listen = "127.0.0.1:0";
  e.zertifikat_datei = z.zert;
  e.schluessel_datei = z.schluessel;
  auto server = RelayServer::starte(e);
  ASSERT_TRUE(server) << server.error().voll();
  EXPECT_TRUE((*server)->url().starts_with("https://127.0.0.1:"));
  auto url = *zerlege_relay_url((*server)->url());

  test::Laeufer laeufer;
  // A client that trusts this certificate talks to the relay over TLS.
  asio::ssl::context vertraut(asio::ssl::context::tls_client);
  vertraut.load_verify_file(z.zert);
  vertraut.set_verify_mode(asio::ssl::verify_peer);
  // The coroutine refers to this lambda's captures and to ctx. That holds because each call below
  // blocks on get() before any of them goes out of scope.
  auto frage = [&](asio::ssl::context& ctx) -> asio::awaitable<kivra_laufzeit::Ergebnis<std::string>> {
    auto s =
        co_await http::verbinde(laeufer.ex(), url, &ctx, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (!s) co_return kivra_laufzeit::fehler(std::move(s.error()));
    // Nobody has published a record under this id, so a 404 proves that request and answer both
    // crossed the TLS connection.
    const std::string anfrage = "GET /directory/" + std::string(64, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
    co_await (*s)->schreibe(asio::buffer(anfrage));
    std::vector<uint8_t> rest;
    co_return co_await http::lies_kopf(**s, rest);
  };
  auto gut = asio::co_spawn(laeufer.ex(), frage(vertraut), asio::use_future).get();
  ASSERT_TRUE(gut) << gut.error().voll();
  EXPECT_TRUE(gut->starts_with("HTTP/1.1 404 ")) << *gut;

  // The system store does not know the certificate: the handshake fails, and so does a RelayKlient.
  auto system = http::klient_tls();
  auto schlecht = asio::co_spawn(laeufer.ex(), frage(*system), asio::use_future).get();
  EXPECT_FALSE(schlecht);
  auto k = RelayKlient::starte(laeufer.ex(), (*server)->url(), Schluesselpaar::neu(), {});
  // Half a second is time for a local login to come about if the certificate check let it through.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(k->verbunden());

  // The certificate path stays valid, so the missing key file alone must make the start fail.
  e.schluessel_datei = "/nicht/da.pem";
  EXPECT_FALSE(RelayServer::starte(e));
}

}  // namespace
}  // namespace kivra_p2p
