#include "zarnfs/write/progress.h"

#include <atomic>

namespace zarnfs {
namespace {

// Set before a build and read by the writing thread: atomics keep the pair
// well-defined even if a caller changes it from another thread.
std::atomic<ZarnProgressCallback> g_callback{nullptr};
std::atomic<void*> g_context{nullptr};

}  // namespace

ProgressSink CurrentProgress() { return ProgressSink{g_callback.load(), g_context.load()}; }

}  // namespace zarnfs

extern "C" void ZarnSetProgressCallback(ZarnProgressCallback callback, void* context) {
  zarnfs::g_context.store(context);
  zarnfs::g_callback.store(callback);
}
