// okta-host replay: plays a conversation that okta-sim --record wrote to the
// device again, on a new board it starts or on a running okta-sim, and says
// where the device first answers or prints otherwise (host/replay.h).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>

#include "host/cli.h"
#include "host/recording.h"
#include "host/replay.h"

namespace host {
namespace {

struct ReplayArguments {
  std::string file;
  std::string board;
  std::string port;
  std::string sim;
};

// okta-sim beside this program, else the one on the PATH.
std::string defaultSimulator() {
  std::error_code ec;
  // If /proc/self/exe cannot be read, or no okta-sim lies beside it, the bare name is left for the
  // PATH search.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / "okta-sim";
    if (std::filesystem::exists(beside, ec)) return beside.string();
  }
  return "okta-sim";
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // Whitespace splitting lets --sim carry an emulator and its arguments; quotes are not honoured,
  // so a path containing spaces splits.
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The board files a replay on a running device changes, as they were.
struct BoardFiles {
  std::string dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;

  // Each file is snapshotted whole at construction, or as nullopt when it could not be opened.
  explicit BoardFiles(std::string board) : dir(std::move(board)) {
    for (const char* name : {"rtc", "printer", "dev/mmcblk0p1"}) {
      std::ifstream in(dir + "/" + name, std::ios::binary);
      std::optional<std::string> text;
      if (in) text = std::string(std::istreambuf_iterator<char>(in), {});
      saved.emplace_back(name, text);
    }
  }
  void restore() const {
    for (const auto& [name, text] : saved) {
      const std::string path = dir + "/" + name;
      // A file that was missing before the replay is removed, so the board's directory ends as it
      // was found.
      if (!text) {
        std::remove(path.c_str());
      } else {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << *text;
      }
    }
  }
};

int runReplay(CliContext& ctx, const ReplayArguments& a) {
  // A --port given to replay wins over the global port.
  const std::string port = !a.port.empty() ? a.port : ctx.port;
  // Exactly one of the two is required: both empty and both given are usage errors.
  if (a.board.empty() == port.empty()) {
    return usageError(ctx,
                      "give --board DIR (a new board to start) or --port LINE (a running "
                      "okta-sim's host.tty), one of them");
  }
  // The board's clock, printer and card are set through its directory,
  // which a TCP address does not name.
  if (port.starts_with("tcp://")) {
    return usageError(ctx,
                      "--port: a replay needs the board's host.tty (BOARD/host.tty), not "
                      "a TCP address: it sets the board's clock, printer and card in BOARD");
  }
  std::ifstream in(a.file);
  if (!in) return usageError(ctx, "cannot read " + a.file);
  Recording recording;
  std::string error;
  if (!parseRecording(in, recording, error)) return usageError(ctx, a.file + ":" + error);

  ReplayOptions options;
  options.file = a.file;
  options.replyTimeoutMs = ctx.timeoutMs;
  pid_t sim = -1;
  std::optional<BoardFiles> files;
  if (!a.board.empty()) {
    std::error_code ec;
    // A missing or empty directory is accepted; if the checks fail, ec makes them false and the
    // replay goes on.
    if (std::filesystem::exists(a.board, ec) && !std::filesystem::is_empty(a.board, ec)) {
      return usageError(
          ctx, "--board: " + a.board + " is not empty: a replay starts the device on a new board");
    }
    std::filesystem::create_directories(a.board, ec);
    // The board path is made absolute because it is stored in options and used to build the host
    // line path below.
    options.board = std::filesystem::absolute(a.board).string();
    options.paperFromPowerOn = true;
    sim = startSimulator(words(a.sim.empty() ? defaultSimulator() : a.sim), options.board,
                         recording, error);
    if (sim < 0) {
      ctx.err << error << "\n";
      return kExitLine;
    }
    // openLine then opens the new board's host line instead of any port given.
    ctx.port = options.board + "/host.tty";
    // The pid and the board are captured by value, so replay can ask whether the started simulator
    // has stopped.
    options.deviceGone = [sim, board = options.board] { return simulatorGone(sim, board); };
  } else {
    // Only a simulated board's line: the files set beside a real serial
    // device's node would be the PC's own (/dev/rtc).
    const std::filesystem::path dir = std::filesystem::path(port).parent_path();
    // A bare "host.tty" has no parent directory, so the board is taken as ".".
    options.board = dir.empty() ? "." : dir.string();
    std::error_code ec;
    // An okta-sim.pid beside the line is what marks the line as a simulated board.
    if (!std::filesystem::exists(options.board + "/okta-sim.pid", ec)) {
      return usageError(ctx, "--port: " + port +
                                 " is not a simulated board's host line (no okta-sim.pid "
                                 "beside it): a replay sets the board's clock, printer and "
                                 "card, so it plays only to okta-sim");
    }
    ctx.port = port;
    options.paperFromPowerOn = false;
    // The clock, printer and card files are snapshotted before the replay changes them.
    files.emplace(options.board);
  }
  if (!openLine(ctx)) {
    // On a running board sim is still -1 here.
    stopSimulator(sim);
    return kExitLine;
  }
  ctx.client.setLog(nullptr);
  const ReplayResult result = replay(recording, ctx.client, options);
  // The line is closed and the simulator stopped before the files are put back, so nothing
  // rewrites them after the restore.
  ctx.client.close();
  stopSimulator(sim);
  if (files) files->restore();

  // Milliseconds become seconds, so 12500 gives 12.5.
  const double recorded = static_cast<double>(recording.durationMs()) / 1000;
  if (ctx.json) {
    // No one reply is the answer: "code" and "id" are null, the outcome is
    // in "same" and the first difference.
    char figures[200];
    // The figures begin with a comma because they follow "same" and the optional "difference";
    // snprintf cuts them at 200 bytes.
    std::snprintf(figures, sizeof figures,
                  ",\"requests\":%zu,\"replies\":%zu,\"paperLines\":%zu,\"seconds\":%.3f,"
                  "\"frameSeconds\":%.3f,\"recordedSeconds\":%.3f",
                  result.requests, result.replies, result.paperLines, result.seconds,
                  result.frameSeconds, recorded);
    const std::string members =
        std::string("\"same\":") + (result.same ? "true" : "false") +
        (result.same ? std::string() : ",\"difference\":" + jsonString(result.difference)) +
        figures;
    ctx.out << jsonAnswer(std::nullopt,
                          result.same ? "replayed as recorded" : "differs from the recording",
                          std::nullopt, members)
            << "\n";
    // A replay that differs exits with kExitRefused, both in JSON and in text.
    return result.same ? kExitOk : kExitRefused;
  }
  char figures[200];
  std::snprintf(figures, sizeof figures,
                "%zu requests, %zu replies and %zu paper lines in %.2f s, the frames in %.2f s "
                "(recorded: %.2f s)",
                result.requests, result.replies, result.paperLines, result.seconds,
                result.frameSeconds, recorded);
  if (!result.same) {
    // The first difference and the figures up to it go to the error stream.
    ctx.err << result.difference << "\n"
            << "replay: differs after " << figures << "\n";
    return kExitRefused;
  }
  ctx.out << "replay: " << a.file << " answered and printed as recorded: " << figures << "\n";
  return kExitOk;
}

CliRun declareReplay(CLI::App& sub) {
  // As with print-text, the shared_ptr keeps the parsed options alive until the returned lambda
  // runs.
  auto a = std::make_shared<ReplayArguments>();
  sub.add_option("file", a->file, "the recording (okta-sim --record FILE)")->required();
  sub.add_option("--board", a->board,
                 "start okta-sim on this new (missing or empty) board directory, as the "
                 "recording's head says, and stop it at the end; the board is kept")
      ->option_text("DIR");
  sub.add_option("--port", a->port,
                 "or play it to the okta-sim that runs this host.tty (its board directory "
                 "must be the line's own; its clock, printer and card are set for the "
                 "replay and put back after)")
      ->option_text("LINE");
  sub.add_option("--sim", a->sim,
                 "the okta-sim program (default: the one beside okta-host); an emulator's "
                 "words may come first")
      ->option_text("COMMAND");
  return [a](CliContext& ctx) { return runReplay(ctx, *a); };
}

}  // namespace

const std::vector<CliCommand>& replayCommands() {
  static const std::vector<CliCommand> commands = {
      {"replay", "FILE (--board DIR | --port LINE)",
       "play a recorded conversation again; say where the device first answers or prints "
       "otherwise",
       false, declareReplay, true},
  };
  return commands;
}

}  // namespace host
