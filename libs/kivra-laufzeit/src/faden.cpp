#include <kivra_laufzeit/faden.hpp>

#include <pthread.h>

#include <string>

namespace kivra_laufzeit {

void benenne_faden(std::string_view name) {
  // Linux refuses longer names (ERANGE) and keeps the old one; cut instead.
  std::string kurz(name.substr(0, 15));
  pthread_setname_np(pthread_self(), kurz.c_str());
}

}  // namespace kivra_laufzeit
