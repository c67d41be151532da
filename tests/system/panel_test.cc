// The device panel in a real browser: okta-sim --http on a temporary board,
// and headless chromium driven over its DevTools pipe (fd 3 in, fd 4 out,
// one JSON message per NUL-terminated chunk). The page is looked at and
// clicked the way a person would, and the board is checked behind it: the
// paper and the printer's controls, the frames of the host line, the
// archive and a copy from it, and a power cut in the middle of a sale with
// the device switched on again.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/tax_entry.h"
#include "encoding/cp866.h"
#include "encoding/tlv.h"
#include "host/link_names.h"
#include "tests/support/fake_env.h"
#include "tests/support/request_bytes.h"
#include "tests/support/sim_process.h"
#include "tests/support/test_util.h"

namespace {

using nlohmann::json;
using testing_support::SimProcess;
using Clock = std::chrono::steady_clock;

// Generous: a loaded CI machine starts chromium slowly. Nothing is timed,
// the deadlines only keep a broken run from hanging.
constexpr auto kDeadline = std::chrono::seconds(60);

std::string findChromium() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/chromium";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Headless chromium with one page, spoken to through the DevTools protocol.
class Browser {
 public:
  Browser(const std::string& binary, const std::string& profileDir) {
    int toBrowser[2];
    int fromBrowser[2];
    if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0) return;
    const std::string log = profileDir + "/chromium.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      // Its own process group, so that its helpers end with it.
      ::setpgid(0, 0);
      // Out of the way of 3 and 4 first, then into place (dup2 clears CLOEXEC).
      const int in = ::fcntl(toBrowser[0], F_DUPFD_CLOEXEC, 10);
      const int out = ::fcntl(fromBrowser[1], F_DUPFD_CLOEXEC, 10);
      ::dup2(in, 3);
      ::dup2(out, 4);
      const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (logFd >= 0) {
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
      }
      std::vector<std::string> args = {binary,
                                       "--headless",
                                       "--no-sandbox",
                                       "--disable-gpu",
                                       "--disable-quic",
                                       "--no-first-run",
                                       "--disable-background-networking",
                                       "--disable-component-update",
                                       "--disable-sync",
                                       "--remote-debugging-pipe",
                                       "--window-size=1280,900",
                                       "--user-data-dir=" + profileDir + "/profile",
                                       "about:blank"};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    out_ = toBrowser[1];
    in_ = fromBrowser[0];
  }

