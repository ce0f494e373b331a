// The distribution protocol for one repository: blobs (HEAD, GET with a byte
// range, upload) and manifests (PUT, GET), with anonymous, basic and bearer
// authentication. Safe to use from several threads: each request takes a
// connection of its own from a small pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "registry/auth.h"
#include "registry/http.h"
#include "registry/reference.h"
#include "registry/status.h"

namespace pelorin::registry {

struct ClientOptions {
  TransportOptions transport;
  // Plain HTTP to a registry that is not on this machine.
  bool insecure = false;
  // The access asked for in bearer tokens: "pull" or "pull,push".
  std::string actions = "pull";
};

class RegistryClient {
 public:
  RegistryClient(Reference reference, ClientOptions options);
  ~RegistryClient();

  const Reference& reference() const { return reference_; }
  // Picks the scheme (HTTPS; plain HTTP when insecure, or for a registry on
  // this machine that does not speak TLS) and checks that the registry
  // answers /v2/, authenticating when it asks.
  Status Connect();

  Status HasBlob(const std::string& digest, uint64_t size, bool* present);
  // Bytes [first, first + length) of a blob (the whole blob when `length` is
  // 0) into `sink`, following redirects.
  Status GetBlob(const std::string& digest, uint64_t first, uint64_t length,
                 const std::function<bool(const char*, size_t)>& sink);
  // A blob from a file (or from `bytes` when `path` is empty).
  Status UploadBlob(const std::string& digest, const std::string& path, const std::string& bytes);
  Status PutManifest(const std::string& target, const std::string& mediaType, const std::string& body);
  // The manifest under the reference's tag or digest; `*digest` is its digest.
  Status GetManifest(const std::string& mediaType, std::string* body, std::string* digest);

 private:
  Status Send(HttpRequest request, HttpResponse* response);
  Status Authenticate(const HttpResponse& refused, bool* retry);
  Status FetchToken(const Challenge& challenge);
  std::string BlobUrl(const std::string& digest) const;
  std::string Resolve(const std::string& location) const;
  std::unique_ptr<HttpSession> TakeSession();
  void ReturnSession(std::unique_ptr<HttpSession> session);

  Reference reference_;
  ClientOptions options_;
  Credentials credentials_;
  std::string base_;  // scheme://host
  std::mutex mutex_;  // guards what follows
  std::string authorization_;  // the "Authorization: ..." header that works, once known
  std::vector<std::unique_ptr<HttpSession>> idle_;
};

// The status of an HTTP answer as a failure ("HEAD ...: 404 ...").
Status HttpFailure(const std::string& what, const HttpResponse& response);

}  // namespace pelorin::registry
