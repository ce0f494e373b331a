#include "zarnfs/mount/volume_mount.h"

#include "zarnfs/served_mount.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "platform/errno_codes.h"
#include "platform/unique_fd.h"
#include "zarnfs/format/errors.h"
#include "zarnfs/mount/mount_paths.h"
#include "zarnfs/mount/ready_pipe.h"

extern char** environ;

namespace zarnfs {
namespace {

constexpr HRESULT kAlreadyMounted = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
constexpr HRESULT kUnknownVolume = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr HRESULT kNoFuseDevice = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE);
constexpr HRESULT kServerMissing = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
constexpr HRESULT kUnmountFailed = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);

const char kServerName[] = "zarnfs-mount-server";
const char kFuseDevice[] = "/dev/fuse";
// The server opens the image (a version 1 image: checks it whole) before it
// mounts.
constexpr int kServerTimeoutMs = 60000;
constexpr int kServerExitWaitMs = 3000;
constexpr int kReadyFd = 3;

// Removes the mount directory of a mount that did not come up.
class DirectoryClaim {
 public:
  explicit DirectoryClaim(std::string path) : path_(std::move(path)) {}
  ~DirectoryClaim() {
    if (!path_.empty()) rmdir(path_.c_str());
  }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

HRESULT MakeDirectories(const std::string& path, mode_t mode) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return codes::HresultFromErrno(errno);
    if (slash == std::string::npos) return 0;
  }
}

// The root with symbolic links resolved, as the mount table shows it.
HRESULT ResolvedRoot(bool create, std::string* root) {
  std::string wanted = MountRoot();
  if (create) {
    HRESULT hr = MakeDirectories(wanted, geteuid() == 0 ? 0755 : 0700);
    if (hr < 0) return hr;
  }
  char resolved[PATH_MAX];
  if (realpath(wanted.c_str(), resolved) == nullptr) return codes::HresultFromErrno(errno);
  *root = resolved;
  return 0;
}

// The server sits beside the library that holds this code.
HRESULT FindServer(std::string* server) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&FindServer), &info) == 0 || info.dli_fname == nullptr) {
    return kServerMissing;
  }
  char library[PATH_MAX];
  if (realpath(info.dli_fname, library) == nullptr) return kServerMissing;
  std::string directory(library);
  directory.resize(directory.rfind('/') + 1);
  *server = directory + kServerName;
  if (access(server->c_str(), X_OK) != 0) return kServerMissing;
  return 0;
}

// Unescapes a path field of /proc/self/mountinfo (\040 and friends).
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

bool IsMounted(const std::string& mountPoint) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    // id parent major:minor root mount-point ...
    size_t start = 0;
    for (int field = 0; field < 4 && start != std::string::npos; ++field) {
      start = line.find(' ', start);
      if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) continue;
    size_t end = line.find(' ', start);
    if (Unescape(line.substr(start, end - start)) == mountPoint) return true;
  }
  return false;
}

HRESULT RunAndWait(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  int rc = posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return codes::HresultFromErrno(rc);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return codes::HresultFromErrno(errno);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : kUnmountFailed;
}

// umount2 for root (lazily when busy), fusermount3 for other users. `*lazy`
// tells whether files may still be open on the detached volume.
HRESULT Unmount(const std::string& mountPoint, bool* lazy = nullptr) {
  if (lazy != nullptr) *lazy = geteuid() != 0;
  if (geteuid() != 0) return RunAndWait({"fusermount3", "-u", "-z", mountPoint});
  if (umount2(mountPoint.c_str(), 0) == 0) return 0;
  if (errno == EBUSY && umount2(mountPoint.c_str(), MNT_DETACH) == 0) {
    if (lazy != nullptr) *lazy = true;
    return 0;
  }
  if (errno == EINVAL && !IsMounted(mountPoint)) return 0;
  return codes::HresultFromErrno(errno);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The record: the server's pid, then the name of its program.
pid_t ReadRecord(const std::string& record, std::string* serverName) {
  std::ifstream in(record);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;
  if (!(in >> *serverName)) *serverName = kServerName;
  return static_cast<pid_t>(pid);
}

HRESULT WriteRecord(const std::string& record, pid_t pid, const std::string& serverName) {
  std::string temporary = record + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << pid << "\n" << serverName << "\n";
    if (!out.flush()) return codes::HresultFromErrno(errno);
  }
  if (rename(temporary.c_str(), record.c_str()) != 0) return codes::HresultFromErrno(errno);
  return 0;
}

