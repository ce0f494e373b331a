/*
 * Carries two 32-bit integers from a mount server to the process waiting for it. DetachServer
 * forks and sends the pid from the child; SendResult later writes the outcome and closes the
 * descriptor, and AwaitServer reads both in that order.
 */
#include "zarnfs/mount/ready_pipe.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <unistd.h>

#include "zarnfs/serving.h"

namespace zarnfs {
namespace {

constexpr HRESULT kServerDied = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
constexpr HRESULT kServerTimeout = HRESULT_FROM_WIN32(ERROR_TIMEOUT);

void WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// 0: read all; 1: closed early; 2: timed out.
int ReadAll(int fd, void* data, size_t size, int timeoutMs) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    pollfd pfd{fd, POLLIN, 0};
    // The full timeout starts again after a signal or a partial read, so it bounds each wait, not
    // the whole message.
    int ready = poll(&pfd, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return 2;
    if (ready < 0) return 1;
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

void SendPid(int fd, pid_t pid) {
  int32_t value = pid;
  WriteAll(fd, &value, sizeof(value));
}

void SendResult(int fd, HRESULT result) {
  if (fd < 0) return;
  int32_t value = result;
  WriteAll(fd, &value, sizeof(value));
  close(fd);
}

HRESULT AwaitServer(int fd, int timeoutMs, pid_t* pid) {
  *pid = 0;
  int32_t value = 0;
  int rc = ReadAll(fd, &value, sizeof(value), timeoutMs);
  if (rc != 0) return rc == 2 ? kServerTimeout : kServerDied;
  *pid = value;
  // The pid is already stored, so when this read fails the caller can still stop the server.
  rc = ReadAll(fd, &value, sizeof(value), timeoutMs);
  if (rc != 0) return rc == 2 ? kServerTimeout : kServerDied;
  return value;
}

bool DetachServer(int fd) {
  const pid_t server = fork();
  if (server < 0) {
    SendResult(fd, HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
    return false;
  }
  if (server > 0) _exit(0);
  // Sent after the fork, so getpid() names the child that goes on to serve, not the parent that
  // exits.
  SendPid(fd, getpid());
  if (chdir("/") != 0) {
    // Not fatal: the server's paths are absolute.
  }
  return true;
}

}  // namespace zarnfs
