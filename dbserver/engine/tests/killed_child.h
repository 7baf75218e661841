// A forked child that serves a data directory until it is killed with SIGKILL: what a crash of
// the server leaves behind. The parent must hold no catalog of the directory meanwhile, since one
// process at a time serves it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

namespace qxdb::enginetest {

class KilledChild {
 public:
  // Forks; the child runs `work`, which ends by calling the function it is given: that tells the
  // parent the child is ready and waits, with everything `work` holds still open, to be killed.
  // Returns once the child is ready (or has died).
  using WaitForKill = std::function<void()>;
  explicit KilledChild(const std::function<void(const WaitForKill&)>& work) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      close(fds[0]);
      try {
        work([&] {
          char c = 'x';
          if (write(fds[1], &c, 1) != 1) _exit(1);
          for (;;) pause();
        });
      } catch (...) {
      }
      _exit(1);
    }
    close(fds[1]);
    char c;
    ready_ = read(fds[0], &c, 1) == 1;
    close(fds[0]);
  }
  ~KilledChild() { kill(); }
  KilledChild(const KilledChild&) = delete;
  KilledChild& operator=(const KilledChild&) = delete;

  // False when the child's work failed.
  bool ready() const { return ready_; }

  // SIGKILL and reap; true when the child died of the signal, as in a crash.
  bool kill() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status);
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace qxdb::enginetest
