#pragma once
// A run in a forked child process, which tells its parent what it finds over
// a pipe as it goes: what it told before it died still counts. The child
// starts with the parent's memory as it is, so the process-wide state a run
// makes for the first time is made afresh in each.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace child {

// In the child: the pipe to the parent.
inline int pipe_to_parent = -1;

// In the child: hands `text` to the parent at once.
inline void tell(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(pipe_to_parent, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// How a child ended.
struct End {
  bool forked = false;
  std::string said;  // all that it told
  int signal = 0;    // that ended it
};

// Runs `run()` in a forked child, which exits once it returns; one that
// hangs is ended by SIGALRM after `guard_seconds`.
template <class Run>
End run(Run run, unsigned guard_seconds = 60) {
  End end;
  int ends[2];
  if (::pipe(ends) != 0) return end;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return end;
  }
  if (pid == 0) {
    ::alarm(guard_seconds);
    ::close(ends[0]);
    pipe_to_parent = ends[1];
    run();
    ::_exit(0);
  }
  end.forked = true;
  ::close(ends[1]);
  char buf[512];
  for (ssize_t k; (k = ::read(ends[0], buf, sizeof buf)) != 0;) {
    if (k > 0) end.said.append(buf, static_cast<std::size_t>(k));
    if (k < 0 && errno != EINTR) break;
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

}  // namespace child
