// Extract: the entries of an image written into a directory, each as the
// mount shows it (zarnfs/view/entry_view.h), through calls relative to open
// directory descriptors that never follow a symbolic link.
#include "zarnfs/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errno_codes.h"
#include "platform/layout/ea.h"
#include "platform/layout/ntfs_xattrs.h"
#include "platform/layout/reparse.h"
#include "platform/linux_names.h"
#include "platform/unique_fd.h"
#include "platform/wide.h"
#include "zarnfs/format/errors.h"
#include "zarnfs/view/entry_view.h"

namespace zarnfs {
namespace {

constexpr uint32_t kAttributeSparse = 0x200;
constexpr size_t kBufferSize = 1u << 20;
// A sparse file's runs of zeros of this size, aligned, are left as holes.
constexpr size_t kHoleBlock = 4096;
// Directory descriptors kept open on the way down; deeper ones are reopened
// through ".." on the way back and checked to be the same directory.
constexpr size_t kOpenLevels = 64;
// Files whose data and metadata are written on threads of their own, and how
// many may wait (each holds an open descriptor).
constexpr unsigned kMostWriters = 8;
constexpr size_t kMostWaiting = 64;
// How often a walk that waits for the writers reports progress (and so may
// be told to stop).
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// An entry is made under this name in its directory, then renamed into place.
constexpr char kTemporaryPrefix[] = ".pelorin-tmp-";
constexpr unsigned kTemporaryTries = 1000;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// An entry under its temporary name in a directory (held open), removed
// again unless it was put in place.
class Temporary {
 public:
  Temporary() = default;
  ~Temporary() { Remove(); }
  Temporary(Temporary&& other) noexcept
      : directory_(std::move(other.directory_)), name_(std::exchange(other.name_, std::string())) {}
  Temporary& operator=(Temporary&& other) noexcept {
    if (this != &other) {
      Remove();
      directory_ = std::move(other.directory_);
      name_ = std::exchange(other.name_, std::string());
    }
    return *this;
  }

  void Take(os::UniqueFd directory, std::string name) {
    Remove();
    directory_ = std::move(directory);
    name_ = std::move(name);
  }
  int directory() const { return directory_.get(); }
  const std::string& name() const { return name_; }
  // Renamed into place: nothing is left to remove.
  void Placed() {
    name_.clear();
    directory_.reset();
  }
  void Remove() {
    if (!name_.empty() && directory_.valid()) ::unlinkat(directory_.get(), name_.c_str(), 0);
    Placed();
  }

 private:
  os::UniqueFd directory_;
  std::string name_;
};

// A Linux name the kernel takes as one new entry of a directory.
bool IsWritableName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A path inside the image as the user named it, in Linux form where it has one.
std::string ShownPath(WideStringView path) {
  std::string shown;
  return os::LinuxPathFromWindows(path, &shown) ? shown : os::NarrowForDisplay(path);
}

std::string Join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// Which entries are written: whole subtrees, and the directories on the way
// to them with only the names that lead there.
struct Selection {
  std::set<uint32_t> whole;
  std::map<uint32_t, std::set<WideString>> partial;
};

// One directory being written.
struct Frame {
  uint32_t recordId = 0;
  EntryInfo info;
  LinuxView view;
  os::UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<DirectoryEntry> children;
  size_t next = 0;
  bool all = false;                          // every child, else those in `only`
  const std::set<WideString>* only = nullptr;
  bool applyMetadata = true;
  std::string path;  // below the destination, Linux form; "" for the destination
};

// A file created by the walk under its temporary name, whose data and
// metadata are still to write before it is renamed to `name`.
struct FileJob {
  os::UniqueFd fd;
  Temporary temporary;
  std::string name;
  EntryInfo info;
  LinuxView view;
  std::string path;  // for the failure
};

// Writes files' data and metadata on threads of their own while the walk goes
// on, so that reading the image and writing the files overlap. After the
// first failure, or once asked to stop, the rest is dropped (each dropped
// file's temporary removed); the destructor stops and joins. While the walk
// waits here it is ticked every kProgressInterval: a tick that returns true
// stops the writers.
class FileWriters {
 public:
  using Work = std::function<HRESULT(FileJob& job, std::vector<uint8_t>& buffer)>;
  using Tick = std::function<bool()>;

