// `pelorin login` and `logout`: credentials checked against the registry,
// then kept where podman and skopeo keep theirs (auth.h's LoginAuthFile).
#pragma once

#include <string>

#include "registry/auth.h"
#include "registry/client.h"
#include "registry/status.h"

namespace pelorin::registry {

// Asks `host` for /v2/ with `credentials` (a bearer token, when it names a
// token service) and stores them once it took them; `*file` is where.
Status LogIn(const std::string& host, const ClientOptions& options, const Credentials& credentials,
             std::string* file);
// Removes what LogIn stored for `host`; `*removed` says whether there was any.
Status LogOut(const std::string& host, std::string* file, bool* removed);

}  // namespace pelorin::registry
