// The pipe on which a mount server tells the mounting call how it went: first
// its process id (it detaches from the process the call started), then one
// HRESULT: 0 once the volume serves, or the failure of the step that failed.
#pragma once

#include <sys/types.h>

#include "platform/types.h"

namespace zarnfs {

// Server side, first step: forks, and the process that was started exits, so
// the server belongs to no caller; the server sends its pid on `fd` and leaves
// the working directory. Returns only in the server: false, with the failure
// sent, when it cannot fork.
bool DetachServer(int fd);

// Server side. Both ignore a closed pipe; SendResult closes `fd`.
void SendPid(int fd, pid_t pid);
void SendResult(int fd, HRESULT result);

// Mounting side: waits up to `timeoutMs` for each message. A pipe closed
// before the result (the server died) gives ERROR_GEN_FAILURE; a timeout ERROR_TIMEOUT.
// `*pid` is set as soon as it is known (0 until then).
HRESULT AwaitServer(int fd, int timeoutMs, pid_t* pid);

}  // namespace zarnfs
