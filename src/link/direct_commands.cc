#include "link/direct_commands.h"

#include "config/device_data.h"
#include "core/fr_status.h"
#include "core/result_codes.h"

namespace {

// Every command here copies what it needs out of the device data first and
// releases the device data lock before FrStatus takes the status mutex, so
// the two locks are never held together.

CoreApiResult version() {
  return CoreApiResult(rc::kOk, Bytes(kFirmwareVersion, 3));
}

// 0x10: whether a cycle is open, its number and receipts, the cycle record.
CoreApiResult cycleSummary() {
  if (!device_data::modelDataCopy().isValid()) return CoreApiResult(rc::kModelDataInvalid);
  return CoreApiResult(rc::kOk, FrStatus::cycleSummary());
}

// 0x30: the core thread polls the printer first (command 192, whose own
// result is dropped), then the factory number and the status record.
CoreApiResult statusReport(const CoreTransaction& transaction, IProcessingQueue& queue) {
  CoreTransaction poll = transaction;
  poll.setCommand(192);
  CoreApiResult ignored;
  queue.exec(poll, ignored);
  const ModelData model = device_data::modelDataCopy();
  if (!model.isValid()) return CoreApiResult(rc::kModelDataInvalid);
  return CoreApiResult(rc::kOk, FrStatus::statusReport(model.serialText()));
}

// 0x31: the model data without its check value.
CoreApiResult modelData() {
  const ModelData model = device_data::modelDataCopy();
  if (!model.isValid()) return CoreApiResult(rc::kModelDataInvalid);
  return CoreApiResult(rc::kOk, model.encode().substr(0, ModelData::kPublicSize));
}

// 0x32: the version, a fixed marker, and the device key.
CoreApiResult deviceKey() {
  const std::string key = device_data::deviceKey();
  if (key.empty()) return CoreApiResult(rc::kDeviceDataError);
  Bytes data(kFirmwareVersion, 3);
  data.push_back(0x3E);
  data.append(7, '\0');
  data += key;
  return CoreApiResult(rc::kOk, data);
}

// 0x44: one registration field by its u16 tag.
CoreApiResult registrationField(const CoreTransaction& transaction) {
  if (transaction.data().size() != 2) return CoreApiResult(rc::kWrongLength);
  const RegData reg = device_data::regDataCopy();
  if (!reg.isValid()) return CoreApiResult(rc::kNoRegistrationData);
  return CoreApiResult(rc::kOk, reg.fieldTlv(le::getU16(transaction.data(), 0)).encode());
}

}  // namespace

bool serveDirectCommand(const CoreTransaction& transaction, CoreApiResult& result,
                        IProcessingQueue& queue) {
  switch (transaction.command()) {
    case 0x10:
      result = cycleSummary();
      return true;
    case 0x30:
      result = statusReport(transaction, queue);
      return true;
    case 0x31:
      result = modelData();
      return true;
    case 0x32:
      result = deviceKey();
      return true;
    case 0x33:
      result = version();
      return true;
    case 0x44:
      result = registrationField(transaction);
      return true;
    default:
      return false;
  }
}
