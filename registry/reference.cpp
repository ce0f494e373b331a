/*
 * Splits image references into host, repository, tag and digest, checking each piece before the
 * result is handed over, and escapes text for messages. LooksLikeReference only guesses from the
 * host part and the ending; ParseReference decides. Shown relies on PrintableSequence to tell what
 * may be printed as it stands, and escapes the rest byte by byte.
 */
#include "registry/reference.h"

#include <cctype>
#include <cstdint>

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
    // An empty component comes from a leading, trailing or doubled '/', and is tested first
    // because front and back need a character.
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
  // The cast matters: isalnum is undefined for a negative char, which bytes above 0x7F are where
  // char is signed.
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

// Drops the port. A bracketed IPv6 address has colons of its own, so "[::1]:5000" is cut after ']'
// and gives "[::1]", while "localhost:5000" is cut at the first ':'.
std::string HostName(const std::string& host) {
  if (!host.empty() && host[0] == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

// The length of the valid UTF-8 sequence at `at` that is not a control
// character (C1 included), or 0.
size_t PrintableSequence(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead >= 0x20 && lead < 0x7F) return 1;
  size_t length = 0;
  uint32_t point = 0;
  // Leads start at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    point = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0u) != 0x80u) return 0;
    // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0xC0 | 0x29 = 0xE9.
    point = (point << 6) | (byte(at + i) & 0x3Fu);
  }
  // Indexed by length, the smallest code point that needs that many bytes. E0 80 80 decodes to 0,
  // below 0x800, and is refused as overlong; surrogates are refused too.
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  if (point >= 0x80 && point <= 0x9F) return 0;
  return length;
}

}  // namespace

std::string Shown(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    // A backslash is escaped as well, so a literal "\x0a" in the text can't be mistaken for an
    // escaped newline.
    const size_t length = text[at] == '\\' ? 0 : PrintableSequence(text, at);
    if (length > 0) {
      out.append(text.substr(at, length));
      at += length;
      continue;
    }
    // Only one byte is consumed, so decoding starts afresh at the next and valid text after a bad
    // byte is still shown.
    const auto byte = static_cast<unsigned char>(text[at++]);
    out += "\\x";
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

std::string Reference::Text() const {
  std::string text = host + "/" + repository;
  if (!tag.empty()) text += ":" + tag;
  if (!digest.empty()) text += "@" + digest;
  return text;
}

bool IsLocalHost(const std::string& host) {
  const std::string name = HostName(host);
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

bool LooksLikeReference(const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos || slash == 0) return false;
  const std::string host = text.substr(0, slash);
  if (host.find_first_of(".:") == std::string::npos && host != "localhost") return false;
  const std::string suffix = ".zarn";
  const bool endsInZarn = text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
  // An ending in ".zarn" means a path unless the host part has a ':'.
  return !endsInZarn || host.find(':') != std::string::npos;
}

Status ParseReference(const std::string& text, Reference* out) {
  const Status bad = Failure(kBadReference, "not an image reference (HOST[:PORT]/REPOSITORY[:TAG][@DIGEST]): " + text);
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return bad;
  Reference ref;
  ref.host = text.substr(0, slash);
  std::string rest = text.substr(slash + 1);
  // The digest goes first, since its own ':' would otherwise be taken for the one before the tag.
  // "localhost:5000/app:v1@sha256:..." leaves "app:v1" here, then repository "app" and tag "v1".
  const size_t at = rest.find('@');
  if (at != std::string::npos) {
    ref.digest = rest.substr(at + 1);
    rest.resize(at);
    if (!ValidDigest(ref.digest)) return bad;
  }
  const size_t colon = rest.rfind(':');
  // A ':' with a '/' after it starts no tag; it stays in the repository, which ValidRepository
  // then refuses.
  if (colon != std::string::npos && rest.find('/', colon) == std::string::npos) {
    ref.tag = rest.substr(colon + 1);
    rest.resize(colon);
    if (!ValidTag(ref.tag)) return bad;
  } else if (ref.digest.empty()) {
    // Set only without a digest, so a reference by digest alone keeps an empty tag and Text adds
    // none.
    ref.tag = "latest";
  }
  ref.repository = rest;
  if (!ValidHost(ref.host) || !ValidRepository(ref.repository)) return bad;
  *out = std::move(ref);
  return Ok();
}

}  // namespace pelorin::registry
