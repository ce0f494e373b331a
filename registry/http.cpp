/*
 * Runs HTTP requests one after another on a single libcurl handle and turns each outcome into a
 * Status. Perform resets the handle, sets the options anew and points the callbacks at a Transfer
 * on its own stack, through which they fill the response, feed the request body and note why they
 * stopped. OnHeader has to record the status before OnBody runs, because OnBody picks between the
 * sink and the kept body by it. Once libcurl returns, FaultOf sorts its error code and Perform
 * words the failure.
 */
#include "registry/http.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace pelorin::registry {
namespace {

// 262144 bytes. The type is long because curl_easy_setopt takes variable arguments and reads this
// option as a long.
constexpr long kReceiveBuffer = 256L << 10;

// State shared by the callbacks during one request. The pointers are borrowed from Perform, whose
// arguments and options outlive the transfer.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  const TransportOptions* options = nullptr;
  // How much of the request body OnRead has handed out so far.
  size_t bodyAt = 0;
  // Tells a kept body that grew too large from a sink that said stop: libcurl reports both as
  // CURLE_WRITE_ERROR.
  bool overflow = false;
  bool cancelled = false;
};

// Called by libcurl with one header line at a time, not ended by a zero byte. Returning another
// count than the one given would end the transfer, so lines of no interest still return the full
// size.
size_t OnHeader(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  std::string line(data, size * count);
  // A new status line (after a redirect or a 100 Continue) starts a new set;
  // the body callback needs the status before the body comes.
  if (line.compare(0, 5, "HTTP/") == 0) {
    transfer->response->headers.clear();
    const size_t space = line.find(' ');
    // In "HTTP/1.1 206 Partial Content" the space is at 8; the number is read from 9 and stops at
    // the next space, giving 206.
    transfer->response->status =
        space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
    return size * count;
  }
  const size_t colon = line.find(':');
  // The blank line that ends a header set has no colon and is passed over here.
  if (colon == std::string::npos) return size * count;
  std::string name = line.substr(0, colon);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t start = colon + 1;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  size_t end = line.size();
  while (end > start && (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' ')) --end;
  // "Content-Length: 42\r\n" is stored as "content-length" with the value "42". A name that comes
  // twice keeps its last value.
  transfer->response->headers[name] = line.substr(start, end - start);
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const size_t n = size * count;
  // The bodies of redirects and errors are kept, not handed to the sink.
  const long status = transfer->response->status;
  if (transfer->request->sink && status >= 200 && status < 300) {
    // Returning 0 for a piece that has bytes makes libcurl stop with CURLE_WRITE_ERROR, which
    // becomes kReceiverStopped.
    return transfer->request->sink(data, n) ? n : 0;
  }
  // Checked before the append, so the kept body never grows past kMaxKeptBody, 16777216 bytes.
  if (transfer->response->body.size() + n > kMaxKeptBody) {
    transfer->overflow = true;
    return 0;
  }
  transfer->response->body.append(data, n);
  return n;
}

// Hands libcurl the next piece of the request body. A body of 100000 bytes with room for 65536
// goes out as 65536, then 34464; a return of 0 after that means the end.
size_t OnRead(char* buffer, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const size_t room = size * count;
  const std::string& body = transfer->request->body;
  const size_t n = std::min(room, body.size() - transfer->bodyAt);
  std::memcpy(buffer, body.data() + transfer->bodyAt, n);
  transfer->bodyAt += n;
  return n;
}

// libcurl calls this during the transfer even while no bytes move, so a stalled request can be
// stopped too. A nonzero return ends it with CURLE_ABORTED_BY_CALLBACK.
int OnProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(context);
  if (!transfer->request->interruptible || !transfer->options->cancelled) return 0;
  if (!transfer->options->cancelled()) return 0;
  transfer->cancelled = true;
  return 1;
}

// Adds the certificates of the CA file to those libcurl loaded from the
// system's store: a private CA is trusted beside the public ones.
CURLcode AddCaFile(CURL*, void* sslContext, void* caFile) {
  // The store still belongs to the SSL context and is not freed here. A file that cannot be loaded
  // fails the connection, and FaultOf counts that as a certificate fault.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  const char* path = static_cast<const std::string*>(caFile)->c_str();
  return store != nullptr && X509_STORE_load_file(store, path) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// The error buffer holds the more exact text when libcurl wrote one; an empty buffer falls back to
// the general text for the code.
std::string Describe(CURLcode code, const char* detail) {
  if (detail != nullptr && detail[0] != 0) return detail;
  return curl_easy_strerror(code);
}

TransportFault FaultOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFault::kConnect;
    case CURLE_SSL_CONNECT_ERROR:
      return TransportFault::kTlsHandshake;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return TransportFault::kCertificate;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFault::kStalled;
    case CURLE_ABORTED_BY_CALLBACK:
      return TransportFault::kCancelled;
    // A kept body over its limit arrives here too, which is why Perform tests overflow before it
    // looks at the fault.
    case CURLE_WRITE_ERROR:
      return TransportFault::kReceiverStopped;
    default:
      return TransportFault::kOther;
  }
}

