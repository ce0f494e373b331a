// The module's part in the process-wide failure history: it keeps the shared
// block alive, hands out sequence numbers and fills the rings of watched
// threads. Watching threads and reading the rings back is done by other
// modules of the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "result/failure_record.h"
#include "result/shared_block.h"

namespace pelorin {

// One per module: the version name and, once an acquisition of this module
// succeeded, its counted reference to the block (set once, by atomic
// compare-and-set from null).
struct SharedBlockAnchor {
  const char* versionName;
  SharedFailureBlock* block;
};
static_assert(offsetof(SharedBlockAnchor, versionName) == 0);
static_assert(offsetof(SharedBlockAnchor, block) == 8);
static_assert(sizeof(SharedBlockAnchor) == 16);

// The module's anchor, constant-initialised with kSharedBlockVersion and no
// block.
extern SharedBlockAnchor ModuleSharedBlockAnchor;

// Null until the module's initialisers install &ModuleSharedBlockAnchor; while
// it is null no block is joined and nothing is recorded. Tests may point it at
// an anchor of their own and must put null back.
extern SharedBlockAnchor* SharedBlockAnchorPointer;

// The routine installed as FailureHistoryHook: records the failure into the
// calling thread's ring when some module watches the thread, joining or
// creating the block first if this module has none yet. A failure reported
// while the same thread records is not recorded. contextText (capacity bytes)
// is set empty: the module keeps no call contexts.
void OfferFailureToHistory(FailureRecord& info, char* contextText,
                           size_t contextCapacity) noexcept;

// The calling thread's history in the shared block, or null (no anchor, no
// block, or no node for the thread).
ThreadFailureHistory* FindThreadHistory() noexcept;

// The ring operations. Only the thread that owns the history calls them.
void RecordFailure(ThreadFailureHistory& history, const FailureRecord& info) noexcept;
void FillFailureSlot(FailureSlot& slot, const FailureRecord& info, uint32_t sequence) noexcept;
// Frees every text buffer and the slot array and empties the history.
void ClearThreadHistory(ThreadFailureHistory& history) noexcept;

}  // namespace pelorin
