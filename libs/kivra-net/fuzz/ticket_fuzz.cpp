// Pasted text of any kind: finding and reading a ticket never crashes, and whatever is accepted
// writes back to a text that reads as the same ticket.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include <kivra_net/ticket.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* daten, size_t laenge) {
  std::string_view text(reinterpret_cast<const char*>(daten), laenge);
  auto gefunden = kivra_net::finde_ticket(text);
  auto gelesen = kivra_net::lies_ticket(text);
  for (const kivra_net::Ticket* t : {gefunden ? &*gefunden : nullptr, std::get_if<kivra_net::Ticket>(&gelesen)}) {
    if (!t) continue;
    auto wieder = kivra_net::lies_ticket(kivra_net::schreibe_ticket(*t));
    auto* w = std::get_if<kivra_net::Ticket>(&wieder);
    if (!w || !(*w == *t)) std::abort();
  }
  return 0;
}
