// Loading and unloading modules that carry the failure layer: what load
// installs, what the first failure creates, how two modules share one block,
// and what unload gives back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/seam.h"
#include "platform/wide.h"
#include "result/result_exception.h"
#include "result/shared_block.h"
#include "tests/module/test_module.h"

#if !defined(_WIN32)
#include <dlfcn.h>

#include <cstdlib>
#endif

namespace {

using pelorin::SharedFailureBlock;

// Owns one load of a module. Copying is barred because two owners would release the same handle
// twice. A failed load does not throw, so tests check loaded() before using the other methods.
class LoadedModule {
 public:
  explicit LoadedModule(const char* path) : path_(path) { Load(); }
  ~LoadedModule() { Unload(); }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  // Clearing the handle makes a second call do nothing, so a test can unload early and still let
  // the destructor run.
  void Unload() {
#if defined(_WIN32)
    if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
#else
    if (handle_ != nullptr) ::dlclose(handle_);
#endif
    handle_ = nullptr;
  }
  template <class Fn>
  Fn Get(const char* name) const {
#if defined(_WIN32)
    void* symbol = reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    void* symbol = ::dlsym(handle_, name);
#endif
    // The wrappers below call this result at once, so they need a loaded module that exports the
    // name.
    return reinterpret_cast<Fn>(symbol);
  }

  void Report(HRESULT hr) const { Get<TestModuleReportFn>("TestModuleReport")(hr); }
  HRESULT ReportStatus(NTSTATUS status) const {
    return Get<TestModuleReportStatusFn>("TestModuleReportStatus")(status);
  }
  void Raise(HRESULT hr) const { Get<TestModuleRaiseFn>("TestModuleRaise")(hr); }
  SharedFailureBlock* Block() const {
    return static_cast<SharedFailureBlock*>(Get<TestModuleBlockFn>("TestModuleBlock")());
  }
  // Refers to the table the module itself uses. On Windows that table lives in the module, so the
  // reference must not be used after Unload.
  os::Calls& Calls() const { return *Get<TestModuleCallsFn>("TestModuleCalls")(); }

 private:
  void Load() {
#if defined(_WIN32)
    handle_ = ::LoadLibraryA(path_);
#else
    // RTLD_NOW makes an unresolved symbol fail the load here and not at a later call; RTLD_LOCAL
    // keeps one test module's symbols from satisfying another's.
    handle_ = ::dlopen(path_, RTLD_NOW | RTLD_LOCAL);
#endif
  }

  const char* path_;
  void* handle_ = nullptr;
};

// Has to match the name the modules build, or the existence checks would look at nothing. Process
// 1234 gives "Local\SM0:1234:120:VuskError_03"; the semaphores add "_p0" and "_p0h" to it.
WideString BlockMutexName() {
  const std::string name =
      "Local\\SM0:" + std::to_string(os::GetCurrentProcessId()) + ":120:VuskError_03";
  return os::WidenForDisplay(name);
}

// Opening never creates the semaphore, and closing the handle at once keeps the probe from holding
// the object alive.
bool SemaphoreExists(const WideString& name) {
  HANDLE h = os::OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str());
  if (h == nullptr) return false;
  os::CloseHandle(h);
  return true;
}

// Probes by creating: ERROR_ALREADY_EXISTS means someone else held the name first. The error is
// read before CloseHandle, which could overwrite it, and a mutex made only by the probe goes away
// with that close.
bool MutexExists(const WideString& name) {
  HANDLE h = os::CreateMutexExW(nullptr, name.c_str(), 0, MUTEX_ALL_ACCESS);
  if (h == nullptr) return false;
  const bool existed = os::GetLastError() == static_cast<DWORD>(ERROR_ALREADY_EXISTS);
  os::CloseHandle(h);
  return existed;
}

// True if even one of the three objects is left, so a false result means that all of them are
// gone.
bool BlockObjectsExist() {
  const WideString mutex = BlockMutexName();
  return MutexExists(mutex) || SemaphoreExists(mutex + WIDE("_p0")) ||
         SemaphoreExists(mutex + WIDE("_p0h"));
}

