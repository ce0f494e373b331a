/*
 * Turns blob and manifest operations into HTTP requests that all pass through Send, which borrows
 * a session, adds the known authorization and answers a 401 by way of Authenticate and FetchToken.
 * A status below HTTP level comes back as a failure from Send, while an HTTP status is left in the
 * response for the calling operation to judge, usually through HttpFailure. The authorization and
 * the idle sessions are shared between threads under mutex_. The base address is not, so Connect,
 * which may change it, has to finish before other threads use the client.
 */
#include "registry/client.h"

#include <nlohmann/json.hpp>

namespace pelorin::registry {
namespace {

// Limits only what is kept for reuse, not how many requests run at once: a ninth session coming
// back is destroyed and its connection closed.
constexpr size_t kIdleSessions = 8;

// The registry's error text ({"errors":[{"code","message"}]}) when it gave one.
std::string ErrorText(const std::string& body) {
  // With exceptions turned off, a body that is not JSON (a proxy's HTML page, say) parses to a
  // discarded value, which fails the is_object test below and gives an empty text.
  const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object() || !json.contains("errors") || !json["errors"].is_array()) return {};
  std::string text;
  for (const nlohmann::json& error : json["errors"]) {
    if (!error.is_object()) continue;
    if (!text.empty()) text += "; ";
    // The keys are tested before they are read because operator[] on a const JSON object must not
    // be given a missing key. An entry with code DENIED and message "no access" becomes "DENIED:
    // no access", and further entries follow after "; ".
    if (error.contains("code") && error["code"].is_string()) text += error["code"].get<std::string>();
    if (error.contains("message") && error["message"].is_string()) {
      text += ": " + error["message"].get<std::string>();
    }
  }
  return text;
}

// Perform reports kNetwork when no usable HTTP exchange took place, whereas HttpFailure never
// gives that code, so a registry that answered with an error does not count as a transport
// failure.
bool IsTransportFailure(const Status& status) { return status.code == kNetwork; }

}  // namespace

// Statuses other than 401, 403 and 404 stay kProtocol, even a 2xx that the caller did not expect,
// such as a 200 where an upload needs 201.
Status HttpFailure(const std::string& what, const HttpResponse& response) {
  HRESULT code = kProtocol;
  if (response.status == 401 || response.status == 403) code = kAccessDenied;
  if (response.status == 404) code = kNotFound;
  std::string text = what + ": HTTP " + std::to_string(response.status);
  const std::string detail = ErrorText(response.body);
  if (!detail.empty()) text += " (" + detail + ")";
  return Failure(code, text);
}

// credentials_ is looked up from the member reference_, since the parameter has been moved from by
// then. This relies on reference_ being declared before credentials_ in the class.
RegistryClient::RegistryClient(Reference reference, ClientOptions options)
    : reference_(std::move(reference)), options_(std::move(options)),
      credentials_(FindCredentials(reference_.host)) {
  const bool plain = options_.insecure;
  base_ = (plain ? "http://" : "https://") + reference_.host;
}

RegistryClient::~RegistryClient() = default;

// Hands the caller sole ownership of a session, the most recently returned one first. The lock
// covers only the list, so a new session is built without holding up other threads.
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

// Callers return a session only after Perform succeeded. After a transport failure they let it go
// out of scope, so a broken connection does not reach the pool.
void RegistryClient::ReturnSession(std::unique_ptr<HttpSession> session) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.size() < kIdleSessions) idle_.push_back(std::move(session));
}

Status RegistryClient::Connect() {
  HttpRequest request;
  request.url = base_ + "/v2/";
  HttpResponse response;
  Status status = Send(request, &response);
  // A registry on this machine may speak plain HTTP only.
  if (IsTransportFailure(status) && !options_.insecure && IsLocalHost(reference_.host) &&
      options_.transport.caFile.empty()) {
    // The new base stays for the life of the client, so later requests use plain HTTP too. Only a
    // transport failure leads here: a registry that answered over HTTPS with an error keeps HTTPS,
    // as does a client given a CA file.
    base_ = "http://" + reference_.host;
    request.url = base_ + "/v2/";
    status = Send(request, &response);
  }
  if (!status.ok()) return status;
  if (response.status != 200) return HttpFailure("GET " + request.url, response);
  return Ok();
}

// Sends the request with the authorization known so far; a 401 is answered
// once, by the scheme the registry asks for.
Status RegistryClient::Send(HttpRequest request, HttpResponse* response) {
  // Each attempt starts again from the caller's own headers. Without this copy the second attempt
  // would carry the refused Authorization line as well as the new one.
  const std::vector<std::string> headers = request.headers;
  // A redirect may go to plain HTTP only if the registry itself is reached that way. It is worked
  // out for each call because Connect can change base_.
  request.allowHttpRedirects = base_.compare(0, 7, "http://") == 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    request.headers = headers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!authorization_.empty()) request.headers.push_back(authorization_);
    }
    std::unique_ptr<HttpSession> session = TakeSession();
    Status status = session->Perform(request, response);
    if (!status.ok()) return status;
    ReturnSession(std::move(session));
    // A second 401 is returned as a success with that status in the response, and the caller turns
    // it into kAccessDenied through HttpFailure.
    if (response->status != 401 || attempt == 1) return Ok();
    bool retry = false;
    if (!(status = Authenticate(*response, &retry)).ok()) return status;
    if (!retry) return Ok();
  }
  return Ok();
}

