/*
 * Finds the login to send to a registry and takes apart the challenge it answers with; base64 goes
 * through OpenSSL's EVP block functions. FindCredentials tries one source after another, and a
 * missing or malformed one yields empty Credentials rather than an error, so callers must test
 * present(). No state is kept, so each lookup reads its sources afresh.
 */
#include "registry/auth.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace pelorin::registry {
namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string DockerConfigPath() {
  const std::string folder = Environment("DOCKER_CONFIG");
  if (!folder.empty()) return folder + "/config.json";
  const std::string home = Environment("HOME");
  return home.empty() ? std::string() : home + "/.docker/config.json";
}

// Prefers auth, the base64 of user:password, and falls back to the separate fields when it is
// absent, does not decode or has no colon. Each contains() must come before its [], because entry
// is const and reading an absent key there is undefined.
Credentials FromAuthEntry(const nlohmann::json& entry) {
  Credentials found;
  if (!entry.is_object()) return found;
  if (entry.contains("auth") && entry["auth"].is_string()) {
    std::string pair;
    if (Base64Decode(entry["auth"].get<std::string>(), &pair)) {
      // The first colon splits, so a password may hold colons: a:b:c gives user a and password
      // b:c.
      const size_t colon = pair.find(':');
      if (colon != std::string::npos) {
        found.user = pair.substr(0, colon);
        found.password = pair.substr(colon + 1);
        return found;
      }
    }
  }
  if (entry.contains("username") && entry["username"].is_string()) found.user = entry["username"];
  if (entry.contains("password") && entry["password"].is_string()) found.password = entry["password"];
  return found;
}

}  // namespace

Credentials FindCredentials(const std::string& host) {
  Credentials fromEnvironment{Environment("PELORIN_REGISTRY_USER"), Environment("PELORIN_REGISTRY_PASSWORD")};
  // One variable alone ends the search here, since present() needs only a user or a password.
  if (fromEnvironment.present()) return fromEnvironment;
  const std::string path = DockerConfigPath();
  if (path.empty()) return {};
  std::ifstream in(path);
  if (!in) return {};
  // With exceptions off, text that does not parse gives a discarded value, which the is_object()
  // test below turns away.
  const nlohmann::json config = nlohmann::json::parse(in, nullptr, false);
  if (!config.is_object() || !config.contains("auths") || !config["auths"].is_object()) return {};
  const nlohmann::json& auths = config["auths"];
  // Docker writes the key as the host, or as a URL of it.
  for (const std::string& key : {host, "https://" + host, "http://" + host, "https://" + host + "/v1/",
                                 "https://" + host + "/v2/"}) {
    if (auths.contains(key)) {
      Credentials found = FromAuthEntry(auths[key]);
      // An entry without a login does not end the search; the next spelling of the key is tried.
      if (found.present()) return found;
    }
  }
  return {};
}

// Scheme param="value", param=value, ...
Challenge ParseChallenge(const std::string& header) {
  Challenge challenge;
  size_t at = 0;
  while (at < header.size() && header[at] != ' ') {
    challenge.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(header[at]))));
    ++at;
  }
  // Commas separate only outside quotes: Bearer realm="a,b",service=x gives realm a,b and service
  // x. Names are lower-cased, values keep their case.
  while (at < header.size()) {
    while (at < header.size() && (header[at] == ' ' || header[at] == ',')) ++at;
    const size_t equals = header.find('=', at);
    if (equals == std::string::npos) break;
    std::string name = header.substr(at, equals - at);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    at = equals + 1;
    std::string value;
    if (at < header.size() && header[at] == '"') {
      ++at;
      while (at < header.size() && header[at] != '"') {
        if (header[at] == '\\' && at + 1 < header.size()) ++at;
        value.push_back(header[at++]);
      }
      ++at;
    } else {
      while (at < header.size() && header[at] != ',') value.push_back(header[at++]);
    }
    challenge.parameters[name] = value;
  }
  return challenge;
}

std::string Base64Encode(const std::string& bytes) {
  // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock writes: 5 bytes
  // need 9, and n is 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool Base64Decode(const std::string& text, std::string* bytes) {
  if (text.size() % 4 != 0) return false;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return false;
  // QQ== decodes to n = 3, and its two = signs bring the size down to 1.
  size_t size = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  *bytes = std::move(out);
  return true;
}

}  // namespace pelorin::registry
