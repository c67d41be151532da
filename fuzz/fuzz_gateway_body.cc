// Arbitrary bytes as the body of every endpoint whose body okta-gateway
// checks (gateway/body_check.h), before anything reaches the device.
// Nothing may crash, hang or hit undefined behaviour. A refused body is
// refused with a message, naming a field the body holds, one it lacks, or
// none (the body as a whole). An accepted body is accepted again from its
// canonical form, which is then the same (so a retry of the same request
// always has the same fingerprint), giving the same request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "gateway/body_check.h"

namespace {

bool sameDocument(const gateway::DocumentRequest& a, const gateway::DocumentRequest& b) {
  if (a.elements.size() != b.elements.size()) return false;
  for (size_t i = 0; i < a.elements.size(); ++i) {
    if (a.elements[i].tlv.encode() != b.elements[i].tlv.encode()) return false;
  }
  return a.openCommand == b.openCommand && a.cashier == b.cashier && a.password == b.password &&
         a.cashierName == b.cashierName && a.kind == b.kind && a.cash == b.cash &&
         a.card == b.card && a.cardTotal == b.cardTotal && a.amount == b.amount;
}

void checkDocument(const char* endpoint, std::string_view body) {
  gateway::DocumentRequest request;
  std::string canonical;
  const auto error = gateway::checkDocument(endpoint, body, request, canonical);
  if (error) {
    FUZZ_CHECK(!error->message.empty());
    FUZZ_CHECK(error->field.empty() || error->message.find(error->field) != std::string::npos);
    return;
  }
  FUZZ_CHECK(request.cash >= 0 && request.card >= 0 && request.amount >= 0);
  FUZZ_CHECK(request.openCommand != 21 || !request.elements.empty());
  FUZZ_CHECK(request.openCommand != 162 || request.amount > 0);
  gateway::DocumentRequest again;
  std::string canonicalAgain;
  FUZZ_CHECK(!gateway::checkDocument(endpoint, canonical, again, canonicalAgain));
  FUZZ_CHECK(canonicalAgain == canonical);
  FUZZ_CHECK(sameDocument(request, again));
}

void checkCommand(const char* name, std::string_view body) {
  gateway::CommandRequest request;
  const auto error = gateway::checkCommand(name, body, request);
  if (error) {
    FUZZ_CHECK(!error->message.empty());
    FUZZ_CHECK(error->field.empty() || error->message.find(error->field) != std::string::npos);
    return;
  }
  FUZZ_CHECK(request.name == name);
  // What reaches okta-host's command line is a value, never an option.
  for (const auto& arg : request.args) {
    FUZZ_CHECK(arg == "--sections" || (!arg.empty() && arg[0] != '-'));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const char* endpoint : {"receipt", "cash-in", "cash-out", "cycle-open", "cycle-close"}) {
    checkDocument(endpoint, body);
  }
  for (const char* name : {"x-report", "totals", "period", "cycles", "copy"}) {
    checkCommand(name, body);
  }
  return 0;
}
