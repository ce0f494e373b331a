// Who the registry is told we are, from the stores the container tools
// share: in each auth file (containers' auth.json where podman and skopeo
// keep it, then Docker's config.json), a docker-credential helper named for
// the registry (credHelpers), the file's own entry (auths), its default
// helper (credsStore); then PELORIN_REGISTRY_USER and
// PELORIN_REGISTRY_PASSWORD. And the challenges a registry answers 401 with.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "registry/status.h"

namespace pelorin::registry {

struct Credentials {
  std::string user;
  std::string password;
  // Where they came from, for messages: a file, "docker-credential-NAME
  // (credHelpers of FILE)", or the environment.
  std::string source;
  bool present() const { return !user.empty() || !password.empty(); }
};

// The auth files read, in their order of precedence: $REGISTRY_AUTH_FILE,
// or $XDG_RUNTIME_DIR/containers/auth.json (/run/containers/UID/auth.json
// without it); $XDG_CONFIG_HOME/containers/auth.json
// (~/.config/containers/auth.json); $DOCKER_CONFIG/config.json
// (~/.docker/config.json). Empty variables count as unset.
std::vector<std::string> AuthFiles();
// Where `pelorin login` writes and `logout` removes: the first of AuthFiles,
// where podman and skopeo log in.
std::string LoginAuthFile();

// The first credentials the stores hold for `host` ("host:port") and
// `repository` (an entry for "host/namespace" beats one for "host"); none is
// no failure. A file that is not JSON, or a helper that fails otherwise than
// with "not found", is one, naming the file or helper.
Status FindCredentials(const std::string& host, const std::string& repository, Credentials* found);

// Writes `credentials` as the entry for `host` in `file` (made with mode
// 0600, its folder 0700 when new), keeping the file's other entries.
Status StoreCredentials(const std::string& file, const std::string& host, const Credentials& credentials);
// Removes the entry for `host` from `file`; `*removed` says whether there
// was one.
Status RemoveCredentials(const std::string& file, const std::string& host, bool* removed);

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
