// Hole punching across two NATs, built from network namespaces that this test makes and removes:
//
//   LAN a 10.0.1.0/24 ── r1 (MASQUERADE) ──┐                 ┌── r2 (MASQUERADE) ── LAN b 10.0.2.0/24
//                         198.18.1.2       └── pub 198.18.0.1 ┘       198.18.2.2
//                                              (relay, echo)
//
// One device process in each LAN; the one in a connects to the one in b by id alone. The "public"
// namespace routes between the routers, so an iptables rule there can cut UDP between the two NATs
// while the relay stays reachable. Every address used lies in these namespaces.
//
// Meetings of the session driver run there too: host and guest on two relays of the public
// network, and two machines of one network (two namespaces on one link) started as the README
// tells, each with the start command's local relay or with no relay at all.

#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <kivra_testhilfe/namensraum.hpp>
#include <kivra_testhilfe/relay.hpp>
#include <kivra_testhilfe/xvfb.hpp>

namespace kivra_netz_test {
namespace {

using namespace std::chrono_literals;
using kivra_testhilfe::fuehre_aus;
using kivra_testhilfe::Prozess;
using kivra_testhilfe::Relay;
using kivra_testhilfe::Uhr;
using kivra_testhilfe::Xvfb;

const std::string vorsilbe = "kvn";  // our namespaces: kvn<pid>-<role>

std::string ns_name(pid_t pid, const char* rolle) { return fmt::format("{}{}-{}", vorsilbe, pid, rolle); }

int ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  return fuehre_aus(std::move(args));
}
int in_ns(const std::string& ns, std::vector<std::string> args) {
  args.insert(args.begin(), {"ip", "netns", "exec", ns});
  return fuehre_aus(std::move(args));
}

class Netz {
 public:
  // Builds the topology; `fehler` names the first step that failed.
  Netz() {
    const pid_t p = getpid();
    pub = ns_name(p, "pub");
    r1 = ns_name(p, "r1");
    r2 = ns_name(p, "r2");
    a = ns_name(p, "a");
    b = ns_name(p, "b");
    auto schritt = [&](const std::string& was, int rc) {
      if (rc != 0 && fehler.empty()) fehler = fmt::format("{} (Status {})", was, rc);
    };
    for (auto* ns : {&pub, &r1, &r2, &a, &b}) {
      schritt("ip netns add " + *ns, ip({"netns", "add", *ns}));
      if (!fehler.empty()) return;
      angelegt.push_back(*ns);
      schritt("lo", ip({"-n", *ns, "link", "set", "lo", "up"}));
    }
    auto veth = [&](const std::string& ns1, const char* n1, const std::string& ns2, const char* n2) {
      schritt(fmt::format("veth {}/{}", ns1, n1),
              ip({"link", "add", n1, "netns", ns1, "type", "veth", "peer", "name", n2, "netns", ns2}));
      schritt("up", ip({"-n", ns1, "link", "set", n1, "up"}));
      schritt("up", ip({"-n", ns2, "link", "set", n2, "up"}));
    };
    veth(pub, "p1", r1, "wan");
    veth(pub, "p2", r2, "wan");
    veth(r1, "lan", a, "eth");
    veth(r2, "lan", b, "eth");
    auto adr = [&](const std::string& ns, const char* dev, const char* a) {
      schritt(a, ip({"-n", ns, "addr", "add", a, "dev", dev}));
    };
    adr(pub, "p1", "198.18.1.1/24");
    adr(pub, "p2", "198.18.2.1/24");
    adr(pub, "lo", "198.18.0.1/32");
    adr(r1, "wan", "198.18.1.2/24");
    adr(r1, "lan", "10.0.1.1/24");
    adr(r2, "wan", "198.18.2.2/24");
    adr(r2, "lan", "10.0.2.1/24");
    adr(a, "eth", "10.0.1.2/24");
    adr(b, "eth", "10.0.2.2/24");
    schritt("route r1", ip({"-n", r1, "route", "add", "default", "via", "198.18.1.1"}));
    schritt("route r2", ip({"-n", r2, "route", "add", "default", "via", "198.18.2.1"}));
    schritt("route a", ip({"-n", a, "route", "add", "default", "via", "10.0.1.1"}));
    schritt("route b", ip({"-n", b, "route", "add", "default", "via", "10.0.2.1"}));
    for (auto* ns : {&pub, &r1, &r2}) schritt("ip_forward", in_ns(*ns, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    // Plain MASQUERADE keeps the source port where it can: the same public port towards every
    // destination, which is what hole punching needs. Like any home router, the NATs drop
    // unsolicited packets from outside; a punch that arrives too early would otherwise leave a
    // conntrack entry on its public port and make the NAT pick another port for the answer.
    for (auto* ns : {&r1, &r2}) {
      schritt("iptables MASQUERADE",
              in_ns(*ns, {"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "wan", "-j", "MASQUERADE"}));
      schritt("iptables INPUT", in_ns(*ns, {"iptables", "-A", "INPUT", "-i", "wan", "-m", "conntrack", "--ctstate",
                                            "NEW", "-j", "DROP"}));
    }
  }
  ~Netz() {
    for (auto& ns : angelegt) ip({"netns", "del", ns});
  }

  // UDP between the two NATs' public addresses, both ways; the relay host stays reachable.
  bool sperre_udp_zwischen_routern() {
    return in_ns(pub, {"iptables", "-I", "FORWARD", "-p", "udp", "-s", "198.18.1.2", "-d", "198.18.2.2", "-j",
                       "DROP"}) == 0 &&
           in_ns(pub,
                 {"iptables", "-I", "FORWARD", "-p", "udp", "-s", "198.18.2.2", "-d", "198.18.1.2", "-j", "DROP"}) == 0;
  }

  std::string pub, r1, r2, a, b;
  std::string fehler;
  std::vector<std::string> angelegt;
};

const std::string relay_url = "http://198.18.0.1:3340/";

std::vector<std::string> in_ns_vorsatz(const std::string& ns) { return {"/usr/sbin/ip", "netns", "exec", ns}; }

// Extra environment "NAME=wert"; only the relays we started, no DHT routers, no built-in relay.
// A child still running at the end gets SIGTERM and 5 s.
kivra_testhilfe::Prozessvorgabe vorgabe(std::vector<std::string> umgebung) {
  umgebung.push_back("KIVRA_DHT_BOOTSTRAP=");
  kivra_testhilfe::Prozessvorgabe v{.umgebung = {}, .mitlesen = true, .abbausignal = SIGTERM, .abbaufrist = 5s};
  for (auto& u : umgebung) v.umgebung.emplace_back(u.substr(0, u.find('=')), u.substr(u.find('=') + 1));
  return v;
}

std::unique_ptr<Prozess> starte_in(const std::string& ns, std::vector<std::string> argv,
                                   std::vector<std::string> umgebung = {"KIVRA_RELAY=" + relay_url}) {
  auto a = in_ns_vorsatz(ns);
  a.insert(a.end(), argv.begin(), argv.end());
  return std::make_unique<Prozess>(std::move(a), vorgabe(std::move(umgebung)));
}
std::unique_ptr<Relay> relay_in(const std::string& ns, const std::string& listen) {
  return std::make_unique<Relay>(kivra_testhilfe::Relayvorgabe{
      .listen = listen, .vorsatz = in_ns_vorsatz(ns), .prozess = vorgabe({"KIVRA_RELAY=" + relay_url})});
}

// The driver's line "ART {json}" (EREIGNIS, BUEHNE) that satisfies `passt`, within `frist`.
std::optional<nlohmann::json> meldung(Prozess& p, const std::string& art, std::chrono::milliseconds frist,
                                      const std::function<bool(const nlohmann::json&)>& passt) {
  std::optional<nlohmann::json> gefunden;
  p.warte_auf(
      [&](const std::string& z) {
        if (!z.starts_with(art + " ")) return false;
        auto j = nlohmann::json::parse(z.substr(art.size() + 1), nullptr, false);
        if (j.is_discarded() || !passt(j)) return false;
        gefunden = std::move(j);
        return true;
      },
      frist);
  return gefunden;
}
std::optional<nlohmann::json> ereignis(Prozess& p, const std::string& art, std::chrono::milliseconds frist,
                                       const std::function<bool(const nlohmann::json&)>& auch = nullptr) {
  return meldung(p, "EREIGNIS", frist,
                 [&](const nlohmann::json& j) { return j.value("art", "") == art && (!auch || auch(j)); });
}
// The host's screen reached the guest's stage.
bool bild_da(Prozess& gast, std::chrono::milliseconds frist) {
  return meldung(gast, "BUEHNE", frist,
                 [](const nlohmann::json& b) {
                   return b.contains("bildschirm") && b["bildschirm"].size() == 3 &&
                          b["bildschirm"][2].get<uint64_t>() > 0;
                 })
      .has_value();
}

// "weg Direkt echo 12" → ("Direkt", 12).
std::optional<std::pair<std::string, uint64_t>> stand(const std::string& z) {
  char weg[32];
  unsigned long long n = 0;
  if (std::sscanf(z.c_str(), "weg %31s echo %llu", weg, &n) != 2) return std::nullopt;
  return std::make_pair(std::string(weg), uint64_t(n));
}

std::string verlauf(const Prozess& p) {
  std::string s;
  for (auto& z : p.zeilen) s += "  " + z + "\n";
  return s;
}

class NetzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "Netz-Namensräume brauchen root; übersprungen";
    if (access("/usr/sbin/ip", X_OK) != 0) GTEST_SKIP() << "kein ip (iproute2); übersprungen";
    if (fuehre_aus({"iptables", "--version"}) != 0) GTEST_SKIP() << "kein iptables; übersprungen";
    kivra_testhilfe::raeume_verwaiste_namensraeume_auf(vorsilbe);
    netz = std::make_unique<Netz>();
    if (!netz->fehler.empty()) {
      const std::string f = netz->fehler;
      netz.reset();
      GTEST_SKIP() << "Netz-Namensräume lassen sich hier nicht bauen: " << f << "; übersprungen";
    }
  }
  void TearDown() override {
    // Processes first: a namespace with a process in it outlives its name.
    geraet_a.reset();
    geraet_b.reset();
    relay.reset();
    netz.reset();
  }

  // The relay in pub, device b waiting; b's id and its public address as b's echo saw it.
  std::pair<std::string, std::string> starte_relay_und_b() {
    relay = relay_in(netz->pub, "198.18.0.1:3340");
    if (!relay->port()) return {};
    geraet_b = starte_in(netz->b, {KIVRA_NETZ_GERAET, "warte"});
    auto id = geraet_b->warte_auf_anfang("id ", 20s);
    if (!id) return {};
    auto stun = geraet_b->warte_auf_anfang("stun ", 10s);
    return {id->substr(3), stun ? stun->substr(5) : ""};
  }

  // Reads p's status lines until one has path `weg`; the echo count then.
  static std::optional<uint64_t> warte_auf_weg(Prozess& p, const std::string& weg, std::chrono::milliseconds frist) {
    auto z = p.warte_auf(
        [&](const std::string& z) {
          auto s = stand(z);
          return (s && s->first == weg) || z.starts_with("ende ");
        },
        frist);
    if (!z || z->starts_with("ende ")) return std::nullopt;
    return stand(*z)->second;
  }

  // Reads p's status lines for `dauer`; the last echo count, none when the connection ended, and
  // whether any line showed path `verboten`.
  static std::optional<uint64_t> beobachte(Prozess& p, std::chrono::milliseconds dauer, const std::string& verboten,
                                           bool& verbotenes_gesehen) {
    const auto bis = Uhr::now() + dauer;
    std::optional<uint64_t> letzt = 0;
    while (auto z = p.zeile(bis)) {
      if (z->starts_with("ende ") || z->starts_with("fehler ")) return std::nullopt;
      if (auto s = stand(*z)) {
        letzt = s->second;
        if (s->first == verboten) verbotenes_gesehen = true;
      }
    }
    return letzt;
  }

  // Two machines on one link, 10.0.3.1 and 10.0.3.2, with no route anywhere else.
  void zwei_rechner(const std::string& m1, const std::string& m2) {
    for (auto& ns : {m1, m2}) {
      ASSERT_EQ(ip({"netns", "add", ns}), 0);
      netz->angelegt.push_back(ns);
      ASSERT_EQ(ip({"-n", ns, "link", "set", "lo", "up"}), 0);
    }
    ASSERT_EQ(ip({"link", "add", "eth0", "netns", m1, "type", "veth", "peer", "name", "eth0", "netns", m2}), 0);
    ASSERT_EQ(ip({"-n", m1, "addr", "add", "10.0.3.1/24", "dev", "eth0"}), 0);
    ASSERT_EQ(ip({"-n", m2, "addr", "add", "10.0.3.2/24", "dev", "eth0"}), 0);
    ASSERT_EQ(ip({"-n", m1, "link", "set", "eth0", "up"}), 0);
    ASSERT_EQ(ip({"-n", m2, "link", "set", "eth0", "up"}), 0);
  }

  std::unique_ptr<Netz> netz;
  std::unique_ptr<Relay> relay;
  std::unique_ptr<Prozess> geraet_a, geraet_b;
};

TEST_F(NetzTest, loch_durch_zwei_nats_und_zurueck_aufs_relay_wenn_direkt_abreisst) {
  auto [id_b, stun_b] = starte_relay_und_b();
  ASSERT_FALSE(id_b.empty()) << "Relay oder Gerät b starten nicht\n" << (geraet_b ? verlauf(*geraet_b) : "");
  // b learnt its NAT's public side from the relay host's echo.
  EXPECT_TRUE(stun_b.starts_with("198.18.2.2:")) << stun_b;

  geraet_a = starte_in(netz->a, {KIVRA_NETZ_GERAET, "verbinde", id_b});
  auto verbunden = geraet_a->warte_auf_anfang("verbunden ", 20s);
  ASSERT_TRUE(verbunden) << verlauf(*geraet_a);
  EXPECT_EQ(*verbunden, "verbunden weg=PerRelay") << "die Verbindung beginnt über das Relay";

  // Both sides move onto the punched direct path.
  const auto t_verbunden = Uhr::now();
  auto echo_direkt = warte_auf_weg(*geraet_a, "Direkt", 15s);
  const auto t_direkt = Uhr::now();
  ASSERT_TRUE(echo_direkt) << "a:\n" << verlauf(*geraet_a);
  ASSERT_TRUE(warte_auf_weg(*geraet_b, "Direkt", 15s)) << "b:\n" << verlauf(*geraet_b);

  // Cut UDP between the NATs: both fall back to the relay and the stream goes on.
  ASSERT_TRUE(netz->sperre_udp_zwischen_routern());
  const auto t_gesperrt = Uhr::now();
  auto echo_relay = warte_auf_weg(*geraet_a, "PerRelay", 20s);
  const auto ms = [](auto d) { return (long long)std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("direkt nach %lld ms, nach dem Sperren zurück aufs Relay nach %lld ms\n", ms(t_direkt - t_verbunden),
              ms(Uhr::now() - t_gesperrt));
  ASSERT_TRUE(echo_relay) << "a:\n" << verlauf(*geraet_a);
  ASSERT_TRUE(warte_auf_weg(*geraet_b, "PerRelay", 20s)) << "b:\n" << verlauf(*geraet_b);
  bool direkt = false;
  auto echo_spaeter = beobachte(*geraet_a, 8s, "Direkt", direkt);
  ASSERT_TRUE(echo_spaeter) << "die Verbindung ist abgerissen\n" << verlauf(*geraet_a);
  EXPECT_GE(*echo_spaeter, *echo_relay + 5) << "der Strom läuft über das Relay weiter\n" << verlauf(*geraet_a);
  EXPECT_FALSE(direkt) << verlauf(*geraet_a);
}

TEST_F(NetzTest, ohne_direktes_udp_laeuft_alles_ueber_das_relay) {
  ASSERT_TRUE(netz->sperre_udp_zwischen_routern());
  auto [id_b, stun_b] = starte_relay_und_b();
  ASSERT_FALSE(id_b.empty()) << "Relay oder Gerät b starten nicht\n" << (geraet_b ? verlauf(*geraet_b) : "");

  geraet_a = starte_in(netz->a, {KIVRA_NETZ_GERAET, "verbinde", id_b});
  auto verbunden = geraet_a->warte_auf_anfang("verbunden ", 20s);
  ASSERT_TRUE(verbunden) << verlauf(*geraet_a);
  EXPECT_EQ(*verbunden, "verbunden weg=PerRelay");
  // Long enough for every probe and call-me-maybe round to have failed.
  bool direkt = false;
  auto echos = beobachte(*geraet_a, 6s, "Direkt", direkt);
  ASSERT_TRUE(echos) << verlauf(*geraet_a);
  EXPECT_FALSE(direkt) << verlauf(*geraet_a);
  EXPECT_GE(*echos, 10u) << verlauf(*geraet_a);
  EXPECT_TRUE(geraet_a->zeilen.back().starts_with("weg PerRelay")) << verlauf(*geraet_a);
}

// Host on relay A, guest on relay B, each behind its NAT; the guest joins with exactly the text
// the window's "Einladung kopieren" copies (the host's Einladung event).
TEST_F(NetzTest, gast_auf_anderem_relay_tritt_mit_der_kopierten_einladung_bei) {
  if (!Xvfb::vorhanden()) GTEST_SKIP() << "kein Xvfb; übersprungen";
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.starte("640x480x24"));
  ASSERT_EQ(ip({"-n", netz->pub, "addr", "add", "198.18.0.2/32", "dev", "lo"}), 0);
  const std::string relay_a = relay_url, relay_b = "http://198.18.0.2:3340/";
  relay = relay_in(netz->pub, "198.18.0.1:3340");
  auto relay2 = relay_in(netz->pub, "198.18.0.2:3340");
  ASSERT_TRUE(relay->port());
  ASSERT_TRUE(relay2->port());

  const std::vector<std::string> sitzung = {"KIVRA_OHNE_TON=", "DISPLAY=" + xvfb.anzeige()};
  auto umgebung = [&](const std::string& r) {
    auto u = sitzung;
    u.push_back("KIVRA_RELAY=" + r);
    return u;
  };
  auto host = starte_in(netz->a, {KIVRA_SITZUNG_PROGRAMM, "teilen", "Gastgeberin"}, umgebung(relay_a));
  auto einladung = ereignis(*host, "Einladung", 30s);
  ASSERT_TRUE(einladung) << verlauf(*host);
  const std::string text = (*einladung)["text"];
  EXPECT_NE(text.find(",relay:" + relay_a), std::string::npos) << text;

  auto gast = starte_in(netz->b, {KIVRA_SITZUNG_PROGRAMM, "schauen", "Gast", text}, umgebung(relay_b));
  auto zu = ereignis(*gast, "Zuschauen", 30s);
  ASSERT_TRUE(zu) << "Gast:\n" << verlauf(*gast) << "Gastgeber:\n" << verlauf(*host);
  EXPECT_EQ((*zu)["gastgeber"], "Gastgeberin");
  EXPECT_TRUE(bild_da(*gast, 20s)) << verlauf(*gast);
  // Both NATs keep the port: the path turns direct.
  EXPECT_TRUE(ereignis(*gast, "Statistik", 20s, [](const nlohmann::json& j) { return j["weg"] == "direkt"; }))
      << verlauf(*gast);
  gast.reset();
  host.reset();
  relay2.reset();
}

// The README's two machines on one network: machine 1 starts with KIVRA_IM_NETZ=1, machine 2
// plainly; each gets the start command's local relay. Two namespaces on one link stand for them.
TEST_F(NetzTest, zwei_rechner_im_selben_netz_treffen_sich_wie_im_readme) {
  if (!Xvfb::vorhanden()) GTEST_SKIP() << "kein Xvfb; übersprungen";
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.starte("640x480x24"));
  const std::string m1 = ns_name(getpid(), "m1"), m2 = ns_name(getpid(), "m2");
  ASSERT_NO_FATAL_FAILURE(zwei_rechner(m1, m2));

  const std::string start = std::string(KIVRA_QUELLEN) + "/scripts/mit-relay";
  // KIVRA_RELAY empty counts as unset: the start command's local relay.
  const std::vector<std::string> u = {"KIVRA_RELAY=", "KIVRA_OHNE_TON=", "DISPLAY=" + xvfb.anzeige(),
                                      std::string("KIVRA_RELAY_PROGRAMM=") + KIVRA_RELAY_PROGRAMM};
  auto u1 = u;
  u1.push_back("KIVRA_IM_NETZ=1");
  auto host = starte_in(m1, {start, KIVRA_SITZUNG_PROGRAMM, "teilen", "Eins"}, u1);
  auto einladung = ereignis(*host, "Einladung", 30s);
  ASSERT_TRUE(einladung) << verlauf(*host);
  const std::string text = (*einladung)["text"];
  EXPECT_NE(text.find(",relay:http://10.0.3.1:3340/"), std::string::npos) << text;

  auto gast = starte_in(m2, {start, KIVRA_SITZUNG_PROGRAMM, "schauen", "Zwei", text}, u);
  ASSERT_TRUE(ereignis(*gast, "Zuschauen", 30s)) << "Gast:\n" << verlauf(*gast) << "Gastgeber:\n" << verlauf(*host);
  EXPECT_TRUE(bild_da(*gast, 20s)) << verlauf(*gast);
  EXPECT_TRUE(ereignis(*gast, "Statistik", 20s, [](const nlohmann::json& j) { return j["weg"] == "direkt"; }))
      << verlauf(*gast);
  gast.reset();
  host.reset();
}

// The installed program as it starts from the menu: KIVRA_RELAY unset (the built-in relay, which
// these namespaces cannot reach: they have no route out) and no DHT. The host goes on with its
// direct addresses and says so; the guest joins with exactly the text the window copies.
TEST_F(NetzTest, ohne_relay_tritt_der_gast_im_selben_netz_direkt_bei) {
  if (!Xvfb::vorhanden()) GTEST_SKIP() << "kein Xvfb; übersprungen";
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.starte("640x480x24"));
  const std::string m1 = ns_name(getpid(), "m1"), m2 = ns_name(getpid(), "m2");
  ASSERT_NO_FATAL_FAILURE(zwei_rechner(m1, m2));
  for (auto& ns : {m1, m2})
    ASSERT_NE(in_ns(ns, {"ip", "-4", "route", "get", "198.18.0.1"}), 0) << ns << " hat einen Weg nach draußen";

  // Unset only inside the namespace, so nothing outside ever runs without a local relay.
  auto ohne_relay = [](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/env", "-u", "KIVRA_RELAY"});
    return argv;
  };
  const std::vector<std::string> u = {"KIVRA_OHNE_TON=", "DISPLAY=" + xvfb.anzeige()};
  const auto beginn = Uhr::now();
  auto host = starte_in(m1, ohne_relay({KIVRA_SITZUNG_PROGRAMM, "teilen", "Eins"}), u);
  const std::string hinweis = "Kein Kivra-Relay erreichbar: Beitreten geht nur aus Netzen, die dieses Gerät erreichen.";
  auto h = ereignis(*host, "Hinweis", 40s, [&](const nlohmann::json& j) { return j["text"] == hinweis; });
  ASSERT_TRUE(h) << verlauf(*host);
  const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(beginn + 40s - Uhr::now());
  auto einladung = ereignis(*host, "Einladung", std::max(rest, 1ms));
  ASSERT_TRUE(einladung) << "keine Einladung binnen 40 s\n" << verlauf(*host);
  const std::string text = (*einladung)["text"];
  EXPECT_NE(text.find(",ip:10.0.3.1:"), std::string::npos) << text;
  EXPECT_EQ(text.find(",relay:"), std::string::npos) << text;
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  const auto& z = host->zeilen;
  EXPECT_EQ(std::count(z.begin(), z.end(), hinweis), 1) << verlauf(*host);

  const auto t_einladung = Uhr::now();
  auto gast = starte_in(m2, ohne_relay({KIVRA_SITZUNG_PROGRAMM, "schauen", "Zwei", text}), u);
  ASSERT_TRUE(ereignis(*gast, "Zuschauen", 40s)) << "Gast:\n" << verlauf(*gast) << "Gastgeber:\n" << verlauf(*host);
  const auto t_zu = Uhr::now();
  EXPECT_TRUE(bild_da(*gast, 30s)) << verlauf(*gast);
  const auto ms = [](auto d) { return (long long)std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("Einladung nach %lld ms, Gast schaut nach weiteren %lld ms, Bild nach weiteren %lld ms\n",
              ms(t_einladung - beginn), ms(t_zu - t_einladung), ms(Uhr::now() - t_zu));
  gast.reset();
  host.reset();
}

}  // namespace
}  // namespace kivra_netz_test
