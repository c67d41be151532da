// The gateway's own memory of what it did with each Idempotency-Key, and of
// the one document it may have left unanswered on the device. It lives in a
// folder of its own (okta-gateway --state DIR):
//
//   DIR/key-<KEY>.json  one per key: the request's fingerprint (endpoint
//                       and the SHA-256 of its canonical body), the HTTP
//                       status and the answer the POS got
//   DIR/pending.json    the document in flight: written before its open is
//                       sent, removed once its outcome is known
//
// Every file is written whole and durably before the gateway answers: to a
// temporary file, fsync, rename over the old one, fsync of the folder. A
// crash at any point leaves the old file or the new one, never a mix, and a
// file the gateway answered from survives a power cut of the PC.
//
// Bodies are never stored (a cashier's password travels in them), only
// their fingerprints.
//
// Threads: not safe for concurrent use; the gateway calls it while it holds
// the device's turn.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gateway {

// Whether a text can be a key: 1 to 64 characters of letters, digits and
// "-_.:" (a UUID fits).
bool validKey(std::string_view key);

// The hex SHA-256 of the text.
std::string sha256Hex(std::string_view text);

class OutcomeStore {
 public:
  struct Outcome {
    std::string fingerprint;
    int status = 0;
    nlohmann::ordered_json answer;
  };

  // Creates the folder when it is missing; false with why.
  bool open(const std::string& dir, std::string& why);

  std::optional<Outcome> find(const std::string& key) const;
  // Whether the key has a file, readable or not: one that cannot be read
  // (a damaged disk) must stop the document, never let it be sent again.
  bool exists(const std::string& key) const;
  bool save(const std::string& key, const Outcome& outcome, std::string& why);

  // The document in flight, as the gateway wrote it; nothing when none.
  std::optional<nlohmann::json> pending() const;
  // Whether pending.json is there, readable or not.
  bool pendingExists() const;
  bool setPending(const nlohmann::json& pending, std::string& why);
  bool clearPending(std::string& why);

 private:
  bool writeDurably(const std::string& name, const std::string& text, std::string& why);
  std::optional<nlohmann::json> readJson(const std::string& name) const;

  std::string dir_;
};

}  // namespace gateway
