#include "core/base_worker.h"

#include <algorithm>
#include <ctime>

#include "core/fr_status.h"

namespace {

// The moment this firmware was built, as the compiler's date and time
// macros write it; a clock set before it cannot be right.
constexpr const char* kBuildDate = "Nov  3 2022 11:24:21";
constexpr const char* kBuildDateFormat = "%b %d %Y %H:%M:%S";

uint32_t parseBuildTime() {
  tm local{};
  if (!::strptime(kBuildDate, kBuildDateFormat, &local)) return 0;
  local.tm_isdst = -1;  // whatever the zone says for that date
  const time_t t = ::mktime(&local);
  return t < 0 ? 0 : static_cast<uint32_t>(t);
}

}  // namespace

uint32_t BaseWorker::buildTime() {
  static const uint32_t t = parseBuildTime();
  return t;
}

bool BaseWorker::isTimeAcceptable(uint32_t t) {
  return t >= std::max(FrStatus::lastDocTime(), buildTime());
}

Authorization BaseWorker::authorize(std::string_view requestData) {
  Authorization a;
  if (requestData.size() < kAuthPrefixSize) {
    a.code = rc::kMalformed;
    return a;
  }
  const uint8_t number = static_cast<uint8_t>(requestData[0]);
  const uint32_t password = le::getU32(requestData, 1);
  a.parameters = Bytes(requestData.substr(kAuthPrefixSize));
  if (number < 1 || number > Cashier::kCount) {
    a.code = rc::kMalformed;
    return a;
  }
  a.code = authenticate(number, password, a.cashier) ? rc::kOk : rc::kAuthFailed;
  return a;
}
