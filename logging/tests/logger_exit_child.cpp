// Test helper for the logger's exit test (logging/tests/codesite_test.cpp): sends a burst of
// messages to the port in QX_LOG_PORT and leaves through exit() at once, while most of the burst
// may still be queued for the logger thread. The parent counts what arrives.
#include <cstdlib>
#include <string>

#include "logging/codesite.h"

int main() {
  for (int i = 0; i < 3000; ++i) qxlog::CodeSite.Send("burst " + std::to_string(i));
  std::exit(0);
}
