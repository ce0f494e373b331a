/*
 * Builds the HTTP requests of the registry protocol for one repository and turns the answers into
 * a Status. Connect comes first, because it settles the credentials and base URL that the other
 * calls read without a lock. Each operation fills an HttpRequest, hands it to Send and judges the
 * final HTTP status itself. Send borrows a session, adds the shared authorization header and, on a
 * 401, lets Authenticate build a Basic header or fetch a token before one more try. The mutex
 * covers that header and the idle sessions, and is not held during a transfer. In a piecewise
 * upload, each location returned is the input of the next call.
 */
#include "registry/client.h"

#include <nlohmann/json.hpp>

#include "registry/manifest.h"

namespace pelorin::registry {
namespace {

// Limits what is kept for reuse, not how many requests run at once: with ten finishing together,
// ten sessions exist and up to eight stay.
constexpr size_t kIdleSessions = 8;
// What Go's TLS server answers a plain HTTP request with.
constexpr long kPlainToTlsStatus = 400;

// The registry's error text ({"errors":[{"code","message"}]}) when it gave one.
std::string ErrorText(const std::string& body) {
  // With exceptions turned off, a body that is not JSON (a proxy's HTML page, say) parses to a
  // discarded value. That is not an object, so the result is empty and HttpFailure reports the
  // bare status.
  const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object() || !json.contains("errors") || !json["errors"].is_array()) return {};
  std::string text;
  for (const nlohmann::json& error : json["errors"]) {
    if (!error.is_object()) continue;
    // Joins several errors into one line: code A with message x, then code B alone, give "A: x;
    // B".
    if (!text.empty()) text += "; ";
    if (error.contains("code") && error["code"].is_string()) text += error["code"].get<std::string>();
    if (error.contains("message") && error["message"].is_string()) {
      text += ": " + error["message"].get<std::string>();
    }
  }
  return Shown(text);
}

bool IsHttps(const std::string& url) { return url.compare(0, 8, "https://") == 0; }

// Upload locations and token realms may already carry a query: "/up/1?state=x" gets "&digest=...",
// while "/up/1" gets "?digest=...".
std::string WithQuery(const std::string& url, const std::string& query) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

}  // namespace

// Callers can branch on the code: 401 and 403 become kAccessDenied, 404 becomes kNotFound, and the
// rest kProtocol. The text reads like "GET URL: HTTP 404 (CODE: message)", without the parentheses
// when the body held no error list.
Status HttpFailure(const std::string& what, const HttpResponse& response) {
  HRESULT code = kProtocol;
  if (response.status == 401 || response.status == 403) code = kAccessDenied;
  if (response.status == 404) code = kNotFound;
  std::string text = what + ": HTTP " + std::to_string(response.status);
  const std::string detail = ErrorText(response.body);
  if (!detail.empty()) text += " (" + detail + ")";
  return Failure(code, text);
}

// The scheme chosen here is provisional: Connect may still change base_ to plain HTTP for a
// registry on this machine.
RegistryClient::RegistryClient(Reference reference, ClientOptions options)
    : reference_(std::move(reference)), options_(std::move(options)) {
  base_ = (options_.plainHttp ? "http://" : "https://") + reference_.host;
}

RegistryClient::~RegistryClient() = default;

// Takes the session returned last, or makes a new one when none is idle, so a caller does not wait
// for another thread's transfer. The new session is built after the lock is released.
std::unique_ptr<HttpSession> RegistryClient::TakeSession() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<HttpSession> session = std::move(idle_.back());
      idle_.pop_back();
      return session;
    }
  }
  return std::make_unique<HttpSession>(options_.transport);
}

// Called only after a transfer that succeeded. A session whose Perform failed is destroyed by its
// owner instead, so a connection in an unknown state is not reused.
void RegistryClient::ReturnSession(std::unique_ptr<HttpSession> session) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.size() < kIdleSessions) idle_.push_back(std::move(session));
}

