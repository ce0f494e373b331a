// A page of writable memory below 8 GiB, for a block whose address has no
// high part. Test-only: the layer itself never asks where memory lies.
#pragma once

#include <cstdint>

#include "platform/types.h"

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

namespace failure_state_test {

// Gets one writable page at a low address by trying fixed places until the system grants one, and
// owns it until destruction. All places may be taken, so check ok() before using address().
class LowMemory {
 public:
  LowMemory() {
    // Halves the address from 4 GiB down to 16 MiB, nine tries in all.
    for (uintptr_t hint = uintptr_t{1} << 32; hint >= (uintptr_t{1} << 24); hint >>= 1) {
      address_ = Map(reinterpret_cast<void*>(hint));
      // Success alone is not enough: a Linux kernel that does not know MAP_FIXED_NOREPLACE treats
      // the address as a hint and may map elsewhere. Such a page is given back before the next
      // try.
      if (address_ != nullptr && reinterpret_cast<uintptr_t>(address_) < (uintptr_t{1} << 33)) {
        return;
      }
      Unmap();
    }
  }
  ~LowMemory() { Unmap(); }
  LowMemory(const LowMemory&) = delete;
  LowMemory& operator=(const LowMemory&) = delete;

  bool ok() const { return address_ != nullptr; }
  void* address() const { return address_; }

 private:
  static constexpr size_t kSize = 4096;

#if defined(_WIN32)
  static void* Map(void* hint) {
    return ::VirtualAlloc(hint, kSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  }
  void Unmap() {
    if (address_ != nullptr) ::VirtualFree(address_, 0, MEM_RELEASE);
    address_ = nullptr;
  }
#else
  static void* Map(void* hint) {
    void* p = ::mmap(hint, kSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  void Unmap() {
    if (address_ != nullptr) ::munmap(address_, kSize);
    address_ = nullptr;
  }
#endif

  void* address_ = nullptr;
};

}  // namespace failure_state_test
