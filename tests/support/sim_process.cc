/*
 * Runs a program as a child process with its standard output and error in files, and judges
 * readiness by polling the output log for a phrase. spawnLogged uses execv, which does not search
 * PATH, so args[0] must be a path; commandWords splits the build's command into such words.
 * SimProcess starts the simulator, stop ends and reaps it, and the destructor then deletes the
 * temporary directory only if the constructor made it.
 */
#include "tests/support/sim_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/fake_env.h"

namespace testing_support {
namespace {

// The condition is checked before the deadline, so one already true passes even with a zero
// time-out; otherwise it polls every 10 ms.
bool waitUntil(int timeoutMs, const auto& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

std::vector<std::string> commandWords(const std::string& command) {
  std::vector<std::string> out;
  size_t start = 0;
  // Splits at each space and drops empty words: "emu  /bin/x" gives two words, and an empty
  // command gives none.
  while (start <= command.size()) {
    size_t end = command.find(' ', start);
    if (end == std::string::npos) end = command.size();
    if (end > start) out.push_back(command.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

pid_t spawnLogged(std::vector<std::string> args, const std::string& outPath,
                  const std::string& errPath) {
  const pid_t pid = ::fork();
  // The parent returns here with the child's pid, or -1 when fork fails; only the child goes on.
  if (pid != 0) return pid;
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out >= 0) ::dup2(out, 1);
  const int err =
      errPath == outPath ? out : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err >= 0) ::dup2(err, 2);
  if (out > 2) ::close(out);
  if (err > 2 && err != out) ::close(err);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

SimProcess::SimProcess(const std::string& command, std::vector<std::string> extraArgs,
                       std::string boardDir)
    : board_(std::move(boardDir)) {
  if (board_.empty()) {
    board_ = makeTempDir() + "/board";
    ownsBoard_ = true;
  }
  ::mkdir(board_.c_str(), 0755);
  const std::string log = board_ + "/stdout.log";
  const std::string errors = board_ + "/stderr.log";
  // A log left by an earlier run on the same board would announce a host
  // line that is not there yet.
  ::unlink(log.c_str());

  std::vector<std::string> args = commandWords(command);
  args.insert(args.end(), {"--board", board_});
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  pid_ = spawnLogged(std::move(args), log, errors);
  // With no child there is nothing to wait for, and started_ stays false.
  if (pid_ < 0) return;
  // The host line is ready once the start banner names it.
  started_ = waitForOutput("host line", 20000) && client.open(hostTty());
}

SimProcess::~SimProcess() {
  stop();
  // An owned board is <tempdir>/board, so cutting at the last slash removes the whole temporary
  // directory.
  if (ownsBoard_) removeTree(board_.substr(0, board_.rfind('/')));
}

void SimProcess::stop() {
  client.close();
  // After a failed start or an earlier stop, pid_ is not positive, so the destructor's second stop
  // only closes the client.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Polling waitpid with WNOHANG reaps the child if it ends within 3 seconds of SIGTERM; otherwise
  // it is killed and reaped with a blocking wait.
  bool ended = waitUntil(3000, [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

std::string SimProcess::readBoardFile(const std::string& relative) const {
  std::ifstream in(board_ + "/" + relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string SimProcess::output() const {
  return readBoardFile("stdout.log");
}

std::string SimProcess::errors() const {
  return readBoardFile("stderr.log");
}

bool SimProcess::waitForOutput(const std::string& text, int timeoutMs) const {
  return waitUntil(timeoutMs, [&] { return output().find(text) != std::string::npos; });
}

}  // namespace testing_support
