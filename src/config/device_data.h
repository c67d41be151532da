// The device data: the process-wide current ModelData, current RegData and
// device key. The core thread loads them at start and changes them (factory
// number, fiscalization); the link thread reads them for the direct
// commands; documents take copies.
//
// Locking: the device data lock (private to device_data.cc) guards the
// contents of the current ModelData, the contents of the current RegData and
// the device key text, together. Every function below takes it for its own
// duration only and calls nothing else while holding it. Never take it while
// holding the status mutex (FrStatus), and never call FrStatus while holding
// it: copy what you need, then release.
//
// The two records are held by shared pointers that exist from process start
// with the records' default contents and never change; the setters copy new
// contents over them, so holders of a pointer see later changes. Because the
// contents may change under a holder, read them only through the copy
// functions, never by dereferencing the
// pointer in another thread.
#pragma once

#include <memory>
#include <string>

#include "config/model_data.h"
#include "config/reg_data.h"

namespace device_data {

// The shared pointers of the current records.
std::shared_ptr<ModelData> modelData();
std::shared_ptr<RegData> regData();

// Copies of the current contents, made under the lock.
ModelData modelDataCopy();
RegData regDataCopy();

// Copy the record's contents over the current one (the pointer stays the
// same). A null pointer changes nothing.
void setModelData(const ModelData& record);
void setModelData(const std::shared_ptr<const ModelData>& record);
void setRegData(const RegData& record);
void setRegData(const std::shared_ptr<const RegData>& record);

// The device key: 16 bytes once loaded from the EEPROM, empty before.
std::string deviceKey();
void setDeviceKey(const std::string& key);

}  // namespace device_data