// The process is the server of this volume (not a process that took its id).
bool IsServerOf(pid_t pid, const std::string& volumeText, const std::string& serverName) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  if (args.size() != 4) return false;
  return BaseName(args[0]) == serverName && args[3] == volumeText;
}

// A process whose command line reads empty: one that is exiting (or a
// kernel thread).
bool HasNoCommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return in && in.peek() == std::ifstream::traits_type::eof();
}

// Gone, or a zombie that its new parent has not reaped yet.
bool ProcessEnded(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  size_t close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

bool WaitForEnd(pid_t pid, int timeoutMs) {
  constexpr int kStepMs = 10;
  for (int waited = 0; waited < timeoutMs; waited += kStepMs) {
    if (ProcessEnded(pid)) return true;
    struct timespec step{0, kStepMs * 1000000L};
    nanosleep(&step, nullptr);
  }
  return ProcessEnded(pid);
}

// After a full unmount the server's loop ends by itself. After a lazy one
// files may keep the detached volume alive, so the server is told to stop;
// one that does not is killed.
void EndServer(pid_t pid, const VolumePaths& paths, const std::string& serverName, bool lazy) {
  if (pid <= 0) return;
  if (!IsServerOf(pid, paths.volumeText, serverName)) {
    // A server that is exiting has given up its memory and with it its
    // command line, before it is a zombie: its end is waited for, but it is
    // sent nothing (the id might be another process's by now).
    if (HasNoCommandLine(pid)) WaitForEnd(pid, kServerExitWaitMs);
    return;
  }
  if (!lazy && WaitForEnd(pid, kServerExitWaitMs)) return;
  kill(pid, SIGTERM);
  if (WaitForEnd(pid, kServerExitWaitMs)) return;
  kill(pid, SIGKILL);
  WaitForEnd(pid, kServerExitWaitMs);
}

// Starts the server with the write end of the ready pipe as descriptor 3 and
// its output in the volume's log; it leaves the caller's session.
HRESULT SpawnServer(const std::string& server, const std::string& imagePath,
                    const VolumePaths& paths, int readyWrite) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, paths.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, readyWrite, kReadyFd);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = {server, imagePath, paths.mountPoint, paths.volumeText};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  int rc = posix_spawn(&child, server.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return codes::HresultFromErrno(rc);
  // The first process only forks the server and leaves.
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

// The server's first line that is not its banner ("NAME: serving ..."): why
// it failed.
std::string FirstFailureLine(const std::string& log) {
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(": ");
    if (!line.empty() && (colon == std::string::npos || line.compare(colon, 10, ": serving ") != 0)) {
      return line;
    }
  }
  return {};
}

// A mount that did not come up leaves nothing in the mount root: the
// server's reason goes to the caller's standard error, then its log goes.
void ReportFailedServer(const std::string& source, const VolumePaths& paths, HRESULT hr) {
  const std::string reason = FirstFailureLine(paths.log);
  std::fprintf(stderr, "zarnfs: mounting %s failed (0x%08X): %s\n", source.c_str(),
               static_cast<uint32_t>(hr), reason.empty() ? "the server gave no reason" : reason.c_str());
  unlink(paths.log.c_str());
  unlink(paths.record.c_str());
  unlink((paths.record + ".new").c_str());
}

HRESULT StartServer(const std::string& server, const std::string& imagePath,
                    const VolumePaths& paths, pid_t* serverPid) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return codes::HresultFromErrno(errno);
  os::UniqueFd readEnd(fds[0]);
  // Above the descriptors the child's file actions set up.
  os::UniqueFd writeEnd(fcntl(fds[1], F_DUPFD_CLOEXEC, 10));
  close(fds[1]);
  if (writeEnd.get() < 0) return codes::HresultFromErrno(errno);
  HRESULT hr = SpawnServer(server, imagePath, paths, writeEnd.get());
  writeEnd.reset();
  if (hr < 0) return hr;
  // A failure's details stay in the volume's log.
  return AwaitServer(readEnd.get(), kServerTimeoutMs, serverPid);
}

