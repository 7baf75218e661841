// Fuzzes the dialect's front end with one script per input: the lexer, the parser and the
// compiler (which folds constants but touches no database). Any fault must surface as an
// EngineError, which the session turns into an error reply.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "dbserver/engine/engine.h"
#include "dbserver/engine/lexer.h"
#include "dbserver/engine/parser.h"
#include "dbserver/engine/program.h"
#include "fuzz/harnesses.h"

namespace qxfuzz {
namespace {

// A token stream must end in exactly one kEnd and never point past the script.
void checkTokens(const std::vector<qxdb::sql::Token>& tokens, std::size_t size) {
  bool ok = !tokens.empty() && tokens.back().kind == qxdb::sql::Tok::kEnd;
  for (std::size_t i = 0; ok && i < tokens.size(); ++i) {
    ok = tokens[i].offset <= size &&
         (i + 1 == tokens.size() || tokens[i].kind != qxdb::sql::Tok::kEnd) &&
         tokens[i].line >= 1 && tokens[i].column >= 1;
  }
  if (!ok) {
    std::fprintf(stderr, "malformed token stream\n");
    std::abort();
  }
}

}  // namespace

int dialect(const std::uint8_t* data, std::size_t size) {
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  try {
    checkTokens(qxdb::sql::tokenize(script), size);
  } catch (const qxdb::EngineError&) {
    return 0;  // the parser would fail the same way
  }
  try {
    (void)qxdb::sql::parse(script);
  } catch (const qxdb::EngineError&) {
    return 0;
  }
  try {
    (void)qxdb::Program::compile(script);
  } catch (const qxdb::EngineError&) {
  }
  return 0;
}

}  // namespace qxfuzz

#ifdef QX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qxfuzz::dialect(data, size);
}
#endif
