// Test support: steps the wall clock of the processes a test starts, never the machine's.
// libfaketime is preloaded into them and reads their offset from a file on every reading
// (FAKETIME_NO_CACHE); their monotonic clock stays real (FAKETIME_DONT_FAKE_MONOTONIC). The
// offset file is replaced by rename, so a reader sees the old offset or the new one, never half a
// write. One object per test, driven by the test thread; stepping runs on a thread of its own.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace qxtestsupport {

class SteppedWallClock {
 public:
  static constexpr const char* kLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

  // Starts at offset 0. Throws when libfaketime is not installed (dev/setup.sh installs it).
  SteppedWallClock() {
    if (::access(kLibrary, R_OK) != 0)
      throw std::runtime_error(std::string("SteppedWallClock: no ") + kLibrary +
                               " (package faketime)");
    char pattern[] = "/tmp/qx-clock.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("SteppedWallClock: mkdtemp");
    dir_ = pattern;
    std::ofstream(tsanSuppressions()) << "race:libfaketime.so.1\n";
    setOffsetSeconds(0);
  }
  ~SteppedWallClock() {
    stopStepping();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  SteppedWallClock(const SteppedWallClock&) = delete;
  SteppedWallClock& operator=(const SteppedWallClock&) = delete;

  // The wall clock of the clock's processes runs `seconds` ahead of the real one from now on.
  void setOffsetSeconds(long long seconds) {
    const std::filesystem::path next = dir_ / "offset.next";
    std::ofstream(next) << (seconds < 0 ? "" : "+") << seconds << "\n";
    std::filesystem::rename(next, offsetFile());
  }

  // Steps the clock forward by `step` every `every` until stopStepping(): whatever a process
  // measures by its wall clock over longer than `every` takes in at least one step.
  void startStepping(std::chrono::milliseconds every, std::chrono::seconds step) {
    stopStepping();
    stop_ = false;
    stepper_ = std::thread([this, every, step] {
      long long offset = 0;
      while (!stop_.load()) {
        offset += step.count();
        setOffsetSeconds(offset);
        std::this_thread::sleep_for(every);
      }
    });
  }
  void stopStepping() {
    stop_ = true;
    if (stepper_.joinable()) stepper_.join();
  }

  // While it lives, every process this test starts runs on the stepped clock (they inherit the
  // environment when they start; they keep it after).
  class Preloaded {
   public:
    explicit Preloaded(const SteppedWallClock& clock) {
      ::setenv("LD_PRELOAD", kLibrary, 1);
      ::setenv("FAKETIME_TIMESTAMP_FILE", clock.offsetFile().c_str(), 1);
      ::setenv("FAKETIME_NO_CACHE", "1", 1);
      ::setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
      // AddressSanitizer refuses to start when a preloaded library comes before its runtime, and
      // ThreadSanitizer reports the races inside libfaketime itself (it re-reads its offset
      // file from every thread): neither is a fault of the programs under test.
      keep("ASAN_OPTIONS", "verify_asan_link_order=0", asanOptions_);
      keep("TSAN_OPTIONS", "suppressions=" + clock.tsanSuppressions().string(), tsanOptions_);
    }
    ~Preloaded() {
      for (const char* name : {"LD_PRELOAD", "FAKETIME_TIMESTAMP_FILE", "FAKETIME_NO_CACHE",
                               "FAKETIME_DONT_FAKE_MONOTONIC"})
        ::unsetenv(name);
      restore("ASAN_OPTIONS", asanOptions_);
      restore("TSAN_OPTIONS", tsanOptions_);
    }
    Preloaded(const Preloaded&) = delete;
    Preloaded& operator=(const Preloaded&) = delete;

   private:
    // Adds `option` to the sanitizer options in `name`, keeping what was there in `saved`.
    static void keep(const char* name, const std::string& option, std::string& saved) {
      if (const char* value = std::getenv(name)) saved = value;
      ::setenv(name, (saved.empty() ? option : saved + ":" + option).c_str(), 1);
    }
    static void restore(const char* name, const std::string& saved) {
      if (saved.empty())
        ::unsetenv(name);
      else
        ::setenv(name, saved.c_str(), 1);
    }
    std::string asanOptions_;
    std::string tsanOptions_;
  };

  std::filesystem::path offsetFile() const { return dir_ / "offset"; }
  std::filesystem::path tsanSuppressions() const { return dir_ / "tsan.supp"; }

 private:
  std::filesystem::path dir_;
  std::atomic<bool> stop_{true};
  std::thread stepper_;
};

}  // namespace qxtestsupport