  ~Browser() {
    if (pid_ > 0) {
      send("Browser.close", json::object(), false);
      int status = 0;
      const auto end = Clock::now() + std::chrono::seconds(10);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
          ::kill(-pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
  }

  // Opens url in a new page and attaches to it.
  bool open(const std::string& url) {
    const auto target = send("Target.createTarget", {{"url", url}}, false);
    if (!target || !target->contains("targetId")) return false;
    const auto attached = send("Target.attachToTarget",
                               {{"targetId", (*target)["targetId"]}, {"flatten", true}}, false);
    if (!attached || !attached->contains("sessionId")) return false;
    session_ = (*attached)["sessionId"].get<std::string>();
    return true;
  }

  // The value of a JavaScript expression in the page (null when it throws).
  json evaluate(const std::string& expression) {
    const auto result =
        send("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, true);
    if (!result || result->contains("exceptionDetails")) return nullptr;
    return (*result)["result"].value("value", json());
  }

  // Waits until the expression is true in the page.
  bool waitFor(const std::string& expression) {
    const auto end = Clock::now() + kDeadline;
    while (Clock::now() < end) {
      if (evaluate(expression) == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Clicks the middle of the element with the mouse, as a person would.
  bool click(const std::string& selector) {
    const json box = evaluate("(() => { const e = document.querySelector(" + json(selector).dump() +
                              "); if (!e) return null; e.scrollIntoView({block: 'center'});"
                              " const r = e.getBoundingClientRect();"
                              " return {x: r.x + r.width / 2, y: r.y + r.height / 2}; })()");
    if (!box.is_object()) return false;
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      const auto done = send(
          "Input.dispatchMouseEvent",
          {{"type", type}, {"x", box["x"]}, {"y", box["y"]}, {"button", "left"}, {"clickCount", 1}},
          true);
      if (!done) return false;
    }
    return true;
  }

  bool running() const { return pid_ > 0 && out_ >= 0; }

 private:
  // Sends a command and waits for its answer, skipping events and other
  // answers; the answer's result, or nothing on an error or at the deadline.
  std::optional<json> send(const std::string& method, const json& params, bool inPage) {
    json message = {{"id", ++lastId_}, {"method", method}, {"params", params}};
    if (inPage) message["sessionId"] = session_;
    std::string text = message.dump();
    text.push_back('\0');
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(out_, text.data() + done, text.size() - done);
      if (n <= 0) return std::nullopt;
      done += static_cast<size_t>(n);
    }
    const auto end = Clock::now() + kDeadline;
    for (;;) {
      for (size_t nul; (nul = buffer_.find('\0')) != std::string::npos;) {
        const json reply = json::parse(buffer_.substr(0, nul), nullptr, false);
        buffer_.erase(0, nul + 1);
        if (reply.is_object() && reply.value("id", 0) == lastId_) {
          if (reply.contains("error")) return std::nullopt;
          return reply.value("result", json::object());
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{in_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(in_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  int lastId_ = 0;
  std::string session_;
  std::string buffer_;
};

// The page's address from okta-sim's start banner.
std::string panelUrl(const SimProcess& sim) {
  const std::string marker = "okta-sim: panel ";
  if (!sim.waitForOutput(marker)) return "";
  const std::string out = sim.output();
  const size_t at = out.find(marker) + marker.size();
  const size_t end = out.find('\n', at);
  return end == std::string::npos ? "" : out.substr(at, end - at);
}

class DevicePanel : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = findChromium();
    if (chromium_.empty()) GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
    ASSERT_TRUE(sim_.started()) << sim_.output();
    url_ = panelUrl(sim_);
    ASSERT_EQ(url_.rfind("http://127.0.0.1:", 0), 0u) << sim_.output();
  }

  void TearDown() override { testing_support::removeTree(profile_); }

  uint8_t print(const std::string& text, uint8_t style) {
    // Spacing 0, centred, large font, then the style bits.
    const std::string data =
        std::string{'\0', '\x01', '\x02', static_cast<char>(style)} + toCp866(text);
    host::Reply reply;
    EXPECT_TRUE(sim_.client.request(195, ++id_, data, reply)) << sim_.output();
    return reply.code;
  }

  std::string profile_ = testing_support::makeTempDir();
  SimProcess sim_{OKTA_SIM_BINARY, {"--http", "127.0.0.1:0"}};
  std::string chromium_;
  std::string url_;
  uint32_t id_ = 500;
};

TEST_F(DevicePanel, ShowsPrintedReceiptsAndSwitchesThePrinterOutOfPaper) {
  Browser browser(chromium_, profile_);
  ASSERT_TRUE(browser.running());
  ASSERT_TRUE(browser.open(url_));
  ASSERT_TRUE(browser.waitFor("document.getElementById('link').textContent === 'live'"));
  // The start is over: the panel says the device is ready.
  EXPECT_TRUE(browser.waitFor("document.getElementById('ready').textContent === 'ready'"));

  // A bold double-size line and a cut, printed while the page is open: it
  // appears without a reload, in a receipt of its own that the cut closed,
  // twice the size of the paper's normal font.
  ASSERT_EQ(print("ПАНЕЛЬ 4711", 0x01 | 0x08 | 0x10), 0);
  const std::string line =
      "[...document.querySelectorAll('#roll .line')]"
      ".find(l => l.textContent.trim() === 'ПАНЕЛЬ 4711')";
  EXPECT_TRUE(browser.waitFor("!!" + line + " && !" + line + ".closest('.receipt.open')"))
      << browser.evaluate("document.getElementById('roll').innerText");
  EXPECT_EQ(browser.evaluate(line + ".style.fontSize"), "2em");
  EXPECT_EQ(browser.evaluate(line + ".firstChild.classList.contains('bold')"), true);

  // The printer switched off paper from the page: the board's printer file
  // says so, the host's next print is refused with 54, and the page shows
  // the status bit the firmware set.
  ASSERT_TRUE(browser.click("button[data-printer='out']"));
  EXPECT_TRUE(browser.waitFor(
      "document.querySelector(\"button[data-printer='out']\").getAttribute('aria-pressed') "
      "=== 'true'"));
  EXPECT_EQ(sim_.readBoardFile("printer"), "out\n");
  EXPECT_EQ(print("БЕЗ БУМАГИ", 0), 54);
  EXPECT_TRUE(browser.waitFor(
      "document.querySelector(\"[data-flag='paper-out']\").classList.contains('on')"));
  EXPECT_EQ(browser.evaluate("document.getElementById('roll').innerText.includes('БЕЗ БУМАГИ')"),
            false);

  // And back: the paper is in again and printing works.
  ASSERT_TRUE(browser.click("button[data-printer='ok']"));
  EXPECT_TRUE(browser.waitFor(
      "document.querySelector(\"button[data-printer='ok']\").getAttribute('aria-pressed') "
      "=== 'true'"));
  EXPECT_EQ(print("СНОВА С БУМАГОЙ", 0), 0);
  EXPECT_TRUE(
      browser.waitFor("document.getElementById('roll').innerText.includes('СНОВА С БУМАГОЙ')"));
}

// The bench's device: registered, a cycle open and one sale stored
// (documents 1 to 3), made through the host line as a POS program would.
class PanelBench : public DevicePanel {
 protected:
  // The reply's code, or -1 when none came in time.
  int send(uint8_t command, const Bytes& data, int timeoutMs = 5000) {
    host::Reply reply;
    if (!sim_.client.request(command, ++id_, data, reply, timeoutMs)) return -1;
    return reply.code;
  }

  Bytes service(const Bytes& rest = "") { return testing_support::serviceLogin() + rest; }

  void registerWithOpenCycle() {
    ASSERT_EQ(send(63, service("0123456789")), 0);
    ASSERT_EQ(send(8, service()), 0);
    ASSERT_EQ(send(7, Tlv(11048, std::string_view(toCp866("ООО \"Ромашка\""))).encode()), 0);
    ASSERT_EQ(send(7, Tlv(11187, std::string_view(toCp866("Магазин №1"))).encode()), 0);
    ASSERT_EQ(send(7, Tlv(11009, std::string_view(toCp866("г. Москва"))).encode()), 0);
    TaxEntry vat;
    vat.setKind(TaxEntry::kKindIncluded);
    vat.setRate(2000);
    vat.setName(toCp866("НДС 20%"));
    ASSERT_EQ(send(7, vat.toTlv(0).encode()), 0);
    ASSERT_EQ(send(9, Bytes("770123456789") + "9999078900012345"), 0);
    ASSERT_EQ(send(17, service()), 0);
    ASSERT_EQ(send(18, ""), 0);
  }

  // A sale of one item paid exactly in cash: the first code that is not 0,
  // -1 when a reply did not come, 0 when it was stored.
  int sell(const std::string& name, uint64_t kopecks, int timeoutMs = 5000) {
    if (int code = send(21, service(Bytes(1, '\0')), timeoutMs)) return code;
    TlvList item{Tlv(11030, std::string_view(toCp866(name))), Tlv(11079, kopecks),
                 Tlv(11023, Decimal(1, 1)), Tlv(11199, uint8_t{1})};
    if (int code = send(7, Tlv(11059, item).encode(), timeoutMs)) return code;
    return send(22, Bytes(16, '\0'), timeoutMs);
  }

  static std::string text(const std::string& id) {
    return "document.getElementById('" + id + "').textContent";
  }
  static std::string archiveRows() { return "document.querySelectorAll('#archive-rows tr')"; }
};

TEST_F(PanelBench, ShowsTheFramesTheArchiveAndACopyThatIsNotPrinted) {
  registerWithOpenCycle();
  ASSERT_EQ(sell("Хлеб", 4550), 0);
  Browser browser(chromium_, profile_);
  ASSERT_TRUE(browser.running());
  ASSERT_TRUE(browser.open(url_));
  ASSERT_TRUE(browser.waitFor(text("link") + " === 'live'"));

  // The sale's close in the trace: its command by code and name, then the
  // reply with its result and round trip.
  const std::string close = "document.querySelector('#trace-rows tr[data-command=\"22\"]')";
  ASSERT_TRUE(browser.waitFor("!!" + close)) << browser.evaluate(text("trace-rows"));
  EXPECT_EQ(browser.evaluate(close + ".cells[2].textContent"), "0x16");
  EXPECT_EQ(browser.evaluate(close + ".cells[3].textContent"), host::commandName(22));
  const std::string reply = close + ".nextElementSibling";
  EXPECT_EQ(browser.evaluate(reply + ".dataset.code"), "0");
  EXPECT_EQ(browser.evaluate("/^[0-9]+\\.[0-9] ms$/.test(" + reply + ".cells[4].textContent)"),
            true)
      << browser.evaluate(reply + ".textContent");

  // The archive newest first, verified.
  ASSERT_TRUE(browser.waitFor(archiveRows() + ".length === 3"))
      << browser.evaluate(text("archive-verdict"));
  EXPECT_EQ(browser.evaluate("[..." + archiveRows() + "].map(r => r.dataset.number).join()"),
            "3,2,1");
  EXPECT_EQ(browser.evaluate(archiveRows() + "[0].cells[3].textContent"), "45.50");
  EXPECT_EQ(browser.evaluate("document.getElementById('archive-verdict').dataset.verified"),
            "true");

  // A click on the sale shows its copy as the paper would; the roll and the
  // printer get nothing.
  const std::string paperBefore = sim_.readBoardFile("paper.txt");
  ASSERT_TRUE(browser.click("#archive-rows tr[data-number='3']"));
  const std::string copy = "document.querySelector('#copy .receipt[data-copy-of=\"3\"]')";
  ASSERT_TRUE(browser.waitFor("!!" + copy)) << browser.evaluate(text("copy"));
  const json copyText = browser.evaluate(copy + ".innerText");
  ASSERT_TRUE(copyText.is_string());
  for (const char* expected : {"(КОПИЯ)", "Хлеб", "45.50", "ФД 3"}) {
    EXPECT_NE(copyText.get<std::string>().find(expected), std::string::npos)
        << expected << " in\n"
        << copyText.get<std::string>();
  }
  EXPECT_EQ(sim_.readBoardFile("paper.txt"), paperBefore);
  EXPECT_EQ(paperBefore.find("(КОПИЯ)"), std::string::npos);

  // The copy the device prints when asked (command 178) is the one shown.
  Bytes number;
  le::putU32(number, 3);
  ASSERT_EQ(send(178, service(number)), 0);
  const std::string printed =
      "[...document.querySelectorAll('#roll .receipt:not(.open)')]"
      ".find(r => r.innerText.includes('(КОПИЯ)'))";
  ASSERT_TRUE(browser.waitFor("!!" + printed));
  EXPECT_EQ(browser.evaluate(printed + ".innerText"), copyText);
}

TEST_F(PanelBench, CutsThePowerInASaleAndSwitchesTheDeviceOnWithItsArchiveVerified) {
  registerWithOpenCycle();
  ASSERT_EQ(sell("Хлеб", 4550), 0);
  Browser browser(chromium_, profile_);
  ASSERT_TRUE(browser.running());
  ASSERT_TRUE(browser.open(url_));
  ASSERT_TRUE(browser.waitFor(text("ready") + " === 'ready'"));
  ASSERT_TRUE(browser.waitFor(archiveRows() + ".length === 3"));

  // Cut armed from the page: the idle device stays on until it writes.
  ASSERT_TRUE(browser.click("button[data-power='cut']"));
  ASSERT_TRUE(browser.waitFor("document.getElementById('power').dataset.state === 'armed'"));
  EXPECT_EQ(browser.evaluate(text("ready")), "ready");

  // The next sale's writes take the power: some request goes unanswered,
  // the page shows the device off and how it went.
  EXPECT_EQ(sell("Молоко", 8000, 2000), -1);
  EXPECT_TRUE(browser.waitFor(text("ready") + " === 'off'"));
  EXPECT_TRUE(browser.waitFor("document.getElementById('power').dataset.state === 'off'"));
  EXPECT_NE(browser.evaluate(text("power-note")).get<std::string>().find("power cut at write"),
            std::string::npos);
  EXPECT_NE(sim_.errors().find("okta-sim: power cut at write"), std::string::npos) << sim_.errors();
  // Off, the device answers nothing; the panel goes on.
  EXPECT_EQ(send(0x30, "", 500), -1);
  EXPECT_EQ(browser.evaluate(text("link")), "live");

  // Switched on from the page on the same board: it starts again, and its
  // archive holds the interrupted sale once or not at all, and verifies.
  ASSERT_TRUE(browser.click("button[data-power='on']"));
  ASSERT_TRUE(browser.waitFor(text("ready") + " === 'ready'")) << sim_.output();
  // The archive as read once the device's start was over (the end of what
  // it was read for: the second power-on, ready).
  const std::string verdict = "document.getElementById('archive-verdict').dataset";
  ASSERT_TRUE(browser.waitFor(verdict + ".readFor.endsWith('/true/2/true')"))
      << browser.evaluate(verdict + ".readFor");
  ASSERT_TRUE(browser.waitFor(verdict + ".verified === 'true'"))
      << browser.evaluate(text("archive-verdict"));
  const json rows = browser.evaluate(archiveRows() + ".length");
  ASSERT_TRUE(rows == 3 || rows == 4) << rows;
  EXPECT_EQ(testing_support::runCommand(std::string(OKTA_ARCHIVE_BINARY) + " " + sim_.board() +
                                        " verify >/dev/null 2>&1")
                .second,
            0);

  // The device serves the host again: a sale is stored and listed first.
  host::Reply status;
  EXPECT_TRUE(sim_.client.request(0x30, ++id_, "", status));
  EXPECT_EQ(status.code, 0);
  ASSERT_EQ(sell("Молоко", 8000), 0);
  const int stored = rows.get<int>() + 1;
  EXPECT_TRUE(browser.waitFor(archiveRows() + ".length === " + std::to_string(stored)));
  EXPECT_EQ(browser.evaluate(archiveRows() + "[0].dataset.number"), std::to_string(stored));
}

}  // namespace