// A node for the calling thread, as a watching module makes it.
pelorin::ThreadFailureNode* WatchThisThread(SharedFailureBlock& block) {
  auto* node = static_cast<pelorin::ThreadFailureNode*>(
      os::HeapAlloc(os::GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(pelorin::ThreadFailureNode)));
  node->threadId = os::GetCurrentThreadId();
  node->history.watchMark = 1;
  // Threads are spread over the table by id modulo its size, and the node goes to the front of its
  // chain, keeping any nodes already there. The plain writes rely on no other thread using the
  // block during the test.
  auto& head = block.threadTable[node->threadId % pelorin::kThreadTableSize];
  node->next = head;
  head = node;
  return node;
}

// Accepts both separators: "out/bin/a.dll" gives "a.dll", and a path without one is returned
// whole.
std::string FileNameOf(const char* path) {
  std::string name(path);
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Counts the calls a module makes through one table.
struct Counts {
  int objects = 0;
  int allocations = 0;
  int waits = 0;
};
// The counters and the forwarding table are globals because the replacements are plain function
// pointers, made from lambdas that cannot capture anything.
Counts g_counts;
os::Calls g_forward;

// Replaces four entries of a table for its lifetime, counting each call before passing it on. The
// shared globals allow one instance at a time.
class CountingTable {
 public:
  explicit CountingTable(os::Calls& table) : table_(table), saved_(table) {
    g_counts = Counts{};
    // Taken from the untouched copy before any entry is replaced; a later copy would make the
    // replacements call themselves.
    g_forward = saved_;
    table.CreateMutexExW = [](LPSECURITY_ATTRIBUTES a, LPCWSTR n, DWORD f, DWORD acc) -> HANDLE {
      ++g_counts.objects;
      return g_forward.CreateMutexExW(a, n, f, acc);
    };
    table.CreateSemaphoreExW = [](LPSECURITY_ATTRIBUTES a, LONG i, LONG m, LPCWSTR n, DWORD f,
                                  DWORD acc) -> HANDLE {
      ++g_counts.objects;
      return g_forward.CreateSemaphoreExW(a, i, m, n, f, acc);
    };
    table.HeapAlloc = [](HANDLE h, DWORD f, SIZE_T n) -> LPVOID {
      ++g_counts.allocations;
      return g_forward.HeapAlloc(h, f, n);
    };
    table.WaitForSingleObjectEx = [](HANDLE h, DWORD ms, BOOL alertable) -> DWORD {
      ++g_counts.waits;
      return g_forward.WaitForSingleObjectEx(h, ms, alertable);
    };
  }
  ~CountingTable() {
    if (restore_) table_ = saved_;
  }
  // The table went with its module: nothing to put back.
  void Forget() { restore_ = false; }
  CountingTable(const CountingTable&) = delete;
  CountingTable& operator=(const CountingTable&) = delete;

 private:
  os::Calls& table_;
  os::Calls saved_;
  bool restore_ = true;
};

// Checks on both sides of each test that no shared objects exist, so a leak is blamed on the test
// that caused it. A LoadedModule local to the test body is already destroyed when TearDown runs.
class ModuleLoadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(BlockObjectsExist()); }
  void TearDown() override { EXPECT_FALSE(BlockObjectsExist()); }
};

TEST_F(ModuleLoadTest, LoadAndUnloadWithoutAFailureMakeNothing) {
#if !defined(_WIN32)
  // One table for every module: the load itself is counted too.
  CountingTable counting(os::g_calls);
#endif
  LoadedModule module(TEST_MODULE_A);
  ASSERT_TRUE(module.loaded());
#if defined(_WIN32)
  CountingTable counting(module.Calls());
#else
  EXPECT_EQ(g_counts.objects, 0);
  EXPECT_EQ(g_counts.allocations, 0);
#endif
  // Asking for the block must not create it; only a failure does.
  EXPECT_EQ(module.Block(), nullptr);
  EXPECT_FALSE(BlockObjectsExist());
  // The probe above creates a mutex of its own, which a shared table may have counted, so the
  // unload starts again from zero.
  g_counts = Counts{};
  module.Unload();
#if defined(_WIN32)
  counting.Forget();
#endif
  EXPECT_EQ(g_counts.objects, 0);
  EXPECT_EQ(g_counts.allocations, 0);
  EXPECT_EQ(g_counts.waits, 0);
}

