#include "host/link_names.h"

#include "fiscal/base_document.h"

namespace host {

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

const char* commandName(uint8_t command) {
  switch (command) {
    case 1:
      return "read record";
    case 2:
      return "write record";
    case 3:
      return "read clock";
    case 4:
      return "set clock";
    case 6:
      return "cancel document";
    case 7:
      return "add document data";
    case 8:
      return "open fiscalization doc";
    case 9:
      return "close fiscalization doc";
    case 16:
      return "cycle summary";
    case 17:
      return "open cycle-open doc";
    case 18:
      return "close cycle-open doc";
    case 19:
      return "open cycle-close doc";
    case 20:
      return "close cycle-close doc";
    case 21:
      return "open receipt";
    case 22:
      return "close receipt";
    case 24:
      return "open archive-close doc";
    case 25:
      return "close archive-close doc";
    case 32:
      return "preliminary print";
    case 48:
      return "status report";
    case 49:
      return "model data";
    case 50:
      return "device key";
    case 51:
      return "version";
    case 54:
      return "cycle counters";
    case 55:
      return "totals since fiscalization";
    case 56:
      return "archive totals";
    case 57:
      return "section totals";
    case 58:
      return "control tape";
    case 63:
      return "set factory number";
    case 64:
      return "read fiscal setting";
    case 65:
      return "change fiscal setting";
    case 68:
      return "registration field";
    case 162:
      return "open cash-in doc";
    case 163:
      return "close cash-in doc";
    case 164:
      return "open cash-out doc";
    case 165:
      return "close cash-out doc";
    case 176:
      return "document state";
    case 177:
      return "report";
    case 178:
      return "document copy";
    case 192:
      return "printer status";
    case 193:
      return "read printer setting";
    case 194:
      return "change printer setting";
    case 195:
      return "print text";
    case 196:
      return "raw print";
    case 197:
      return "feed and cut";
    default:
      return "unknown";
  }
}

const char* documentTypeName(uint8_t type) {
  static const char* const kNames[] = {"",         "fiscalization", "cycle close",
                                       "receipt",  "archive close", "cash in",
                                       "cash out", "cycle open"};
  return doc_type::isKnown(type) ? kNames[type] : "unknown";
}

}  // namespace host
