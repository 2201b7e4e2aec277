// Helpers for tests of what a forked child finds.
//
// A scenario that forks while other threads hold locks may hang (that is what
// such tests look for), in the child or in the fork itself. So the whole
// scenario runs in a process of its own, forked from the test before it
// starts any thread, and the test waits for it at most a bound: a scenario
// that does not end in time is killed and reported as hung.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace lorvane::testing {

// How a process ended: its exit status, or "hung" when it had not ended in time
// (it is killed), or how it was killed.
inline std::string wait_for_process(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
      if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
      return "status " + std::to_string(status);
    }
    if (done < 0) return "lost";
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return "hung";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs scenario() in a process of its own and says how it ended ("exit 0" when
// it returned 0). The bound is generous: a scenario that works ends in well
// under a second, on a busy machine too.
template <class Scenario>
std::string run_isolated(Scenario&& scenario, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) _exit(scenario());
  return wait_for_process(pid, limit);
}

}  // namespace lorvane::testing
