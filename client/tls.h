// TLS on a server family's connections: the mode asked for (libpq's names) and the CA file,
// carried in ConnectionSettings to every connection; what each connection got, and the tally a
// transport keeps of its connections, which the kept run records. Plain values and pure
// functions for any thread; TlsTally is internally locked.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "sync/mutex.h"

namespace qxclient {

// In rising strength. prefer: encrypt when the server offers it, verify nothing; require: never
// without TLS; verify-ca: and the server's certificate chains to the CA file; verify-full: and
// it names the host connected to.
enum class TlsMode { kDisable, kPrefer, kRequire, kVerifyCa, kVerifyFull };
inline constexpr TlsMode kDefaultTlsMode = TlsMode::kPrefer;

// "disable", "prefer", "require", "verify-ca", "verify-full".
const char* tlsModeName(TlsMode mode);
// One of those names, exactly; nullopt for anything else.
std::optional<TlsMode> parseTlsMode(std::string_view text);

struct TlsSettings {
  TlsMode mode = kDefaultTlsMode;
  std::string caFile;  // trusted CAs (PEM); empty: the family's default
};

// Throws DatabaseError err::kTls naming the file and the reason when settings.caFile is given
// and cannot be read (a family calls it before connecting, so a bad file is never mistaken for
// a refusal of the server's).
void checkCaFile(const TlsSettings& settings);

// What one server connection got.
struct TlsState {
  bool encrypted = false;
  std::string protocol;  // "TLSv1.3"; empty without TLS
  std::string cipher;    // "TLS_AES_256_GCM_SHA384"; empty without TLS
};

// The TLS states of every connection made with one set of settings: thread-safe.
class TlsTally {
 public:
  struct Summary {
    int connections = 0;
    int encrypted = 0;
    std::set<std::string> protocols;  // of the encrypted ones
    std::set<std::string> ciphers;
  };

  void add(const TlsState& state);
  Summary summary() const;

 private:
  mutable qxsync::Mutex mu_;
  Summary summary_ GUARDED_BY(mu_);
};

}  // namespace qxclient
