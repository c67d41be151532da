// okta-sim is hard to misuse: one simulator per board, a host line that
// exists only while the simulator runs, usage errors that name the argument,
// and a paper roll whose rule at a cut is as wide as the receipt above it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_env.h"
#include "tests/support/sim_process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::SimProcess;

std::string readFile(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

struct Ended {
  int status = -1;     // the exit status, or 128 + the signal that ended it
  std::string output;  // standard output and standard error together
};

// Runs okta-sim with these arguments to its end, with signals at their
// defaults whatever the test runner set.
Ended runSim(const std::vector<std::string>& args) {
  char path[] = "/tmp/okta-sim-out.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<std::string> all = testing_support::commandWords(OKTA_SIM_BINARY);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  Ended run;
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::string text(1 << 16, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  run.output = text.substr(0, n > 0 ? static_cast<size_t>(n) : 0);
  ::close(fd);
  ::unlink(path);
  return run;
}

// okta-sim started on a board with SIGINT at its default (a test runner may
// ignore it, and an ignored SIGINT stays ignored), its banner awaited.
class Started {
 public:
  explicit Started(const std::string& board) : board_(board) {
    ::mkdir(board.c_str(), 0755);
    // The banner of an earlier run would announce a line not there yet.
    ::unlink((board + "/banner.log").c_str());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::signal(SIGINT, SIG_DFL);
      const int fd = ::open((board + "/banner.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      std::vector<std::string> all = testing_support::commandWords(OKTA_SIM_BINARY);
      all.insert(all.end(), {"--board", board});
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Started() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool ready() const {
    for (int i = 0; i < 2000; ++i) {
      if (readFile(board_ + "/banner.log").find("host line") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Sends the signal and returns the exit status (128 + signal when the
  // signal killed it).
  int stopWith(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }

 private:
  std::string board_;
  pid_t pid_ = -1;
};

class SimBoard : public ::testing::Test {
 protected:
  void TearDown() override { testing_support::removeTree(dir); }
  std::string dir = testing_support::makeTempDir();
  std::string board = dir + "/board";
};

TEST_F(SimBoard, SecondSimulatorOnTheBoardExitsAtOnceNamingTheFirst) {
  SimProcess first{OKTA_SIM_BINARY, {}, board};
  ASSERT_TRUE(first.started());
  const std::string pidFile = first.readBoardFile("okta-sim.pid");
  ASSERT_FALSE(pidFile.empty());
  const std::string hostTtyBefore = fs::read_symlink(first.hostTty()).string();

  const Ended second = runSim({"--board", board});
  EXPECT_EQ(second.status, 1) << second.output;
  EXPECT_NE(second.output.find("pid " + pidFile.substr(0, pidFile.size() - 1) + ")"),
            std::string::npos)
      << second.output;
  // The first keeps its line and still answers on it.
  EXPECT_EQ(fs::read_symlink(first.hostTty()).string(), hostTtyBefore);
  host::Reply reply;
  ASSERT_TRUE(first.client.request(0x33, 7, "", reply));
  EXPECT_EQ(reply.code, 0);

  // The service modes keep off a running board too.
  EXPECT_EQ(runSim({"--board", board, "-d"}).status, 1);
}

// The host line appears at once, but frames sent on it wait until the start
// is over: okta-sim says when it is, once, after its banner and the
// greeting, and a request then answers.
TEST_F(SimBoard, SaysReadyOnceTheStartIsOver) {
  SimProcess sim{OKTA_SIM_BINARY, {}, board};
  ASSERT_TRUE(sim.started());
  ASSERT_TRUE(sim.waitForOutput("okta-sim: ready\n"));
  const std::string banner = sim.output();
  EXPECT_LT(banner.find("okta-sim: paper roll"), banner.find("okta-sim: ready"));
  EXPECT_EQ(banner.find("okta-sim: ready"), banner.rfind("okta-sim: ready")) << banner;
  // The greeting of a board without a factory number is on the paper.
  EXPECT_NE(sim.readBoardFile("paper.txt").find("НЕ УСТАНОВЛЕН ЗАВОДСКОЙ НОМЕР"),
            std::string::npos);
  host::Reply reply;
  ASSERT_TRUE(sim.client.request(0x33, 7, "", reply));
  EXPECT_EQ(reply.code, 0);
}

TEST_F(SimBoard, HostLineIsRemovedWhenTheSimulatorIsStopped) {
  struct Case {
    int signal;
    int status;
  };
  // Ctrl-C is the bench's off switch: a clean end.
  for (const Case& c : {Case{SIGTERM, 128 + SIGTERM}, Case{SIGINT, 0}}) {
    SCOPED_TRACE(c.signal);
    Started sim{board};
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(fs::is_symlink(board + "/host.tty"));
    EXPECT_EQ(sim.stopWith(c.signal), c.status);
    EXPECT_FALSE(fs::is_symlink(board + "/host.tty"));
  }
  // The lock went with the process: the board runs again at once.
  SimProcess again{OKTA_SIM_BINARY, {}, board};
  EXPECT_TRUE(again.started());
}

TEST_F(SimBoard, StaleHostLineIsReplacedAtStart) {
  // As a killed okta-sim leaves it: a link to a pty that is gone.
  fs::create_directories(board);
  fs::create_symlink("/dev/pts/999999", board + "/host.tty");
  SimProcess sim{OKTA_SIM_BINARY, {}, board};
  ASSERT_TRUE(sim.started());
  EXPECT_NE(fs::read_symlink(sim.hostTty()).string(), "/dev/pts/999999");
  host::Reply reply;
  ASSERT_TRUE(sim.client.request(0x33, 1, "", reply));
  EXPECT_EQ(reply.code, 0);
}

TEST_F(SimBoard, UsageErrorsNameTheArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  const std::vector<Case> cases = {
      {{"--fail-write", "x"}, "--fail-write"},
      {{"--cut-power-at-write", "-1"}, "--cut-power-at-write"},
      {{"--cut-power-at-write"}, "--cut-power-at-write"},
      {{"--fail-flush", "1.5"}, "--fail-flush"},
      {{"--on-cut", "keep-some"}, "--on-cut"},
      {{"--on-cut", "torn:"}, "--on-cut"},
      {{"--fail-open", "/nv/STORAGE.INT"}, "--fail-open"},
      {{"--fail-open", "nv/STORAGE.INT:1"}, "--fail-open"},
      {{"--http", "0.0.0.0:8080"}, "0.0.0.0:8080"},
      {{"--http", "192.168.1.2:80"}, "192.168.1.2:80"},
      {{"--http", "localhost:65536"}, "65536"},
      {{"--trace", "--trace-file", "t.txt"}, "--trace-file"},
      {{"--board"}, "--board"},
      {{"--http", "127.0.0.1:0", "--record", "r.txt"}, "--record"},
      {{"--http", "127.0.0.1:0", "--hold-clock"}, "--hold-clock"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--board", board};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ended run = runSim(args);
    EXPECT_EQ(run.status, 2) << c.named << ": " << run.output;
    EXPECT_NE(run.output.find(c.named), std::string::npos) << run.output;
    // One line to the point and a pointer to the help, not the whole help.
    EXPECT_EQ(run.output.find("--cut-power-at-write N"), std::string::npos) << run.output;
  }
  // Nothing was touched on the way out.
  EXPECT_FALSE(fs::exists(board));
}

TEST_F(SimBoard, CutRuleIsAsWideAsTheReceiptAbove) {
  SimProcess sim{OKTA_SIM_BINARY, {}, board};
  ASSERT_TRUE(sim.started());
  // A line of the small font on the device's default, narrow paper: as
  // wide as its line (44 characters); then the cut (command 197).
  host::Reply reply;
  ASSERT_TRUE(sim.client.request(195, 1, std::string("\x00\x00\x00\x00", 4) + "end", reply));
  ASSERT_EQ(reply.code, 0);
  ASSERT_TRUE(sim.client.request(197, 2, "", reply));
  ASSERT_EQ(reply.code, 0);
  ASSERT_TRUE(sim.client.request(192, 3, "", reply));  // waits until the cut is on paper
  const std::string paper = sim.readBoardFile("paper.txt");
  EXPECT_NE(paper.find("\n" + std::string(19, '-') + " cut " + std::string(20, '-') + "\n"),
            std::string::npos)
      << paper;
}

}  // namespace
