#pragma once
// A broken property ends the fuzz run with the input that broke it.
#include <cstdio>
#include <cstdlib>

#define PRUEFE(bedingung)                                                             \
  do {                                                                                \
    if (!(bedingung)) {                                                               \
      std::fprintf(stderr, "verletzt: %s (%s:%d)\n", #bedingung, __FILE__, __LINE__); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)
