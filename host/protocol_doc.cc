#include "host/protocol_doc.h"

#include <cstdio>
#include <sstream>

#include "core/core_worker.h"
#include "core/result_codes.h"
#include "encoding/crc.h"
#include "host/frame_codec.h"
#include "host/link_names.h"
#include "link/direct_commands.h"
#include "link/host_link.h"

namespace host {

namespace {

std::string hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

std::string spaced(const Bytes& bytes) {
  std::string out;
  for (char c : bytes) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(static_cast<uint8_t>(c)));
    if (!out.empty()) out += ' ';
    out += text;
  }
  return out;
}

std::string resultRef(uint32_t code) {
  return std::to_string(code) + " " + codeMeaning(static_cast<uint8_t>(code));
}

std::string rightsText(const CommandInfo& c) {
  std::string out;
  if (c.rights == 0) {
    out = c.rightsNote == nullptr ? "none" : "";
  } else {
    std::string bits;
    for (const RightInfo& r : rightNames()) {
      if ((c.rights & r.bit) == 0) continue;
      if (!bits.empty()) bits += ", ";
      bits += r.name + std::string(" (") + hex(r.bit, 4) + ")";
    }
    const bool several = (c.rights & (c.rights - 1)) != 0;
    out = several ? std::string(c.anyRight ? "any of " : "all of ") + bits : bits;
  }
  if (c.rightsNote != nullptr) out += std::string(out.empty() ? "" : "; ") + c.rightsNote;
  return out;
}

void fieldTable(std::ostringstream& out, std::span<const WireField> fields) {
  if (fields.empty()) {
    out << "Empty.\n\n";
    return;
  }
  bool tagged = false;
  for (const WireField& f : fields) tagged = tagged || f.tag != 0;
  if (tagged) {
    out << "| Offset | Size | Tag | Type | Meaning |\n|---:|---:|---:|---|---|\n";
  } else {
    out << "| Offset | Size | Type | Meaning |\n|---:|---:|---|---|\n";
  }
  for (const WireField& f : fields) {
    out << "| " << f.offset << " | " << f.size << " | ";
    if (tagged) out << (f.tag != 0 ? std::to_string(f.tag) : std::string()) << " | ";
    out << f.type << " | " << f.meaning << " |\n";
  }
  out << "\n";
}

void framing(std::ostringstream& out) {
  out << "## Framing\n\n"
         "The host sends a request frame and waits for its reply frame; the device sends "
         "nothing unasked. The line is 115200 baud, 8N1, raw.\n\n"
         "| Offset | Size | Field |\n|---:|---:|---|\n"
         "| 0 | 1 | start byte "
      << hex(static_cast<uint8_t>(HostLink::kStartByte), 2)
      << " |\n"
         "| 1 | 2 | body length L, u16 little-endian |\n"
         "| 3 | L | body |\n"
         "| 3+L | 2 | CRC-16 of the length bytes and the body, low byte first |\n\n"
         "The CRC-16 is CCITT-FALSE: polynomial 0x1021, MSB first, initial value 0xFFFF, no "
         "reflection, no final complement.\n\n"
         "A request body is the command code (u8), a transaction id (u32) and the "
         "command's parameters; a reply body is the result code (u8), the same id (u32) and "
         "the reply data. Offsets in the command tables below count from the first byte after "
         "the id. A request whose id is 0 (or whose body is shorter than 5 bytes) is given "
         "an id by the device, and the reply carries it.\n\n"
         "A request body holds at most "
      << HostLink::kMaxRequestBody << " bytes; a reply's id and data at most "
      << HostLink::kMaxReplyPayload << " (a longer answer is replaced by result "
      << resultRef(rc::kBadLength) << " alone). The device answers after a pause of "
      << HostLink::kReplyPauseMs << " ms, so that the host has turned its line round.\n\n"
      << "### Repeat: ENQ\n\n"
         "A byte "
      << hex(static_cast<uint8_t>(HostLink::kEnq), 2)
      << " (ENQ) outside a frame is answered at once with the last reply frame again, "
         "unchanged: a host that lost a reply gets it without running the command twice. "
         "Before any reply the last reply is result "
      << resultRef(rc::kNotFound)
      << " with id 0. Any other byte outside a frame is skipped.\n\n"
         "### Link errors\n\n"
         "The link refuses a frame it cannot read with a reply of the reason as its result "
         "code and id 0, after a pause of "
      << HostLink::kRefusalPauseMs << " ms. A frame ends when the line stays silent for "
      << HostLink::kInterByteTimeoutMs << " ms inside it.\n\n"
      << "| Code | Meaning | When |\n|---:|---|---|\n"
      << "| " << rc::kNoResult << " | " << codeMeaning(rc::kNoResult)
      << " | the core thread gave no answer to a valid request |\n"
      << "| " << rc::kCrcMismatch << " | " << codeMeaning(rc::kCrcMismatch)
      << " | the CRC does not match the length and body |\n"
      << "| " << rc::kBadLength << " | " << codeMeaning(rc::kBadLength)
      << " | the length is 0 or above " << HostLink::kMaxRequestBody
      << ", or the length, body or CRC stopped coming |\n"
      << "| " << rc::kNoStartByte << " | " << codeMeaning(rc::kNoStartByte)
      << " | the line failed before a start byte |\n"
      << "| " << rc::kNotServed << " | " << codeMeaning(rc::kNotServed)
      << " | a valid frame with a command code the device does not serve |\n\n";

  // An exchange as the code builds it.
  const Bytes request = encodeRequest(51, 1, "");
  const Crc16Table crc;
  CoreApiResult result(rc::kOk, Bytes(kFirmwareVersion, 3));
  result.setId(1);
  const Bytes reply = HostLink::encodeReply(result, crc);
  out << "### Example\n\n"
         "`version` (code 51) with id 1, and its reply:\n\n"
         "```\n"
      << "request  " << spaced(request) << "\nreply    " << spaced(reply) << "\n```\n\n";
}

