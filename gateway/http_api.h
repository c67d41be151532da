// okta-gateway's HTTP side: the routes, the guards in front of them, and
// one line of log per request (method, path, HTTP status, the device's
// code; never a body, so never a cashier's password or the token).
//
// Guards, before any route:
//   - with a token (--token-file), every request must carry
//     "Authorization: Bearer TOKEN", compared in constant time;
//   - without one the gateway listens on loopback only, and a request must
//     name this machine in its Host header (a web page elsewhere cannot
//     point a name of its own at 127.0.0.1 and reach the device);
//   - a POST must say it is JSON; a body above the limit is refused (413).
//
// Threads: the server's pool of request threads calls the gateway, which
// serializes what goes to the device.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>

namespace gateway {

class Gateway;

struct HttpOptions {
  std::string host = "127.0.0.1";
  int port = 8080;         // 0: any free port
  std::string token;       // empty: none (loopback only)
  size_t maxBody = 65536;  // bytes
};

// "HOST:PORT" into its parts; false with why.
bool parseListenAddress(const std::string& text, std::string& host, int& port, std::string& why);
// Whether a host name or address is this machine's loopback.
bool loopbackAddress(const std::string& host);

// The OpenAPI description of every endpoint, as GET /openapi.json serves it.
std::string openApiDescription();

class HttpApi {
 public:
  HttpApi(Gateway& gateway, HttpOptions options, std::ostream& log);
  ~HttpApi();
  HttpApi(const HttpApi&) = delete;
  HttpApi& operator=(const HttpApi&) = delete;

  // Binds the address; the port it got in port. False with why.
  bool bind(int& port, std::string& why);
  // Serves until stop().
  void listen();
  void stop();

 private:
  struct Server;
  void routes();

  Gateway& gateway_;
  HttpOptions options_;
  std::ostream& log_;
  std::unique_ptr<Server> server_;
};

}  // namespace gateway
