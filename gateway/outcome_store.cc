/*
 * Keeps, as small JSON files in one folder, the outcome the gateway gave each Idempotency-Key and
 * the document it has in flight. open must come first: it sets dir_, from which every path below
 * is built. Every write goes through writeDurably, which writes a ".new" file, fsyncs it, renames
 * it over the real name and fsyncs the folder. Every read goes through readJson, which gives
 * nothing for a file that is missing, is not JSON or is not an object. validKey limits which keys
 * can become file names, and sha256Hex turns a body into the hex digest that fingerprints store.
 */
#include "gateway/outcome_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace gateway {
namespace {

// A single write may take fewer bytes than asked, so this loops on the rest. EINTR is retried. A
// return of 0 counts as failure, so the loop cannot spin for ever.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Both the fsync and the close must succeed. errno is left from the call that failed, so callers
// can put strerror(errno) in their why.
bool syncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

}  // namespace

// Only explicit ASCII ranges count, not locale classes. With no '/' and the "key-" prefix, the key
// cannot lead the file name out of dir_.
bool validKey(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// Each digest byte gives two lowercase hex characters, high nibble first, so SHA-256's 32 bytes
// become 64 characters.
std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The folder is created with mode 0700. EEXIST is accepted, but a plain file of that name also
// gives EEXIST. The stat, S_ISDIR and W_OK checks catch that, and also catch a folder the process
// cannot write.
bool OutcomeStore::open(const std::string& dir, std::string& why) {
  dir_ = dir;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(dir.c_str(), W_OK) != 0) {
    why = dir + " is not a folder the gateway can write";
    return false;
  }
  return true;
}

// The file is parsed twice. The first parse, with plain json, checks that all three fields are
// there and reads fingerprint and status. The second, with ordered_json, keeps the answer's keys
// in the order save wrote them. A file lacking any field gives nothing, though exists() still
// reports the key.
std::optional<OutcomeStore::Outcome> OutcomeStore::find(const std::string& key) const {
  const auto doc = readJson("key-" + key + ".json");
  if (!doc || !doc->contains("fingerprint") || !doc->contains("status") ||
      !doc->contains("answer")) {
    return std::nullopt;
  }
  // Read again in the order it was written (okta-host's).
  std::ifstream in(dir_ + "/key-" + key + ".json");
  std::stringstream text;
  text << in.rdbuf();
  const auto ordered = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (ordered.is_discarded() || !ordered.contains("answer")) return std::nullopt;
  return Outcome{(*doc)["fingerprint"].get<std::string>(), (*doc)["status"].get<int>(),
                 ordered["answer"]};
}

// The key is written into the file as well as its name. dump() with no indent writes the outcome
// on one line, followed by a newline.
bool OutcomeStore::save(const std::string& key, const Outcome& outcome, std::string& why) {
  const nlohmann::ordered_json doc = {{"key", key},
                                      {"fingerprint", outcome.fingerprint},
                                      {"status", outcome.status},
                                      {"answer", outcome.answer}};
  return writeDurably("key-" + key + ".json", doc.dump() + "\n", why);
}

bool OutcomeStore::exists(const std::string& key) const {
  return ::access((dir_ + "/key-" + key + ".json").c_str(), F_OK) == 0;
}

bool OutcomeStore::pendingExists() const {
  return ::access((dir_ + "/pending.json").c_str(), F_OK) == 0;
}

std::optional<nlohmann::json> OutcomeStore::pending() const {
  return readJson("pending.json");
}

bool OutcomeStore::setPending(const nlohmann::json& pending, std::string& why) {
  return writeDurably("pending.json", pending.dump() + "\n", why);
}

// ENOENT is accepted, so clearing when nothing is pending succeeds. The folder is fsynced so that
// the removal itself survives a power cut.
bool OutcomeStore::clearPending(std::string& why) {
  const std::string path = dir_ + "/pending.json";
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    why = "cannot remove " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!syncPath(dir_, O_RDONLY | O_DIRECTORY)) {
    why = "cannot sync " + dir_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The ".new" file is opened with O_TRUNC, so anything left by an earlier failed write is
// discarded. The real file is replaced only if rename succeeds. On any failure the temp file is
// unlinked, and the errno in why comes from whichever step failed.
bool OutcomeStore::writeDurably(const std::string& name, const std::string& text,
                                std::string& why) {
  const std::string path = dir_ + "/" + name;
  const std::string temp = path + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  ok = ok && syncPath(dir_, O_RDONLY | O_DIRECTORY);
  if (!ok) {
    why = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
  }
  return ok;
}

// Parsing with the callback null and exceptions off marks bad JSON as discarded instead of
// throwing. Valid JSON that is not an object, such as [], is also refused.
std::optional<nlohmann::json> OutcomeStore::readJson(const std::string& name) const {
  std::ifstream in(dir_ + "/" + name);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

}  // namespace gateway