void command(std::ostringstream& out, const CommandInfo& c) {
  out << "### " << static_cast<unsigned>(c.code) << " (" << hex(c.code, 2) << ") " << c.name
      << "\n\n";
  out << "- Answered by: "
      << (c.answerer == Answerer::kLink ? "the link, at once"
                                        : "the core, in turn with the other commands")
      << "\n";
  out << "- Rights: " << rightsText(c) << "\n";
  out << "- Results besides 0: ";
  if (c.results.empty()) out << "none";
  for (size_t i = 0; i < c.results.size(); ++i) {
    out << (i == 0 ? "" : ", ") << resultRef(c.results[i]);
  }
  out << "\n\n";
  if (c.note != nullptr) out << c.note << "\n\n";
  out << "Request:\n\n";
  fieldTable(out, c.request);
  out << "Reply:\n\n";
  fieldTable(out, c.reply);
}

}  // namespace

std::string protocolDocument() {
  std::ostringstream out;
  out << "# The host protocol of the ОКТА-80-Ф\n\n"
         "<!-- Generated by okta-docgen from host/link_names.cc; do not edit. "
         "Regenerate: cmake --build build --target okta-docgen && build/okta-docgen "
         "docs/protocol.md -->\n\n"
         "What a point-of-sale program sends to the device over the host line (the USB "
         "serial line, or okta-sim's pty or TCP line) and what it gets back. Integers are "
         "little-endian; texts are CP866; amounts are kopecks; times are seconds since "
         "1970 UTC.\n\n";
  framing(out);

  out << "## Commands\n\n"
         "Commands answered by the link are served at once, even while the core works on "
         "another command. The core serves one command at a time, at least "
      << CoreWorker::kSpacing.count()
      << " ms apart. Most requests begin with the authorization prelude: the cashier number "
         "(u8, 1 to 20) and the cashier's password (u32); a request shorter than that or "
         "with a number outside 1 to 20 is answered "
      << resultRef(rc::kMalformed) << ", a wrong password " << resultRef(rc::kAuthFailed)
      << ". Rights are the bits of the cashier's rights mask.\n\n"
         "| Code | Hex | Name | Answered by |\n|---:|---:|---|---|\n";
  for (const CommandInfo& c : commands()) {
    out << "| " << static_cast<unsigned>(c.code) << " | " << hex(c.code, 2) << " | " << c.name
        << " | " << (c.answerer == Answerer::kLink ? "link" : "core") << " |\n";
  }
  out << "\n";
  for (const CommandInfo& c : commands()) command(out, c);

  out << "## Result codes\n\n| Code | Name in the firmware | Meaning |\n|---:|---|---|\n";
  for (const ResultCodeInfo& r : resultCodes()) {
    out << "| " << static_cast<unsigned>(r.code) << " | `rc::" << r.constant << "` | " << r.meaning
        << " |\n";
  }
  return out.str();
}

}  // namespace host
