/*
 * Maps TLS modes to their names and back through one table, checks a CA file before it is used,
 * and counts what connections obtained. The tally holds its own mutex, so connections may report
 * while another thread reads the summary.
 */
#include "client/tls.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/client_errors.h"
#include "client/database_error.h"

namespace qxclient {
namespace {

constexpr std::array<std::pair<TlsMode, const char*>, 5> kModeNames{{
    {TlsMode::kDisable, "disable"},
    {TlsMode::kPrefer, "prefer"},
    {TlsMode::kRequire, "require"},
    {TlsMode::kVerifyCa, "verify-ca"},
    {TlsMode::kVerifyFull, "verify-full"},
}};

}  // namespace

const char* tlsModeName(TlsMode mode) {
  for (const auto& [m, name] : kModeNames)
    if (m == mode) return name;
  // Reached only for a value outside the enum, since the table covers each mode.
  return "prefer";
}

std::optional<TlsMode> parseTlsMode(std::string_view text) {
  for (const auto& [m, name] : kModeNames)
    if (text == name) return m;
  return std::nullopt;
}

void checkCaFile(const TlsSettings& settings) {
  if (settings.caFile.empty()) return;
  // Opened as the family's library will open it: a directory opens but cannot be read.
  std::FILE* f = std::fopen(settings.caFile.c_str(), "rb");
  int error = f ? 0 : errno;
  if (f) {
    char byte;
    // A short read alone is no failure: an empty file passes, and only a read error counts.
    if (std::fread(&byte, 1, 1, f) != 1 && std::ferror(f)) error = errno;
    // errno was saved above because fclose may overwrite it.
    std::fclose(f);
  }
  if (error != 0) {
    throw DatabaseError(err::kTls, fmt::format("The TLS CA file {} cannot be read: {}.",
                                               settings.caFile, std::strerror(error)));
  }
}

void TlsTally::add(const TlsState& state) {
  qxsync::MutexLock l(mu_);
  ++summary_.connections;
  // A plain connection raises only the total.
  if (!state.encrypted) return;
  ++summary_.encrypted;
  if (!state.protocol.empty()) summary_.protocols.insert(state.protocol);
  if (!state.cipher.empty()) summary_.ciphers.insert(state.cipher);
}

TlsTally::Summary TlsTally::summary() const {
  qxsync::MutexLock l(mu_);
  return summary_;
}

}  // namespace qxclient
