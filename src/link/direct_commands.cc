#include "link/direct_commands.h"

#include "core/result_codes.h"

namespace {

CoreApiResult version() {
  return CoreApiResult(rc::kOk, Bytes(kFirmwareVersion, 3));
}

}  // namespace

bool serveDirectCommand(const CoreTransaction& transaction, CoreApiResult& result,
                        IProcessingQueue& /*queue*/) {
  switch (transaction.command()) {
    case 0x33:
      result = version();
      return true;
    default:
      return false;
  }
}
