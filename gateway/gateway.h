// okta-gateway's core: the device behind HTTP and JSON, one request to the
// device at a time, and fiscal documents stored exactly once for a POS that
// retries with its Idempotency-Key.
//
// The gateway owns the device's line. Each request takes the device's turn
// (a ticket lock: first come, first served), so whatever the number of HTTP
// clients, the device sees one conversation. Answers are okta-host's --json
// objects: the device's result code, its meaning and the transaction id
// first, then okta-host's field names.
//
// A fiscal document goes out as okta-host sends it (open, its elements,
// close), after two reads that make it findable later: the status (the
// last document number N) and the cycle's counters. Both, with the
// document's kind and total, are written durably to the state folder
// (pending.json) before the open is sent. When the device stops answering
// in the middle, the gateway waits for it to come back and then knows,
// from the device itself:
//   - the last number is still N: nothing was stored; an open document is
//     cancelled and the document is sent once more;
//   - the last number is N + 1 and the counters moved by exactly this
//     document's kind and total (for a cycle open or close, the cycle's
//     state), and, where --archive reads the archive, its record has this
//     document's type, kind and total: document N + 1 is this one; its
//     number, date and totals are the answer (its fiscal sign too when the
//     archive was read);
//   - anything else (another document was made, the counters moved by
//     something else, the counters cannot be read): the gateway cannot tell,
//     answers 503 with what it saw, keeps the pending document and sends
//     no fiscal document until it is resolved.
// A gateway killed in the middle finds pending.json at its next start and
// resolves it in the same way before the next document.
//
// Threads: every public call may come from any HTTP thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/outcome_store.h"
#include "gateway/ticket_lock.h"
#include "host/client.h"
#include "host/receipt_input.h"

namespace gateway {

// An HTTP status and the JSON answer.
struct Answer {
  int status = 200;
  nlohmann::ordered_json body;  // okta-host's order: code, meaning, id first
  bool replayed = false;        // the stored outcome of an earlier request with this key
};

struct Options {
  std::string port;     // the device's line (a tty, a board's host.tty, tcp://HOST:PORT)
  std::string state;    // the folder of the outcomes and the pending document
  std::string archive;  // a board or archive okta-archive reads; empty: none
  int timeoutMs = host::Client::kDefaultTimeoutMs;
  // How long a request waits for a device that stopped answering before it
  // answers 503 (the POS retries with its key).
  int recoveryWaitMs = 15000;
  // For tests of a crash between the store and the answer: the process
  // ends (status 137) right after the close reply of this fiscal document
  // of its run, before anything is written or answered. 0: never.
  int dieAfterStore = 0;
};

// The checked request of a fiscal document.
struct DocumentRequest {
  std::string endpoint;  // "receipt", "cash-in", ...
  uint8_t openCommand = 0;
  uint8_t cashier = 0;
  uint32_t password = 0;
  Bytes cashierName;  // empty: none
  uint8_t kind = 0;   // a receipt's kind
  std::vector<host::ReceiptElement> elements;
  int64_t cash = 0;  // a receipt's payment
  int64_t card = 0;
  bool cardTotal = false;  // card pays what cash leaves of the total
  int64_t amount = 0;      // a cash in or out
};

class Gateway {
 public:
  Gateway(Options options, std::ostream& log);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Opens the state folder; false with why.
  bool start(std::string& why);

  Answer status();
  // A fiscal document; key empty when the request carried none. fingerprint
  // identifies the request (endpoint and canonical body).
  Answer document(const DocumentRequest& request, const std::string& key,
                  const std::string& fingerprint);
  // An okta-host command that prints or reads (x-report, totals, period,
  // cycles, copy) with its arguments, for the cashier.
  // fields names the body's field of each argument, for a refusal of its
  // value.
  Answer hostCommand(const std::string& name, const std::vector<std::string>& args, uint8_t cashier,
                     uint32_t password, const std::vector<std::string>& fields = {});
  // Document number from the archive, as okta-archive show --json gives it.
  Answer archiveDocument(uint32_t number);

 private:
  struct Snapshot;
  enum class Sent { kStored, kRefused, kLineLost };
  enum class Resolution { kStored, kNotStored, kCannotTell, kNoDevice };

  Answer documentLocked(const DocumentRequest& request, const std::string& key,
                        const std::string& fingerprint);
  // Sends the document once, from a fresh snapshot; the answer in out.
  Sent sendOnce(const DocumentRequest& request, const std::string& key,
                const std::string& fingerprint, Answer& out);
  // Resolves pending.json, if any: what became of it, with the answer of a
  // stored one (or the state that leaves it unknown) in out.
  Resolution resolvePending(Answer& out, bool wait);
  Resolution resolve(const nlohmann::json& pending, Answer& out);
  bool finishPending(const nlohmann::json& pending, Resolution resolution, const Answer& answer);

  bool ask(uint8_t command, const Bytes& parameters, host::Reply& reply);
  std::optional<Snapshot> snapshot();
  void cancelOpen();
  // Document number as the archive holds it: its type, fiscal sign and the
  // elements that tell one document from another; nothing without
  // --archive or when the archive cannot be read.
  struct Archived;
  std::optional<Archived> archived(uint32_t number);

  Answer lineLost(const std::string& what);
  Answer refused(const host::Reply& reply, const std::string& step, bool cancelled);

  Options options_;
  std::ostream& log_;
  TicketLock turn_;
  OutcomeStore store_;
  host::Client client_;
  uint32_t nextId_;
  int stored_ = 0;  // fiscal documents stored in this run (for dieAfterStore)
};

}  // namespace gateway
