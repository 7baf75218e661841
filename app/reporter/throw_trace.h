// Where each exception was thrown: every throw in the program records the raw return addresses
// of its stack, keyed by the exception object, so that a report made later (where the exception
// is caught, or in the terminate handler) can show the stack of the throw. Recording is cheap and
// lock-free (worker threads throw and catch lock conflicts routinely); names are looked up only
// when a report is made. Safe from any thread.
#pragma once

#include <exception>
#include <string>

namespace qxapp {

struct ThrowTrace {
  static constexpr int kMaxFrames = 48;
  void* frames[kMaxFrames];  // return addresses, innermost first (the function that threw)
  int count = 0;
};

// The stack recorded when `exception` was thrown; false when no record is kept (thrown before
// the recorder was linked in, or its record was overwritten by many later throws).
bool throwTraceOf(const std::exception_ptr& exception, ThrowTrace& out);

// One line per frame of return addresses (as backtrace() gives them),
// "#<n> <function> + 0x<offset> (<file>)" with the function's demangled name from the file's
// symbol table, "#<n> ? (+0x<offset> in <file>)" where it has none. Reads the files' symbol
// tables and allocates: for reports, not for signal handlers.
std::string describeFrames(void* const* frames, int count);

}  // namespace qxapp
