#include "config/config_worker.h"

#include <string>

#include "config/cashier.h"
#include "config/discount.h"
#include "config/fr_settings.h"
#include "config/printer_settings.h"
#include "config/section.h"
#include "core/result_codes.h"
#include "platform/env.h"
#include "printing/paper_width.h"

namespace {

// The prelude of commands 1 and 2: authorization, then the table byte.
struct TableRequest {
  Authorization auth;
  uint32_t code = rc::kOk;
  uint8_t table = 0;  // 0: no parameters at all
};

TableRequest tablePrelude(const CoreTransaction& transaction) {
  TableRequest r;
  r.auth = BaseWorker::authorize(transaction.data());
  if (!r.auth.ok()) {
    r.code = r.auth.code;
    return r;
  }
  if (r.auth.parameters.empty()) return r;
  r.table = static_cast<uint8_t>(r.auth.parameters[0]);
  r.auth.parameters.erase(0, 1);
  if (r.table < ConfigWorker::kTableCashiers || r.table > ConfigWorker::kTableDiscounts) {
    r.code = rc::kUnknownParameter;
  }
  return r;
}

uint16_t rightsForTable(uint8_t table) {
  return table == ConfigWorker::kTableCashiers ? Cashier::kRightCashiers : Cashier::kRightTables;
}

}  // namespace

// Rights come before the prelude's own result here (unlike command 2): a
// request that fails authorization is answered 16 unless the cashier looked
// up has the rights for the table.
CoreApiResult ConfigWorker::readRecord(const CoreTransaction& transaction) {
  const TableRequest r = tablePrelude(transaction);
  if (!r.auth.cashier.hasRights(rightsForTable(r.table))) return CoreApiResult(rc::kNoRights);
  if (r.code != rc::kOk) return CoreApiResult(r.code);
  if (r.auth.parameters.empty()) return CoreApiResult(rc::kMalformed);
  const uint8_t number = static_cast<uint8_t>(r.auth.parameters[0]);
  Bytes record;
  switch (r.table) {
    case kTableCashiers: {
      Cashier c;
      if (!readCashier(number, c)) return CoreApiResult(rc::kNotFound);
      c.number = number;
      // Passwords never leave the device: the record keeps its layout, its
      // password field reads 0 ("not shown"). Writing 0 back keeps the
      // stored password, so read, change and write back still works.
      c.password = 0;
      record = c.toRecord();
      break;
    }
    case kTableSections: {
      Section s;
      if (!findSection(number, s)) return CoreApiResult(rc::kNotFound);
      s.number = number;
      record = s.toRecord();
      break;
    }
    case kTableDiscounts: {
      Discount d;
      if (!findDiscount(number, d)) return CoreApiResult(rc::kNotFound);
      d.number = number;
      record = d.toRecord();
      break;
    }
    default:  // no table byte: there is no record number either
      return CoreApiResult(rc::kMalformed);
  }
  return CoreApiResult(rc::kOk, std::move(record));
}

CoreApiResult ConfigWorker::writeRecord(const CoreTransaction& transaction) {
  const TableRequest r = tablePrelude(transaction);
  // Whatever happens, the reply carries the parameters as they stand: the
  // record as received once the table byte is taken off.
  const Bytes& echo = r.auth.parameters;
  if (r.code != rc::kOk) return CoreApiResult(r.code, echo);
  if (!r.auth.cashier.hasRights(rightsForTable(r.table))) {
    return CoreApiResult(rc::kNoRights, echo);
  }
  bool saved = false;
  switch (r.table) {
    case kTableSections: {
      Section s;
      if (!s.fromRecord(echo)) return CoreApiResult(rc::kWrongLength, echo);
      saved = saveSection(s);
      break;
    }
    case kTableDiscounts: {
      Discount d;
      if (!d.fromRecord(echo)) return CoreApiResult(rc::kWrongLength, echo);
      saved = saveDiscount(d);
      break;
    }
    case kTableCashiers: {
      Cashier c;
      if (!c.fromRecord(echo)) return CoreApiResult(rc::kWrongLength, echo);
      if (c.isService()) {
        // Only the service cashier changes itself, and it can neither lose
        // a right nor lock itself out with an empty name or password.
        const Cashier& self = r.auth.cashier;
        if (!self.isService()) return CoreApiResult(rc::kNoRights, echo);
        if (c.name.empty()) c.name = self.name;
        if (c.password == 0) c.password = self.password;
        c.rights = Cashier::kServiceRights;
      } else if (c.password == 0) {
        // A record read from the device carries no password (see
        // readRecord); written back, the cashier keeps the one it has.
        Cashier stored;
        if (readCashier(c.number, stored)) c.password = stored.password;
      }
      saved = saveCashier(c);
      break;
    }
    default:
      return CoreApiResult(rc::kUnknownParameter, echo);
  }
  return CoreApiResult(saved ? rc::kOk : rc::kNotWritten, echo);
}

