// The hook slots, constant-initialised to null so that no code runs to set
// them up before the module's initialisers fill them.
#include "result/hooks.h"

namespace pelorin {

constinit ModuleNameRoutine ModuleNameHook = nullptr;
constinit FailureHistoryRoutine FailureHistoryHook = nullptr;
constinit NtStatusToWin32Routine NtStatusToWin32Hook = nullptr;
constinit ResultExceptionRoutine ResultExceptionHook = nullptr;
constinit RaiseFailFastRoutine RaiseFailFastHook = nullptr;
constinit NtStatusMessageRoutine NtStatusMessageHook = nullptr;
constinit DllShutdownQueryRoutine DllShutdownQueryHook = nullptr;
constinit DisownAllocationRoutine DisownAllocationHook = nullptr;

}  // namespace pelorin
