// The platform's named mutexes and semaphores, the process heap and the
// module services, as the failure layer uses them. The same cases run on
// Linux against the stand-ins and under Wine against the system's own.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/seam.h"
#include "platform/wide.h"

namespace {

// A name no other test process uses.
WideString UniqueName(const char* what) {
  // The process id keeps parallel test processes apart, but within one process the same text gives
  // the same name, so each case passes its own.
  return os::WidenForDisplay("Local\\pelorin-test:" + std::to_string(os::GetCurrentProcessId()) +
                             ":" + what);
}

// Owns one handle and closes it at the end of the scope. Null means none, which fits the create
// and open calls used here, as they return null on failure. Copying is ruled out because two
// owners would close the same handle twice.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr) os::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  void reset() {
    if (h_ != nullptr) os::CloseHandle(h_);
    // Without this the destructor would close the handle a second time.
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

// Returns a bare handle that the caller must close. The last error is left as the create call set
// it, so read it before making another system call.
HANDLE NewSemaphore(LONG initial, LONG maximum, const WideString& name) {
  return os::CreateSemaphoreExW(nullptr, initial, maximum, name.c_str(), 0, SEMAPHORE_ALL_ACCESS);
}

// An empty name is turned into a null pointer, which asks for a mutex without a name.
HANDLE NewMutex(const WideString& name, DWORD flags = 0) {
  return os::CreateMutexExW(nullptr, name.empty() ? nullptr : name.c_str(), flags,
                            MUTEX_ALL_ACCESS);
}

TEST(NamedSemaphore, SecondCreateOpensTheSameObjectAndSaysSo) {
  const WideString name = UniqueName("same");
  Handle first(NewSemaphore(2, 2, name));
  ASSERT_NE(first.get(), nullptr);
  // Both creates return a valid handle, so the last error is the one sign of whether the object is
  // new.
  EXPECT_EQ(os::GetLastError(), 0u);
  // Counts given to the second create are ignored: the object exists.
  Handle second(NewSemaphore(0, 1, name));
  ASSERT_NE(second.get(), nullptr);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // The count of 2 is shared by both handles: one wait through each uses it up and the third times
  // out. Had the second create's initial 0 counted, this first wait would fail.
  EXPECT_EQ(os::WaitForSingleObject(second.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(os::WaitForSingleObject(first.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(os::WaitForSingleObject(first.get(), 0), WAIT_TIMEOUT);
}

TEST(NamedSemaphore, ReleaseBeyondTheMaximumFailsWithTooManyPosts) {
  Handle semaphore(NewSemaphore(1, 3, UniqueName("posts")));
  ASSERT_NE(semaphore.get(), nullptr);
  LONG previous = -1;
  ASSERT_TRUE(os::ReleaseSemaphore(semaphore.get(), 2, &previous));
  EXPECT_EQ(previous, 1);
  // Set back so that the check below can tell that a failed release does not write the previous
  // count.
  previous = -1;
  // The count is 1 + 2 = 3, already the maximum, so even one more is refused.
  EXPECT_FALSE(os::ReleaseSemaphore(semaphore.get(), 1, &previous));
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_EQ(previous, -1);
  // The failed post left the count at its maximum: three waits succeed.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(os::WaitForSingleObject(semaphore.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(os::WaitForSingleObject(semaphore.get(), 0), WAIT_TIMEOUT);
}

TEST(NamedSemaphore, OpenFindsOnlyALivingName) {
  const WideString name = UniqueName("open");
  EXPECT_EQ(os::OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  Handle created(NewSemaphore(0, 1, name));
  ASSERT_NE(created.get(), nullptr);
  Handle opened(os::OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str()));
  ASSERT_NE(opened.get(), nullptr);
  // Posting through one handle and waiting through the other proves that both refer to one object.
  ASSERT_TRUE(os::ReleaseSemaphore(opened.get(), 1, nullptr));
  EXPECT_EQ(os::WaitForSingleObject(created.get(), 0), WAIT_OBJECT_0);
  // The name lives while any handle refers to the object.
  created.reset();
  Handle again(os::OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str()));
  EXPECT_NE(again.get(), nullptr);
  again.reset();
  opened.reset();
  // The last handle was closed just above, and the name went with it.
  EXPECT_EQ(os::OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(NamedSemaphore, BadCountsAreRefused) {
  struct Case {
    LONG initial;
    // The maximum must be at least 1 and the initial count must lie between 0 and the maximum; the
    // four cases break this from each side.
    LONG maximum;
  } cases[] = {{2, 1}, {-1, 1}, {0, 0}, {0, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "initial " << c.initial << " maximum " << c.maximum);
    EXPECT_EQ(NewSemaphore(c.initial, c.maximum, UniqueName("bad")), nullptr);
    EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST(NamedObjects, ANameHeldByOneKindIsNotTheOther) {
  const WideString name = UniqueName("kind");
  Handle mutex(NewMutex(name));
  ASSERT_NE(mutex.get(), nullptr);
  EXPECT_EQ(NewSemaphore(0, 1, name), nullptr);
  // Mutexes and semaphores share one set of names. This error says that the name exists but
  // belongs to another kind of object, unlike ERROR_FILE_NOT_FOUND for a free name.
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(os::OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(NamedMutex, OwnedRecursivelyAndReleasedOnlyByItsOwner) {
  const WideString name = UniqueName("owner");
  Handle mutex(NewMutex(name));
  ASSERT_NE(mutex.get(), nullptr);
  EXPECT_EQ(os::GetLastError(), 0u);
  Handle second(NewMutex(name));
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  ASSERT_EQ(os::WaitForSingleObjectEx(mutex.get(), INFINITE, FALSE), WAIT_OBJECT_0);
  // Returns at once although the mutex is taken: ownership belongs to the thread, not to the
  // handle, so this adds a second level.
  ASSERT_EQ(os::WaitForSingleObjectEx(second.get(), INFINITE, FALSE), WAIT_OBJECT_0);
  // A separate thread is needed because the owner's own wait would succeed. Joining it at once
  // keeps the steps in order.
  std::thread([&] {
    EXPECT_EQ(os::WaitForSingleObject(mutex.get(), 0), WAIT_TIMEOUT);
    EXPECT_FALSE(os::ReleaseMutex(mutex.get()));
    EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  }).join();
  EXPECT_TRUE(os::ReleaseMutex(mutex.get()));
  // One release of two leaves the mutex owned, so another thread still cannot get it.
  std::thread([&] { EXPECT_EQ(os::WaitForSingleObject(mutex.get(), 0), WAIT_TIMEOUT); }).join();
  EXPECT_TRUE(os::ReleaseMutex(second.get()));
  // Two waits allow two releases; a third fails because this thread no longer owns the mutex.
  EXPECT_FALSE(os::ReleaseMutex(mutex.get()));
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  std::thread([&] {
    EXPECT_EQ(os::WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
    // Released before the thread ends, as the mutex would otherwise be left abandoned.
    EXPECT_TRUE(os::ReleaseMutex(mutex.get()));
  }).join();
}

TEST(NamedMutex, AThreadThatEndsOwningItAbandonsItToTheNextWaiter) {
  Handle mutex(NewMutex(UniqueName("abandoned")));
  ASSERT_NE(mutex.get(), nullptr);
  // The thread ends without a release, and the join makes sure that it has ended before the next
  // wait.
  std::thread([&] { EXPECT_EQ(os::WaitForSingleObject(mutex.get(), INFINITE), WAIT_OBJECT_0); })
      .join();
  EXPECT_EQ(os::WaitForSingleObjectEx(mutex.get(), INFINITE, FALSE), WAIT_ABANDONED);
  // The abandoned wait made this thread the owner; the state is then normal.
  EXPECT_TRUE(os::ReleaseMutex(mutex.get()));
  // The abandonment is reported once; after a normal release the next wait gives the ordinary
  // result.
  EXPECT_EQ(os::WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(os::ReleaseMutex(mutex.get()));
}

TEST(NamedMutex, AWaiterIsWokenByTheRelease) {
  // Created as owned by this thread, so the waiter cannot get the mutex before the release below.
  Handle mutex(NewMutex(UniqueName("wake"), CREATE_MUTEX_INITIAL_OWNER));
  ASSERT_NE(mutex.get(), nullptr);
  // Starts as a failure, so a wait that never stored its result cannot pass. It is read after the
  // join, when the other thread can no longer write it.
  DWORD waited = WAIT_FAILED;
  std::thread waiter([&] {
    waited = os::WaitForSingleObject(mutex.get(), INFINITE);
    os::ReleaseMutex(mutex.get());
  });
  EXPECT_TRUE(os::ReleaseMutex(mutex.get()));
  waiter.join();
  EXPECT_EQ(waited, WAIT_OBJECT_0);
}

TEST(Waits, AClosedOrMadeUpHandleFails) {
  // Kept as a bare handle because the test closes it itself, and an owning Handle would close it
  // again.
  HANDLE semaphore = NewSemaphore(1, 1, WideString());
  ASSERT_NE(semaphore, nullptr);
  ASSERT_TRUE(os::CloseHandle(semaphore));
  // Nothing is opened between the close and these calls, since the system may give a freed handle
  // value to a new object.
  EXPECT_EQ(os::WaitForSingleObject(semaphore, 0), WAIT_FAILED);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(os::ReleaseMutex(semaphore));
  EXPECT_FALSE(os::ReleaseSemaphore(semaphore, 1, nullptr));
}

TEST(ProcessHeap, ZeroFilledBlocksAlignedTo16) {
  HANDLE heap = os::GetProcessHeap();
  ASSERT_NE(heap, nullptr);
  // The size of 120 is no multiple of 16, so the alignment has to come from the heap and not from
  // the request.
  auto* block = static_cast<unsigned char*>(os::HeapAlloc(heap, HEAP_ZERO_MEMORY, 120));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
  for (int i = 0; i < 120; ++i) ASSERT_EQ(block[i], 0) << "byte " << i;
  EXPECT_TRUE(os::HeapFree(heap, 0, block));
  // Freeing null succeeds, so callers need no check of their own.
  EXPECT_TRUE(os::HeapFree(heap, 0, nullptr));
}

// Exists for its address, which lies inside this program's image.
void AddressInThisModule() {}

TEST(Modules, TheModuleOfAnAddressAndItsFullPath) {
  HMODULE module = nullptr;
  // The flag for an unchanged reference count means that the module handle must not be released
  // afterwards.
  ASSERT_TRUE(os::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&AddressInThisModule), &module));
  // A null name stands for the program itself, which is the module that holds the function.
  EXPECT_EQ(module, os::GetModuleHandleW(nullptr));
  char path[MAX_PATH] = {};
  const DWORD length = os::GetModuleFileNameA(module, path, MAX_PATH);
  ASSERT_GT(length, 0u);
  const std::string text(path);
  // The returned length leaves out the terminator.
  EXPECT_EQ(text.size(), length);
  EXPECT_TRUE(text.find("failure_named_objects_test") != std::string::npos) << text;
  // The path is absolute: it starts with a slash on Linux or has a drive letter and colon on
  // Windows.
  EXPECT_TRUE(text[0] == '/' || text[1] == ':') << text;

  // A buffer too small gets the cut path and the full size back. (Windows
  // terminates it after size - 1 characters; Wine copies size characters.)
  char small[6];
  // A return value equal to the buffer size signals the cut, since a path that fits returns less
  // than that.
  EXPECT_EQ(os::GetModuleFileNameA(module, small, sizeof small), sizeof small);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::string(small, 5), text.substr(0, 5));
}

TEST(Modules, NoModuleAtAnAddressOutsideEveryImage) {
  // Starts as a value other than null, so the check below proves that the failed call cleared it.
  HMODULE module = reinterpret_cast<HMODULE>(1);
  EXPECT_FALSE(os::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(16)), &module));
  EXPECT_EQ(module, nullptr);
}

using StatusToError = ULONG(NTAPI*)(NTSTATUS);
using ShutdownQuery = BOOLEAN(NTAPI*)();

// Gives null both when the module is not loaded, as GetModuleHandleW does not load it, and when
// the name is missing. Nothing checks that Fn matches the routine, so a wrong type shows up only
// when it is called.
template <class Fn>
Fn Routine(const char* module, const char* name) {
  HMODULE handle = os::GetModuleHandleW(os::WidenForDisplay(module).c_str());
  if (handle == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(os::GetProcAddress(handle, name)));
}

TEST(SystemRoutines, FoundByNameExceptTheDisownRoutine) {
  EXPECT_NE(Routine<StatusToError>("ntdll.dll", "RtlNtStatusToDosErrorNoTeb"), nullptr);
  ShutdownQuery shutdown = Routine<ShutdownQuery>("ntdll.dll", "RtlDllShutdownInProgress");
  ASSERT_NE(shutdown, nullptr);
  EXPECT_EQ(shutdown(), 0);
  // Asked for as void* because only its presence matters and it is not called.
  EXPECT_NE(Routine<void*>("kernelbase.dll", "RaiseFailFastException"), nullptr);
  EXPECT_EQ(Routine<void*>("ntdll.dll", "RtlDisownModuleHeapAllocation"), nullptr);
  // This error shows that ntdll was found and just the routine is missing.
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
}

TEST(SystemRoutines, StatusToErrorTable) {
  StatusToError convert = Routine<StatusToError>("ntdll.dll", "RtlNtStatusToDosErrorNoTeb");
  ASSERT_NE(convert, nullptr);
  struct Case {
    // Unsigned, because values such as 0xC0000001 do not fit a signed NTSTATUS and the braces
    // below allow no narrowing; the cast is made at the call.
    uint32_t status;
    ULONG error;
  } cases[] = {
      {0x00000000, 0},    {0x80000005, 234},  {0x80000006, 18},   {0x80000012, 259},
      {0xC0000001, 31},   {0xC0000002, 1},    {0xC0000003, 87},   {0xC0000004, 24},
      {0xC0000005, 998},  {0xC0000008, 6},    {0xC000000D, 87},   {0xC000000F, 2},
      {0xC0000011, 38},   {0xC0000017, 8},    {0xC0000022, 5},    {0xC0000023, 122},
      {0xC0000033, 123},  {0xC0000034, 2},    {0xC0000035, 183},  {0xC000003A, 3},
      {0xC0000043, 32},   {0xC0000050, 255},  {0xC0000051, 1392}, {0xC0000052, 1392},
      {0xC0000053, 1392}, {0xC0000061, 1314}, {0xC000007F, 112},  {0xC0000095, 534},
      {0xC000009A, 1450}, {0xC00000BA, 5},    {0xC00000BB, 50},   {0xC00000E5, 1359},
      {0xC0000135, 126},  {0xC0000225, 1168}, {0xC0000275, 4390}, {0xC0070005, 5},
      {0xC0FFEE00, 317},
  };
  // Several statuses may share one error, as 0xC0000003 and 0xC000000D both give 87, so the way
  // back is not unique. 0xC0070005 gives its own low 16 bits, 5, and 0xC0FFEE00, which is no known
  // status, gives 317.
  for (const Case& c : cases) {
    EXPECT_EQ(convert(static_cast<NTSTATUS>(c.status)), c.error)
        << "status 0x" << std::hex << c.status;
  }
}

}  // namespace
