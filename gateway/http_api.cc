/*
 * Serves the gateway over HTTP. routes() sets up one httplib server: a pre-routing check of the
 * token (or, with no token, of a loopback Host header) and of a JSON Content-Type on each POST,
 * then handlers that check each body and pass it to Gateway. bind() must run before listen(),
 * which blocks while serving; stop() ends it and also runs from the destructor. Every answer goes
 * through answer(), so responses are JSON that is never cached, and the logger reads the device's
 * code and document number back out of that JSON.
 */
#include "gateway/http_api.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>

#include "gateway/body_check.h"
#include "gateway/gateway.h"
#include "gateway/outcome_store.h"

namespace gateway {
namespace {

using nlohmann::json;

std::string dumpJson(const nlohmann::ordered_json& body) {
  // The replace handler swaps invalid UTF-8 in a string for a replacement character instead of
  // throwing, so a reply with stray device bytes still serialises.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

void answer(httplib::Response& res, const Answer& a) {
  res.status = a.status;
  res.set_header("Cache-Control", "no-store");
  // The logger checks for this header to mark a line "(replayed)".
  if (a.replayed) res.set_header("Idempotent-Replayed", "true");
  res.set_content(dumpJson(a.body) + "\n", "application/json; charset=utf-8");
}

Answer refusal(int status, const std::string& why, const std::string& field = "") {
  nlohmann::ordered_json body = {{"error", why}};
  if (!field.empty()) body["field"] = field;
  // The body holds "error" first and "field" only when a field is named.
  return {status, body};
}

// The token and the header compared in constant time: both are hashed
// first, so neither their contents nor their lengths show in the time.
bool sameToken(const std::string& expected, const std::string& given) {
  // Both digests are SHA-256, so na and nb are both 32 and only the hashes are compared.
  unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
  unsigned int na = 0, nb = 0;
  EVP_Digest(expected.data(), expected.size(), a, &na, EVP_sha256(), nullptr);
  EVP_Digest(given.data(), given.size(), b, &nb, EVP_sha256(), nullptr);
  return na == nb && CRYPTO_memcmp(a, b, na) == 0;
}

// The Host header's name without its port.
std::string hostName(const std::string& header) {
  // "[::1]:8080" gives "[::1]" with its brackets, the form loopbackAddress accepts;
  // "localhost:8080" gives "localhost".
  if (!header.empty() && header[0] == '[') return header.substr(0, header.find(']') + 1);
  return header.substr(0, header.find(':'));
}

}  // namespace

bool parseListenAddress(const std::string& text, std::string& host, int& port, std::string& why) {
  // The last colon splits HOST from PORT, so "[::1]:8080" gives host "::1" once the brackets go;
  // ":8080" is refused because its host is empty.
  const size_t colon = text.rfind(':');
  why = "--http: give HOST:PORT, e.g. 127.0.0.1:8080";
  if (colon == std::string::npos || colon == 0) return false;
  host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string digits = text.substr(colon + 1);
  // from_chars takes no sign or trailing text, so "80x" and "+80" fail; port 0 passes and lets
  // bind pick one.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 0 ||
      port > 65535) {
    return false;
  }
  return true;
}

bool loopbackAddress(const std::string& host) {
  // The "127." prefix covers every IPv4 loopback address, not just 127.0.0.1.
  return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

struct HttpApi::Server {
  httplib::Server http;
};

HttpApi::HttpApi(Gateway& gateway, HttpOptions options, std::ostream& log)
    : gateway_(gateway), options_(std::move(options)), log_(log), server_(new Server) {}

HttpApi::~HttpApi() {
  stop();
}

bool HttpApi::bind(int& port, std::string& why) {
  // Checked before anything listens, so no request is ever served unauthenticated from beyond this
  // machine.
  if (options_.token.empty() && !loopbackAddress(options_.host)) {
    why = "--http " + options_.host +
          ": listening beyond this machine needs a token for every request (--token-file)";
    return false;
  }
  routes();
  httplib::Server& http = server_->http;
  if (options_.port == 0) {
    // With port 0 the system picks a free port, and it is given back in port.
    port = http.bind_to_any_port(options_.host);
  } else {
    port = http.bind_to_port(options_.host, options_.port) ? options_.port : -1;
  }
  if (port < 0) {
    // errno still holds the reason for the failed bind.
    why = "cannot listen on " + options_.host + ":" + std::to_string(options_.port) + ": " +
          std::strerror(errno);
    return false;
  }
  return true;
}

void HttpApi::listen() {
  server_->http.listen_after_bind();
}

void HttpApi::stop() {
  if (server_) server_->http.stop();
}

void HttpApi::routes() {
  httplib::Server& http = server_->http;
  // httplib refuses a longer body with 413, which the error handler turns into JSON.
  http.set_payload_max_length(options_.maxBody);
  http.set_default_headers({{"X-Content-Type-Options", "nosniff"}});
  // The token is copied into the handler, which then never reads options_.
  const std::string token = options_.token;
  http.set_pre_routing_handler([token](const httplib::Request& req, httplib::Response& res) {
    if (!token.empty()) {
      // The whole header is compared, so the scheme must be exactly "Bearer " followed by the
      // token.
      if (!sameToken("Bearer " + token, req.get_header_value("Authorization"))) {
        res.set_header("WWW-Authenticate", "Bearer");
        answer(res, refusal(401, "give the gateway's token: Authorization: Bearer TOKEN"));
        return httplib::Server::HandlerResponse::Handled;
      }
    } else if (!loopbackAddress(hostName(req.get_header_value("Host")))) {
      answer(res, refusal(403, "unknown host"));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "POST") {
      const std::string type = req.get_header_value("Content-Type");
      // This accepts "application/json" alone or with parameters, such as "application/json;
      // charset=utf-8"; "application/jsonx" is refused.
      if (type != "application/json" && type.rfind("application/json;", 0) != 0) {
        answer(res, refusal(415, "the body must be JSON (Content-Type: application/json)"));
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    // Unhandled lets the request go on to its route.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        // The exception's details never reach the client.
        answer(res, refusal(500, "internal error"));
      });
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Handlers that already wrote a body, such as the 404 for a document number, keep it; only
    // httplib's own errors get this JSON.
    if (!res.body.empty()) return;
    answer(res,
           refusal(res.status, res.status == 404 ? "no such endpoint (GET /openapi.json lists them)"
                               : res.status == 413 ? "the body is too large"
                                                   : "the request is refused"));
  });
  http.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    // Parsing without exceptions marks a non-JSON body as discarded instead of throwing inside the
    // logger.
    const json body = json::parse(res.body, nullptr, false);
    std::string code;
    if (!body.is_discarded() && body.is_object() && body.contains("code") &&
        body["code"].is_number()) {
      code = " code " + body["code"].dump();
      if (body.contains("document") && body["document"].is_number()) {
        code += " document " + body["document"].dump();
      }
    }
    // One static mutex for every HttpApi, so lines from different HTTP threads never interleave.
    static std::mutex logging;
    std::lock_guard<std::mutex> lock(logging);
    log_ << "okta-gateway: " << req.method << " " << req.path << " " << res.status << code
         << (res.has_header("Idempotent-Replayed") ? " (replayed)" : "") << "\n"
         << std::flush;
  });

