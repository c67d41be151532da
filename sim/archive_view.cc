/*
 * Reads a board's fiscal archive for the panel in a forked child process, so that the inspection's
 * own board setup never touches the caller. documents repeats lookOnce, which opens an inspection,
 * lists the documents as JSON, verifies the archive and notes whether its size moved meanwhile,
 * until a verdict holds or the tries run out. copy loads one document, replays its copy jobs
 * through an EscPosDecoder and turns each paper line into JSON through paperLineJson. Both return
 * a JSON string through runApart's pipe and parse it again in the parent, so a child that dies or
 * answers nothing becomes an error object.
 */
#include "sim/archive_view.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include "fiscal/base_document.h"
#include "host/archive_inspect.h"
#include "printing/paper_width.h"
#include "reports/reports_worker.h"

namespace sim::archive_view {
namespace {

using nlohmann::json;
namespace inspect = host::archive_inspect;

// documents looks at most this many times; when no look both verifies and sees an unchanged
// archive, the third look's body is returned as it stands.
constexpr int kReadTries = 3;
// The pause between looks gives a write in progress time to finish.
constexpr auto kReadAgainAfter = std::chrono::milliseconds(150);

// Any value other than Centre or Right is written as left.
const char* alignText(Align a) {
  return a == Align::Centre ? "centre" : a == Align::Right ? "right" : "left";
}

// One look at the archive: the listing and the verdict, and the archive's
// size before and after, so that a verdict taken while the device wrote is
// known for what it is.
json lookOnce(const std::string& boardDir, bool& changed) {
  std::string error;
  std::unique_ptr<inspect::Inspection> source = inspect::Inspection::open(boardDir, error);
  if (!source) return json{{"error", error}};
  // Taken before listing and verifying: if the size differs afterwards, the device wrote while the
  // verdict was formed, e.g. 4096 before and 4160 after sets changed.
  const uint64_t sizeBefore = source->archiveSize();
  std::ostringstream listed;
  inspect::listDocuments(*source, listed, true);
  // Parsed without exceptions: a malformed listing gives a discarded value, which is not an object
  // and so becomes the error below.
  json body = json::parse(listed.str(), nullptr, false);
  if (!body.is_object()) return json{{"error", "okta-archive's listing is not JSON"}};
  const inspect::VerifyReport report = inspect::verify(*source);
  changed = source->archiveSize() != sizeBefore;

  json& documents = body["documents"];
  // Reversed so the newest document comes first; operator[] on the object adds a null entry when
  // the listing has none, and a non-array entry is left alone.
  if (documents.is_array()) std::reverse(documents.begin(), documents.end());
  json faults = json::array();
  for (const inspect::Finding& f : report.faults) {
    faults.push_back({{"number", f.number}, {"what", f.what}});
  }
  body["verified"] = report.ok();
  body["faults"] = faults;
  // Only the count of warnings is sent, not their text.
  body["warnings"] = report.warnings.size();
  return body;
}

// Compact output; invalid UTF-8 in archive text is replaced instead of making dump throw.
std::string dump(const json& body) {
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// A cut carries only its flag; other lines always carry text, align and columns, and each style
// flag appears only when set, so a missing flag means false.
json paperLineJson(const PaperLine& line) {
  if (line.cut) return json{{"cut", true}};
  json j = {{"text", line.text}, {"align", alignText(line.align)}, {"columns", line.columns}};
  if (line.smallFont) j["small"] = true;
  if (line.bold) j["bold"] = true;
  if (line.doubleWidth) j["doubleWidth"] = true;
  if (line.doubleHeight) j["doubleHeight"] = true;
  if (line.reverse) j["reverse"] = true;
  if (line.underline) j["underline"] = true;
  return j;
}

json documents(const std::string& boardDir) {
  std::string answer;
  std::string error;
  const bool ran = runApart(
      [&boardDir] {
        json body;
        for (int attempt = 1; attempt <= kReadTries; ++attempt) {
          bool changed = false;
          body = lookOnce(boardDir, changed);
          // Stops on an error or on a verified look of an unchanged archive; an unverified look,
          // or one that saw the size move, is repeated after the pause.
          if (body.contains("error") || (body.value("verified", false) && !changed)) break;
          std::this_thread::sleep_for(kReadAgainAfter);
        }
        return dump(body);
      },
      answer, error);
  // The child could not start, exited non-zero, crashed or was killed at the deadline.
  if (!ran) return json{{"error", error}};
  json body = json::parse(answer, nullptr, false);
  // An empty or cut-off answer, e.g. from a child killed while writing, fails to parse and is
  // reported as no answer.
  return body.is_object() ? body : json{{"error", "the archive's reader gave no answer"}};
}

json copy(const std::string& boardDir, uint32_t number, int paperWidthMm) {
  std::string answer;
  std::string error;
  const bool ran = runApart(
      [&] {
        std::string why;
        std::unique_ptr<inspect::Inspection> source = inspect::Inspection::open(boardDir, why);
        if (!source) return dump({{"error", why}});
        std::shared_ptr<BaseWorkDocument> document;
        // A non-zero status and a null document both count as absent.
        if (source->archive().loadDocument(number, document) != 0 || !document) {
          return dump({{"error", "the archive holds no document " + std::to_string(number)}});
        }
        // The lines as wide as the device's paper, as it would print them.
        paper::setDefaultWidth(static_cast<uint8_t>(paperWidthMm));
        // The decoder's diagnostics are not reported; only its lines reach the answer.
        EscPosDecoder paper(paperWidthMm);
        for (const Bytes& job : ReportsWorker::copyJobs(*document, source->archive())) {
          paper.feed(job);
        }
        json lines = json::array();
        for (const PaperLine& line : paper.lines()) lines.push_back(paperLineJson(line));
        return dump({{"number", number}, {"lines", lines}});
      },
      answer, error);
  if (!ran) return json{{"error", error}};
  json body = json::parse(answer, nullptr, false);
  return body.is_object() ? body : json{{"error", "the copy's renderer gave no answer"}};
}

// The child runs work, writes its string to the pipe and leaves through _exit, skipping the
// caller's exit handlers and static destructors; the parent reads until end of file, the deadline
// or a read error, then reaps the child.
bool runApart(const std::function<std::string()>& work, std::string& answer, std::string& error,
              int timeoutMs) {
  int pipe[2];
  // O_CLOEXEC keeps both ends of the pipe out of any program the caller later execs.
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    error = std::string("cannot start a reader: ") + std::strerror(errno);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe[0]);
    // Whatever work changes stays in the child's copy of the process; only this string reaches the
    // parent.
    const std::string text = work();
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(pipe[1], text.data() + done, text.size() - done);
      // A write error other than EINTR ends the child with status 1, which the parent reports as a
      // failure.
      if (n <= 0 && errno != EINTR) ::_exit(1);
      if (n > 0) done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe[1]);
  // The parent closes the write end first, so its read sees end of file once the child exits; when
  // fork failed the read end is closed as well.
  if (pid < 0) {
    ::close(pipe[0]);
    error = std::string("cannot start a reader: ") + std::strerror(errno);
    return false;
  }
  answer.clear();
  bool timedOut = false;
  // One deadline for the whole read: each poll waits only for the time left, so many small chunks
  // cannot stretch the total past timeoutMs.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    pollfd p{pipe[0], POLLIN, 0};
    // No time left, or a poll that times out, kills the child with SIGKILL and ends the reading.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) {
      timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    char chunk[8192];
    const ssize_t n = ::read(pipe[0], chunk, sizeof chunk);
    // A read interrupted by a signal is retried; end of file or any other error ends the loop with
    // what has arrived.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  ::close(pipe[0]);
  int status = 0;
  // The child is reaped after a kill too, leaving no zombie; waitpid is retried on EINTR.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    error = "the archive's reader took too long";
    return false;
  }
  // A killed child, or one that exited non-zero, fails even when part of an answer arrived.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "the archive's reader failed";
    return false;
  }
  return true;
}

}  // namespace sim::archive_view
