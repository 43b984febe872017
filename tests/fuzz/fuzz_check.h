#pragma once
// What a fuzz target checks besides "no crash": a broken promise of the code under test stops the
// run with a message, and the input that broke it is kept by the fuzzer.
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, ...)                                           \
  do {                                                                  \
    if (!(cond)) {                                                      \
      std::fprintf(stderr, "fuzz check failed: %s\n", #cond);           \
      std::fprintf(stderr, __VA_ARGS__);                                \
      std::fprintf(stderr, "\n");                                       \
      std::abort();                                                     \
    }                                                                   \
  } while (0)
