// A meeting between separate processes: the real relay on loopback, a host driver and guest
// drivers, checked by their console lines and session events.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Uhr = std::chrono::steady_clock;

// A child process with its standard input and output on pipes; every output line is kept.
class Prozess {
 public:
  explicit Prozess(std::vector<std::string> argumente) {
    int ein[2], aus[2];
    if (::pipe(ein) != 0 || ::pipe(aus) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(ein[0], 0);
      ::dup2(aus[1], 1);
      ::close(ein[0]);
      ::close(ein[1]);
      ::close(aus[0]);
      ::close(aus[1]);
      std::vector<char*> av;
      for (auto& a : argumente) av.push_back(a.data());
      av.push_back(nullptr);
      ::execv(av[0], av.data());
      ::_exit(127);
    }
    ::close(ein[0]);
    ::close(aus[1]);
    ein_ = ein[1];
    aus_ = aus[0];
  }
  ~Prozess() {
    if (pid_ > 0 && !beendet_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (ein_ >= 0) ::close(ein_);
    if (aus_ >= 0) ::close(aus_);
  }

  void signal(int s) { ::kill(pid_, s); }
  void tippe(const std::string& zeile) { (void)!::write(ein_, (zeile + "\n").data(), zeile.size() + 1); }

  // Waits until a line (from `ab` on) satisfies `passt`; its index, or none after `dauer`.
  std::optional<size_t> warte(const std::function<bool(const std::string&)>& passt, std::chrono::milliseconds dauer,
                              size_t ab = 0) {
    const auto ende = Uhr::now() + dauer;
    for (;;) {
      for (size_t i = ab; i < zeilen.size(); ++i)
        if (passt(zeilen[i])) return i;
      ab = std::max(ab, zeilen.size());
      const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(ende - Uhr::now()).count();
      if (rest <= 0 || !lies(static_cast<int>(rest))) return std::nullopt;
    }
  }
  std::optional<size_t> warte_text(const std::string& text, std::chrono::milliseconds dauer, size_t ab = 0) {
    return warte([&](const std::string& z) { return z.find(text) != std::string::npos; }, dauer, ab);
  }
  // The next event of kind `art` (from line `ab` on).
  std::optional<std::pair<size_t, json>> ereignis(const std::string& art, std::chrono::milliseconds dauer,
                                                  size_t ab = 0,
                                                  const std::function<bool(const json&)>& auch = nullptr) {
    auto i = warte(
        [&](const std::string& z) {
          auto j = als_ereignis(z);
          return j && (*j)["art"] == art && (!auch || auch(*j));
        },
        dauer, ab);
    if (!i) return std::nullopt;
    return std::pair{*i, *als_ereignis(zeilen[*i])};
  }
  // Exit status once the process ended within `dauer`.
  std::optional<int> warte_auf_ende(std::chrono::milliseconds dauer) {
    const auto ende = Uhr::now() + dauer;
    while (Uhr::now() < ende) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        beendet_ = true;
        while (lies(0)) {
        }
        return status;
      }
      lies(50);
    }
    return std::nullopt;
  }

  static std::optional<json> als_ereignis(const std::string& z) {
    if (z.rfind("EREIGNIS ", 0) != 0) return std::nullopt;
    return json::parse(z.substr(9), nullptr, false);
  }

  std::vector<std::string> zeilen;

 private:
  bool lies(int ms) {
    pollfd p{aus_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char puffer[4096];
    const ssize_t n = ::read(aus_, puffer, sizeof puffer);
    if (n <= 0) return false;
    rest_.append(puffer, static_cast<size_t>(n));
    for (size_t pos; (pos = rest_.find('\n')) != std::string::npos;) {
      zeilen.push_back(rest_.substr(0, pos));
      rest_.erase(0, pos + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int ein_ = -1;
  int aus_ = -1;
  bool beendet_ = false;
  std::string rest_;
};

struct Sitzung : ::testing::Test {
  static inline Prozess* relay = nullptr;
  static inline std::string relay_url;

  static void SetUpTestSuite() {
    relay = new Prozess({KIVRA_RELAY_PROGRAMM, "--listen", "127.0.0.1:0"});
    // "kivra-relay hört auf 127.0.0.1:PORT"
    if (auto i = relay->warte_text("127.0.0.1:", 10s)) {
      const auto& z = relay->zeilen[*i];
      relay_url = "http://127.0.0.1:" + z.substr(z.rfind(':') + 1) + "/";
    }
    ::setenv("KIVRA_RELAY", relay_url.c_str(), 1);
    ::setenv("KIVRA_BIND", "127.0.0.1", 1);
    ::setenv("KIVRA_DHT_BOOTSTRAP", "", 1);
    ::setenv("KIVRA_OHNE_TON", "", 1);
    ::unsetenv("KIVRA_NUR_DHT");
    ::unsetenv("KIVRA_LANGE_EINLADUNG");
  }
  static void TearDownTestSuite() {
    delete relay;
    relay = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(relay_url.empty()) << "kivra-relay startet nicht"; }

  static std::unique_ptr<Prozess> gastgeber(const std::string& name) {
    return std::make_unique<Prozess>(std::vector<std::string>{KIVRA_SITZUNG_PROGRAMM, "teilen", name});
  }
  static std::unique_ptr<Prozess> gast(const std::string& name, const std::string& einladung) {
    return std::make_unique<Prozess>(std::vector<std::string>{KIVRA_SITZUNG_PROGRAMM, "schauen", name, einladung});
  }
  // The host's invitation from its console line "  kivra schauen kivra1:…".
  static std::string einladung_von(Prozess& host) {
    auto i = host.warte_text("  kivra schauen kivra1:", 30s);
    if (!i) return {};
    const auto& z = host.zeilen[*i];
    return z.substr(z.find("kivra1:"));
  }
  static bool hat_zeile(const json& kacheln, uint16_t id, const std::string& name) {
    for (const auto& r : kacheln["teilnehmer"])
      if (r["id"] == id && r["name"] == name) return true;
    return false;
  }
};

TEST_F(Sitzung, gastgeber_gaeste_kommen_gehen_und_das_ende) {
  auto host = gastgeber("Gastgeberin");
  const std::string einladung = einladung_von(*host);
  ASSERT_FALSE(einladung.empty());
  ASSERT_TRUE(host->warte_text("Warte auf Gäste … Tasten im Fenster: M Mikrofon, K Kamera, B Kacheln. Ctrl-C beendet.", 10s));
  auto geraete = host->ereignis("Geraete", 1s);
  auto einl = host->ereignis("Einladung", 1s);
  ASSERT_TRUE(geraete && einl);
  EXPECT_LT(geraete->first, einl->first) << "erst Geraete, dann Einladung";
  EXPECT_EQ(geraete->second["kamera"], false);
  EXPECT_EQ(einl->second["text"], einladung);
  EXPECT_TRUE(host->warte_text("Ton aus (KIVRA_OHNE_TON)", 1s));

  // Anna joins and is participant 1.
  auto anna = gast("Anna", einladung);
  ASSERT_TRUE(anna->warte_text("Verbinde …", 10s));
  auto bei = anna->warte_text("Bei Gastgeberin (", 30s);
  ASSERT_TRUE(bei);
  EXPECT_NE(anna->zeilen[*bei].find("). Tasten im Fenster: M Mikrofon, K Kamera, B Kacheln."), std::string::npos);
  auto zu = anna->ereignis("Zuschauen", 1s);
  ASSERT_TRUE(zu);
  EXPECT_EQ(zu->second["gastgeber"], "Gastgeberin");
  auto ag = anna->ereignis("Geraete", 1s, zu->first);
  ASSERT_TRUE(ag);
  EXPECT_EQ(ag->second["mikro"], false);
  EXPECT_TRUE(anna->warte_text("Gastgeberin ist da", 10s));
  auto anna_sieht_host = anna->ereignis("Kacheln", 10s, 0, [&](const json& j) { return hat_zeile(j, 0, "Gastgeberin"); });
  ASSERT_TRUE(anna_sieht_host);
  for (const auto& r : anna_sieht_host->second["teilnehmer"]) EXPECT_NE(r["id"], 1) << "nie die eigene Zeile";
  EXPECT_TRUE(anna->ereignis("Statistik", 5s));

  ASSERT_TRUE(host->warte_text("Anna ist da (", 10s));
  auto zeile_anna = host->ereignis("Kacheln", 10s, 0, [&](const json& j) { return hat_zeile(j, 1, "Anna"); });
  ASSERT_TRUE(zeile_anna);
  for (const auto& r : zeile_anna->second["teilnehmer"]) {
    EXPECT_NE(r["id"], 0) << "nie die eigene Zeile";
    if (r["id"] == 1) {
      EXPECT_TRUE(r["weg"].is_string());
      EXPECT_TRUE(r["status"] == "hinkt" || r["status"] == "a jour");
    }
  }
  EXPECT_TRUE(host->warte_text("  Anna · ", 10s)) << "Statuszeile je Gast";

  // The host's keys reach the guest as its new switches; the camera cannot run here and stays off.
  const size_t vor_taste = host->zeilen.size();
  host->tippe("M");
  EXPECT_TRUE(host->warte_text("Du: Kamera aus, Mikrofon an", 10s, vor_taste));
  EXPECT_TRUE(anna->warte_text("Gastgeberin: Kamera aus, Mikrofon an", 10s));

  // Anna leaves.
  anna->signal(SIGINT);
  EXPECT_TRUE(anna->warte_text("Tschüss", 10s));
  EXPECT_TRUE(anna->warte_auf_ende(10s));
  ASSERT_TRUE(host->warte_text("Anna ist gegangen", 10s));

  // Bert gets the next id.
  auto bert = gast("Bert", einladung);
  ASSERT_TRUE(bert->warte_text("Bei Gastgeberin (", 30s));
  ASSERT_TRUE(host->ereignis("Kacheln", 10s, 0, [&](const json& j) { return hat_zeile(j, 2, "Bert"); }));
  EXPECT_FALSE(host->ereignis("Kacheln", 0ms, 0, [&](const json& j) { return hat_zeile(j, 2, "Anna"); }));

  // The host ends; Bert learns it within 3 s.
  host->signal(SIGINT);
  const auto gesendet = Uhr::now();
  auto ende = bert->ereignis("Ende", 3s);
  ASSERT_TRUE(ende);
  EXPECT_LE(Uhr::now() - gesendet, 3s);
  EXPECT_EQ(ende->second["beendet"], true);
  EXPECT_TRUE(bert->warte_text("Gastgeberin hat das Teilen beendet", 1s));
  EXPECT_TRUE(host->warte_text("Teilen beendet", 10s));
  EXPECT_TRUE(host->warte_auf_ende(10s));
  EXPECT_TRUE(bert->warte_auf_ende(10s));
  EXPECT_FALSE(host->ereignis("Ende", 0ms)) << "der Gastgeber meldet kein Ende";
}

TEST_F(Sitzung, abwesender_gastgeber_ist_nicht_erreichbar) {
  std::string einladung;
  {
    auto host = gastgeber("Weg");
    einladung = einladung_von(*host);
    ASSERT_FALSE(einladung.empty());
    host->signal(SIGKILL);
    host->warte_auf_ende(10s);
  }
  // Either the session's 30 s limit or, sooner, the endpoint's own handshake limit ends the attempt.
  auto gast_p = gast("Carla", einladung);
  const auto start = Uhr::now();
  auto ende = gast_p->ereignis("Ende", 40s);
  ASSERT_TRUE(ende);
  EXPECT_LE(Uhr::now() - start, 35s);
  EXPECT_EQ(ende->second["beendet"], false);
  const auto grund = ende->second["grund"].get<std::string>();
  EXPECT_TRUE(grund.rfind("Der Gastgeber ist nicht erreichbar", 0) == 0 ||
              grund.rfind("Verbindung kam nicht zustande", 0) == 0)
      << grund;
  EXPECT_FALSE(gast_p->warte_text("Bei Weg", 0ms));
  EXPECT_TRUE(gast_p->warte_auf_ende(10s));
}

}  // namespace