TEST_F(ModuleLoadTest, TheFirstFailureCreatesTheBlockAndUnloadFreesIt) {
  LoadedModule module(TEST_MODULE_A);
  ASSERT_TRUE(module.loaded());
  module.Report(E_ACCESSDENIED);
  SharedFailureBlock* block = module.Block();
  ASSERT_NE(block, nullptr);
  // One module holds one reference, however the block was reached. After Unload the pointer is
  // dead, so only the named objects are checked.
  EXPECT_EQ(block->referenceCount, 1u);
  EXPECT_TRUE(MutexExists(BlockMutexName()));
  EXPECT_TRUE(SemaphoreExists(BlockMutexName() + WIDE("_p0")));
  EXPECT_TRUE(SemaphoreExists(BlockMutexName() + WIDE("_p0h")));
  module.Unload();
  EXPECT_FALSE(BlockObjectsExist());
}

TEST_F(ModuleLoadTest, TwoModulesShareOneBlockThatTheLastReleaseFrees) {
  LoadedModule first(TEST_MODULE_A);
  LoadedModule second(TEST_MODULE_B);
  ASSERT_TRUE(first.loaded());
  ASSERT_TRUE(second.loaded());
  first.Report(E_FAIL);
  SharedFailureBlock* block = first.Block();
  ASSERT_NE(block, nullptr);
  // The block exists by now, but a module attaches to it only at its own first failure.
  EXPECT_EQ(second.Block(), nullptr);
  second.Report(E_INVALIDARG);
  EXPECT_EQ(second.Block(), block) << "read back through the semaphores";
  EXPECT_EQ(block->referenceCount, 2u);
  first.Unload();
  // Reading the block is still valid here because the second module holds the remaining reference:
  // 2 became 1, and the next unload takes it to 0.
  EXPECT_EQ(block->referenceCount, 1u);
  EXPECT_TRUE(MutexExists(BlockMutexName()));
  EXPECT_TRUE(SemaphoreExists(BlockMutexName() + WIDE("_p0")));
  second.Unload();
  EXPECT_FALSE(BlockObjectsExist());
}

// Pairs a module with the longest file name expected in its records. With 63, an 80-character name
// is expected as its first 63 characters and a shorter one in full.
struct NameCase {
  const char* path;
  size_t kept;
};

TEST_F(ModuleLoadTest, RecordsOfAWatchedThreadCarryTheModulesFileName) {
  const NameCase cases[] = {{TEST_MODULE_A, 63}, {TEST_MODULE_LONG, 63}};
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.path);
    LoadedModule module(c.path);
    ASSERT_TRUE(module.loaded());
    // This first failure only serves to create the block, since the node needs a thread table to
    // be linked into.
    module.Report(E_FAIL);
    ASSERT_NE(module.Block(), nullptr);
    pelorin::ThreadFailureNode* node = WatchThisThread(*module.Block());
    module.Report(E_ACCESSDENIED);
    // The new node's first record is expected in slot 1, not slot 0, and with sequence 2 after two
    // reports.
    const pelorin::FailureSlot& slot = node->history.slots[1];
    EXPECT_EQ(slot.hr, E_ACCESSDENIED);
    EXPECT_EQ(slot.sequence, 2u);
    ASSERT_NE(slot.fileName, nullptr);
    EXPECT_STREQ(slot.fileName, "test_module.cpp");
    // The line of the report inside test_module.cpp; edits above it there change this number.
    EXPECT_EQ(slot.line, 21u);
    ASSERT_NE(slot.moduleName, nullptr);
    EXPECT_EQ(std::string(slot.moduleName), FileNameOf(c.path).substr(0, c.kept));
  }
}

