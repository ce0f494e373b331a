// HTTP through libcurl: one reusable connection per session, bounded waits
// (a connect timeout, and a minimum rate over a stall window, so that a
// registry that goes away or trickles ends a transfer instead of holding
// it), HTTPS against the system's CA store with the certificates of a CA
// file added, and a way for the caller to stop a transfer.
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
  std::string caFile;  // PEM certificates trusted beside the system's
  bool insecure = false;  // HTTPS without checking the certificate
  long connectTimeoutSeconds = 10;
  // A transfer that moves less than `minimumRate` bytes a second for
  // `stallSeconds` fails.
  long stallSeconds = 30;
  long minimumRate = 1024;
  // Asked during transfers; true stops the transfer (kCancelled).
  std::function<bool()> cancelled;
};

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST, PUT, PATCH or DELETE
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string range;                 // "first-last" or "first-" for a byte range
  std::string body;                  // sent with POST, PUT and PATCH
  std::string userPassword;          // "user:password" for basic authentication
  bool followRedirects = false;      // the Range is sent again to the new location
  bool allowHttpRedirects = false;   // whether a redirect may leave HTTPS
  // False for a request that must not be cut once it started (a piece of an
  // upload, which a registry drops whole when it is cut): `cancelled` is not
  // asked during it.
  bool interruptible = true;
  // Receives the body of a 2xx answer as it comes; returning false ends the
  // transfer (kReceiverStopped). Without one the body is kept in the
  // response, up to kMaxKeptBody.
  std::function<bool(const char*, size_t)> sink;
};

// Why a transfer failed before an HTTP answer was whole.
enum class TransportFault {
  kNone,
  kConnect,          // no connection (refused, unreachable, name unknown)
  kTlsHandshake,     // the server does not speak TLS, or the handshake failed
  kCertificate,      // the server's certificate is not trusted or not its name's
  kStalled,          // slower than the minimum rate for the stall window
  kCancelled,        // the caller asked to stop
  kReceiverStopped,  // the sink returned false
  kOther,
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, of the last response
  std::string body;
  TransportFault fault = TransportFault::kNone;
};

inline constexpr size_t kMaxKeptBody = 16u << 20;

class HttpSession {
 public:
  explicit HttpSession(const TransportOptions& options);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // A failure here is one of the transport (`response->fault` says which);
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
