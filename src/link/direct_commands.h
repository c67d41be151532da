// The commands the link thread answers itself, without waiting for the core
// thread: version, model data, device key, a registration field and the
// device status. They work on copies of the process-wide status and device
// data, never holding the status mutex and the device data lock together.
#pragma once

#include "core/core_transaction.h"
#include "core/processing_queue.h"

// The firmware version as the host reads it.
inline constexpr char kFirmwareVersion[3] = {0x00, 0x00, 0x08};

// True when the command is a direct one; the result is then filled (its id
// is set by the caller). The queue carries the printer poll of the status report.
bool serveDirectCommand(const CoreTransaction& transaction, CoreApiResult& result,
                        IProcessingQueue& queue);