std::wstring g_line;

TEST_F(ModuleLoadTest, NtStatusFailuresGetTheSystemsConversionAndText) {
  LoadedModule module(TEST_MODULE_A);
  ASSERT_TRUE(module.loaded());
  os::Calls& table = module.Calls();
  // Kept so that the replacements can be undone before the module goes. Outside Windows the table
  // is shared, and later tests would otherwise inherit them.
  const os::Calls saved = table;
  g_line.clear();
  table.IsDebuggerPresent = []() -> BOOL { return TRUE; };
  table.OutputDebugStringW = [](LPCWSTR text) {
    // Copied one unit at a time because the platform layer's wide character need not be the same
    // type as wchar_t.
    for (; *text != 0; ++text) g_line.push_back(static_cast<wchar_t>(*text));
  };
  // STATUS_ACCESS_DENIED: ERROR_ACCESS_DENIED through the system's table,
  // not the facility rule's 0xD0000022.
  EXPECT_EQ(module.ReportStatus(STATUS_ACCESS_DENIED), E_ACCESSDENIED);
  table = saved;
  std::string line;
  for (wchar_t c : g_line) line.push_back(static_cast<char>(c));
  EXPECT_NE(line.find("ReturnNt"), std::string::npos) << line;
#if !defined(_WIN32)
  // Wine's ntdll has no message table for statuses, so only Linux has a text.
  EXPECT_NE(line.find("access"), std::string::npos) << "the status text: " << line;
#endif
  module.Unload();
}

TEST_F(ModuleLoadTest, AnExceptionReportLeavesAsAResultException) {
  LoadedModule module(TEST_MODULE_A);
  ASSERT_TRUE(module.loaded());
  bool caught = false;
  try {
    // The exception crosses from the module into this program, so both must agree on the type for
    // the handler below to match.
    module.Raise(E_INVALIDARG);
  } catch (const pelorin::ResultException& e) {
    caught = true;
    EXPECT_EQ(e.code(), E_INVALIDARG);
  }
  EXPECT_TRUE(caught);
  // Unloads only after the handler has ended, because the exception object may still need the
  // module's code for its destruction.
  module.Unload();
}

#if !defined(_WIN32)
// Globals because an exit function takes no arguments. The block pointer is fetched before exit
// begins.
SharedFailureBlock* g_exitBlock;
int g_exitWaits;
int g_exitCloses;

// Registered before the module loads, so that it runs after the module's own
// exit function: the block must have been counted down and left alone.
void CheckBlockAtExit() {
  const bool subtracted = g_exitBlock != nullptr && g_exitBlock->referenceCount == 0;
  // A semaphore handle still in place, with no waits and no closes counted, shows that the block
  // was not torn down.
  const bool untouched = g_exitBlock != nullptr && g_exitBlock->lowSemaphore != nullptr &&
                         g_exitWaits == 0 && g_exitCloses == 0;
  // Ends the process at once with the verdict. Had this function not run, the code 2 from
  // std::exit would fail the test instead.
  std::_Exit(subtracted && untouched ? 0 : 1);
}

// The statement runs in a child process, so the replaced calls and the module left loaded do not
// reach the other tests.
TEST(ModuleExitDeathTest, AtProcessExitTheReleaseOnlySubtracts) {
  EXPECT_EXIT(
      {
        std::atexit(&CheckBlockAtExit);
        // Never destroyed: the process ends with the module loaded.
        LoadedModule& module = *new LoadedModule(TEST_MODULE_A);
        module.Report(E_FAIL);
        g_exitBlock = module.Block();
        os::g_calls.WaitForSingleObjectEx = [](HANDLE, DWORD, BOOL) -> DWORD {
          // Counts the wait and returns at once, so a release that wrongly tries to lock is
          // recorded and cannot hang the exit.
          ++g_exitWaits;
          return WAIT_FAILED;
        };
        os::g_calls.CloseHandle = [](HANDLE) -> BOOL {
          ++g_exitCloses;
          return TRUE;
        };
        std::exit(2);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
