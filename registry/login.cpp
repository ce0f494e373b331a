/*
 * Tries credentials against a registry and stores them in the login auth file only once the
 * connection succeeds, or removes what is stored for a host.
 */
#include "registry/login.h"

namespace pelorin::registry {

Status LogIn(const std::string& host, const ClientOptions& options, const Credentials& credentials,
             std::string* file) {
  *file = LoginAuthFile();
  Reference registry;
  registry.host = host;
  // A copy, so the caller's options keep their own credentials.
  ClientOptions checked = options;
  checked.credentials = credentials;
  checked.credentials->source = "the login";
  RegistryClient client(registry, checked);
  Status status = client.Connect();
  if (!status.ok()) return status;
  Credentials kept = credentials;
  return StoreCredentials(*file, host, kept);
}

Status LogOut(const std::string& host, std::string* file, bool* removed) {
  *file = LoginAuthFile();
  return RemoveCredentials(*file, host, removed);
}

}  // namespace pelorin::registry