// Sets `*retry` only when authorization_ has been given a value worth another attempt. Ok without
// retry means there is nothing more to try, and the 401 goes to the caller as it is.
Status RegistryClient::Authenticate(const HttpResponse& refused, bool* retry) {
  *retry = false;
  auto header = refused.headers.find("www-authenticate");
  if (header == refused.headers.end()) return Ok();
  const Challenge challenge = ParseChallenge(header->second);
  if (challenge.scheme == "bearer") {
    // mutex_ must not be held here: FetchToken locks it itself, in TakeSession and when it stores
    // the token, and std::mutex cannot be locked twice by one thread.
    Status status = FetchToken(challenge);
    if (!status.ok()) return status;
    *retry = true;
    return Ok();
  }
  if (challenge.scheme == "basic" && credentials_.present()) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string basic =
        "Authorization: Basic " + Base64Encode(credentials_.user + ":" + credentials_.password);
    // Credentials refused once are refused again.
    if (authorization_ == basic) return Ok();
    authorization_ = basic;
    *retry = true;
    return Ok();
  }
  if (challenge.scheme == "basic") {
    return Failure(kAccessDenied, reference_.host + " asks for a user name and password (set PELORIN_REGISTRY_USER and PELORIN_REGISTRY_PASSWORD, or log in with docker)");
  }
  return Ok();
}

// The bearer-token flow: the token service named by the challenge gives a
// token for the scope (this repository, with the actions this client needs).
Status RegistryClient::FetchToken(const Challenge& challenge) {
  auto realm = challenge.parameters.find("realm");
  if (realm == challenge.parameters.end() || realm->second.empty()) {
    return Failure(kProtocol, reference_.host + ": a bearer challenge without a realm");
  }
  // A realm that already has a query is extended with "&", otherwise the query starts with "?".
  // With a service the result ends in "?service=S&scope=...", without one in "?scope=...".
  std::string url = realm->second + (realm->second.find('?') == std::string::npos ? "?" : "&");
  auto service = challenge.parameters.find("service");
  if (service != challenge.parameters.end()) url += "service=" + EscapeUrl(service->second) + "&";
  auto scope = challenge.parameters.find("scope");
  // The scope named by the challenge wins. Without one, a repository team/app with the default
  // actions gives "repository:team/app:pull".
  const std::string wanted = scope != challenge.parameters.end() && !scope->second.empty()
                                 ? scope->second
                                 : "repository:" + reference_.repository + ":" + options_.actions;
  url += "scope=" + EscapeUrl(wanted);
  HttpRequest request;
  request.url = url;
  request.followRedirects = true;
  if (credentials_.present()) request.userPassword = credentials_.user + ":" + credentials_.password;
  HttpResponse response;
  // The session is used directly rather than through Send, so the registry's Authorization header
  // is not sent to the token service, and a 401 from it cannot lead back into Authenticate.
  std::unique_ptr<HttpSession> session = TakeSession();
  Status status = session->Perform(request, &response);
  if (!status.ok()) return status;
  ReturnSession(std::move(session));
  if (response.status != 200) return HttpFailure("token from " + realm->second, response);
  const nlohmann::json json = nlohmann::json::parse(response.body, nullptr, false);
  std::string token;
  // Takes "token" first and falls back to "access_token" when the first is missing, not a string
  // or empty.
  for (const char* key : {"token", "access_token"}) {
    if (json.is_object() && json.contains(key) && json[key].is_string()) token = json[key];
    if (!token.empty()) break;
  }
  if (token.empty()) return Failure(kProtocol, "token from " + realm->second + ": no token in the answer");
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the token for all threads. Requests already under way keep the header they copied in
  // Send.
  authorization_ = "Authorization: Bearer " + token;
  return Ok();
}

std::string RegistryClient::BlobUrl(const std::string& digest) const {
  return base_ + "/v2/" + reference_.repository + "/blobs/" + digest;
}

// Upload locations may be absolute or relative to the registry.
std::string RegistryClient::Resolve(const std::string& location) const {
  // A full URL is used unchanged, "/v2/x" is put straight after the base, and "x" gets a slash
  // between.
  if (location.find("://") != std::string::npos) return location;
  if (!location.empty() && location[0] == '/') return base_ + location;
  return base_ + "/" + location;
}

