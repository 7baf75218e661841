#include "cli/password.h"

#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace qxcli {

std::optional<std::string> readPassword(const char* variable) {
  if (const char* pw = std::getenv(variable)) return std::string(pw);
  if (!::isatty(STDIN_FILENO)) return std::nullopt;
  // Echo off before the prompt: whatever is typed after it is never shown.
  termios old{};
  const bool haveMode = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (haveMode) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::cerr << "Password: " << std::flush;
  std::string pw;
  std::getline(std::cin, pw);
  if (haveMode) ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  std::cerr << "\n";
  return pw;
}

}  // namespace qxcli
