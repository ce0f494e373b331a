// Linux stand-ins: named mutexes and semaphores.
//
// Every mutex or semaphore is one SyncObject, shared by the handles that refer
// to it. Named ones are entered in one process-wide namespace (this library is
// loaded once per process, so every module sees the same names); a name lives
// while some handle refers to its object, as on Windows. Mutexes and
// semaphores share the namespace: a name taken by one kind cannot be created
// or opened as the other.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/handle.h"
#include "platform/linux/linux_calls.h"
#include "platform/wide.h"

namespace os::lnx {
namespace {

enum class SyncKind { Mutex, Semaphore };

// Identifies a thread for mutex ownership. Thread ids are reused by the
// system, so a fresh serial is taken instead; 0 means "no owner".
uint64_t ThreadSerial() {
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t serial = next.fetch_add(1);
  return serial;
}

struct SyncObject {
  SyncObject(SyncKind k, WideString n) : kind(k), name(std::move(n)) {}
  ~SyncObject();

  const SyncKind kind;
  const WideString name;  // empty for an unnamed object
  std::mutex lock;
  std::condition_variable changed;
  // Mutex state: the owning thread's serial and its recursion depth; set
  // when the owner ended without releasing, until the next wait takes it.
  uint64_t owner = 0;
  uint32_t recursion = 0;
  bool abandoned = false;
  // Semaphore state.
  LONG count = 0;
  LONG maximum = 0;
};

class NamedObjects {
 public:
  // The object of that name, or null when none lives.
  std::shared_ptr<SyncObject> Find(const WideString& name) {
    auto it = objects_.find(name);
    return it == objects_.end() ? nullptr : it->second.lock();
  }
  void Enter(const std::shared_ptr<SyncObject>& object) { objects_[object->name] = object; }
  // Called by a dying object: the entry goes unless a new object took it over.
  void Forget(const WideString& name) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = objects_.find(name);
    if (it != objects_.end() && it->second.expired()) objects_.erase(it);
  }

  std::mutex lock;

 private:
  std::map<WideString, std::weak_ptr<SyncObject>> objects_;
};

// Never destroyed: handles may be closed from static destructors.
NamedObjects& Names() {
  static NamedObjects* names = new NamedObjects;
  return *names;
}

SyncObject::~SyncObject() {
  if (!name.empty()) Names().Forget(name);
}

// A handle: one reference to a shared object.
class SyncHandle : public KernelObject {
 public:
  explicit SyncHandle(std::shared_ptr<SyncObject> object) : object_(std::move(object)) {}
  SyncObject& object() const { return *object_; }
  const std::shared_ptr<SyncObject>& shared() const { return object_; }

 private:
  std::shared_ptr<SyncObject> object_;
};

// Set once the calling thread's list has been destroyed (at thread or process
// exit). A mutex taken or released after that, by an exit function, is not
// tracked any more; the flag has no destructor, so it can still be read then.
thread_local bool t_ownedMutexesGone = false;

// The mutexes that the calling thread owns. When the thread ends, those still
// owned become abandoned and the next waiter is told so.
class OwnedMutexes {
 public:
  ~OwnedMutexes() {
    for (const std::weak_ptr<SyncObject>& weak : held_) {
      std::shared_ptr<SyncObject> mutex = weak.lock();
      if (!mutex) continue;
      std::lock_guard<std::mutex> guard(mutex->lock);
      if (mutex->owner != serial_) continue;
      mutex->owner = 0;
      mutex->recursion = 0;
      mutex->abandoned = true;
      mutex->changed.notify_one();
    }
    t_ownedMutexesGone = true;
  }
  void Add(const std::shared_ptr<SyncObject>& mutex) {
    std::erase_if(held_, [](const std::weak_ptr<SyncObject>& w) { return w.expired(); });
    held_.push_back(mutex);
  }
  void Remove(const SyncObject* mutex) {
    std::erase_if(held_, [mutex](const std::weak_ptr<SyncObject>& w) {
      std::shared_ptr<SyncObject> held = w.lock();
      return !held || held.get() == mutex;
    });
  }

