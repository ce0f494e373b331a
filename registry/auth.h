// Who the registry is told we are: credentials from the environment
// (PELORIN_REGISTRY_USER and PELORIN_REGISTRY_PASSWORD) or from Docker's
// config file ($DOCKER_CONFIG/config.json or ~/.docker/config.json, its
// "auths"), and the challenges a registry answers 401 with.
#pragma once

#include <map>
#include <string>

namespace pelorin::registry {

struct Credentials {
  std::string user;
  std::string password;
  bool present() const { return !user.empty() || !password.empty(); }
};

// The environment first, then Docker's config for `host` ("host:port").
Credentials FindCredentials(const std::string& host);

// A WWW-Authenticate header: its scheme ("basic", "bearer", lower-case) and
// parameters (realm, service, scope, ...).
struct Challenge {
  std::string scheme;
  std::map<std::string, std::string> parameters;
};
Challenge ParseChallenge(const std::string& header);

std::string Base64Encode(const std::string& bytes);
// false for text that is not base64.
bool Base64Decode(const std::string& text, std::string* bytes);

}  // namespace pelorin::registry