  http.Get("/openapi.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(openApiDescription(), "application/json; charset=utf-8");
  });
  http.Get("/status", [this](const httplib::Request&, httplib::Response& res) {
    answer(res, gateway_.status());
  });
  // At most ten digits keeps stoull from overflowing; 4294967296 through 9999999999 still parse
  // and are refused here.
  http.Get(R"(/documents/(\d{1,10}))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string digits = req.matches[1];
    const unsigned long long n = std::stoull(digits);
    if (n == 0 || n > 0xFFFFFFFFull) {
      return answer(res, refusal(404, "document numbers go from 1 to 4294967295"));
    }
    answer(res, gateway_.archiveDocument(static_cast<uint32_t>(n)));
  });

  for (const char* endpoint : {"receipt", "cash-in", "cash-out", "cycle-open", "cycle-close"}) {
    const std::string name = endpoint;
    http.Post("/" + name, [this, name](const httplib::Request& req, httplib::Response& res) {
      // A missing header gives an empty key, which Gateway treats as no key; a header that is
      // present is always checked.
      const std::string key = req.get_header_value("Idempotency-Key");
      if (req.has_header("Idempotency-Key") && !validKey(key)) {
        return answer(res, refusal(400,
                                   "Idempotency-Key: 1 to 64 letters, digits and -_.: (a UUID "
                                   "fits)",
                                   "Idempotency-Key"));
      }
      DocumentRequest request;
      std::string canonical;
      if (const auto e = checkDocument(name, req.body, request, canonical)) {
        return answer(res, refusal(400, e->message, e->field));
      }
      // For example, "POST /receipt\n" plus the canonical body is hashed, so the same key with
      // another endpoint or body gives another fingerprint.
      answer(res, gateway_.document(request, key, sha256Hex("POST /" + name + "\n" + canonical)));
    });
  }
  // Each path maps to the okta-host command that checkCommand is given.
  const std::pair<const char*, const char*> commands[] = {{"/reports/x", "x-report"},
                                                          {"/reports/totals", "totals"},
                                                          {"/reports/period", "period"},
                                                          {"/reports/cycles", "cycles"},
                                                          {"/copy", "copy"}};
  for (const auto& [path, command] : commands) {
    const std::string name = command;
    http.Post(path, [this, name](const httplib::Request& req, httplib::Response& res) {
      CommandRequest request;
      if (const auto e = checkCommand(name, req.body, request)) {
        return answer(res, refusal(400, e->message, e->field));
      }
      // The name and the argument list come from checkCommand's request, not from the route.
      answer(res, gateway_.hostCommand(request.name, request.args, request.cashier,
                                       request.password, request.fields));
    });
  }
}

}  // namespace gateway
