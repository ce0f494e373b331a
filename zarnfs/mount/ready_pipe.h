// The pipe on which a mount server tells the mounting call how it went: first
// its process id (it detaches from the process the call started), then one
// HRESULT: 0 once the volume serves, or the failure of the step that failed.
// What a server calls, DetachServer and SendResult, is in the serving header
// (zarnfs/serving.h); the pid is sent from here.
#pragma once

#include <sys/types.h>

#include "platform/types.h"

namespace zarnfs {

// Server side: ignores a closed pipe.
void SendPid(int fd, pid_t pid);

// Mounting side: waits up to `timeoutMs` for each message. A pipe closed
// before the result (the server died) gives ERROR_GEN_FAILURE; a timeout ERROR_TIMEOUT.
// `*pid` is set as soon as it is known (0 until then).
HRESULT AwaitServer(int fd, int timeoutMs, pid_t* pid);

}  // namespace zarnfs