CoreApiResult ConfigWorker::currentTime(const CoreTransaction&) {
  Bytes out;
  le::putU32(out, platform::env().now());
  return CoreApiResult(rc::kOk, std::move(out));
}

CoreApiResult ConfigWorker::setTime(const CoreTransaction& transaction) {
  const Authorization auth = authorize(transaction.data());
  if (!auth.ok()) return CoreApiResult(auth.code);
  if (!auth.cashier.hasRights(Cashier::kRightSettings)) return CoreApiResult(rc::kNoRights);
  if (auth.parameters.size() != 4) return CoreApiResult(rc::kWrongLength);
  const uint32_t t = le::getU32(auth.parameters, 0);
  if (!isTimeAcceptable(t)) return CoreApiResult(rc::kClockTooEarly);
  // The system clock and the battery-backed clock together; the shell's exit
  // status tells nothing reliable about either, so it is not examined.
  const std::string command =
      "date -s " + platform::formatLocalTime(t, "'%Y-%m-%d %H:%M:%S'") + " && hwclock -w";
  platform::env().shell(command);
  return CoreApiResult(rc::kOk, auth.parameters);
}

CoreApiResult ConfigWorker::readFrSetting(const CoreTransaction& transaction) {
  const Authorization auth = authorize(transaction.data());
  if (!auth.ok()) return CoreApiResult(auth.code);
  if (auth.parameters.empty()) return CoreApiResult(rc::kWrongLength);
  // Read through the file, so the answer is what the device will use after
  // a restart, and the cache follows it.
  FrSettings settings = FrSettings::current();
  settings.reload();
  Bytes value = settings.get(static_cast<uint8_t>(auth.parameters[0]));
  if (value.empty()) return CoreApiResult(rc::kUnknownParameter);
  return CoreApiResult(rc::kOk, std::move(value));
}

CoreApiResult ConfigWorker::writeFrSetting(const CoreTransaction& transaction) {
  const Authorization auth = authorize(transaction.data());
  if (!auth.ok()) return CoreApiResult(auth.code);
  if (!auth.cashier.hasRights(Cashier::kRightSettings)) return CoreApiResult(rc::kNoRights);
  if (auth.parameters.size() < 2) return CoreApiResult(rc::kWrongLength);
  FrSettings settings = FrSettings::current();
  const std::string_view value = std::string_view(auth.parameters).substr(1);
  if (!settings.set(static_cast<uint8_t>(auth.parameters[0]), value)) {
    return CoreApiResult(rc::kUnknownParameter);
  }
  // A value the device could not store is not reported as set; the cached
  // settings keep the old one.
  if (!settings.save()) return CoreApiResult(rc::kNotWritten);
  return CoreApiResult(rc::kOk);
}

CoreApiResult ConfigWorker::readPrinterSetting(const CoreTransaction& transaction) {
  const Authorization auth = authorize(transaction.data());
  if (!auth.ok()) return CoreApiResult(auth.code);
  if (auth.parameters.empty()) return CoreApiResult(rc::kWrongLength);
  const PrinterSettings settings;
  Bytes value = settings.get(static_cast<uint8_t>(auth.parameters[0]));
  if (value.empty()) return CoreApiResult(rc::kUnknownParameter);
  return CoreApiResult(rc::kOk, std::move(value));
}

CoreApiResult ConfigWorker::writePrinterSetting(const CoreTransaction& transaction) {
  const Authorization auth = authorize(transaction.data());
  if (!auth.ok()) return CoreApiResult(auth.code);
  if (!auth.cashier.hasRights(Cashier::kRightSettings)) return CoreApiResult(rc::kNoRights);
  if (auth.parameters.size() < 2) return CoreApiResult(rc::kWrongLength);
  PrinterSettings settings;
  const uint8_t widthInEffect = paper::defaultWidth();
  const std::string_view value = std::string_view(auth.parameters).substr(1);
  if (!settings.set(static_cast<uint8_t>(auth.parameters[0]), value)) {
    return CoreApiResult(rc::kUnknownParameter);
  }
  if (!settings.save()) {
    // Not stored, so not in effect either: a new paper width took effect at
    // once when it was set and is taken back.
    paper::setDefaultWidth(widthInEffect);
    return CoreApiResult(rc::kNotWritten);
  }
  return CoreApiResult(rc::kOk);
}
