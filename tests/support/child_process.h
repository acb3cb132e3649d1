// Child processes of the tests (the agent binary, real servers, helpers run
// as another user) and shell commands. Children are stopped by their PID
// only, never by name: other test runs on the machine start the same
// programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvane::testing {

// A user to run a child as.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};
// The account of a user name; fails the test when there is none.
Account LookupAccount(const char* name);

// Gives path and everything below it to the account.
void ChownTree(const std::string& path, const Account& a);

// How a child is started; set with the chained setters.
struct ChildOptions {
  // Standard output and error go to <prefix>.out and <prefix>.err, or both
  // to log (appended) when that is set, else to /dev/null; standard input is
  // /dev/null.
  std::string output_prefix;
  std::string log;
  // "NAME=value" entries that replace or add to this process's environment.
  std::vector<std::string> env_overrides;
  // Drops to this user (and no supplementary groups) before the exec.
  std::optional<Account> run_as;
  // The child gets SIGTERM when the test binary dies without cleaning up.
  bool die_with_parent = false;
  // The child leads a process group of its own, killed as a whole.
  bool own_group = false;
  // The process name the child takes (prctl), before anything else runs.
  std::string name;

  ChildOptions& OutputPrefix(std::string p) { return output_prefix = std::move(p), *this; }
  ChildOptions& Log(std::string path) { return log = std::move(path), *this; }
  ChildOptions& Env(std::vector<std::string> overrides) {
    return env_overrides = std::move(overrides), *this;
  }
  ChildOptions& RunAs(Account a) { return run_as = a, *this; }
  ChildOptions& DieWithParent() { return die_with_parent = true, *this; }
  ChildOptions& OwnGroup() { return own_group = true, *this; }
  ChildOptions& Name(std::string n) { return name = std::move(n), *this; }
};

// A child process, killed (SIGKILL) and reaped when dropped.
class ChildProcess {
 public:
  // Runs argv[0] (a path) with its arguments; throws when it cannot start.
  ChildProcess(const std::vector<std::string>& argv, ChildOptions opts);
  // Runs body in a forked copy of the test process, which exits with what
  // body returns. The test binary has threads: body may only make system
  // calls and read what was made before the fork, never allocate or lock.
  ChildProcess(const std::function<int()>& body, ChildOptions opts);
  // The common form: output to <prefix>.out and <prefix>.err.
  ChildProcess(const std::vector<std::string>& argv, const std::string& prefix,
               const std::vector<std::string>& env_overrides = {});
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's process id, also after it ended.
  pid_t pid() const { return spawned_; }
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;
  void Signal(int sig) const;

  // The exit status (128 + signal for a signal) once the child ended within
  // the limit; nullopt while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Waits until standard output holds text at least `times` times.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit, size_t times = 1) const;
  // sig, then SIGKILL when the child has not ended within grace.
  void Stop(int sig, std::chrono::milliseconds grace);
  void Kill();

 private:
  // Forks; in the child, sets it up as opts_ says and runs exec_or_body.
  void start(const std::function<void()>& exec_or_body);

  ChildOptions opts_;
  pid_t pid_ = -1;
  pid_t spawned_ = -1;
  std::optional<int> status_;
};

// Runs a program to its end (killed after limit); true when it exited with 0.
bool RunToEnd(const std::vector<std::string>& argv, ChildOptions opts,
              std::chrono::milliseconds limit = std::chrono::seconds(120));

// The process name the kernel shows for pid (the "Name" line of its status).
std::string ProcessName(pid_t pid);

struct CommandResult {
  int status = -1;     // exit status, -1 when it did not exit normally
  std::string output;  // standard output and error together
};

// Runs a shell command line and collects what it prints.
CommandResult RunShell(const std::string& cmd);
// Runs a shell command, its output discarded; throws when it fails.
void MustRun(const std::string& cmd);
// Single-quotes a word for the shell.
std::string ShellQuote(const std::string& s);

}  // namespace norvane::testing
