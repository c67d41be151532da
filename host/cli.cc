#include "host/cli.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "encoding/cp866.h"

namespace host {
namespace {

// The directory of a path as the user wrote it ("board" for
// "board/host.tty", "." for "host.tty").
std::string directoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// True when the path is a simulated board's host line and no simulated
// device runs on that board. Such a line is named host.tty, or is a link
// into /dev/pts whose pty is gone. A running okta-sim holds an exclusive
// lock on okta-sim.pid beside it: when a shared lock can be taken nobody
// runs there, whatever host.tty still points at.
bool boardWithoutDevice(const std::string& port, bool openFailed) {
  const std::string dir = directoryOf(port);
  const int fd = ::open((dir + "/okta-sim.pid").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }
  if (!openFailed) return false;
  const size_t slash = port.find_last_of('/');
  const std::string name = slash == std::string::npos ? port : port.substr(slash + 1);
  if (name == "host.tty") return true;
  char target[256];
  const ssize_t n = ::readlink(port.c_str(), target, sizeof target - 1);
  struct stat st {};
  return n > 0 && std::string_view(target, static_cast<size_t>(n)).rfind("/dev/pts/", 0) == 0 &&
         ::stat(port.c_str(), &st) != 0;
}

}  // namespace

bool openLine(CliContext& ctx) {
  if (ctx.client.isOpen()) return true;
  // A board whose okta-sim has ended may keep a host.tty that points at a
  // pty some other program has now: never write frames there.
  if (boardWithoutDevice(ctx.port, false) || !ctx.client.open(ctx.port)) {
    const int error = errno;
    if (boardWithoutDevice(ctx.port, true)) {
      ctx.err << "no simulated device is running on " << directoryOf(ctx.port)
              << " (start one with make run)\n";
    } else {
      ctx.err << "cannot open " << ctx.port << ": " << std::strerror(error) << "\n";
    }
    return false;
  }
  return true;
}

bool exchange(CliContext& ctx, uint8_t command, const Bytes& parameters, Reply& reply) {
  if (!openLine(ctx)) return false;
  if (ctx.client.request(command, ctx.id, parameters, reply, ctx.timeoutMs)) {
    noteReply(ctx, reply);
    return true;
  }
  ctx.err << "no reply from the device\n";
  return false;
}

void noteReply(CliContext& ctx, const Reply& reply) {
  ctx.replyId = reply.hasId ? std::optional<uint32_t>(reply.id) : std::nullopt;
}

int usageError(CliContext& ctx, const std::string& text) {
  ctx.err << ctx.command << ": " << text << "\n";
  return kExitUsage;
}

CliDeclare noArguments(int (*run)(CliContext&, const std::vector<std::string>&)) {
  return [run](CLI::App&) -> CliRun { return [run](CliContext& ctx) { return run(ctx, {}); }; };
}

CliDeclare ownArguments(int (*run)(CliContext&, const std::vector<std::string>&), bool ownHelp) {
  return [run, ownHelp](CLI::App& sub) -> CliRun {
    // Everything after the command's name reaches it as typed and in order:
    // receipts print items and texts in the order they were given.
    sub.allow_extras()->prefix_command();
    if (ownHelp) sub.set_help_flag();
    CLI::App* app = &sub;
    return [run, app](CliContext& ctx) { return run(ctx, app->remaining()); };
  };
}

std::function<std::string(const std::string&)> oneOf(std::vector<std::string> words,
                                                     std::vector<std::string> also) {
  return [words, also](const std::string& value) -> std::string {
    for (const auto* list : {&words, &also}) {
      for (const auto& w : *list) {
        if (value == w) return {};
      }
    }
    std::string list;
    for (const auto& w : words) list += (list.empty() ? "" : ", ") + w;
    return "'" + value + "' is not one of " + list;
  };
}

namespace {

bool parseNumber(const std::string& text, uint64_t& out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end || errno) return false;
  out = v;
  return true;
}

}  // namespace

std::function<std::string(const std::string&)> numberFrom(uint64_t min, uint64_t max) {
  return [min, max](const std::string& value) -> std::string {
    uint64_t v = 0;
    if (parseNumber(value, v) && v >= min && v <= max) return {};
    return "'" + value + "' is not a number from " + std::to_string(min) + " to " +
           std::to_string(max);
  };
}

uint64_t numberValue(const std::string& text) {
  uint64_t v = 0;
  parseNumber(text, v);
  return v;
}

bool toPrintable(std::string_view utf8, Bytes& out, std::string& why) {
  if (tryToCp866(utf8, out)) return true;
  // The conversion stops at the first character it cannot take, one byte
  // for every character before it.
  const size_t index = out.size();
  size_t pos = 0;
  for (size_t n = 0; pos < utf8.size(); ++n) {
    const auto lead = static_cast<unsigned char>(utf8[pos]);
    const size_t size = lead < 0x80           ? 1
                        : (lead >> 5) == 0x6  ? 2
                        : (lead >> 4) == 0xE  ? 3
                        : (lead >> 3) == 0x1E ? 4
                                              : 0;
    if (size == 0 || pos + size > utf8.size()) break;
    uint32_t cp = size == 1 ? lead : lead & (0x7F >> size);
    bool valid = true;
    for (size_t k = 1; k < size; ++k) {
      const auto c = static_cast<unsigned char>(utf8[pos + k]);
      valid = valid && (c & 0xC0) == 0x80;
      cp = cp << 6 | (c & 0x3F);
    }
    if (!valid) break;
    if (n == index) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(cp));
      why = "the character \"" + std::string(utf8.substr(pos, size)) + "\" (" + hex +
            ") at position " + std::to_string(index + 1) + " of \"" + std::string(utf8) +
            "\" cannot be printed in code page 866";
      return false;
    }
    pos += size;
  }
  why = "\"" + std::string(utf8) + "\" is not valid UTF-8";
  return false;
}

Bytes authPrefix(const CliContext& ctx) {
  Bytes out;
  out.push_back(static_cast<char>(ctx.cashier));
  le::putU32(out, ctx.password);
  return out;
}

void printReply(CliContext& ctx, const Reply& reply) {
  noteReply(ctx, reply);
  char id[16];
  std::snprintf(id, sizeof id, "0x%08x", reply.id);
  if (ctx.json) {
    printJson(ctx, reply.code, "\"data\":\"" + toHexLower(reply.data) + "\"");
    return;
  }
  ctx.out << "code " << unsigned(reply.code) << " (" << codeMeaning(reply.code) << ")";
  if (reply.hasId) ctx.out << " id " << id;
  if (!reply.data.empty()) ctx.out << " data " << toHexLower(reply.data, ' ');
  ctx.out << "\n";
}

std::string jsonAnswer(std::optional<uint8_t> code, std::string_view meaning,
                       std::optional<uint32_t> id, std::string_view members) {
  std::string out = "{\"code\":" + (code ? std::to_string(*code) : "null") +
                    ",\"meaning\":" + jsonString(meaning) +
                    ",\"id\":" + (id ? std::to_string(*id) : "null");
  if (!members.empty()) (out += ',') += members;
  return out + "}";
}

void printJson(CliContext& ctx, uint8_t code, std::string_view members) {
  ctx.out << jsonAnswer(code, codeMeaning(code), ctx.replyId, members) << "\n";
}

// A JSON string literal of a UTF-8 text.
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(u));
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

int exitStatus(const Reply& reply) {
  return reply.code == 0 ? kExitOk : kExitRefused;
}

}  // namespace host
