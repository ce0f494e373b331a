/*
 * Runs the servers and commands of the registry tests as child processes and compares the file
 * trees they leave. A server's Start takes a port from FreePort, launches the program with its
 * output appended to a log, and polls until the port accepts a connection. Stop and the
 * destructors end the child and reap it. RunCommand waits for a command and returns its output,
 * while StartPelorin returns at once and leaves the pid for the caller to reap. Stored blobs are
 * read straight from the registry's storage folder, not over HTTP.
 */
#include "tests/registry/registry_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves it to the program to declare environ.
extern char** environ;

namespace pelorin::registry::test {
namespace fs = std::filesystem;

namespace {

// The zeroed address asks for port 0, which makes the kernel choose a free one; getsockname then
// reads it back. The socket is closed before returning, so the port is only a candidate until
// FreePort has locked it. Returns 0 on failure.
int KernelFreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Two test processes that ask the kernel for a free port at the same moment can
// be given the same one, and the second server then fails to bind while its
// test talks to the first. A lock file per port, held until the process ends
// (the descriptor is never closed), makes each port one fixture's.
int FreePort() {
  const fs::path locks = fs::temp_directory_path() / "pelorin-test-ports";
  std::error_code error;
  fs::create_directories(locks, error);
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int port = KernelFreePort();
    if (port == 0) continue;
    const std::string lock = (locks / std::to_string(port)).string();
    // A lock taken with flock belongs to the open file, which a spawned child would share.
    // O_CLOEXEC keeps the servers from inheriting it and holding the port's lock after the test
    // process has ended.
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // Non-blocking, so a port that is taken is passed over for another try. Two separate opens
    // conflict even within one process, so a port handed out earlier by this process is passed
    // over too.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return port;
    close(fd);
  }
  return 0;
}

bool Answers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// An inherited variable that is also in `extra` is left out first, so that no name appears twice
// with two values. An empty value is passed as "NAME=", which is set but empty, not unset.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (extra.count(name) == 0) out.push_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into the strings of `texts`, which must outlive them and stay unchanged until
// the spawn has returned. The null at the end is what marks the end of argv and envp.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

pid_t SpawnLogged(std::vector<std::string> args, const std::string& log) {
  std::vector<char*> argv = Pointers(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Appending keeps the earlier output when a server is started again with the same log. The dup2
  // for stderr has to come after this action, since it copies the descriptor opened here.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number and does not use errno. Callers see a failed start as
  // pid 0.
  return rc == 0 ? pid : 0;
}

// Tries 200 times with 25 ms between, so it gives up after about five seconds.
bool WaitForPort(int port) {
  for (int i = 0; i < 200; ++i) {
    if (Answers(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

void EndProcess(pid_t pid) {
  // A stopped process does not act on SIGTERM until it is continued, so a registry still paused by
  // Pause() would otherwise sit out the whole wait and then be killed.
  kill(pid, SIGCONT);
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // After about five seconds of polling the child is killed. The waitpid that follows blocks until
  // it is reaped, so no zombie is left and its port is no longer in use.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

}  // namespace

TokenService::~TokenService() {
  // The check matters because kill() with pid 0 signals the whole process group, the test
  // included.
  if (pid_ > 0) EndProcess(pid_);
}

// True only once the port accepts connections. The issuer passed here is the same constant that
// LocalRegistry writes to its configuration, so both sides agree on it. Call it once per object: a
// second call would overwrite pid_ and the first child would not be ended.
bool TokenService::Start(const std::string& key, const std::string& certificate, const std::string& user,
                         const std::string& password, const fs::path& log) {
  port_ = FreePort();
  pid_ = SpawnLogged({"python3", PELORIN_TOKEN_SERVER, std::to_string(port_), key, certificate, kTokenIssuer, user,
                      password},
                     log.string());
  return pid_ > 0 && WaitForPort(port_);
}

RedirectFront::~RedirectFront() {
  if (pid_ > 0) EndProcess(pid_);
}

bool RedirectFront::Start(int registryPort, const fs::path& countFile, const fs::path& log) {
  port_ = FreePort();
  pid_ = SpawnLogged({"python3", PELORIN_REDIRECT_FRONT, std::to_string(port_), std::to_string(registryPort),
                      countFile.string()},
                     log.string());
  // When the port does not answer in time, pid_ still holds the child and the destructor ends it.
  return pid_ > 0 && WaitForPort(port_);
}

CuttingFront::~CuttingFront() {
  if (pid_ > 0) EndProcess(pid_);
}

// `registryPort` goes on the script's command line, so the registry's port has to be settled
// before this front starts.
bool CuttingFront::Start(int registryPort, int uploads, const fs::path& heldFile, const fs::path& log) {
  port_ = FreePort();
  pid_ = SpawnLogged({"python3", PELORIN_CUTTING_FRONT, std::to_string(port_), std::to_string(registryPort),
                      std::to_string(uploads), heldFile.string()},
                     log.string());
  return pid_ > 0 && WaitForPort(port_);
}

HoldingFront::~HoldingFront() {
  if (pid_ > 0) EndProcess(pid_);
}

bool HoldingFront::Start(int registryPort, const std::string& digest, const fs::path& heldFile,
                         const fs::path& goFile, const fs::path& log) {
  port_ = FreePort();
  pid_ = SpawnLogged({"python3", PELORIN_HOLDING_FRONT, std::to_string(port_), std::to_string(registryPort), digest,
                      heldFile.string(), goFile.string()},
                     log.string());
  return pid_ > 0 && WaitForPort(port_);
}

LocalRegistry::~LocalRegistry() { Stop(); }

// Empty when neither path is executable, which RegistryTest::SetUp turns into a skipped test.
std::string LocalRegistry::Binary() {
  for (const char* candidate : {"/usr/bin/docker-registry", "/usr/sbin/docker-registry"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

// Port 0 takes a free one; another value is used as given, so a registry that was stopped can come
// back at the same address. Blobs already in the folder stay, because creating an existing
// directory changes nothing.
bool LocalRegistry::Start(const fs::path& folder, const RegistrySetup& setup, int port) {
  folder_ = folder;
  setup_ = setup;
  port_ = port != 0 ? port : FreePort();
  fs::create_directories(folder_ / "storage");
  const fs::path config = folder_ / "config.yml";
  {
    // The stream lives in a block of its own so that the file is flushed and closed before the
    // registry is spawned to read it.
    std::ofstream out(config);
    out << "version: 0.1\nlog:\n  level: warn\n  accesslog:\n    disabled: true\n"
        << "storage:\n  filesystem:\n    rootdirectory: " << (folder_ / "storage").string() << "\n"
        << "http:\n  addr: 127.0.0.1:" << port_ << "\n";
    if (!setup.certificate.empty()) {
      out << "  tls:\n    certificate: " << setup.certificate << "\n    key: " << setup.key << "\n";
    }
    // Set htpasswd or tokenRealm, not both: each writes its own "auth:" key, and a YAML mapping
    // may hold a key only once.
    if (!setup.htpasswd.empty()) {
      out << "auth:\n  htpasswd:\n    realm: pelorin-test\n    path: " << setup.htpasswd << "\n";
    }
    if (!setup.tokenRealm.empty()) {
      out << "auth:\n  token:\n    realm: " << setup.tokenRealm << "\n    service: " << kTokenService
          << "\n    issuer: " << kTokenIssuer << "\n    rootcertbundle: " << setup.tokenBundle << "\n";
    }
  }
  pid_ = SpawnLogged({Binary(), "serve", config.string()}, (folder_ / "registry.log").string());
  if (pid_ > 0 && WaitForPort(port_)) return true;
  // Ends a child that was spawned but did not answer, so a false return leaves no process behind.
  Stop();
  return false;
}

void LocalRegistry::Stop() {
  if (pid_ <= 0) return;
  EndProcess(pid_);
  // Clearing the pid lets Stop() run twice, as it does when a test's TearDown is followed by the
  // destructor. By then the system may have given the old number to another process.
  pid_ = 0;
}

// kill() returns before the registry has stopped: on a loaded machine its
// other threads go on answering until the one the signal woke gets a CPU.
// The child is stopped once waitpid reports it so.
bool LocalRegistry::Pause() {
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
  int status = 0;
  pid_t got;
  // WUNTRACED makes waitpid report a child that has stopped, not just one that has ended. A signal
  // that interrupts the wait is no answer, so it is repeated.
  while ((got = waitpid(pid_, &status, WUNTRACED)) < 0 && errno == EINTR) {
  }
  return got == pid_ && WIFSTOPPED(status);
}

void LocalRegistry::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

std::vector<std::string> LocalRegistry::Blobs() const {
  std::vector<std::string> out;
  const fs::path root = folder_ / "storage/docker/registry/v2/blobs/sha256";
  std::error_code error;
  // The folder is missing until something has been stored, and that gives an empty list, not an
  // error.
  if (!fs::exists(root, error)) return out;
  for (const fs::directory_entry& prefix : fs::directory_iterator(root)) {
    for (const fs::directory_entry& blob : fs::directory_iterator(prefix.path())) {
      if (fs::exists(blob.path() / "data")) out.push_back(blob.path().filename().string());
    }
  }
  return out;
}

// Takes the hex digits without "sha256:". A digest starting "ab12" lies under ab/ab12.../data, the
// first two digits being the parent folder. Whether the file exists is not checked.
fs::path LocalRegistry::BlobFile(const std::string& digestHex) const {
  return folder_ / "storage/docker/registry/v2/blobs/sha256" / digestHex.substr(0, 2) / digestHex / "data";
}

// Output goes to a temporary file and not a pipe. The command can then write any amount before it
// is read, and a background process it leaves holding its output does not delay the return.
CommandResult RunCommand(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment) {
  CommandResult result;
  char pattern[] = "/tmp/pelorin-registry-out-XXXXXX";
  const int outFd = mkstemp(pattern);
  // The name goes at once; the open descriptor keeps the file alive until it is closed, so nothing
  // is left in /tmp.
  unlink(pattern);
  std::vector<std::string> argTexts = args;
  std::vector<char*> argv = Pointers(argTexts);
  std::vector<std::string> envTexts = EnvironmentWith(environment);
  std::vector<char*> envp = Pointers(envTexts);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both streams share one open file and one offset, so output and errors are kept in the order
  // they were written.
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, outFd, 2);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A command ended by a signal has no exit code and is reported as -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The child wrote through a copy of this descriptor and moved the shared offset to the end, so
  // reading has to start over from the beginning.
  lseek(outFd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = read(outFd, buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<size_t>(n));
  close(outFd);
  return result;
}

CommandResult RunPelorin(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment) {
  std::vector<std::string> all = {PELORIN_CLI};
  all.insert(all.end(), args.begin(), args.end());
  return RunCommand(all, environment);
}

// Returns without waiting, or 0 when the spawn failed. The caller must reap the process, which
// KillProcess does.
pid_t StartPelorin(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<std::string> all = {PELORIN_CLI};
  all.insert(all.end(), args.begin(), args.end());
  return SpawnLogged(all, log.string());
}

void KillProcess(pid_t pid) {
  if (pid <= 0) return;
  // SIGKILL cannot be caught, so the command gets no chance to clean up. The wait afterwards makes
  // sure it is gone before the test goes on.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

bool CopySampleTree(const fs::path& target, uintmax_t maxBytes) {
  std::error_code error;
  uintmax_t copied = 0;
  fs::create_directories(target);
  std::vector<fs::path> folders;
  for (const fs::directory_entry& entry : fs::directory_iterator("/usr/share/doc", error)) {
    if (entry.is_directory() && !entry.is_symlink()) folders.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes the same machine give the same sample each time.
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders) {
    // The limit is checked between folders and each is copied whole, so the total can exceed it:
    // with a limit of 4 MiB and 3 MiB copied, a folder of 2 MiB still goes in and makes 5.
    if (copied >= maxBytes) break;
    uintmax_t size = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder, error)) {
      if (entry.is_regular_file() && !entry.is_symlink()) size += entry.file_size();
    }
    fs::copy(folder, target / folder.filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (error) return false;
    copied += size;
  }
  return copied > 0;
}

// Reads both files into memory and gives false if either cannot be opened.
bool SameFileBytes(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::stringstream sa, sb;
  sa << fa.rdbuf();
  sb << fb.rdbuf();
  return sa.str() == sb.str();
}

::testing::AssertionResult SameTree(const fs::path& a, const fs::path& b) {
  size_t files = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(a)) {
    const fs::path other = b / entry.path().lexically_relative(a);
    // Links are tested first because is_regular_file and is_directory follow them. The targets are
    // compared as text, so a dangling link can match; one that cannot be read in `b` leaves `seen`
    // empty and fails.
    if (entry.is_symlink()) {
      std::error_code error;
      const fs::path target = fs::read_symlink(entry.path());
      const fs::path seen = fs::read_symlink(other, error);
      if (target != seen) {
        return ::testing::AssertionFailure() << "link " << other << ": " << seen << ", expected " << target;
      }
    } else if (entry.is_regular_file()) {
      if (!SameFileBytes(entry.path(), other)) return ::testing::AssertionFailure() << "differs: " << other;
      ++files;
    } else if (entry.is_directory() && !fs::is_directory(other)) {
      return ::testing::AssertionFailure() << "no directory " << other;
    }
  }
  // Without this an empty `a` would pass with nothing compared. The walk covers `a` only, so extra
  // entries in `b` do not count as a difference.
  if (files == 0) return ::testing::AssertionFailure() << "no files in " << a;
  return ::testing::AssertionSuccess();
}

}  // namespace pelorin::registry::test
