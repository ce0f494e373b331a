// The distribution protocol for one repository: blobs (HEAD, GET with a byte
// range, uploads in pieces), manifests (PUT, GET) and the registry's
// answer to /v2/, with anonymous, basic and bearer authentication.
// Credentials go only over HTTPS, or over plain HTTP to a registry the user
// asked plain HTTP for. Safe to use from several threads: each request takes
// a connection of its own from a small pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "registry/auth.h"
#include "registry/http.h"
#include "registry/reference.h"
#include "registry/status.h"

namespace pelorin::registry {

struct ClientOptions {
  TransportOptions transport;
  // Plain HTTP to this registry, as the user asked (--plain-http).
  bool plainHttp = false;
  // The access asked for in bearer tokens: "pull" or "pull,push".
  std::string actions = "pull";
  // Credentials to use instead of the user's stores (`pelorin login`).
  std::optional<Credentials> credentials;
};

class RegistryClient {
 public:
  RegistryClient(Reference reference, ClientOptions options);
  ~RegistryClient();

  const Reference& reference() const { return reference_; }
  // Finds the credentials, picks the scheme (HTTPS; plain HTTP when asked
  // for, or for a registry on this machine that does not speak TLS) and
  // checks that the registry answers /v2/, authenticating when it asks.
  Status Connect();
  // Whether the scheme picked is plain HTTP.
  bool plain() const { return base_.compare(0, 7, "http://") == 0; }

  Status HasBlob(const std::string& digest, uint64_t size, bool* present);
  // Bytes [first, first + length) of a blob into `sink` (to its end when
  // `length` is 0), following redirects. A registry that answers the range
  // with the whole blob is cut to the range: the bytes before `first` are
  // dropped (and counted in `*resent` when given), and the transfer ends
  // after `length` bytes.
  Status GetBlob(const std::string& digest, uint64_t first, uint64_t length,
                 const std::function<bool(const char*, size_t)>& sink, uint64_t* resent = nullptr);
  // A small blob in one request (POST, then PUT with its bytes).
  Status UploadSmallBlob(const std::string& digest, const std::string& bytes);
  // An upload in pieces: a session is started, told where it stands (the
  // bytes the registry holds of it; false when it is gone), given pieces
  // (PATCH with Content-Range) and closed with the digest (PUT). Each call
  // gives the location the next one goes to.
  Status StartUpload(std::string* location);
  Status UploadOffset(const std::string& location, uint64_t* received, bool* alive);
  Status UploadPiece(const std::string& location, uint64_t offset, std::string bytes, std::string* next);
  Status FinishUpload(const std::string& location, const std::string& digest);
  Status PutManifest(const std::string& target, const std::string& mediaType, const std::string& body);
  // The manifest under `target` (a tag or a digest), of any type this
  // client accepts; `*mediaType` is the type the registry gave.
  Status GetManifest(const std::string& target, std::string* body, std::string* mediaType);

 private:
  Status Send(HttpRequest request, HttpResponse* response);
  Status Authenticate(const HttpResponse& refused, bool* retry);
  Status FetchToken(const Challenge& challenge);
  Status Refused(const std::string& what, const HttpResponse& response) const;
  bool MaySendCredentials(const std::string& url) const;
  std::string BlobUrl(const std::string& digest) const;
  std::string Resolve(const std::string& location) const;
  Status Probe(HttpResponse* response);
  std::unique_ptr<HttpSession> TakeSession();
  void ReturnSession(std::unique_ptr<HttpSession> session);

  Reference reference_;
  ClientOptions options_;
  Credentials credentials_;
  std::string base_;  // scheme://host
  std::mutex mutex_;  // guards what follows
  std::string authorization_;  // the "Authorization: ..." header that works, once known
  std::string authorizationSource_;  // what it was made from, for a refusal
  std::vector<std::unique_ptr<HttpSession>> idle_;
};

// The status of an HTTP answer as a failure ("HEAD ...: HTTP 404 ...").
Status HttpFailure(const std::string& what, const HttpResponse& response);

}  // namespace pelorin::registry
