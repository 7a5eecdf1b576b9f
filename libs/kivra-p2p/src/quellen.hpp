#pragma once
// Where the relay's load comes from, as its limits count it: per source address and per network,
// so one host or one network cannot take what is meant for everybody.

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <asio/ip/address.hpp>

#include <kivra_laufzeit/eimer.hpp>

namespace kivra_p2p {

// A source as bytes: the address (IPv4, or the /64 of an IPv6 address, the block one subscriber
// usually gets) and its network (IPv4 /24, IPv6 /48). IPv4-mapped IPv6 counts as IPv4.
struct Quelle {
  std::string adresse;
  std::string netz;
  static Quelle von(const asio::ip::address& a);
  std::string text() const;  // for logs: "192.0.2.0/24", "2001:db8:1::/48"
};

// Members (connections, directory ids) grouped by the address and the network they came from,
// for limits per source and to find the network that holds the most. Used from one thread.
template <class T, class Hash = std::hash<T>>
class Quellbuch {
 public:
  using Menge = std::unordered_set<T, Hash>;

  void fuege_ein(const Quelle& q, const T& t) {
    if (!adressen_[q.adresse].insert(t).second) return;
    auto& netz = netze_[q.netz];
    groesse_.erase({netz.size(), q.netz});
    netz.insert(t);
    groesse_.insert({netz.size(), q.netz});
    ++anzahl_;
  }
  void entferne(const Quelle& q, const T& t) {
    auto a = adressen_.find(q.adresse);
    if (a == adressen_.end() || a->second.erase(t) == 0) return;
    if (a->second.empty()) adressen_.erase(a);
    auto n = netze_.find(q.netz);
    groesse_.erase({n->second.size(), q.netz});
    n->second.erase(t);
    if (n->second.empty()) netze_.erase(n);
    else groesse_.insert({n->second.size(), q.netz});
    --anzahl_;
  }
  size_t pro_adresse(const Quelle& q) const { return groesse(adressen_, q.adresse); }
  size_t pro_netz(const Quelle& q) const { return groesse(netze_, q.netz); }
  size_t anzahl() const { return anzahl_; }
  const Menge* von_adresse(const Quelle& q) const { return finde(adressen_, q.adresse); }
  const Menge* von_netz(const Quelle& q) const { return finde(netze_, q.netz); }
  // The members of the network that holds the most (null when empty).
  const Menge* groesstes_netz() const { return groesse_.empty() ? nullptr : &netze_.at(groesse_.rbegin()->second); }

 private:
  static size_t groesse(const std::unordered_map<std::string, Menge>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second.size();
  }
  static const Menge* finde(const std::unordered_map<std::string, Menge>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
  }
  std::unordered_map<std::string, Menge> adressen_, netze_;
  std::set<std::pair<size_t, std::string>> groesse_;  // networks by member count
  size_t anzahl_ = 0;
};

// Token buckets per key (a source address or network), bounded in the keys it tracks. Keys that
// find the table full share one overflow bucket, so a flood from ever new (forged) sources costs
// a bounded rate and bounded memory, and real newcomers still get some of that rate.
class Markentabelle {
 public:
  Markentabelle(double rate_pro_s, double stoss, size_t max_eintraege)
      : regel_{rate_pro_s, stoss}, max_(max_eintraege), ueberlauf_(Eimer::voll(regel_, Mikros(0))) {}
  bool darf(const std::string& schluessel, uint64_t jetzt_us);
  // Forgets keys whose bucket has filled up again (they would start full anyway).
  void raeume_auf(uint64_t jetzt_us);
  size_t anzahl() const { return eimer_.size(); }

 private:
  using Mikros = kivra_laufzeit::Mikros;
  using Eimer = kivra_laufzeit::Markeneimer<Mikros>;
  kivra_laufzeit::Markenregel regel_;
  size_t max_;
  Eimer ueberlauf_;
  uint64_t letzte_raeumung_us_ = 0;
  std::unordered_map<std::string, Eimer> eimer_;
};

}  // namespace kivra_p2p