// The system's store as OpenSSL's own tools find it: SSL_CERT_FILE and
// SSL_CERT_DIR when set, else libcurl's default.
void UseSystemStore(CURL* curl) {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* folder = std::getenv("SSL_CERT_DIR");
  // A variable set to nothing counts as unset, and libcurl's default stays in force.
  if (file != nullptr && file[0] != 0) curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  if (folder != nullptr && folder[0] != 0) curl_easy_setopt(curl, CURLOPT_CAPATH, folder);
}

}  // namespace

void InitializeHttp() {
  // Sessions may be constructed on several threads; call_once lets one do the setup while the
  // others wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "a/b c" becomes "a%2Fb%20c". The slash is escaped as well, so this is for one component, not a
// whole URL.
std::string EscapeUrl(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned: 0xC3 gives the digits C and 3, where a negative char would
  // index outside kHex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

HttpSession::HttpSession(const TransportOptions& options) : options_(options) {
  InitializeHttp();
  // This can yield null. A constructor has no Status to return, so Perform reports it.
  curl_ = curl_easy_init();
}

HttpSession::~HttpSession() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

// The handle serves one request at a time, so a session must not be used by two threads at once.
// The handle keeps pointers to the locals below until the next reset, which comes before any new
// use.
Status HttpSession::Perform(const HttpRequest& request, HttpResponse* response) {
  CURL* curl = static_cast<CURL*>(curl_);
  if (curl == nullptr) return Failure(kNetwork, "libcurl could not start a session");
  *response = HttpResponse{};
  // A reset keeps the connection for the next request.
  curl_easy_reset(curl);
  Transfer transfer;
  transfer.request = &request;
  transfer.response = response;
  transfer.options = &options_;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, request.allowHttpRedirects ? "http,https" : "https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options_.connectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options_.minimumRate);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options_.stallSeconds);
  // Progress calls are off by default; without this OnProgress would not run and cancelling would
  // have no effect.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "pelorin");
  // Fewer, larger reads for the windows of chunks a mount fetches.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  UseSystemStore(curl);
  if (!options_.caFile.empty()) {
    // A store of its own per handle: the certificates added are this
    // session's alone.
    curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // Runs when a new TLS connection is set up, after libcurl has loaded its own certificates; a
    // reused connection does not call it. The pointer to caFile stays valid as long as the
    // session.
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddCaFile);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &options_.caFile);
  }
  if (options_.insecure) {
    // The certificate chain and the host name are separate checks, so both have to be turned off.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (request.followRedirects) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  }
  if (!request.range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, request.range.c_str());
  if (!request.userPassword.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERPWD, request.userPassword.c_str());
  }
  const bool sendsBody = request.method == "PUT" || request.method == "POST" || request.method == "PATCH";
  if (request.method == "HEAD") {
    // NOBODY makes the request a HEAD and tells libcurl to expect no body; changing only the
    // method word would leave it waiting for one.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    // An upload is a PUT to libcurl, so POST and PATCH put their own word in its place below. The
    // known size lets it send a Content-Length.
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    if (request.method != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_slist* headers = nullptr;
  for (const std::string& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  // No "Expect: 100-continue" pause before a body.
  if (sendsBody) headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(curl);
  // libcurl does not copy the list, so it can be freed only after the transfer.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    response->fault = FaultOf(rc);
    if (transfer.overflow) return Failure(kProtocol, request.url + ": answer too large");
    switch (response->fault) {
      case TransportFault::kReceiverStopped:
        return Failure(kDamaged, request.url + ": transfer stopped by the receiver");
      case TransportFault::kCancelled:
        return Failure(kCancelled, request.url + ": interrupted");
      case TransportFault::kStalled:
        return Failure(kTimedOut, request.url + ": the registry stalled: less than " +
                                      std::to_string(options_.minimumRate) + " bytes a second for " +
                                      std::to_string(options_.stallSeconds) + " s (" + Describe(rc, error) + ")");
      case TransportFault::kCertificate:
        return Failure(kNetwork, request.url + ": the TLS certificate is not trusted: " + Describe(rc, error) +
                                     " (--ca-file PEM trusts a CA beside the system's; --insecure skips the check)");
      default:
        return Failure(kNetwork, request.url + ": " + Describe(rc, error));
    }
  }
  long status = 0;
  // Asked of libcurl after the transfer, this is the status of the last response, past any
  // redirects.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response->status = status;
  return Ok();
}

}  // namespace pelorin::registry
