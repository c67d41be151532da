#include "host/cli.h"

#include <cstdio>
#include <ostream>

namespace host {

bool exchange(CliContext& ctx, uint8_t command, const Bytes& parameters, Reply& reply) {
  if (ctx.client.request(command, ctx.id, parameters, reply, ctx.timeoutMs)) return true;
  ctx.err << "no reply from the device\n";
  return false;
}

Bytes authPrefix(const CliContext& ctx) {
  Bytes out;
  out.push_back(static_cast<char>(ctx.cashier));
  le::putU32(out, ctx.password);
  return out;
}

const char* codeMeaning(uint8_t code) {
  switch (code) {
    case 0:
      return "ok";
    case 3:
      return "document not created";
    case 4:
      return "document not finalized";
    case 5:
      return "archive not usable";
    case 6:
      return "not enough archive space";
    case 7:
      return "record too long";
    case 8:
      return "no result";
    case 9:
      return "CRC mismatch";
    case 10:
      return "command not served";
    case 11:
      return "bad frame length";
    case 12:
      return "no frame start";
    case 13:
      return "model data not valid";
    case 15:
      return "no SD card";
    case 16:
      return "no rights";
    case 17:
      return "not found";
    case 18:
      return "authorization failed";
    case 19:
      return "request malformed";
    case 20:
      return "unknown table or parameter";
    case 21:
      return "record not written";
    case 22:
      return "wrong parameter length";
    case 23:
      return "clock too early";
    case 24:
      return "factory number already set";
    case 25:
      return "device data error";
    case 26:
      return "cycle open";
    case 27:
      return "no cycle open";
    case 28:
      return "document already open";
    case 29:
      return "no document open";
    case 30:
      return "wrong document type";
    case 31:
      return "archive closed";
    case 32:
      return "archive of another device";
    case 33:
      return "fiscalization limit reached";
    case 34:
      return "element not accepted by the document";
    case 35:
      return "bad registration element";
    case 36:
      return "registration data not valid";
    case 37:
      return "required data missing";
    case 38:
      return "no registration data";
    case 39:
      return "cashier name shorter than announced";
    case 40:
      return "amount not positive or not enough cash";
    case 41:
      return "cash deposit above its limit";
    case 42:
      return "receipt kind not valid";
    case 43:
      return "section not valid";
    case 44:
      return "discount not valid";
    case 45:
      return "tax not valid";
    case 46:
      return "item not valid";
    case 47:
      return "payment below the total";
    case 48:
      return "overpayment or total above the limit";
    case 50:
      return "3000 receipts in the cycle";
    case 51:
      return "cycle open over 24 hours";
    case 53:
      return "printer not answering";
    case 54:
      return "printer out of paper";
    default:
      return "error";
  }
}

void printReply(CliContext& ctx, const Reply& reply) {
  char id[16];
  std::snprintf(id, sizeof id, "0x%08x", reply.id);
  if (ctx.json) {
    ctx.out << "{\"code\":" << unsigned(reply.code) << ",\"meaning\":\"" << codeMeaning(reply.code)
            << "\",\"id\":" << (reply.hasId ? std::to_string(reply.id) : "null") << ",\"data\":\""
            << toHexLower(reply.data) << "\"}\n";
    return;
  }
  ctx.out << "code " << unsigned(reply.code) << " (" << codeMeaning(reply.code) << ")";
  if (reply.hasId) ctx.out << " id " << id;
  if (!reply.data.empty()) ctx.out << " data " << toHexLower(reply.data, ' ');
  ctx.out << "\n";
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
  return reply.code == 0 ? 0 : 1;
}

}  // namespace host