  explicit FileWriters(Work work) : work_(std::move(work)) {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMostWriters);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Serve(); });
  }
  ~FileWriters() {
    Stop();
    for (std::thread& thread : threads_) thread.join();
  }
  FileWriters(const FileWriters&) = delete;
  FileWriters& operator=(const FileWriters&) = delete;

  // Queues `job`, waiting for room; ERROR_CANCELLED (the job dropped) when
  // a tick stopped the writers meanwhile.
  HRESULT Submit(FileJob job, const Tick& tick) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!room_.wait_for(lock, kProgressInterval, [this] { return stop_ || queue_.size() < kMostWaiting; })) {
      if (TickUnlocked(lock, tick)) break;
    }
    if (stop_) return kCancelled;
    queue_.push_back(std::move(job));
    waiting_.notify_one();
    return S_OK;
  }

  bool failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return FAILED(failure_);
  }

  // Whether the files being written are to be given up: a writer asks
  // between buffers.
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

  // Drops what is queued and has the files being written given up.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    stopping_.store(true);
    waiting_.notify_all();
    room_.notify_all();
  }

  // Waits until every file submitted is written or given up; the first
  // failure and the path of its file, or ERROR_CANCELLED when a tick
  // stopped the writers.
  HRESULT Wait(std::string* failedPath, const Tick& tick) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_.wait_for(lock, kProgressInterval, [this] { return queue_.empty() && busy_ == 0; })) {
      TickUnlocked(lock, tick);
    }
    if (FAILED(failure_)) {
      *failedPath = failedPath_;
      return failure_;
    }
    return stop_ ? kCancelled : S_OK;
  }

 private:
  // The tick, called without the lock; stops the writers when it says so.
  bool TickUnlocked(std::unique_lock<std::mutex>& lock, const Tick& tick) {
    lock.unlock();
    const bool stop = tick();
    if (stop) Stop();
    lock.lock();
    return stop;
  }

  void Serve() {
    std::vector<uint8_t> buffer(kBufferSize);
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      waiting_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      FileJob job = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_one();
      // After a failure or when stopping, the job is dropped: its descriptor
      // closes and its temporary goes, under the lock, as the job leaves.
      if (!stop_ && SUCCEEDED(failure_)) {
        ++busy_;
        lock.unlock();
        HRESULT hr;
        try {
          hr = work_(job, buffer);
        } catch (const std::bad_alloc&) {
          hr = kOutOfMemory;
        }
        job.fd.reset();
        job.temporary.Remove();
        lock.lock();
        --busy_;
        if (FAILED(hr) && SUCCEEDED(failure_) && hr != kCancelled) {
          failure_ = hr;
          failedPath_ = job.path;
        }
      }
      if (queue_.empty() && busy_ == 0) done_.notify_all();
    }
  }

  Work work_;
  std::mutex mutex_;
  std::condition_variable waiting_;  // a job came, or stop
  std::condition_variable room_;     // the queue has room, or stop
  std::condition_variable done_;     // nothing queued, nothing busy
  std::deque<FileJob> queue_;
  size_t busy_ = 0;
  bool stop_ = false;
  std::atomic<bool> stopping_{false};
  HRESULT failure_ = S_OK;
  std::string failedPath_;
  std::vector<std::thread> threads_;
};

// What an earlier run may have left under an entry's name.
enum class Existing { kNone, kSame, kOther };

// Another name of a file, linked to its first once every file is whole.
struct PendingLink {
  std::string path;       // below the destination
  std::string firstPath;  // the file's first name
};

// A directory whose own metadata is set once everything in it is in place.
struct PendingDirectory {
  std::string path;  // below the destination; "" for the destination
  EntryInfo info;
  LinuxView view;
};

class Extractor {
 public:
  Extractor(const ImageReader& reader, const ExtractOptions& options, ExtractReport* report)
      : reader_(reader), options_(options), report_(*report),
        writers_([this](FileJob& job, std::vector<uint8_t>& buffer) { return WriteFile(job, buffer); }) {}

