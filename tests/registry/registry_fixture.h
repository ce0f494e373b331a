// A docker-registry of the test's own: filesystem storage in a temporary
// folder, 127.0.0.1 on a free port, optionally with htpasswd users or TLS;
// and the `pelorin` command run as a child with its output kept.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pelorin::registry::test {

struct RegistrySetup {
  std::string htpasswd;  // path of an htpasswd file: basic authentication
  std::string certificate;  // PEM certificate and key: TLS
  std::string key;
  // Bearer tokens from this realm, signed by the certificate in this bundle.
  std::string tokenRealm;
  std::string tokenBundle;
};

inline constexpr char kTokenService[] = "pelorin-test";
inline constexpr char kTokenIssuer[] = "pelorin-test-issuer";

// tests/registry/token_server.py on 127.0.0.1: tokens for USER:PASSWORD.
class TokenService {
 public:
  ~TokenService();
  bool Start(const std::string& key, const std::string& certificate, const std::string& user,
             const std::string& password, const std::filesystem::path& log);
  std::string realm() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

// tests/registry/redirect_front.py: redirects every blob and manifest
// request to the registry on `registryPort`, counting them in `countFile`.
class RedirectFront {
 public:
  ~RedirectFront();
  bool Start(int registryPort, const std::filesystem::path& countFile, const std::filesystem::path& log);
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

// tests/registry/cutting_front.py: passes requests on to the registry on
// `registryPort` until `uploads` blob uploads have completed, then holds the
// next upload unanswered and writes `heldFile`.
class CuttingFront {
 public:
  ~CuttingFront();
  bool Start(int registryPort, int uploads, const std::filesystem::path& heldFile, const std::filesystem::path& log);
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

// tests/registry/holding_front.py: passes requests on to the registry on
// `registryPort`, but holds the GET of blob `digest` ("sha256:...") until
// `goFile` exists, writing `heldFile` when it starts holding.
class HoldingFront {
 public:
  ~HoldingFront();
  bool Start(int registryPort, const std::string& digest, const std::filesystem::path& heldFile,
             const std::filesystem::path& goFile, const std::filesystem::path& log);
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

class LocalRegistry {
 public:
  LocalRegistry() = default;
  ~LocalRegistry();
  LocalRegistry(const LocalRegistry&) = delete;
  LocalRegistry& operator=(const LocalRegistry&) = delete;

  static std::string Binary();  // empty when docker-registry is not installed
  // Starts it with storage under `folder`; on `port` when given (a restart).
  bool Start(const std::filesystem::path& folder, const RegistrySetup& setup, int port = 0);
  void Stop();
  // SIGSTOP and SIGCONT: a registry that still accepts connections but answers nothing.
  // Pause returns once it has stopped (false when it could not be stopped).
  bool Pause();
  void Resume();
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The blobs the registry stores (their digests' hex).
  std::vector<std::string> Blobs() const;
  std::filesystem::path BlobFile(const std::string& digestHex) const;

 private:
  std::filesystem::path folder_;
  RegistrySetup setup_;
  pid_t pid_ = 0;
  int port_ = 0;
};

struct CommandResult {
  int exitCode = -1;
  std::string out;  // stdout and stderr
};

// `pelorin ARGS...` with `environment` added to this process's.
CommandResult RunPelorin(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& environment = {});
// `pelorin ARGS...` started in the background with its output in `log`; 0
// when it could not start.
pid_t StartPelorin(const std::vector<std::string>& args, const std::filesystem::path& log);
// SIGKILL, as a push cut off by a crash or a lost machine; then reaped.
void KillProcess(pid_t pid);
// Any command, for the tools the tests use (htpasswd, openssl).
CommandResult RunCommand(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& environment = {});

// A small real tree: a few folders of /usr/share/doc copied under `target`.
bool CopySampleTree(const std::filesystem::path& target, uintmax_t maxBytes);
// Every regular file and link of `a` is in `b` with the same bytes (or target).
::testing::AssertionResult SameTree(const std::filesystem::path& a, const std::filesystem::path& b);
bool SameFileBytes(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace pelorin::registry::test
