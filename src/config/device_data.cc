/*
 * Holds the process-wide current model data, registration data and device key, each reached
 * through a function-local holder guarded by one mutex. Readers get either the shared snapshot
 * pointer or a copy of its contents, and setters build a fresh immutable record before swapping it
 * in, so a reader's snapshot is never modified.
 */
#include "config/device_data.h"

#include <mutex>

namespace device_data {
namespace {

// Built on first use so that nothing depends on the order in which static
// objects of other files are initialised.
struct Holder {
  std::mutex mutex;  // the device data lock: guards model, reg and key
  // Default-constructed records from the start, so modelData and regData never return null, even
  // before anything is loaded.
  std::shared_ptr<const ModelData> model = std::make_shared<const ModelData>();
  std::shared_ptr<const RegData> reg = std::make_shared<const RegData>();
  std::string key;
};

Holder& holder() {
  // A function-local static is initialised once and thread-safely on first call.
  static Holder h;
  return h;
}

}  // namespace

std::shared_ptr<const ModelData> modelData() {
  Holder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.model;
}

std::shared_ptr<const RegData> regData() {
  Holder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.reg;
}

ModelData modelDataCopy() {
  Holder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  return *h.model;
}

RegData regDataCopy() {
  Holder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  return *h.reg;
}

void setModelData(const ModelData& record) {
  // The copy is made before locking, so the lock covers only the pointer swap.
  auto next = std::make_shared<const ModelData>(record);
  Holder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.model = std::move(next);
}

void setModelData(const std::shared_ptr<const ModelData>& record) {
  // Copies the pointee rather than storing the caller's pointer, so every stored record is one
  // this file allocated.
  if (record) setModelData(*record);
}

void setRegData(const RegData& record) {
  auto next = std::make_shared<const RegData>(record);
  Holder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.reg = std::move(next);
}

void setRegData(const std::shared_ptr<const RegData>& record) {
  if (record) setRegData(*record);
}

std::string deviceKey() {
  Holder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.key;
}

void setDeviceKey(const std::string& key) {
  Holder& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.key = key;
}

}  // namespace device_data
