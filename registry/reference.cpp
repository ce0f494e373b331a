/*
 * Splits an image reference into host, repository and either tag or digest, and validates the
 * parts. ParseReference cuts at the first '/', then at '@' or the last ':', and checks host and
 * repository last, so that leftovers of an odd split are refused there. LooksLikeReference is a
 * quick guess without those checks: "localhost/App" passes it, yet its upper-case letter fails
 * ParseReference.
 */
#include "registry/reference.h"

#include <cctype>

namespace pelorin::registry {
namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsSeparator(char c) { return c == '.' || c == '_' || c == '-'; }

// [a-z0-9]+ ([._-]+ [a-z0-9]+)* per component, components joined by '/'.
bool ValidRepository(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  size_t start = 0;
  while (true) {
    size_t end = name.find('/', start);
    std::string component = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The empty test refuses "/a", "a/" and "a//b", and must come before front and back, which
    // need a character.
    if (component.empty() || !IsLowerAlnum(component.front()) || !IsLowerAlnum(component.back())) {
      return false;
    }
    for (char c : component) {
      if (!IsLowerAlnum(c) && !IsSeparator(c)) return false;
    }
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

bool ValidTag(const std::string& tag) {
  if (tag.empty() || tag.size() > 128) return false;
  // The cast is needed because isalnum is undefined for negative values, which bytes above 127
  // have where char is signed.
  if (!std::isalnum(static_cast<unsigned char>(tag[0])) && tag[0] != '_') return false;
  for (char c : tag) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

bool ValidDigest(const std::string& digest) {
  if (digest.size() != 7 + 64 || digest.compare(0, 7, "sha256:") != 0) return false;
  for (size_t i = 7; i < digest.size(); ++i) {
    const char c = digest[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ValidHost(const std::string& host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' &&
        c != '[' && c != ']') {
      return false;
    }
  }
  return true;
}

std::string HostName(const std::string& host) {
  // An IPv6 address holds colons itself, so it is cut after its bracket: "[::1]:5000" gives
  // "[::1]". Without a ']', npos + 1 wraps to 0 and the result is empty, which IsLocalHost does
  // not match.
  if (!host.empty() && host[0] == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

}  // namespace

std::string Reference::Text() const {
  return host + "/" + repository + (digest.empty() ? ":" + tag : "@" + digest);
}

bool IsLocalHost(const std::string& host) {
  const std::string name = HostName(host);
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

bool LooksLikeReference(const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos || slash == 0) return false;
  const std::string host = text.substr(0, slash);
  return host.find_first_of(".:") != std::string::npos || host == "localhost";
}

Status ParseReference(const std::string& text, Reference* out) {
  const Status bad = Failure(kBadReference, "not an image reference (HOST[:PORT]/REPOSITORY[:TAG]): " + text);
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return bad;
  Reference ref;
  ref.host = text.substr(0, slash);
  std::string rest = text.substr(slash + 1);
  const size_t at = rest.find('@');
  // '@' is looked for first because a digest holds a ':' too. A tag before it is not split off:
  // "app:1@sha256:..." leaves "app:1", which ValidRepository refuses.
  if (at != std::string::npos) {
    ref.digest = rest.substr(at + 1);
    rest.resize(at);
    if (!ValidDigest(ref.digest)) return bad;
  } else {
    const size_t colon = rest.rfind(':');
    // Only a ':' after the last '/' starts a tag. For "localhost:5000/team/app" the port went with
    // the host, so rest is "team/app" and the tag becomes "latest"; "app:" gives an empty tag and
    // is refused.
    if (colon != std::string::npos && rest.find('/', colon) == std::string::npos) {
      ref.tag = rest.substr(colon + 1);
      rest.resize(colon);
      if (!ValidTag(ref.tag)) return bad;
    } else {
      ref.tag = "latest";
    }
  }
  ref.repository = rest;
  if (!ValidHost(ref.host) || !ValidRepository(ref.repository)) return bad;
  *out = std::move(ref);
  return Ok();
}

}  // namespace pelorin::registry
