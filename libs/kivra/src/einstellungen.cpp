#include <kivra/einstellungen.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <kivra_core/text.hpp>

namespace kivra {

namespace {

using nlohmann::json;

bool ist_json_leer(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks the SAX events of one value and keeps only what the rules allow. nlohmann itself
// would accept duplicate keys (the last wins), so they are caught here.
class Leser : public nlohmann::json_sax<json> {
 public:
  std::optional<Gemerkt> ergebnis() const {
    if (!fertig_ || !name_ || !kamera_ || !mikro_) return std::nullopt;
    return Gemerkt{*name_, *kamera_, *mikro_};
  }

  bool null() override { return wert(Art::Anderes); }
  bool boolean(bool b) override {
    if (tiefe_ == 1) {
      Feld f = feld();
      if (f == Feld::Kamera) kamera_ = b;
      if (f == Feld::Mikro) mikro_ = b;
    }
    return wert(Art::Wahrheit);
  }
  bool number_integer(number_integer_t) override { return wert(Art::Anderes); }
  bool number_unsigned(number_unsigned_t) override { return wert(Art::Anderes); }
  bool number_float(number_float_t, const string_t&) override { return wert(Art::Anderes); }
  bool string(string_t& s) override {
    if (tiefe_ == 1 && feld() == Feld::Name) name_ = s;
    return wert(Art::Text);
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return beginne(true); }
  bool start_array(std::size_t) override { return beginne(false); }
  bool end_object() override { return beende(); }
  bool end_array() override { return beende(); }
  bool key(string_t& k) override {
    if (tiefe_ != 1) return true;
    for (auto& n : gesehen_)
      if (n == k) return false;  // a key given twice
    gesehen_.push_back(k);
    feld_ = k == "name" ? Feld::Name : k == "kamera" ? Feld::Kamera : k == "mikro" ? Feld::Mikro : Feld::Fremd;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Feld { Name, Kamera, Mikro, Fremd, Zuviel };
  enum class Art { Text, Wahrheit, Anderes, Verschachtelt };

  // In the object form the key decides the field, in the array form the position.
  Feld feld() const {
    if (objekt_) return feld_;
    return index_ == 0 ? Feld::Name : index_ == 1 ? Feld::Kamera : index_ == 2 ? Feld::Mikro : Feld::Zuviel;
  }

  // One value at the top level of the object or array: its kind must fit its field.
  bool passt(Art art) const {
    switch (feld()) {
      case Feld::Name: return art == Art::Text;
      case Feld::Kamera:
      case Feld::Mikro: return art == Art::Wahrheit;
      case Feld::Fremd: return true;
      case Feld::Zuviel: return false;
    }
    return false;
  }

  bool wert(Art art) {
    if (tiefe_ == 0) return false;  // the top value must be an object or an array
    if (tiefe_ == 1) {
      if (!passt(art)) return false;
      if (!objekt_) ++index_;
    }
    return true;
  }

  bool beginne(bool objekt) {
    if (tiefe_ == 0) {
      objekt_ = objekt;
    } else if (tiefe_ == 1 && !passt(Art::Verschachtelt)) {
      return false;
    }
    ++tiefe_;
    return true;
  }

  bool beende() {
    --tiefe_;
    if (tiefe_ == 0) {
      fertig_ = true;
      return objekt_ || index_ == 3;
    }
    if (tiefe_ == 1 && !objekt_) ++index_;
    return true;
  }

  int tiefe_ = 0;
  bool objekt_ = true;
  bool fertig_ = false;
  size_t index_ = 0;
  Feld feld_ = Feld::Fremd;
  std::vector<std::string> gesehen_;
  std::optional<std::string> name_;
  std::optional<bool> kamera_;
  std::optional<bool> mikro_;
};

std::optional<std::filesystem::path> ordner_aus_umgebung() {
  if (const char* appdata = std::getenv("APPDATA")) return std::filesystem::path(appdata);
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> einstellungen_pfad() {
  auto ordner = ordner_aus_umgebung();
  if (!ordner) return std::nullopt;
  return *ordner / "Kivra" / "einstellungen.json";
}

kivra_laufzeit::Ergebnis<Gemerkt> lies_einstellungen(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && ist_json_leer(bytes[i])) ++i;
  // Only plain JSON white space may come first: a byte-order mark makes the file invalid
  // (the JSON library would skip one).
  if (i == bytes.size() || (bytes[i] != '{' && bytes[i] != '['))
    return kivra_laufzeit::fehler("keine gültigen Einstellungen");
  Leser leser;
  bool ok = json::sax_parse(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end(), &leser,
                            json::input_format_t::json, true);
  auto g = leser.ergebnis();
  if (!ok || !g) return kivra_laufzeit::fehler("keine gültigen Einstellungen");
  return *g;
}

std::string schreibe_gemerkt(const Gemerkt& g) {
  auto text = json(g.name).dump(-1, ' ', false, json::error_handler_t::replace);
  return "{\"name\":" + text + ",\"kamera\":" + (g.kamera ? "true" : "false") +
         ",\"mikro\":" + (g.mikro ? "true" : "false") + "}";
}

std::optional<Gemerkt> lade_einstellungen() {
  auto pfad = einstellungen_pfad();
  if (!pfad) return std::nullopt;
  std::ifstream ein(*pfad, std::ios::binary);
  if (!ein) return std::nullopt;
  std::string inhalt((std::istreambuf_iterator<char>(ein)), std::istreambuf_iterator<char>());
  auto g = lies_einstellungen(inhalt);
  if (!g) return std::nullopt;
  return *g;
}

namespace {
// Written beside the file and renamed over it, so a crash leaves the old file or the new one.
// `nur_fuer_mich`: readable by the owner alone (the file holds something that grants access).
void ersetze_datei(const std::filesystem::path& pfad, std::string_view text, bool nur_fuer_mich) {
  std::error_code ec;
  if (pfad.has_parent_path()) std::filesystem::create_directories(pfad.parent_path(), ec);
  auto neu = pfad;
  neu += ".neu";
  std::filesystem::remove(neu, ec);
  {
    std::ofstream aus(neu, std::ios::binary | std::ios::trunc);
    if (!aus) return;
    if (nur_fuer_mich)
      std::filesystem::permissions(neu, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::replace, ec);
    aus.write(text.data(), static_cast<std::streamsize>(text.size()));
    aus.flush();
    if (!aus) {
      aus.close();
      std::filesystem::remove(neu, ec);
      return;
    }
  }
  std::filesystem::rename(neu, pfad, ec);
  if (ec) std::filesystem::remove(neu, ec);
}
}  // namespace

void sichere_einstellungen(Gemerkt g) {
  g.name = std::string(kivra_core::trimme_leerraum(g.name));
  auto pfad = einstellungen_pfad();
  if (!pfad) return;
  ersetze_datei(*pfad, schreibe_gemerkt(g), false);
}

namespace {
std::optional<std::filesystem::path> token_pfad() {
  auto pfad = einstellungen_pfad();
  if (!pfad) return std::nullopt;
  return pfad->parent_path() / "bildschirm_token";
}
}  // namespace

std::string lade_bildschirm_token() {
  auto pfad = token_pfad();
  if (!pfad) return {};
  std::ifstream ein(*pfad, std::ios::binary);
  std::string token;
  if (!ein || !std::getline(ein, token)) return {};
  // A token is a short printable word; anything else is not from us.
  if (token.size() > 256) return {};
  for (unsigned char c : token)
    if (c < 0x21 || c > 0x7e) return {};
  return token;
}

void sichere_bildschirm_token(const std::string& token) {
  auto pfad = token_pfad();
  if (!pfad) return;
  if (token.empty()) {
    std::error_code ec;
    std::filesystem::remove(*pfad, ec);
    return;
  }
  ersetze_datei(*pfad, token + '\n', true);
}

}  // namespace kivra