Status RegistryClient::HasBlob(const std::string& digest, uint64_t size, bool* present) {
  *present = false;
  HttpRequest request;
  request.method = "HEAD";
  request.url = BlobUrl(digest);
  request.followRedirects = true;
  HttpResponse response;
  Status status = Send(request, &response);
  if (!status.ok()) return status;
  // Absence is an answer here, not an error: Ok with `*present` still false.
  if (response.status == 404) return Ok();
  if (response.status != 200) return HttpFailure("HEAD " + request.url, response);
  // OnHeader clears the headers at each new status line, so after a redirect this is the length
  // given by the final server. When the header is missing the size goes unchecked.
  auto length = response.headers.find("content-length");
  // A blob of another size under the same digest cannot be; trust neither.
  if (length != response.headers.end() && std::strtoull(length->second.c_str(), nullptr, 10) != size) {
    return Failure(kDamaged, "HEAD " + request.url + ": size " + length->second + ", expected " + std::to_string(size));
  }
  *present = true;
  return Ok();
}

Status RegistryClient::GetBlob(const std::string& digest, uint64_t first, uint64_t length,
                               const std::function<bool(const char*, size_t)>& sink) {
  HttpRequest request;
  request.url = BlobUrl(digest);
  request.followRedirects = true;
  // Both ends of an HTTP range are inclusive: first 200 and length 100 give "200-299". A length of
  // 0 sends no range, and `first` is then ignored.
  if (length != 0) request.range = std::to_string(first) + "-" + std::to_string(first + length - 1);
  HttpResponse response;
  uint64_t skipped = 0;
  // Reads response.status while the transfer is running, which works because OnHeader stores it
  // before the body arrives. With first 100 and pieces of 60 bytes, the first piece is dropped
  // whole, the second loses 40 bytes and passes on 20.
  request.sink = [&](const char* data, size_t size) {
    // A server that ignores the range answers 200 with the whole blob: the
    // bytes before `first` are dropped.
    if (length != 0 && response.status == 200 && skipped < first) {
      const uint64_t drop = std::min<uint64_t>(size, first - skipped);
      skipped += drop;
      data += drop;
      size -= static_cast<size_t>(drop);
    }
    // A piece that was dropped entirely must still return true, as false would end the transfer.
    return size == 0 || sink(data, size);
  };
  Status status = Send(request, &response);
  if (!status.ok()) return status;
  if (response.status != 200 && response.status != 206) return HttpFailure("GET " + request.url, response);
  return Ok();
}

// Works in two steps: a POST opens the upload and names its location, then a single PUT sends all
// the bytes there with the digest.
Status RegistryClient::UploadBlob(const std::string& digest, const std::string& path,
                                  const std::string& bytes) {
  HttpRequest start;
  start.method = "POST";
  start.url = base_ + "/v2/" + reference_.repository + "/blobs/uploads/";
  HttpResponse response;
  Status status = Send(start, &response);
  if (!status.ok()) return status;
  if (response.status != 202) return HttpFailure("POST " + start.url, response);
  auto location = response.headers.find("location");
  if (location == response.headers.end()) {
    return Failure(kProtocol, "POST " + start.url + ": no upload location");
  }
  // The location has to be used before the PUT, because Perform resets the response and so
  // invalidates the iterator.
  std::string url = Resolve(location->second);
  url += (url.find('?') == std::string::npos ? "?" : "&");
  url += "digest=" + EscapeUrl(digest);
  HttpRequest put;
  put.method = "PUT";
  put.url = url;
  put.headers = {"Content-Type: application/octet-stream"};
  // A non-empty path takes precedence over `bytes`. If the PUT is answered with a 401, the second
  // attempt opens the file again and sends it from the start.
  put.bodyFile = path;
  put.body = bytes;
  if (!(status = Send(put, &response)).ok()) return status;
  if (response.status != 201) return HttpFailure("PUT blob " + digest, response);
  return Ok();
}

// `target` goes into the URL unescaped, so it must already be a valid tag or digest.
Status RegistryClient::PutManifest(const std::string& target, const std::string& mediaType,
                                   const std::string& body) {
  HttpRequest request;
  request.method = "PUT";
  request.url = base_ + "/v2/" + reference_.repository + "/manifests/" + target;
  request.headers = {"Content-Type: " + mediaType};
  request.body = body;
  HttpResponse response;
  Status status = Send(request, &response);
  if (!status.ok()) return status;
  if (response.status != 201) return HttpFailure("PUT " + request.url, response);
  return Ok();
}

// The outputs are written only on a 200. `*digest` is what the registry's header claims, not
// computed from the body here, and is empty when the header is missing.
Status RegistryClient::GetManifest(const std::string& mediaType, std::string* body, std::string* digest) {
  HttpRequest request;
  request.url = base_ + "/v2/" + reference_.repository + "/manifests/" + reference_.Target();
  request.headers = {"Accept: " + mediaType};
  request.followRedirects = true;
  HttpResponse response;
  Status status = Send(request, &response);
  if (!status.ok()) return status;
  if (response.status != 200) return HttpFailure("GET " + request.url, response);
  *body = std::move(response.body);
  auto header = response.headers.find("docker-content-digest");
  *digest = header == response.headers.end() ? std::string() : header->second;
  return Ok();
}

}  // namespace pelorin::registry