// Anything but 200 is a failure, yet `*response` stays filled in: Connect reads its fault and
// status to decide whether plain HTTP is worth a try.
Status RegistryClient::Probe(HttpResponse* response) {
  HttpRequest request;
  request.url = base_ + "/v2/";
  Status status = Send(request, response);
  if (!status.ok()) return status;
  if (response->status != 200) return HttpFailure("GET " + request.url, *response);
  return Ok();
}

// Writes credentials_ and base_ without the lock, so it must return before other threads use the
// client.
Status RegistryClient::Connect() {
  if (options_.credentials) {
    credentials_ = *options_.credentials;
  } else {
    Status found = FindCredentials(reference_.host, reference_.repository, &credentials_);
    if (!found.ok()) return found;
  }
  HttpResponse response;
  Status status = Probe(&response);
  // A registry on this machine may speak plain HTTP only; one whose TLS
  // handshake failed otherwise (a certificate) is not asked again in clear.
  if (!status.ok() && !options_.plainHttp && response.fault == TransportFault::kTlsHandshake &&
      IsLocalHost(reference_.host)) {
    // The TLS failure is kept because it is the more useful one to report if plain HTTP gets
    // nowhere either. In that case base_ goes back to HTTPS; with other answers, even a refusal,
    // the plain scheme stays and the second probe's status is returned.
    const Status tls = status;
    base_ = "http://" + reference_.host;
    HttpResponse plain;
    status = Probe(&plain);
    if (plain.fault != TransportFault::kNone || plain.status == kPlainToTlsStatus) {
      base_ = "https://" + reference_.host;
      return tls;
    }
  }
  return status;
}

// Tests the user's option rather than plain(): when Connect falls back to HTTP by itself for a
// local registry, that does not permit sending a password in clear.
bool RegistryClient::MaySendCredentials(const std::string& url) const {
  return IsHttps(url) || options_.plainHttp;
}

// Sends the request with the authorization known so far; a 401 is answered
// once, by the scheme the registry asks for, and a second one is a failure
// that says what was sent.
Status RegistryClient::Send(HttpRequest request, HttpResponse* response) {
  // Each attempt starts again from the caller's own headers. Without this copy, the second try
  // would carry the refused authorization next to the new one.
  const std::vector<std::string> headers = request.headers;
  request.allowHttpRedirects = plain();
  for (int attempt = 0; attempt < 2; ++attempt) {
    request.headers = headers;
    {
      // Held only to copy the header. Another thread may replace it while this request is under
      // way, which affects later attempts only.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!authorization_.empty()) request.headers.push_back(authorization_);
    }
    std::unique_ptr<HttpSession> session = TakeSession();
    Status status = session->Perform(request, response);
    if (!status.ok()) return status;
    // Given back before authentication, so that FetchToken can take a session from the pool while
    // this call waits for it.
    ReturnSession(std::move(session));
    if (response->status != 401) return Ok();
    if (attempt == 1) return Refused(request.method + " " + request.url, *response);
    bool retry = false;
    if (!(status = Authenticate(*response, &retry)).ok()) return status;
    // No new authorization could be made, so repeating the request would only bring the same 401.
    if (!retry) return Refused(request.method + " " + request.url, *response);
  }
  return Ok();
}

// Separates three cases for the user: an authorization was made and refused; credentials exist but
// were not used, as when the 401 names no scheme handled here; or there were none to send.
Status RegistryClient::Refused(const std::string& what, const HttpResponse& response) const {
  Status status = HttpFailure(what, response);
  if (!authorizationSource_.empty()) {
    status.message += ": the registry refused " + authorizationSource_;
  } else if (credentials_.present()) {
    status.message += ": the credentials of user '" + credentials_.user + "' from " + credentials_.source +
                      " were not sent";
  } else {
    status.message += ": no credentials were sent (none found for " + reference_.host +
                      "; `pelorin login " + reference_.host + "` stores some)";
  }
  return status;
}

