// Test helper: runs the built qxbench (beside the test program) as a child process with its
// stdout and stderr on one pipe, reads its output and its exit status. One test thread each.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace qxbenchtest {

inline std::string qxbenchBinary() {
  char self[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return (std::filesystem::path(std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0))
              .parent_path() /
          "qxbench")
      .string();
}

// A running qxbench with stdout and stderr on one pipe; `password` is its QX_PASSWORD (unset
// when null). QX_HOST, QX_PORT, QX_USER, QX_TLS_MODE and QX_TLS_CA are unset: the arguments alone
// say where and how it connects.
class Bench {
 public:
  Bench(const std::vector<std::string>& args, const char* password) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      for (const char* name : {"QX_HOST", "QX_PORT", "QX_USER", "QX_TLS_MODE", "QX_TLS_CA"})
        ::unsetenv(name);
      if (password) {
        ::setenv("QX_PASSWORD", password, 1);
      } else {
        ::unsetenv("QX_PASSWORD");
      }
      std::vector<char*> argv;
      std::string bin = qxbenchBinary();
      argv.push_back(bin.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Bench() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }

  // Reads until `text` appears in the output (at or after `from`); false when the program ended
  // without it.
  bool waitFor(const std::string& text, std::size_t from = 0) {
    while (output_.find(text, from) == std::string::npos) {
      if (!readSome()) return false;
    }
    return true;
  }
  // Reads to the end and returns the exit status (a ctest time-out bounds a hung program).
  int finish() {
    while (readSome()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void interrupt() { ::kill(pid_, SIGINT); }
  // Freezes the program where it is, and lets it go on.
  void stop() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }
  const std::string& output() const { return output_; }

 private:
  bool readSome() {
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
};

}  // namespace qxbenchtest
