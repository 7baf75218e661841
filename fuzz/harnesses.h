// Entry functions of the fuzz harnesses: each takes one input and returns 0, or aborts on a fault
// (a crash, a sanitizer report, an escaping exception or a broken invariant). Owned by fuzz/;
// libFuzzer calls them from its own thread, the replay test from its test thread, one at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qxfuzz {

// The wire decoder as the server reads a stream: frame headers, then each payload.
int frameDecoder(const std::uint8_t* data, std::size_t size);
// The dialect: lexer, parser and compiler of one script.
int dialect(const std::uint8_t* data, std::size_t size);
// A qxdb session fed the input as its whole client stream, before any valid login.
int login(const std::uint8_t* data, std::size_t size);

}  // namespace qxfuzz
