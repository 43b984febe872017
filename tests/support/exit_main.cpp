// The main() of every test program that links gRPC (the build chooses it; the others keep Google
// Test's). gRPC 1.51 (Debian) now and then trips an assertion while the library is torn down at
// process exit ("ref_counted.h:183 assertion failed: prior > 0"), after every test has run and
// whatever they found; the gateway ends with _Exit for the same reason. So do these programs, with
// the tests' own status, once their output is flushed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // LeakSanitizer's own check runs from an exit handler, which _Exit skips: it runs here instead, and
  // ends the process with its failure status when it finds a leak.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}