  HRESULT Run(const std::string& destination) {
    HRESULT hr = OpenDestination(destination);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = Select())) return hr;
    if (FAILED(hr = PushRoot())) return hr;
    while (!stack_.empty()) {
      Frame& top = *stack_.back();
      if (top.next < top.children.size()) {
        const DirectoryEntry& child = top.children[top.next++];
        if (!top.all && top.only->count(child.name) == 0) continue;
        if (FAILED(hr = WriteChild(top, child))) return hr;
        if (writers_.failed()) break;
        continue;
      }
      if (FAILED(hr = Pop())) return hr;
    }
    hr = writers_.Wait(&current_, [this] { return FAILED(Progress()); });
    report_.bytes = bytes_;
    report_.easLeftOut = easLeftOut_;
    if (FAILED(hr)) return hr;
    // A link, as each rename before it, changes the directory it is made
    // in: the directories' own metadata comes last.
    if (FAILED(hr = WriteLinks())) return hr;
    return FinishDirectories();
  }

  const std::string& current() const { return current_; }

 private:
  HRESULT OpenDestination(const std::string& destination) {
    if (::mkdir(destination.c_str(), 0700) != 0 && errno != EEXIST) return codes::HresultFromErrno(errno);
    // The destination itself is the user's: a link to it is followed.
    destination_.reset(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!destination_.valid()) return codes::HresultFromErrno(errno);
    ntfs_ = ::fgetxattr(destination_.get(), layout::kNtfsAttrib, nullptr, 0) >= 0;
    report_.target = ntfs_ ? ExtractTarget::kNtfs3g : ExtractTarget::kLinux;
    root_ = ::geteuid() == 0;
    report_.ownersGiven = root_ && !ntfs_;
    return S_OK;
  }

  // The records the requested paths name, and the names on the way to them
  // as the image holds them.
  HRESULT Select() {
    if (options_.paths.empty()) {
      selection_.whole.insert(reader_.RootId());
      return S_OK;
    }
    for (const WideString& path : options_.paths) {
      uint32_t directory = reader_.RootId();
      size_t start = 0;
      while (start < path.size()) {
        size_t end = start;
        while (end < path.size() && path[end] != '\\' && path[end] != '/') ++end;
        const WideStringView name = WideStringView(path).substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        current_ = ShownPath(path);
        uint32_t child = 0;
        HRESULT hr = reader_.LookupChild(directory, name, &child);
        if (FAILED(hr)) return hr;
        std::vector<DirectoryEntry> entries;
        if (FAILED(hr = reader_.ListDirectory(directory, &entries))) return hr;
        const DirectoryEntry* stored = nullptr;
        for (const DirectoryEntry& entry : entries) {
          if (entry.recordId != child) continue;
          if (stored == nullptr || entry.name == name) stored = &entry;
        }
        if (stored == nullptr) return kFileNotFound;
        selection_.partial[directory].insert(stored->name);
        directory = child;
      }
      selection_.whole.insert(directory);
    }
    current_.clear();
    return S_OK;
  }

  HRESULT PushRoot() {
    auto frame = std::make_unique<Frame>();
    frame->recordId = reader_.RootId();
    frame->fd.reset(::fcntl(destination_.get(), F_DUPFD_CLOEXEC, 0));
    if (!frame->fd.valid()) return codes::HresultFromErrno(errno);
    HRESULT hr = reader_.GetEntry(frame->recordId, &frame->info);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = ViewEntry(reader_, frame->info, &frame->view))) return hr;
    frame->applyMetadata = selection_.whole.count(frame->recordId) != 0;
    return Push(std::move(frame), false);
  }

  // Lists the directory, notes its identity and takes it onto the stack.
  HRESULT Push(std::unique_ptr<Frame> frame, bool parentAll) {
    struct stat st{};
    if (::fstat(frame->fd.get(), &st) != 0) return codes::HresultFromErrno(errno);
    frame->device = st.st_dev;
    frame->inode = st.st_ino;
    frame->all = parentAll || selection_.whole.count(frame->recordId) != 0;
    if (!frame->all) {
      const auto partial = selection_.partial.find(frame->recordId);
      if (partial == selection_.partial.end()) return kInvalidState;
      frame->only = &partial->second;
    }
    HRESULT hr = reader_.ListDirectory(frame->recordId, &frame->children);
    if (FAILED(hr)) return hr;
    if (frame->applyMetadata) directories_.push_back({frame->path, frame->info, frame->view});
    ++report_.entries;
    stack_.push_back(std::move(frame));
    if (stack_.size() > kOpenLevels) stack_[stack_.size() - 1 - kOpenLevels]->fd.reset();
    return Progress();
  }

  // Leaves the top directory, reopening its parent through ".." when that
  // was closed, and refusing a parent that is not the directory it was.
  HRESULT Pop() {
    std::unique_ptr<Frame> top = std::move(stack_.back());
    stack_.pop_back();
    if (stack_.empty()) return S_OK;
    Frame& parent = *stack_.back();
    if (parent.fd.valid()) return S_OK;
    parent.fd.reset(::openat(top->fd.get(), "..", kDirectoryFlags));
    if (!parent.fd.valid()) return codes::HresultFromErrno(errno);
    struct stat st{};
    if (::fstat(parent.fd.get(), &st) != 0) return codes::HresultFromErrno(errno);
    if (st.st_dev != parent.device || st.st_ino != parent.inode) {
      current_ = parent.path;
      return kInvalidState;
    }
    return S_OK;
  }

  // Reports the totals; ERROR_CANCELLED (and the writers stopped) when the
  // caller asks to stop.
  HRESULT Progress() {
    if (options_.progress == nullptr) return S_OK;
    if (options_.progress(report_.entries, bytes_, options_.progressContext) == 0) return S_OK;
    writers_.Stop();
    return kCancelled;
  }

  // One more name in place.
  HRESULT Counted() {
    ++report_.entries;
    return Progress();
  }

  HRESULT WriteChild(Frame& parent, const DirectoryEntry& child) {
    std::string name;
    if (!LinuxNameOf(child.name, &name) || !IsWritableName(name)) {
      current_ = Join(parent.path, os::NarrowForDisplay(child.name));
      return kInvalidName;
    }
    current_ = Join(parent.path, name);
    EntryInfo info;
    HRESULT hr = reader_.GetEntry(child.recordId, &info);
    if (FAILED(hr)) return hr;
    if (!info.isDirectory) {
      // Another name of a file met before: linked once the file is whole.
      const auto first = links_.find(child.recordId);
      if (first != links_.end()) {
        pendingLinks_.push_back({current_, first->second});
        return S_OK;
      }
      const auto skipped = skippedRecords_.find(child.recordId);
      if (skipped != skippedRecords_.end()) return Skip(info, skipped->second);
    }
    hr = ntfs_ ? WriteNtfsEntry(parent, name, info) : WriteLinuxEntry(parent, name, info);
    if (FAILED(hr)) return hr;
    if (!info.isDirectory && info.linkCount > 1 && skippedRecords_.count(child.recordId) == 0) {
      links_.emplace(child.recordId, current_);
    }
    return S_OK;
  }

  // Leaves out the current entry for want of privileges (or, with
  // `strict`, fails on it).
  HRESULT Skip(const EntryInfo& info, const std::string& what) {
    report_.skipped.push_back({current_, what});
    if (!info.isDirectory && info.linkCount > 1) skippedRecords_.emplace(info.recordId, what);
    return options_.strict ? kPrivilegeNotHeld : Progress();
  }

  // What stands at `name` in `at`: nothing, the entry the image holds (put
  // in place by an earlier run, which renames an entry into place only once
  // its data and last write time are set), or something else.
  Existing WhatExists(int at, const std::string& name, const EntryInfo& info, const LinuxView& view) {
    struct stat st{};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? Existing::kNone : Existing::kOther;
    }
    const mode_t type = ntfs_ ? S_IFREG : (view.mode & S_IFMT);
    if ((st.st_mode & S_IFMT) != type) return Existing::kOther;
    const struct timespec mtime = ntfs_ ? TimespecFromFiletime(info.lastWriteTime) : view.mtime;
    switch (type) {
      case S_IFREG:
        return uint64_t(st.st_size) == info.size && st.st_mtim.tv_sec == mtime.tv_sec &&
                       st.st_mtim.tv_nsec == mtime.tv_nsec
                   ? Existing::kSame
                   : Existing::kOther;
      case S_IFLNK: {
        std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
        const ssize_t length = ::readlinkat(at, name.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<size_t>(length) != target.size() - 1) return Existing::kOther;
        target.resize(static_cast<size_t>(length));
        return view.linkTarget && target == *view.linkTarget ? Existing::kSame : Existing::kOther;
      }
      case S_IFCHR:
      case S_IFBLK:
        return st.st_rdev == makedev(view.major, view.minor) ? Existing::kSame : Existing::kOther;
      default:
        return Existing::kSame;
    }
  }

  // Whether the entry goes in: false (and `*hr` the outcome) when it is
  // already in place, or in the way without --overwrite.
  bool ShouldWrite(const Frame& parent, const std::string& name, const EntryInfo& info, const LinuxView& view,
                   HRESULT* hr) {
    *hr = S_OK;
    if (options_.overwrite) return true;
    switch (WhatExists(parent.fd.get(), name, info, view)) {
      case Existing::kNone:
        return true;
      case Existing::kSame:
        ++report_.kept;
        *hr = Counted();
        return false;
      case Existing::kOther:
        *hr = kFileExists;
        return false;
    }
    return true;
  }

  // A new temporary name in the directory `at`, taken by `create(name)`
  // (which returns 0 or sets errno).
  template <typename Create>
  HRESULT MakeTemporary(int at, Temporary* temporary, Create create) {
    os::UniqueFd directory(::fcntl(at, F_DUPFD_CLOEXEC, 0));
    if (!directory.valid()) return codes::HresultFromErrno(errno);
    for (unsigned tries = 0; tries < kTemporaryTries; ++tries) {
      std::string name = kTemporaryPrefix + std::to_string(::getpid()) + "-" + std::to_string(++temporaries_);
      if (create(name) == 0) {
        temporary->Take(std::move(directory), std::move(name));
        return S_OK;
      }
      if (errno != EEXIST) return codes::HresultFromErrno(errno);
    }
    return kFileExists;
  }

  // Whether two regular files are taken for the same file's content: as a
  // run that renames a file into place only once its data and last write
  // time are set leaves it.
  static bool SameFileContent(const struct stat& a, const struct stat& b) {
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
  }

  // Renames the temporary to `name` in its directory: over what is there
  // when replacing (an empty directory included), else only where nothing
  // is.
  HRESULT Place(Temporary* temporary, const std::string& name) { return Place(temporary, name, options_.overwrite); }
  HRESULT Place(Temporary* temporary, const std::string& name, bool replace) {
    const int at = temporary->directory();
    const char* from = temporary->name().c_str();
    if (!replace) {
      if (::renameat2(at, from, at, name.c_str(), RENAME_NOREPLACE) == 0) {
        temporary->Placed();
        return S_OK;
      }
      if (errno == EEXIST) return kFileExists;
      // A file system that cannot rename without replacing (a FUSE one may
      // not): nothing else writes here, so looking first is enough.
      if (errno != EINVAL && errno != ENOSYS) return codes::HresultFromErrno(errno);
      struct stat st{};
      if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return kFileExists;
    }
    if (::renameat(at, from, at, name.c_str()) != 0) {
      if (!replace || (errno != EISDIR && errno != ENOTDIR && errno != EEXIST)) return codes::HresultFromErrno(errno);
      if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0 || ::renameat(at, from, at, name.c_str()) != 0) {
        return codes::HresultFromErrno(errno);
      }
    }
    temporary->Placed();
    return S_OK;
  }

  // Makes the directory `name` (or takes the one there) and opens it.
  HRESULT OpenDirectory(const Frame& parent, const std::string& name, os::UniqueFd* fd) {
    const int at = parent.fd.get();
    const bool made = ::mkdirat(at, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return codes::HresultFromErrno(errno);
    fd->reset(::openat(at, name.c_str(), kDirectoryFlags));
    if (fd->valid()) return S_OK;
    if (made || (errno != ENOTDIR && errno != ELOOP)) return codes::HresultFromErrno(errno);
    // Something that is not a directory is there (a link is never entered).
    if (!options_.overwrite) return kFileExists;
    if (::unlinkat(at, name.c_str(), 0) != 0 || ::mkdirat(at, name.c_str(), 0700) != 0) return codes::HresultFromErrno(errno);
    fd->reset(::openat(at, name.c_str(), kDirectoryFlags));
    return fd->valid() ? S_OK : codes::HresultFromErrno(errno);
  }

  HRESULT PushDirectory(Frame& parent, const std::string& name, const EntryInfo& info, LinuxView view) {
    auto frame = std::make_unique<Frame>();
    frame->recordId = info.recordId;
    frame->info = info;
    frame->view = std::move(view);
    frame->path = current_;
    HRESULT hr = OpenDirectory(parent, name, &frame->fd);
    if (FAILED(hr)) return hr;
    return Push(std::move(frame), parent.all);
  }

  // The names met after a file's first one, made once every file is whole:
  // each linked under a temporary name and renamed into place, or kept
  // where an earlier run made it.
  HRESULT WriteLinks() {
    for (const PendingLink& link : pendingLinks_) {
      current_ = link.path;
      os::UniqueFd firstParent, parent;
      std::string firstName, name;
      HRESULT hr = OpenParentOf(link.firstPath, &firstParent, &firstName);
      if (FAILED(hr) || FAILED(hr = OpenParentOf(link.path, &parent, &name))) return hr;
      bool replace = options_.overwrite;
      struct stat there{}, file{};
      if (!replace && ::fstatat(parent.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (::fstatat(firstParent.get(), firstName.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) return codes::HresultFromErrno(errno);
        if (there.st_dev == file.st_dev && there.st_ino == file.st_ino) {
          ++report_.kept;
          if (FAILED(hr = Counted())) return hr;
          continue;
        }
        // An earlier run's copy of the file under this name, whose first
        // name this run made again: it becomes a link of the file again.
        if (!SameFileContent(there, file)) return kFileExists;
        replace = true;
      }
      Temporary temporary;
      hr = MakeTemporary(parent.get(), &temporary, [&](const std::string& temporaryName) {
        return ::linkat(firstParent.get(), firstName.c_str(), parent.get(), temporaryName.c_str(), 0);
      });
      if (FAILED(hr) || FAILED(hr = Place(&temporary, name, replace))) return hr;
      ++report_.links;
      if (FAILED(hr = Counted())) return hr;
    }
    return S_OK;
  }

  // The directory that holds `path` (below the destination), opened name by
  // name without following a link, and the last name.
  HRESULT OpenParentOf(const std::string& path, os::UniqueFd* directory, std::string* last) {
    directory->reset(::fcntl(destination_.get(), F_DUPFD_CLOEXEC, 0));
    if (!directory->valid()) return codes::HresultFromErrno(errno);
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
      const std::string name = path.substr(start, slash - start);
      os::UniqueFd next(::openat(directory->get(), name.c_str(), kDirectoryFlags));
      if (!next.valid()) return codes::HresultFromErrno(errno);
      *directory = std::move(next);
    }
    *last = path.substr(start);
    return S_OK;
  }

  // Each directory's own metadata, deepest first, now that nothing more is
  // written in it (a mode without write permission no longer stands in the
  // way, and its times stay as set).
  HRESULT FinishDirectories() {
    for (auto it = directories_.rbegin(); it != directories_.rend(); ++it) {
      current_ = it->path;
      os::UniqueFd fd;
      HRESULT hr;
      if (it->path.empty()) {
        fd.reset(::fcntl(destination_.get(), F_DUPFD_CLOEXEC, 0));
        if (!fd.valid()) return codes::HresultFromErrno(errno);
      } else {
        std::string name;
        os::UniqueFd parent;
        if (FAILED(hr = OpenParentOf(it->path, &parent, &name))) return hr;
        fd.reset(::openat(parent.get(), name.c_str(), kDirectoryFlags));
        if (!fd.valid()) return codes::HresultFromErrno(errno);
      }
      if (FAILED(hr = FinishDirectory(fd.get(), it->info, it->view))) return hr;
    }
    return S_OK;
  }

  // Copies the unnamed data; a sparse entry's aligned blocks of zeros stay
  // holes, so that the file is sparse again. Gives up between buffers once
  // the writers are stopped.
  HRESULT CopyData(int fd, const EntryInfo& info, std::vector<uint8_t>& buffer) {
    const bool sparse = (info.attributes & kAttributeSparse) != 0;
    for (uint64_t offset = 0; offset < info.size;) {
      if (writers_.stopping()) return kCancelled;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), info.size - offset));
      size_t got = 0;
      HRESULT hr = reader_.ReadData(info.recordId, offset, buffer.data(), want, &got);
      if (FAILED(hr)) return hr;
      if (got == 0) return kFileCorrupt;  // shorter than its size
      if (FAILED(hr = WriteBlocks(fd, buffer.data(), offset, got, sparse))) return hr;
      offset += got;
      bytes_ += got;
    }
    if (sparse && ::ftruncate(fd, static_cast<off_t>(info.size)) != 0) return codes::HresultFromErrno(errno);
    return S_OK;
  }

  static HRESULT WriteBlocks(int fd, const uint8_t* data, uint64_t offset, size_t length, bool sparse) {
    size_t at = 0;
    while (at < length) {
      size_t end = length;
      if (sparse) {
        // The run up to the next aligned block of zeros, or past it.
        while (at < length && IsZeroBlock(data, offset, at, length)) at += BlockAt(offset, at, length);
        end = at;
        while (end < length && !IsZeroBlock(data, offset, end, length)) end += BlockAt(offset, end, length);
      }
      HRESULT hr = WriteAll(fd, data + at, end - at, offset + at);
      if (FAILED(hr)) return hr;
      at = end;
    }
    return S_OK;
  }

  // The length of the block at buffer position `at`: to the next multiple of
  // kHoleBlock in the file, or to the end of the buffer.
  static size_t BlockAt(uint64_t offset, size_t at, size_t length) {
    const size_t toBoundary = kHoleBlock - static_cast<size_t>((offset + at) % kHoleBlock);
    return std::min(toBoundary, length - at);
  }

  static bool IsZeroBlock(const uint8_t* data, uint64_t offset, size_t at, size_t length) {
    const size_t size = BlockAt(offset, at, length);
    if (size != kHoleBlock) return false;  // only whole blocks are left as holes
    const uint8_t* p = data + at;
    return std::all_of(p, p + size, [](uint8_t b) { return b == 0; });
  }

  static HRESULT WriteAll(int fd, const uint8_t* data, size_t length, uint64_t offset) {
    while (length > 0) {
      const ssize_t wrote = ::pwrite(fd, data, length, static_cast<off_t>(offset));
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return codes::HresultFromErrno(errno);
      }
      data += wrote;
      length -= static_cast<size_t>(wrote);
      offset += static_cast<uint64_t>(wrote);
    }
    return S_OK;
  }

  // --- A plain Linux directory: the mount's view made real.

  HRESULT WriteLinuxEntry(Frame& parent, const std::string& name, const EntryInfo& info) {
    LinuxView view;
    HRESULT hr = ViewEntry(reader_, info, &view);
    if (FAILED(hr)) return hr;
    report_.streamsLeftOut += info.streamCount;
    const mode_t type = view.mode & S_IFMT;
    if (type == S_IFDIR) return PushDirectory(parent, name, info, std::move(view));
    // A link is never entered, so entries beneath one have no place.
    if (type == S_IFLNK && info.childCount != 0) return kInvalidReparseData;
    const std::string privileged = PrivilegeNeeded(view);
    if (!privileged.empty()) return Skip(info, privileged);
    if (!ShouldWrite(parent, name, info, view, &hr)) return hr;
    if (type == S_IFREG) return SubmitFile(parent, name, info, std::move(view));
    Temporary temporary;
    hr = MakeTemporary(parent.fd.get(), &temporary, [&](const std::string& temporaryName) {
      if (type == S_IFLNK) return ::symlinkat(view.linkTarget->c_str(), parent.fd.get(), temporaryName.c_str());
      return ::mknodat(parent.fd.get(), temporaryName.c_str(), type | 0600, makedev(view.major, view.minor));
    });
    // A device only a privileged process may make.
    if (hr == codes::HresultFromErrno(EPERM) && (type == S_IFCHR || type == S_IFBLK)) return Skip(info, DeviceText(view));
    if (FAILED(hr)) return hr;
    if (FAILED(hr = ApplyLinuxMetadata(-1, temporary.directory(), temporary.name(), info, view))) return hr;
    if (FAILED(hr = Place(&temporary, name))) return hr;
    return Counted();
  }

  static std::string DeviceText(const LinuxView& view) {
    return std::string(S_ISCHR(view.mode) ? "character device " : "block device ") + std::to_string(view.major) +
           "," + std::to_string(view.minor);
  }

  // What about the entry needs privileges this process lacks, or "": a
  // device, or a set-user-id or set-group-id file whose owner or group it
  // cannot give (made its own, it would run as the extracting user).
  std::string PrivilegeNeeded(const LinuxView& view) const {
    if (root_) return {};
    if (S_ISCHR(view.mode) || S_ISBLK(view.mode)) return DeviceText(view);
    if (S_ISDIR(view.mode) || !view.owner) return {};
    if ((view.mode & S_ISUID) != 0 && view.owner->uid != ::geteuid()) {
      return "set-user-id file of user " + std::to_string(view.owner->uid);
    }
    if ((view.mode & S_ISGID) != 0 && !InGroup(view.owner->gid)) {
      return "set-group-id file of group " + std::to_string(view.owner->gid);
    }
    return {};
  }

  static bool InGroup(gid_t group) {
    if (group == ::getegid()) return true;
    std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
    return count > 0 && std::find(groups.begin(), groups.begin() + count, group) != groups.begin() + count;
  }

  HRESULT FinishDirectory(int fd, const EntryInfo& info, const LinuxView& view) {
    if (ntfs_) return WriteNtfsMetadata(fd, info);
    return ApplyLinuxMetadata(fd, -1, std::string(), info, view);
  }

  // Creates the file under a temporary name and leaves its data, its
  // metadata and its rename to the writers.
  HRESULT SubmitFile(const Frame& parent, const std::string& name, const EntryInfo& info, LinuxView view) {
    FileJob job;
    HRESULT hr = MakeTemporary(parent.fd.get(), &job.temporary, [&](const std::string& temporaryName) {
      job.fd.reset(::openat(parent.fd.get(), temporaryName.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      return job.fd.valid() ? 0 : -1;
    });
    if (FAILED(hr)) return hr;
    job.name = name;
    job.info = info;
    job.view = std::move(view);
    job.path = current_;
    if (FAILED(hr = writers_.Submit(std::move(job), [this] { return FAILED(Progress()); }))) return hr;
    return Counted();
  }

  // On a writer's thread: a file's data, then its metadata, then its name.
  HRESULT WriteFile(FileJob& job, std::vector<uint8_t>& buffer) {
    HRESULT hr = CopyData(job.fd.get(), job.info, buffer);
    if (FAILED(hr)) return hr;
    hr = ntfs_ ? WriteNtfsMetadata(job.fd.get(), job.info)
               : ApplyLinuxMetadata(job.fd.get(), -1, std::string(), job.info, job.view);
    if (FAILED(hr)) return hr;
    return Place(&job.temporary, job.name);
  }

  // Owner and group (as root), mode, the Linux attributes and times; through
  // `fd` when the entry is open (a file or directory), else by name in the
  // directory `at` without following it.
  HRESULT ApplyLinuxMetadata(int fd, int at, const std::string& name, const EntryInfo& info,
                             const LinuxView& view) {
    const char* entry = name.c_str();
    const bool link = S_ISLNK(view.mode);
    if (root_ && view.owner) {
      const int rc = fd >= 0 ? ::fchown(fd, view.owner->uid, view.owner->gid)
                             : ::fchownat(at, entry, view.owner->uid, view.owner->gid, AT_SYMLINK_NOFOLLOW);
      if (rc != 0) return codes::HresultFromErrno(errno);
    }
    if (!link) {
      // After the owner: chown clears set-user-id and set-group-id.
      const mode_t mode = view.mode & 07777;
      const int rc = fd >= 0 ? ::fchmod(fd, mode) : ::fchmodat(at, entry, mode, AT_SYMLINK_NOFOLLOW);
      if (rc != 0) return codes::HresultFromErrno(errno);
    }
    HRESULT hr = WriteLinuxAttributes(fd, at, name, info);
    if (FAILED(hr)) return hr;
    const struct timespec times[2] = {view.atime, view.mtime};
    const int rc = fd >= 0 ? ::futimens(fd, times) : ::utimensat(at, entry, times, AT_SYMLINK_NOFOLLOW);
    return rc == 0 ? S_OK : codes::HresultFromErrno(errno);
  }

  // The entry's Linux attributes as the mount shows them: every one its Linux
  // metadata holds, byte for byte (the POSIX ACLs, capabilities, trusted.*,
  // security.*, user.*), else user.* from its EAs. After the owner and mode:
  // chown clears security.capability, and an ACL sets the mode's group bits
  // to its mask, as the source had them. An entry that is not open (a link, a
  // device) takes them through its /proc path, never followed; the EAs of an
  // older image are left out there, as Linux keeps user.* on files and
  // directories only.
  HRESULT WriteLinuxAttributes(int fd, int at, const std::string& name, const EntryInfo& info) {
    if (info.linuxMetadataSize == 0 && info.eaBufferSize == 0) return S_OK;
    std::vector<NtfsAttribute> attributes;
    HRESULT hr = CollectLinuxAttributes(reader_, info.recordId, nullptr, &attributes);
    if (FAILED(hr)) return hr;
    const std::string path = fd >= 0 ? std::string() : "/proc/self/fd/" + std::to_string(at) + "/" + name;
    for (const NtfsAttribute& attribute : attributes) {
      if (fd < 0 && info.linuxMetadataSize == 0) {
        ++easLeftOut_;
        continue;
      }
      const int rc = fd >= 0 ? ::fsetxattr(fd, attribute.name.c_str(), attribute.value.data(), attribute.value.size(), 0)
                             : ::lsetxattr(path.c_str(), attribute.name.c_str(), attribute.value.data(),
                                           attribute.value.size(), 0);
      if (rc != 0) return codes::HresultFromErrno(errno);
    }
    return S_OK;
  }

  // --- A directory of an ntfs-3g mount: the Windows fields as they are.

  HRESULT WriteNtfsEntry(Frame& parent, const std::string& name, const EntryInfo& info) {
    if (info.isDirectory) return PushDirectory(parent, name, info, LinuxView());
    HRESULT hr;
    if (!ShouldWrite(parent, name, info, LinuxView(), &hr)) return hr;
    return SubmitFile(parent, name, info, LinuxView());
  }

  // The named streams, then the EAs, descriptor and reparse data, then the
  // attribute bits and last the four times (every write before changes them).
  HRESULT WriteNtfsMetadata(int fd, const EntryInfo& info) {
    std::vector<NtfsAttribute> attributes;
    bool eaChainDamaged = false;
    HRESULT hr = CollectNtfsAttributes(reader_, info.recordId, nullptr, &attributes, &eaChainDamaged);
    if (FAILED(hr)) return hr;
    if (eaChainDamaged) return kEaListInconsistent;
    static const char* const kOrder[] = {layout::kNtfsEa, layout::kNtfsAcl, layout::kNtfsReparseData,
                                         layout::kNtfsAttrib, layout::kNtfsTimes};
    for (NtfsAttribute& attribute : attributes) {
      if (!attribute.isStream) continue;
      if (FAILED(hr = ReadStream(info.recordId, &attribute))) return hr;
      if (FAILED(hr = SetAttribute(fd, attribute))) return hr;
    }
    for (const char* name : kOrder) {
      for (const NtfsAttribute& attribute : attributes) {
        if (attribute.isStream || attribute.name != name) continue;
        if (FAILED(hr = SetAttribute(fd, attribute))) return hr;
      }
    }
    return S_OK;
  }

  HRESULT ReadStream(uint32_t recordId, NtfsAttribute* attribute) {
    attribute->value.resize(static_cast<size_t>(attribute->streamSize));
    size_t done = 0;
    while (done < attribute->value.size()) {
      size_t got = 0;
      HRESULT hr = reader_.ReadStream(recordId, attribute->streamName, done, attribute->value.data() + done,
                                      attribute->value.size() - done, &got);
      if (FAILED(hr)) return hr;
      if (got == 0) return kFileCorrupt;
      done += got;
    }
    bytes_ += done;
    return S_OK;
  }

  static HRESULT SetAttribute(int fd, const NtfsAttribute& attribute) {
    if (::fsetxattr(fd, attribute.name.c_str(), attribute.value.data(), attribute.value.size(), 0) != 0) {
      return codes::HresultFromErrno(errno);
    }
    return S_OK;
  }

  const ImageReader& reader_;
  const ExtractOptions& options_;
  ExtractReport& report_;
  os::UniqueFd destination_;
  bool ntfs_ = false;
  bool root_ = false;
  Selection selection_;
  std::vector<std::unique_ptr<Frame>> stack_;
  std::map<uint32_t, std::string> links_;  // record -> its first name's path
  std::vector<PendingLink> pendingLinks_;
  std::map<uint32_t, std::string> skippedRecords_;  // record -> why its first name was left out
  std::vector<PendingDirectory> directories_;       // in the order made
  std::string current_;
  uint64_t temporaries_ = 0;  // names tried, for the next temporary's
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> easLeftOut_{0};
  // Last: its threads stop before the members they use go.
  FileWriters writers_;
};

}  // namespace

HRESULT ExtractImage(const ImageReader& reader, const std::string& destination, const ExtractOptions& options,
                     ExtractReport* report) {
  *report = ExtractReport();
  try {
    Extractor extractor(reader, options, report);
    const HRESULT hr = extractor.Run(destination);
    if (FAILED(hr)) report->failedEntry = extractor.current();
    return hr;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

}  // namespace zarnfs