// Makes the volume's directory, starts `server SOURCE MOUNT-POINT {GUID}`
// and records it once it serves.
HRESULT MountWithServer(const std::string& server, const std::string& source, const GUID& volumeId) {
  if (access(kFuseDevice, R_OK | W_OK) != 0) {
    const int error = errno;
    std::fprintf(stderr, "zarnfs: mounting %s failed (0x%08X): %s cannot be opened: %s\n", source.c_str(),
                 static_cast<uint32_t>(kNoFuseDevice), kFuseDevice, std::strerror(error));
    return kNoFuseDevice;
  }
  std::string root;
  HRESULT hr = ResolvedRoot(true, &root);
  if (hr < 0) return hr;
  VolumePaths paths = PathsOfVolume(root, volumeId);
  if (mkdir(paths.mountPoint.c_str(), 0755) != 0) {
    return errno == EEXIST ? kAlreadyMounted : codes::HresultFromErrno(errno);
  }
  DirectoryClaim claim(paths.mountPoint);
  const std::string serverName = BaseName(server);
  pid_t serverPid = 0;
  hr = StartServer(server, source, paths, &serverPid);
  if (hr < 0) {
    // A server that mounted but never answered is stopped and its mount removed.
    if (serverPid > 0 && IsServerOf(serverPid, paths.volumeText, serverName)) {
      kill(serverPid, SIGKILL);
      WaitForEnd(serverPid, kServerExitWaitMs);
    }
    if (IsMounted(paths.mountPoint)) Unmount(paths.mountPoint);
    ReportFailedServer(source, paths, hr);
    return hr;
  }
  hr = WriteRecord(paths.record, serverPid, serverName);
  if (hr < 0) {
    Unmount(paths.mountPoint);
    EndServer(serverPid, paths, serverName, true);
    ReportFailedServer(source, paths, hr);
    return hr;
  }
  claim.Keep();
  return 0;
}

}  // namespace

HRESULT MountVolume(const WCHAR* directory, const WCHAR* fileName, uint32_t flags,
                    const GUID* volumeId) {
  if (directory == nullptr || fileName == nullptr || volumeId == nullptr || flags != 0) {
    return kInvalidParameter;
  }
  std::string imagePath;
  if (!NativeImagePath(directory, fileName, &imagePath)) return kInvalidName;
  struct stat image{};
  if (stat(imagePath.c_str(), &image) != 0) return codes::HresultFromErrno(errno);
  std::string server;
  HRESULT hr = FindServer(&server);
  if (hr < 0) return hr;
  return MountWithServer(server, imagePath, *volumeId);
}

HRESULT MountServedVolume(const char* server, const char* source, const GUID* volumeId) {
  if (server == nullptr || source == nullptr || volumeId == nullptr || server[0] != '/') {
    return kInvalidParameter;
  }
  if (access(server, X_OK) != 0) return kServerMissing;
  return MountWithServer(server, source, *volumeId);
}

HRESULT DismountVolume(const GUID* volumeId) {
  if (volumeId == nullptr) return kInvalidParameter;
  std::string root;
  if (ResolvedRoot(false, &root) < 0) return kUnknownVolume;
  VolumePaths paths = PathsOfVolume(root, *volumeId);
  struct stat st{};
  // A dead FUSE mount answers ENOTCONN, and is still there.
  bool present = lstat(paths.mountPoint.c_str(), &st) == 0 || errno != ENOENT;
  bool mounted = IsMounted(paths.mountPoint);
  std::string serverName;
  pid_t pid = ReadRecord(paths.record, &serverName);
  if (!present && !mounted && pid == 0) return kUnknownVolume;
  bool lazy = false;
  if (mounted) {
    HRESULT hr = Unmount(paths.mountPoint, &lazy);
    if (hr < 0) return hr;
  }
  EndServer(pid, paths, serverName, lazy);
  if (rmdir(paths.mountPoint.c_str()) != 0 && errno != ENOENT) return codes::HresultFromErrno(errno);
  unlink(paths.record.c_str());
  unlink(paths.log.c_str());
  return 0;
}

}  // namespace zarnfs