// An Ok result with `*retry` false means that there is nothing new to try, and Send then words the
// refusal. A failure is returned where this method knows a more exact reason, such as a missing
// password.
Status RegistryClient::Authenticate(const HttpResponse& refused, bool* retry) {
  *retry = false;
  auto header = refused.headers.find("www-authenticate");
  if (header == refused.headers.end()) return Ok();
  const Challenge challenge = ParseChallenge(header->second);
  if (challenge.scheme == "bearer") {
    // A token is fetched even if one was already in use, so a request refused because its token
    // ran out goes through with a fresh one.
    Status status = FetchToken(challenge);
    if (!status.ok()) return status;
    *retry = true;
    return Ok();
  }
  if (challenge.scheme != "basic") return Ok();
  if (!credentials_.present()) {
    return Failure(kAccessDenied, reference_.host + " asks for a user name and password, and none was found (`pelorin login " +
                                      reference_.host + "`, an auth file of podman, skopeo or docker, or PELORIN_REGISTRY_USER and PELORIN_REGISTRY_PASSWORD)");
  }
  // Basic credentials go to the registry itself, hence the check on base_; in the bearer flow it
  // is the realm's URL that counts.
  if (!MaySendCredentials(base_)) {
    return Failure(kAccessDenied, reference_.host + " asks for a password over plain HTTP: the credentials of user '" +
                                      credentials_.user + "' from " + credentials_.source +
                                      " are sent in clear only with --plain-http");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string basic = "Authorization: Basic " + Base64Encode(credentials_.user + ":" + credentials_.password);
  // Credentials refused once are refused again.
  if (authorization_ == basic) return Ok();
  authorization_ = basic;
  authorizationSource_ = "the credentials of user '" + credentials_.user + "' from " + credentials_.source;
  *retry = true;
  return Ok();
}

// The bearer-token flow: the token service named by the challenge gives a
// token for the scope (this repository, with the actions this client needs).
// The user's credentials go to it only over HTTPS (or plain HTTP when the
// user asked for it); without them it may still give an anonymous token.
Status RegistryClient::FetchToken(const Challenge& challenge) {
  // The realm is the address of the token service, so without it there is nowhere to ask.
  auto realm = challenge.parameters.find("realm");
  if (realm == challenge.parameters.end() || realm->second.empty()) {
    return Failure(kProtocol, reference_.host + ": a bearer challenge without a realm");
  }
  const std::string& realmUrl = realm->second;
  if (realmUrl.compare(0, 8, "https://") != 0 && realmUrl.compare(0, 7, "http://") != 0) {
    return Failure(kProtocol, reference_.host + ": a bearer realm that is not an HTTP URL: " + Shown(realmUrl));
  }
  std::string query;
  auto service = challenge.parameters.find("service");
  if (service != challenge.parameters.end()) query += "service=" + EscapeUrl(service->second) + "&";
  // A scope named by the challenge wins. Otherwise one is built from the repository and actions,
  // such as "repository:team/app:pull".
  auto scope = challenge.parameters.find("scope");
  // A login asks for no repository: the token only proves the credentials.
  const std::string wanted = scope != challenge.parameters.end() && !scope->second.empty() ? scope->second
                             : reference_.repository.empty()
                                 ? std::string()
                                 : "repository:" + reference_.repository + ":" + options_.actions;
  if (!wanted.empty()) query += "scope=" + EscapeUrl(wanted);
  // The service part already ends in "&" but the scope part does not, so a separator is added only
  // after a scope: "service=s&account=u", but "service=s&scope=x&account=u".
  if (credentials_.present() && !credentials_.user.empty()) {
    query += std::string(wanted.empty() ? "" : "&") + "account=" + EscapeUrl(credentials_.user);
  }
  HttpRequest request;
  request.url = WithQuery(realmUrl, query);
  request.followRedirects = true;
  // Uses the option and not plain(), like MaySendCredentials: the automatic fallback for a local
  // registry does not extend to the token service.
  request.allowHttpRedirects = options_.plainHttp;
  // The request is still made when credentials are withheld, since an anonymous token may be
  // enough for a public repository. The flag is kept to explain a refusal below.
  const bool withheld = credentials_.present() && !MaySendCredentials(realmUrl);
  std::string source;
  if (credentials_.present() && !withheld) {
    request.userPassword = credentials_.user + ":" + credentials_.password;
    source = "the credentials of user '" + credentials_.user + "' from " + credentials_.source;
  }
  HttpResponse response;
  // Performed directly and not through Send, which would add the registry's authorization header
  // to a request for another service and answer a 401 from it by coming back here.
  std::unique_ptr<HttpSession> session = TakeSession();
  Status status = session->Perform(request, &response);
  if (!status.ok()) return status;
  ReturnSession(std::move(session));
  if (response.status != 200) {
    Status refused = HttpFailure("token from " + Shown(realmUrl), response);
    if (withheld) {
      refused.message += ": the token service is plain HTTP, so the credentials of user '" + credentials_.user +
                         "' from " + credentials_.source + " were not sent (--plain-http sends them)";
    } else if (!source.empty()) {
      refused.message += ": it refused " + source;
    } else {
      refused.message += ": no credentials were sent (none found for " + reference_.host + ")";
    }
    return refused;
  }
  const nlohmann::json json = nlohmann::json::parse(response.body, nullptr, false);
  std::string token;
  // Token services use either name. The second is read only when the first is absent, not a string
  // or empty; an answer that is not a JSON object leaves the token empty and fails below.
  for (const char* key : {"token", "access_token"}) {
    if (json.is_object() && json.contains(key) && json[key].is_string()) token = json[key];
    if (!token.empty()) break;
  }
  if (token.empty()) return Failure(kProtocol, "token from " + Shown(realmUrl) + ": no token in the answer");
  // Locked only now, after the transfer. Threads refused at the same time may each fetch a token;
  // the last one stored is used from then on.
  std::lock_guard<std::mutex> lock(mutex_);
  authorization_ = "Authorization: Bearer " + token;
  // Remembered for Refused, which names it if the registry turns this token down.
  authorizationSource_ = source.empty() ? "an anonymous token from " + Shown(realmUrl)
                                        : "a token from " + Shown(realmUrl) + " for " + source;
  return Ok();
}

std::string RegistryClient::BlobUrl(const std::string& digest) const {
  return base_ + "/v2/" + reference_.repository + "/blobs/" + digest;
}

// Upload locations may be absolute or relative to the registry.
std::string RegistryClient::Resolve(const std::string& location) const {
  if (location.find("://") != std::string::npos) return location;
  if (!location.empty() && location[0] == '/') return base_ + location;
  return base_ + "/" + location;
}

// A missing blob is an Ok result with `*present` false; a failure means that the question was not
// answered, so callers must check the status first.
Status RegistryClient::HasBlob(const std::string& digest, uint64_t size, bool* present) {
  *present = false;
  HttpRequest request;
  request.method = "HEAD";
  request.url = BlobUrl(digest);
  request.followRedirects = true;
  HttpResponse response;
  Status status = Send(request, &response);
  if (!status.ok()) return status;
  if (response.status == 404) return Ok();
  if (response.status != 200) return HttpFailure("HEAD " + request.url, response);
  // An answer without a length is accepted on its 200 alone.
  auto length = response.headers.find("content-length");
  // A blob of another size under the same digest cannot be; trust neither.
  if (length != response.headers.end() && std::strtoull(length->second.c_str(), nullptr, 10) != size) {
    return Failure(kDamaged, "HEAD " + request.url + ": size " + Shown(length->second) + ", expected " +
                                 std::to_string(size));
  }
  *present = true;
  return Ok();
}

Status RegistryClient::GetBlob(const std::string& digest, uint64_t first, uint64_t length,
                               const std::function<bool(const char*, size_t)>& sink, uint64_t* resent) {
  HttpRequest request;
  request.url = BlobUrl(digest);
  request.followRedirects = true;
  // HTTP ranges include their last byte: `first` 100 with `length` 50 asks for "100-149". When
  // both are 0 no range is sent and a 200 is the normal answer.
  if (length != 0) {
    request.range = std::to_string(first) + "-" + std::to_string(first + length - 1);
  } else if (first != 0) {
    request.range = std::to_string(first) + "-";
  }
  HttpResponse response;
  // The callback below changes these by reference while Send runs, so they live in this frame
  // until the transfer is over.
  uint64_t skipped = 0, delivered = 0;
  bool enough = false;
  request.sink = [&](const char* data, size_t size) {
    // A registry (or a proxy) that ignores the range answers 200 with the
    // whole blob: it is cut to the range asked for.
    const bool whole = response.status == 200 && !request.range.empty();
    // For bytes 100 to 149 of a whole blob arriving in pieces of 80, the first piece is dropped
    // entirely. The second loses 20 bytes and is cut from 60 to 50, which completes the range;
    // `*resent` has then grown by 100.
    if (whole && skipped < first) {
      const uint64_t drop = std::min<uint64_t>(size, first - skipped);
      skipped += drop;
      if (resent != nullptr) *resent += drop;
      data += drop;
      size -= static_cast<size_t>(drop);
    }
    if (whole && length != 0 && size > length - delivered) size = static_cast<size_t>(length - delivered);
    delivered += size;
    if (size != 0 && !sink(data, size)) return false;
    // Returning false stops the transfer, so the rest of a large blob is not downloaded. `enough`
    // tells this stop from one made by the caller's own sink.
    if (whole && length != 0 && delivered == length) {
      enough = true;
      return false;
    }
    return true;
  };
  Status status = Send(request, &response);
  // Perform reports the deliberate stop as a failure, which is turned into success here. When the
  // caller's sink refused data, `enough` is false and the failure is passed on.
  if (!status.ok() && enough && response.fault == TransportFault::kReceiverStopped) return Ok();
  if (!status.ok()) return status;
  if (response.status != 200 && response.status != 206) return HttpFailure("GET " + request.url, response);
  return Ok();
}

// Opens an upload session with an empty POST. The location is made absolute here, so later calls
// can use it as a URL directly.
Status RegistryClient::StartUpload(std::string* location) {
  HttpRequest start;
  start.method = "POST";
  start.url = base_ + "/v2/" + reference_.repository + "/blobs/uploads/";
  HttpResponse response;
  Status status = Send(start, &response);
  if (!status.ok()) return status;
  if (response.status != 202) return HttpFailure("POST " + start.url, response);
  auto found = response.headers.find("location");
  if (found == response.headers.end()) return Failure(kProtocol, "POST " + start.url + ": no upload location");
  *location = Resolve(found->second);
  return Ok();
}

// Ok with `*alive` false tells the caller to start a new upload; a failure means that the state
// could not be learned. An answer without a readable range also counts as not alive, because there
// is no offset to resume from.
Status RegistryClient::UploadOffset(const std::string& location, uint64_t* received, bool* alive) {
  *received = 0;
  *alive = false;
  HttpRequest request;
  request.url = location;
  HttpResponse response;
  Status status = Send(request, &response);
  // Access denied by Send, after a second 401 for instance, is treated as a lost session and not
  // as an error. A 403 answered to this request passes Send as an ordinary response and fails
  // below.
  if (!status.ok() && status.code != kAccessDenied) return status;
  if (!status.ok() || response.status == 404 || response.status == 400) return Ok();
  if (response.status != 204 && response.status != 200) return HttpFailure("GET upload", response);
  auto range = response.headers.find("range");
  if (range == response.headers.end()) return Ok();
  // "0-LAST": the bytes held, LAST + 1 of them ("0-0" for none).
  const std::string& text = range->second;
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return Ok();
  // The range includes its last byte: "0-1023" means 1024 bytes held, so the next piece starts at
  // offset 1024.
  const uint64_t last = std::strtoull(text.c_str() + dash + 1, nullptr, 10);
  *received = last == 0 ? 0 : last + 1;
  *alive = true;
  return Ok();
}

// `bytes` must not be empty, because the inclusive Content-Range cannot express an empty piece:
// 500 bytes at offset 1000 are sent as "1000-1499". The header is built before the bytes are moved
// into the body, while their size is still known.
Status RegistryClient::UploadPiece(const std::string& location, uint64_t offset, std::string bytes,
                                   std::string* next) {
  HttpRequest request;
  request.method = "PATCH";
  request.url = location;
  request.headers = {"Content-Type: application/octet-stream",
                     "Content-Range: " + std::to_string(offset) + "-" + std::to_string(offset + bytes.size() - 1)};
  request.body = std::move(bytes);
  request.interruptible = false;
  HttpResponse response;
  Status status = Send(std::move(request), &response);
  if (!status.ok()) return status;
  if (response.status != 202) return HttpFailure("PATCH upload at " + std::to_string(offset), response);
  // The registry may change the location with every piece, so the next call must use the new one
  // and not the one just used.
  auto found = response.headers.find("location");
  if (found == response.headers.end()) return Failure(kProtocol, "PATCH upload: no location for the next piece");
  *next = Resolve(found->second);
  return Ok();
}

// Sends no data of its own: the pieces are already there, and the digest in the query names the
// blob they form. `location` must be the one given by the last piece.
Status RegistryClient::FinishUpload(const std::string& location, const std::string& digest) {
  HttpRequest put;
  put.method = "PUT";
  put.url = WithQuery(location, "digest=" + EscapeUrl(digest));
  put.headers = {"Content-Type: application/octet-stream"};
  put.interruptible = false;
  HttpResponse response;
  Status status = Send(put, &response);
  if (!status.ok()) return status;
  if (response.status != 201) return HttpFailure("PUT blob " + digest, response);
  return Ok();
}

// Skips the PATCH step by putting all the bytes in the closing PUT, which saves a request but
// holds the whole blob in memory.
Status RegistryClient::UploadSmallBlob(const std::string& digest, const std::string& bytes) {
  std::string location;
  Status status = StartUpload(&location);
  if (!status.ok()) return status;
  HttpRequest put;
  put.method = "PUT";
  put.url = WithQuery(location, "digest=" + EscapeUrl(digest));
  put.headers = {"Content-Type: application/octet-stream"};
  put.body = bytes;
  put.interruptible = false;
  HttpResponse response;
  if (!(status = Send(put, &response)).ok()) return status;
  if (response.status != 201) return HttpFailure("PUT blob " + digest, response);
  return Ok();
}

// The body goes out exactly as given. A manifest's digest covers its bytes, so formatting it again
// on the way would change its identity.
Status RegistryClient::PutManifest(const std::string& target, const std::string& mediaType,
                                   const std::string& body) {
  HttpRequest request;
  request.method = "PUT";
  request.url = base_ + "/v2/" + reference_.repository + "/manifests/" + target;
  request.headers = {"Content-Type: " + mediaType};
  request.body = body;
  request.interruptible = false;
  HttpResponse response;
  Status status = Send(request, &response);
  if (!status.ok()) return status;
  if (response.status != 201) return HttpFailure("PUT " + request.url, response);
  return Ok();
}

// The outputs are written only after a 200, so a failure leaves the caller's strings as they were.
// The media type is passed on as the registry wrote it, or empty when the header is missing.
Status RegistryClient::GetManifest(const std::string& target, std::string* body, std::string* mediaType) {
  HttpRequest request;
  request.url = base_ + "/v2/" + reference_.repository + "/manifests/" + target;
  request.headers = {std::string("Accept: ") + kAcceptedManifestTypes};
  request.followRedirects = true;
  HttpResponse response;
  Status status = Send(request, &response);
  if (!status.ok()) return status;
  if (response.status != 200) return HttpFailure("GET " + request.url, response);
  *body = std::move(response.body);
  auto type = response.headers.find("content-type");
  *mediaType = type == response.headers.end() ? std::string() : type->second;
  return Ok();
}

}  // namespace pelorin::registry
