/*
 * Provides streams and connections that stay in memory, carried by bounded asio channels. A pipe
 * has one Richtung for each way, and its two Rohrende hold them crosswise, so what one end sends
 * in pieces the other receives. A connection repeats this one level up: its channels carry whole
 * stream ends, which one side opens and the other takes. An orderly end travels as an empty piece
 * behind the data, while an abort stores a code and closes the channels.
 */
#include "kivra_blobs/strom.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace kivra_blobs {

using kivra_laufzeit::fehler;

// Fills the whole buffer, however small the pieces that lies returns. A read of 0 means the stream
// has ended, which is an error while bytes are still due. An empty buffer succeeds without
// reading.
asio::awaitable<Ergebnis<void>> lies_genau(Strom& s, std::span<uint8_t> puffer) {
  size_t pos = 0;
  while (pos < puffer.size()) {
    auto n = co_await s.lies(puffer.subspan(pos));
    if (!n) co_return fehler(std::move(n.error()));
    if (*n == 0) co_return fehler("Strom endet zu früh");
    pos += *n;
  }
  co_return Ergebnis<void>{};
}

namespace {

constexpr size_t stueck_bytes = 64 * 1024;
// An empty piece marks the end of the sending half.
using Kanal = asio::experimental::concurrent_channel<void(asio::error_code, std::vector<uint8_t>)>;

struct Richtung {
  Kanal kanal;
  std::atomic<uint64_t> abbruch{0};  // code + 1, 0 while not aborted
  Richtung(const asio::any_io_executor& ex, size_t stuecke) : kanal(ex, stuecke) {}
};

class Rohrende final : public Strom {
 public:
  Rohrende(std::shared_ptr<Richtung> ein, std::shared_ptr<Richtung> aus) : ein_(std::move(ein)), aus_(std::move(aus)) {}
  ~Rohrende() override {
    // dropping a stream is a reset, except for a half that was finished: its data still arrives
    if (!beendet_) aus_->kanal.close();
    ein_->kanal.close();
  }

  // Hands out what is left of the last piece before receiving another. A 100-byte piece read into
  // a 60-byte buffer gives 60 bytes, then 40. Callers should pass a non-empty buffer, because a
  // result of 0 otherwise stands for the end.
  asio::awaitable<Ergebnis<size_t>> lies(std::span<uint8_t> puffer) override {
    while (rest_pos_ == rest_.size()) {
      if (ende_) co_return size_t{0};
      asio::error_code ec;
      auto stueck = co_await ein_->kanal.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return abgebrochen(*ein_);
      if (stueck.empty()) {
        // Remembered because nothing follows the end mark; another receive could wait for a piece
        // that never comes.
        ende_ = true;
        co_return size_t{0};
      }
      rest_ = std::move(stueck);
      rest_pos_ = 0;
    }
    size_t n = std::min(puffer.size(), rest_.size() - rest_pos_);
    std::copy_n(rest_.begin() + static_cast<ptrdiff_t>(rest_pos_), n, puffer.begin());
    rest_pos_ += n;
    co_return n;
  }

