// Module load and unload: the hooks of the failure layer and the anchor of the
// shared failure block are installed by static initialisers, in this order,
// before any export can run; the unload function gives the block back.
//
// Loading creates no kernel object, allocates nothing and looks up nothing:
// the shared block is joined at the first reported failure.
#include <atomic>
#include <cstdlib>

#include "platform/seam.h"
#include "result/failure_history.h"
#include "result/hooks.h"
#include "result/module_identity.h"
#include "result/result_exception.h"
#include "result/shared_block.h"
#include "result/system_routines.h"

namespace pelorin {
namespace {

// Registered with the run time's exit functions of this module, which run it
// when the module is unloaded (DLL_PROCESS_DETACH; dlclose) or the process
// exits. The anchor is not cleared: nothing of the failure layer runs after.
void UnloadModule() {
  SharedFailureBlock* block =
      std::atomic_ref<SharedFailureBlock*>(ModuleSharedBlockAnchor.block).load();
  if (block != nullptr) ReleaseSharedBlock(block);
}

struct InstallExceptionHook {
  InstallExceptionHook() { ResultExceptionHook = &ThrowFailureAsException; }
};

struct RegisterUnload {
  RegisterUnload() { std::atexit(&UnloadModule); }
};

struct InstallHistoryHook {
  InstallHistoryHook() {
    FailureHistoryHook = &OfferFailureToHistory;
    SharedBlockAnchorPointer = &ModuleSharedBlockAnchor;
  }
};

struct InstallSystemHooks {
  InstallSystemHooks() {
    ModuleNameHook = &CurrentModuleName;
    RaiseFailFastHook = &RaiseFailFastThroughSystem;
    NtStatusToWin32Hook = &NtStatusToWin32Error;
    DllShutdownQueryHook = &IsDllShutdownInProgress;
    DisownAllocationHook = &DisownHeapAllocation;
    NtStatusMessageHook = &FormatNtStatusMessage;
  }
};

// One translation unit runs its initialisers in the order of definition; the
// priority puts them before the module's other static objects, so that even
// those report with every hook in place. The seam's table (priority 101) is
// built before them.
[[maybe_unused]] const InstallExceptionHook g_first __attribute__((init_priority(110)));
[[maybe_unused]] const RegisterUnload g_second __attribute__((init_priority(110)));
[[maybe_unused]] const InstallHistoryHook g_third __attribute__((init_priority(110)));
[[maybe_unused]] const InstallSystemHooks g_fourth __attribute__((init_priority(110)));

#if !defined(_WIN32)
// A shared object has no DllMain and gets no thread notifications; the last
// load step still announces the module to the platform, as DllMain does.
struct AnnounceModule {
  AnnounceModule() {
    HMODULE self = nullptr;
    if (os::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&UnloadModule), &self)) {
      os::DisableThreadLibraryCalls(self);
    }
  }
};
[[maybe_unused]] const AnnounceModule g_fifth __attribute__((init_priority(110)));
#endif

}  // namespace
}  // namespace pelorin

#if defined(_WIN32)
// The C run time calls this after the static initialisers above (attach) and
// before the exit functions (detach).
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) os::DisableThreadLibraryCalls(module);
  return TRUE;
}
#endif
