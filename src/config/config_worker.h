// The configuration commands: reading and writing the reference tables
// (cashiers, sections, discounts), reading and setting the clock, reading
// and changing the fiscal and printer settings. A ConfigWorker is created
// for one command in the core thread and keeps no state; everything it
// changes lives in the tables, the settings files and the board's clock.
#pragma once

#include "core/base_worker.h"
#include "core/core_transaction.h"

class ConfigWorker : public BaseWorker {
 public:
  // Table numbers of commands 1 and 2.
  static constexpr uint8_t kTableCashiers = 1;
  static constexpr uint8_t kTableSections = 2;
  static constexpr uint8_t kTableDiscounts = 3;

  // 1: one record of a table in its file form.
  CoreApiResult readRecord(const CoreTransaction& transaction);
  // 2: writes one record given in its file form; the reply echoes it. A
  // record that cannot be stored answers 21 and changes nothing.
  CoreApiResult writeRecord(const CoreTransaction& transaction);
  // 3: the board's clock, u32 seconds since 1970 UTC.
  CoreApiResult currentTime(const CoreTransaction& transaction);
  // 4: sets the board's clock (and the hardware clock) to a u32 time.
  CoreApiResult setTime(const CoreTransaction& transaction);
  // 64 and 65: a fiscal setting. A setting that cannot be stored answers
  // 21 (as a record does) and changes nothing.
  CoreApiResult readFrSetting(const CoreTransaction& transaction);
  CoreApiResult writeFrSetting(const CoreTransaction& transaction);
  // 193 and 194: a printer setting; as 64 and 65.
  CoreApiResult readPrinterSetting(const CoreTransaction& transaction);
  CoreApiResult writePrinterSetting(const CoreTransaction& transaction);
};
