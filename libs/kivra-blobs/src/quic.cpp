/*
 * Adapts a kivra_p2p connection and its bidirectional streams to the Verbindung and Strom
 * interfaces. ueber_quic wraps the connection, which then wraps each stream it opens or accepts;
 * reads, writes and errors are passed through.
 */
#include <kivra_blobs/quic.hpp>

namespace kivra_blobs {

namespace {

class QuicStrom final : public Strom {
 public:
  explicit QuicStrom(kivra_p2p::Bidistrom s) : s_(std::move(s)) {}
  // Hands on the inner awaitable without a coroutine of its own; the span's memory must outlive
  // the read.
  asio::awaitable<Ergebnis<size_t>> lies(std::span<uint8_t> puffer) override { return s_.empfangen.lies(puffer); }
  asio::awaitable<Ergebnis<void>> schreibe(std::span<const uint8_t> daten) override {
    return s_.senden.schreibe_alles(daten);
  }
  asio::awaitable<Ergebnis<void>> beende() override { co_return s_.senden.beende(); }
  // Gives up both directions with the same code. The results are dropped since the interface has
  // no way to report them.
  void breche_ab(uint64_t code) override {
    (void)s_.senden.setze_zurueck(code);
    (void)s_.empfangen.stoppe(code);
  }

 private:
  kivra_p2p::Bidistrom s_;
};

class QuicVerbindung final : public Verbindung {
 public:
  explicit QuicVerbindung(std::shared_ptr<kivra_p2p::Verbindung> v) : v_(std::move(v)) {}
  asio::awaitable<Ergebnis<std::shared_ptr<Strom>>> oeffne_strom() override {
    auto s = co_await v_->oeffne_bidi();
    if (!s) co_return std::unexpected(std::move(s.error()));
    co_return std::make_shared<QuicStrom>(std::move(*s));
  }
  asio::awaitable<Ergebnis<std::shared_ptr<Strom>>> nimm_strom() override {
    auto s = co_await v_->nimm_bidi();
    if (!s) co_return std::unexpected(std::move(s.error()));
    co_return std::make_shared<QuicStrom>(std::move(*s));
  }
  void schliesse(uint64_t code, std::string grund) override { v_->schliesse(code, grund); }

 private:
  // Shared, so the connection object lives at least as long as this wrapper.
  std::shared_ptr<kivra_p2p::Verbindung> v_;
};

}  // namespace

std::shared_ptr<Verbindung> ueber_quic(std::shared_ptr<kivra_p2p::Verbindung> verbindung) {
  return std::make_shared<QuicVerbindung>(std::move(verbindung));
}

}  // namespace kivra_blobs