 private:
  const uint64_t serial_ = ThreadSerial();
  std::vector<std::weak_ptr<SyncObject>> held_;
};

// The calling thread's list, or null once it is gone.
OwnedMutexes* ThreadOwnedMutexes() {
  if (t_ownedMutexesGone) return nullptr;
  thread_local OwnedMutexes owned;
  return &owned;
}

WideString NameOf(LPCWSTR name) { return name == nullptr ? WideString() : WideString(name); }

// Creates the object, or opens the existing one of that name (last error
// ERROR_ALREADY_EXISTS). `fresh` tells which happened.
HANDLE CreateOrOpen(SyncKind kind, LPCWSTR name, const std::shared_ptr<SyncObject>& made,
                    bool* fresh) {
  *fresh = true;
  std::shared_ptr<SyncObject> object = made;
  const WideString key = NameOf(name);
  if (!key.empty()) {
    // Held past the lock: dropping the last reference to an object takes the
    // lock again to forget its name.
    std::shared_ptr<SyncObject> existing;
    NamedObjects& names = Names();
    std::lock_guard<std::mutex> guard(names.lock);
    existing = names.Find(key);
    if (existing && existing->kind != kind) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    if (existing) {
      object = std::move(existing);
      *fresh = false;
    } else {
      names.Enter(object);
    }
  }
  HANDLE handle = RegisterHandle(new SyncHandle(object));
  SetLastError(*fresh ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return handle;
}

SyncHandle* SyncOfKind(HANDLE handle, SyncKind kind) {
  SyncHandle* sync = HandleAs<SyncHandle>(handle);
  if (sync == nullptr || sync->object().kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return sync;
}

// Waits on `lock` until `ready` holds or the time runs out; false on time-out.
template <class Ready>
bool WaitUntil(SyncObject& object, std::unique_lock<std::mutex>& lock, DWORD milliseconds,
               Ready ready) {
  if (milliseconds == INFINITE) {
    object.changed.wait(lock, ready);
    return true;
  }
  return object.changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
}

DWORD WaitForMutex(const std::shared_ptr<SyncObject>& held, DWORD milliseconds) {
  SyncObject& mutex = *held;
  const uint64_t me = ThreadSerial();
  std::unique_lock<std::mutex> lock(mutex.lock);
  if (mutex.owner == me) {
    ++mutex.recursion;
    return WAIT_OBJECT_0;
  }
  if (!WaitUntil(mutex, lock, milliseconds, [&mutex] { return mutex.owner == 0; })) {
    return WAIT_TIMEOUT;
  }
  mutex.owner = me;
  mutex.recursion = 1;
  const bool wasAbandoned = mutex.abandoned;
  mutex.abandoned = false;
  if (OwnedMutexes* owned = ThreadOwnedMutexes()) owned->Add(held);
  return wasAbandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
}

DWORD WaitForSemaphore(SyncObject& semaphore, DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(semaphore.lock);
  if (!WaitUntil(semaphore, lock, milliseconds, [&semaphore] { return semaphore.count > 0; })) {
    return WAIT_TIMEOUT;
  }
  --semaphore.count;
  return WAIT_OBJECT_0;
}

}  // namespace

HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD access) {
  (void)attributes;
  (void)access;
  if ((flags & ~static_cast<DWORD>(CREATE_MUTEX_INITIAL_OWNER)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto made = std::make_shared<SyncObject>(SyncKind::Mutex, NameOf(name));
  // An existing mutex keeps its owner; only a new one is taken at creation.
  if ((flags & CREATE_MUTEX_INITIAL_OWNER) != 0) {
    made->owner = ThreadSerial();
    made->recursion = 1;
  }
  bool fresh = false;
  HANDLE handle = CreateOrOpen(SyncKind::Mutex, name, made, &fresh);
  if (handle != nullptr && fresh && made->owner != 0) {
    if (OwnedMutexes* owned = ThreadOwnedMutexes()) owned->Add(made);
  }
  return handle;
}

HANDLE CreateSemaphoreExW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount,
                          LPCWSTR name, DWORD flags, DWORD access) {
  (void)attributes;
  (void)access;
  if (flags != 0 || maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto made = std::make_shared<SyncObject>(SyncKind::Semaphore, NameOf(name));
  made->count = initialCount;
  made->maximum = maximumCount;
  bool fresh = false;
  return CreateOrOpen(SyncKind::Semaphore, name, made, &fresh);
}

HANDLE OpenSemaphoreW(DWORD access, BOOL inherit, LPCWSTR name) {
  (void)access;
  (void)inherit;
  const WideString key = NameOf(name);
  if (key.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<SyncObject> object;
  {
    NamedObjects& names = Names();
    std::lock_guard<std::mutex> guard(names.lock);
    object = names.Find(key);
  }
  if (!object) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (object->kind != SyncKind::Semaphore) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return RegisterHandle(new SyncHandle(std::move(object)));
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForSingleObjectEx(handle, milliseconds, FALSE);
}

// No asynchronous procedure calls exist here, so an alertable wait is a plain
// wait.
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
  (void)alertable;
  SyncHandle* sync = HandleAs<SyncHandle>(handle);
  if (sync == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  // The wait keeps its own reference, so a handle closed meanwhile by another
  // thread does not pull the object away.
  const std::shared_ptr<SyncObject> object = sync->shared();
  if (object->kind == SyncKind::Mutex) return WaitForMutex(object, milliseconds);
  return WaitForSemaphore(*object, milliseconds);
}

BOOL ReleaseMutex(HANDLE mutex) {
  SyncHandle* sync = SyncOfKind(mutex, SyncKind::Mutex);
  if (sync == nullptr) return FALSE;
  SyncObject& object = sync->object();
  std::lock_guard<std::mutex> guard(object.lock);
  if (object.owner != ThreadSerial()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  if (--object.recursion == 0) {
    object.owner = 0;
    if (OwnedMutexes* owned = ThreadOwnedMutexes()) owned->Remove(&object);
    object.changed.notify_one();
  }
  return TRUE;
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount) {
  SyncHandle* sync = SyncOfKind(semaphore, SyncKind::Semaphore);
  if (sync == nullptr) return FALSE;
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SyncObject& object = sync->object();
  std::lock_guard<std::mutex> guard(object.lock);
  if (releaseCount > object.maximum - object.count) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  if (previousCount != nullptr) *previousCount = object.count;
  object.count += releaseCount;
  if (releaseCount == 1) {
    object.changed.notify_one();
  } else {
    object.changed.notify_all();
  }
  return TRUE;
}

}  // namespace os::lnx
