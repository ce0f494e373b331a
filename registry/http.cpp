/*
 * Runs one HTTP request at a time on a libcurl handle that is kept between requests. Perform
 * resets the handle, sets every option anew and then blocks in curl_easy_perform, during which
 * libcurl calls OnHeader, OnBody and OnRead with a Transfer that links them to the request and
 * response. The header callback has to record the status first, since the body callback uses it to
 * choose between the caller's sink and the kept body. A session holds no lock, so it belongs to
 * one thread at a time.
 */
#include "registry/http.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <curl/curl.h>

namespace pelorin::registry {
namespace {

// 262144 bytes. The type is long because curl_easy_setopt is variadic and reads a long for this
// option.
constexpr long kReceiveBuffer = 256L << 10;

// The state of one Perform call, living on its stack. bodyAt is the position in an in-memory body,
// while a file keeps its own. overflow lets Perform tell an oversized answer from a sink that
// stopped.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  std::ifstream file;
  size_t bodyAt = 0;
  bool overflow = false;
};

// libcurl passes one complete header line per call and takes any return value other than the
// line's length as an error, so ignored lines return it too. "Content-Length: 42\r\n" is stored as
// "content-length" with "42"; a repeated name keeps the last value.
size_t OnHeader(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  std::string line(data, size * count);
  // A new status line (after a redirect or a 100 Continue) starts a new set;
  // the body callback needs the status before the body comes.
  if (line.compare(0, 5, "HTTP/") == 0) {
    transfer->response->headers.clear();
    const size_t space = line.find(' ');
    // strtol stops at the first character that is not a digit, so "HTTP/1.1 206 Partial Content"
    // gives 206.
    transfer->response->status =
        space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
    return size * count;
  }
  const size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over here.
  if (colon == std::string::npos) return size * count;
  std::string name = line.substr(0, colon);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t start = colon + 1;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  size_t end = line.size();
  while (end > start && (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' ')) --end;
  transfer->response->headers[name] = line.substr(start, end - start);
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const size_t n = size * count;
  // The bodies of redirects and errors are kept, not handed to the sink.
  const long status = transfer->response->status;
  if (transfer->request->sink && status >= 200 && status < 300) {
    // Returning fewer bytes than were offered makes libcurl stop with CURLE_WRITE_ERROR, which
    // Perform reports as kDamaged.
    return transfer->request->sink(data, n) ? n : 0;
  }
  // Checked before appending, so the kept body never grows past the limit; a body of exactly
  // kMaxKeptBody bytes still fits.
  if (transfer->response->body.size() + n > kMaxKeptBody) {
    transfer->overflow = true;
    return 0;
  }
  transfer->response->body.append(data, n);
  return n;
}

// Supplies the request body piece by piece; a return of 0 tells libcurl that it is complete.
size_t OnRead(char* buffer, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  const size_t room = size * count;
  if (!transfer->request->bodyFile.empty()) {
    transfer->file.read(buffer, static_cast<std::streamsize>(room));
    // Reaching the end of the file sets eof and fail but not bad, so a short last piece is still
    // sent with its gcount, and only a real read error aborts.
    if (transfer->file.bad()) return CURL_READFUNC_ABORT;
    return static_cast<size_t>(transfer->file.gcount());
  }
  const std::string& body = transfer->request->body;
  // bodyAt never exceeds the body's size, so the subtraction cannot wrap, and it gives 0 once
  // everything has been sent.
  const size_t n = std::min(room, body.size() - transfer->bodyAt);
  std::memcpy(buffer, body.data() + transfer->bodyAt, n);
  transfer->bodyAt += n;
  return n;
}

std::string Describe(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != 0) text += std::string(" (") + detail + ")";
  return text;
}

}  // namespace

void InitializeHttp() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Works on bytes, so a UTF-8 character becomes several escapes. The colon in "sha256:ab" is 0x3A
// and gives "sha256%3Aab". The unsigned char keeps both table indexes within 0 to 15.
std::string EscapeUrl(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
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

// A handle that could not be created stays null, and Perform reports it, since a constructor has
// no status to return.
HttpSession::HttpSession(const TransportOptions& options) : options_(options) {
  InitializeHttp();
  curl_ = curl_easy_init();
}

HttpSession::~HttpSession() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Status HttpSession::Perform(const HttpRequest& request, HttpResponse* response) {
  CURL* curl = static_cast<CURL*>(curl_);
  if (curl == nullptr) return Failure(kNetwork, "libcurl could not start a session");
  *response = HttpResponse{};
  // A reset keeps the connection for the next request.
  curl_easy_reset(curl);
  Transfer transfer;
  transfer.request = &request;
  transfer.response = response;
  if (!request.bodyFile.empty()) {
    transfer.file.open(request.bodyFile, std::ios::binary);
    if (!transfer.file) return Failure(kNotFound, "cannot open " + request.bodyFile);
  }
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // Keeps libcurl from using signals for its timeouts, which would not work in a process where
  // several threads run transfers.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, request.allowHttpRedirects ? "http,https" : "https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options_.connectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options_.stallSeconds);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "pelorin");
  // Fewer, larger reads for the windows of chunks a mount fetches.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  if (!options_.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (request.followRedirects) {
    // Without this a 3xx is returned to the caller as an ordinary status. With it, a sixth
    // redirect fails the transfer as kNetwork.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  }
  if (!request.range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, request.range.c_str());
  if (!request.userPassword.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERPWD, request.userPassword.c_str());
  }
  const bool sendsBody = request.method == "PUT" || request.method == "POST";
  uint64_t bodySize = request.body.size();
  if (!request.bodyFile.empty()) {
    // The size is found by seeking to the end; the second seek is needed so that OnRead starts at
    // the first byte.
    transfer.file.seekg(0, std::ios::end);
    bodySize = static_cast<uint64_t>(transfer.file.tellg());
    transfer.file.seekg(0);
  }
  if (request.method == "HEAD") {
    // Makes the request a HEAD and keeps libcurl from waiting for a body that the Content-Length
    // announces but that never comes.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bodySize));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    // CURLOPT_UPLOAD on its own sends a PUT, so only POST needs its method named.
    if (request.method == "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "POST");
  }
  // libcurl does not copy this list, so it can be freed only after curl_easy_perform has returned.
  curl_slist* headers = nullptr;
  for (const std::string& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  // No "Expect: 100-continue" pause before a body.
  if (sendsBody) headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    // Tested first because an overflow also ends in CURLE_WRITE_ERROR and, for an error answer to
    // a request with a sink, would be blamed on the receiver.
    if (transfer.overflow) return Failure(kProtocol, request.url + ": answer too large");
    if (rc == CURLE_WRITE_ERROR && request.sink) {
      return Failure(kDamaged, request.url + ": transfer stopped by the receiver");
    }
    return Failure(kNetwork, request.url + ": " + Describe(rc, error));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response->status = status;
  return Ok();
}

}  // namespace pelorin::registry
