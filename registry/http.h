// HTTP through libcurl: one reusable connection per session, bounded waits
// (a connect timeout and a low-speed limit, so a registry that goes away
// ends a transfer instead of hanging it), HTTPS against the system's CA store
// or a given CA file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "registry/status.h"

namespace pelorin::registry {

struct TransportOptions {
  std::string caFile;        // PEM certificates to trust instead of the system's
  long connectTimeoutSeconds = 10;
  // A transfer that moves less than one byte a second for this long fails.
  long stallSeconds = 30;
};

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST or PUT
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string range;                 // "first-last" for a byte range
  std::string body;                  // sent with POST and PUT, unless bodyFile is set
  std::string bodyFile;              // a file whose bytes are the body
  std::string userPassword;          // "user:password" for basic authentication
  bool followRedirects = false;      // the Range is sent again to the new location
  bool allowHttpRedirects = false;   // whether a redirect may leave HTTPS
  // Receives the body as it comes; returning false ends the transfer. Without
  // one the body is kept in the response, up to kMaxKeptBody.
  std::function<bool(const char*, size_t)> sink;
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, of the last response
  std::string body;
};

inline constexpr size_t kMaxKeptBody = 16u << 20;

class HttpSession {
 public:
  explicit HttpSession(const TransportOptions& options);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // A failure here is one of the transport (no connection, TLS, timeout);
  // any HTTP status is a success with `response->status` set.
  Status Perform(const HttpRequest& request, HttpResponse* response);

 private:
  TransportOptions options_;
  void* curl_;
};

// The library's process-wide setup, done once before any session.
void InitializeHttp();
// A URL component with everything but unreserved characters escaped.
std::string EscapeUrl(const std::string& text);

}  // namespace pelorin::registry
