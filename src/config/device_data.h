// The device data: the process-wide current ModelData, current RegData and
// device key. The core thread loads them at start and changes them (factory
// number, fiscalization); the link thread reads them for the direct
// commands; documents take copies.
//
// Locking: the device data lock (private to device_data.cc) guards the
// pointers to the current ModelData and RegData and the device key text,
// together. Every function below takes it for its own duration only and
// calls nothing else while holding it. Never take it while holding the
// status mutex (FrStatus), and never call FrStatus while holding it: copy
// what you need, then release.
//
// The current records are immutable snapshots: a setter makes a new record
// and swaps the pointer under the lock, and nothing ever writes through a
// pointer it handed out. A holder therefore keeps a record that no other
// thread can change under it, and sees a new registration only by asking
// again.
#pragma once

#include <memory>
#include <string>

#include "config/model_data.h"
#include "config/reg_data.h"

namespace device_data {

// The current records, read-only.
std::shared_ptr<const ModelData> modelData();
std::shared_ptr<const RegData> regData();

// Copies of the current contents, made under the lock.
ModelData modelDataCopy();
RegData regDataCopy();

// Make a copy of the record the current one. A null pointer changes nothing.
void setModelData(const ModelData& record);
void setModelData(const std::shared_ptr<const ModelData>& record);
void setRegData(const RegData& record);
void setRegData(const std::shared_ptr<const RegData>& record);

// The device key: 16 bytes once loaded from the EEPROM, empty before.
std::string deviceKey();
void setDeviceKey(const std::string& key);

}  // namespace device_data