  // Sends copies of at most 64 KiB and waits while the channel is full, so a slow reader holds the
  // writer back. 150000 bytes become pieces of 65536, 65536 and 18928. Empty input sends nothing,
  // since an empty piece would end the stream.
  asio::awaitable<Ergebnis<void>> schreibe(std::span<const uint8_t> daten) override {
    if (beendet_) co_return fehler("Strom ist schon beendet");
    while (!daten.empty()) {
      size_t n = std::min(daten.size(), stueck_bytes);
      asio::error_code ec;
      co_await aus_->kanal.async_send(asio::error_code{}, std::vector<uint8_t>(daten.begin(), daten.begin() + n),
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fehler(abgebrochen(*aus_).error());
      daten = daten.subspan(n);
    }
    co_return Ergebnis<void>{};
  }

  asio::awaitable<Ergebnis<void>> beende() override {
    if (beendet_) co_return Ergebnis<void>{};
    asio::error_code ec;
    co_await aus_->kanal.async_send(asio::error_code{}, std::vector<uint8_t>{},
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fehler(abgebrochen(*aus_).error());
    // Set only once the mark is sent. If sending fails, the destructor still closes this half as a
    // reset.
    beendet_ = true;
    co_return Ergebnis<void>{};
  }

  // Aborts both directions. The codes are stored before the channels close, so that an operation
  // woken by the closing finds its code. The exchange succeeds only on 0, so the first code stays.
  void breche_ab(uint64_t code) override {
    uint64_t leer = 0;
    ein_->abbruch.compare_exchange_strong(leer, code + 1);
    // A failed exchange writes the value it found into leer, so it must be cleared before the
    // second use.
    leer = 0;
    aus_->abbruch.compare_exchange_strong(leer, code + 1);
    ein_->kanal.close();
    aus_->kanal.close();
    beendet_ = true;
  }

 private:
  static Ergebnis<size_t> abgebrochen(const Richtung& r) {
    uint64_t c = r.abbruch.load();
    if (c) return fehler(fmt::format("Strom abgebrochen (Code {})", c - 1));
    return fehler("Strom abgebrochen");
  }

  std::shared_ptr<Richtung> ein_, aus_;
  std::vector<uint8_t> rest_;
  size_t rest_pos_ = 0;
  bool ende_ = false;
  bool beendet_ = false;
};

using Stromkanal = asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<Strom>)>;

// Shared by both ends of a connection, so closing either one closes both and they report the same
// reason.
struct Verbindungszustand {
  std::mutex sperre;
  std::string grund;
  bool geschlossen = false;
};

class Speicherverbindung final : public Verbindung {
 public:
  Speicherverbindung(asio::any_io_executor ex, std::shared_ptr<Stromkanal> ein, std::shared_ptr<Stromkanal> aus,
                     std::shared_ptr<Verbindungszustand> zustand)
      : ex_(std::move(ex)), ein_(std::move(ein)), aus_(std::move(aus)), zustand_(std::move(zustand)) {}
  ~Speicherverbindung() override { schliesse(0, ""); }

  // Builds a new pipe, sends one end to the other side and keeps the other. It waits while the
  // channel is full of streams not yet taken.
  asio::awaitable<Ergebnis<std::shared_ptr<Strom>>> oeffne_strom() override {
    auto [eigen, fremd] = speicherrohr(ex_);
    asio::error_code ec;
    co_await aus_->async_send(asio::error_code{}, fremd, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fehler(beendet_text());
    co_return eigen;
  }

  asio::awaitable<Ergebnis<std::shared_ptr<Strom>>> nimm_strom() override {
    asio::error_code ec;
    auto s = co_await ein_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fehler(beendet_text());
    co_return s;
  }

  // The first call wins, and later ones, including that of the destructor, change nothing. Code 3
  // with reason "x" gives "Verbindung beendet (Code 3, x)". The text is set before the channels
  // close, because woken operations read it through beendet_text.
  void schliesse(uint64_t code, std::string grund) override {
    {
      std::lock_guard g(zustand_->sperre);
      if (zustand_->geschlossen) return;
      zustand_->geschlossen = true;
      zustand_->grund = fmt::format("Verbindung beendet (Code {}{}{})", code, grund.empty() ? "" : ", ", grund);
    }
    ein_->close();
    aus_->close();
  }

 private:
  std::string beendet_text() {
    std::lock_guard g(zustand_->sperre);
    return zustand_->geschlossen ? zustand_->grund : "Verbindung beendet";
  }
  asio::any_io_executor ex_;
  std::shared_ptr<Stromkanal> ein_, aus_;
  std::shared_ptr<Verbindungszustand> zustand_;
};

}  // namespace

std::pair<std::shared_ptr<Strom>, std::shared_ptr<Strom>> speicherrohr(const asio::any_io_executor& ex,
                                                                       size_t puffer_bytes) {
  // The buffer size is turned into whole pieces for each direction: 200000 bytes allow 3, and 1000
  // would round to 0 and is raised to 1.
  size_t stuecke = std::max<size_t>(1, puffer_bytes / stueck_bytes);
  auto ab = std::make_shared<Richtung>(ex, stuecke);
  auto ba = std::make_shared<Richtung>(ex, stuecke);
  return {std::make_shared<Rohrende>(ba, ab), std::make_shared<Rohrende>(ab, ba)};
}

std::pair<std::shared_ptr<Verbindung>, std::shared_ptr<Verbindung>> speicherverbindung(
    const asio::any_io_executor& ex) {
  auto ab = std::make_shared<Stromkanal>(ex, 16);
  auto ba = std::make_shared<Stromkanal>(ex, 16);
  auto zustand = std::make_shared<Verbindungszustand>();
  return {std::make_shared<Speicherverbindung>(ex, ba, ab, zustand),
          std::make_shared<Speicherverbindung>(ex, ab, ba, zustand)};
}

}  // namespace kivra_blobs
