// Extract: the entries of an image written into a directory, each as the
// mount shows it (zarnfs/mount/entry_view.h), through calls relative to open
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
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/errno_codes.h"
#include "platform/layout/ea.h"
#include "platform/layout/ntfs_xattrs.h"
#include "platform/layout/reparse.h"
#include "platform/linux_names.h"
#include "platform/wide.h"
#include "zarnfs/errors.h"
#include "zarnfs/mount/entry_view.h"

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

HRESULT FromErrno(int err) { return HRESULT_FROM_WIN32(codes::Win32FromErrno(err)); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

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
  Fd fd;
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<DirectoryEntry> children;
  size_t next = 0;
  bool all = false;                          // every child, else those in `only`
  const std::set<WideString>* only = nullptr;
  bool applyMetadata = true;
  std::string path;  // below the destination, Linux form; "" for the destination
};

// A file created by the walk, whose data and metadata are still to write.
struct FileJob {
  Fd fd;
  EntryInfo info;
  LinuxView view;
  std::string path;  // for the failure
};

// Writes files' data and metadata on threads of their own while the walk goes
// on, so that reading the image and writing the files overlap. The walk only
// creates entries, so a directory's own metadata never waits for these. After
// the first failure the rest is dropped; the destructor stops and joins.
class FileWriters {
 public:
  using Work = std::function<HRESULT(FileJob& job, std::vector<uint8_t>& buffer)>;

  explicit FileWriters(Work work) : work_(std::move(work)) {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMostWriters);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Serve(); });
  }
  ~FileWriters() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    waiting_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  FileWriters(const FileWriters&) = delete;
  FileWriters& operator=(const FileWriters&) = delete;

  void Submit(FileJob job) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return queue_.size() < kMostWaiting; });
    queue_.push_back(std::move(job));
    waiting_.notify_one();
  }

  bool failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return FAILED(failure_);
  }

  // Waits until every file submitted is written; the first failure and the
  // path of its file.
  HRESULT Wait(std::string* failedPath) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
    if (FAILED(failure_)) *failedPath = failedPath_;
    return failure_;
  }

 private:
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
      // closes here.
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
        lock.lock();
        --busy_;
        if (FAILED(hr) && SUCCEEDED(failure_)) {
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
  std::condition_variable room_;     // the queue has room
  std::condition_variable done_;     // nothing queued, nothing busy
  std::deque<FileJob> queue_;
  size_t busy_ = 0;
  bool stop_ = false;
  HRESULT failure_ = S_OK;
  std::string failedPath_;
  std::vector<std::thread> threads_;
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
      current_ = top.path;
      if (top.applyMetadata && FAILED(hr = FinishDirectory(top))) return hr;
      if (FAILED(hr = Pop())) return hr;
    }
    hr = writers_.Wait(&current_);
    report_.bytes = bytes_;
    report_.easLeftOut = easLeftOut_;
    return hr;
  }

  const std::string& current() const { return current_; }

 private:
  HRESULT OpenDestination(const std::string& destination) {
    if (::mkdir(destination.c_str(), 0700) != 0 && errno != EEXIST) return FromErrno(errno);
    // The destination itself is the user's: a link to it is followed.
    destination_.reset(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!destination_.valid()) return FromErrno(errno);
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
    if (!frame->fd.valid()) return FromErrno(errno);
    HRESULT hr = reader_.GetEntry(frame->recordId, &frame->info);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = ViewEntry(reader_, frame->info, &frame->view))) return hr;
    frame->applyMetadata = selection_.whole.count(frame->recordId) != 0;
    return Push(std::move(frame), false);
  }

  // Lists the directory, notes its identity and takes it onto the stack.
  HRESULT Push(std::unique_ptr<Frame> frame, bool parentAll) {
    struct stat st{};
    if (::fstat(frame->fd.get(), &st) != 0) return FromErrno(errno);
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
    ++report_.entries;
    Progress();
    stack_.push_back(std::move(frame));
    if (stack_.size() > kOpenLevels) stack_[stack_.size() - 1 - kOpenLevels]->fd.reset();
    return S_OK;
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
    if (!parent.fd.valid()) return FromErrno(errno);
    struct stat st{};
    if (::fstat(parent.fd.get(), &st) != 0) return FromErrno(errno);
    if (st.st_dev != parent.device || st.st_ino != parent.inode) {
      current_ = parent.path;
      return kInvalidState;
    }
    return S_OK;
  }

  void Progress() {
    if (options_.progress != nullptr) options_.progress(report_.entries, bytes_, options_.progressContext);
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
      const auto first = links_.find(child.recordId);
      if (first != links_.end()) return WriteLink(parent, name, first->second);
    }
    hr = ntfs_ ? WriteNtfsEntry(parent, name, info) : WriteLinuxEntry(parent, name, info);
    if (FAILED(hr)) return hr;
    if (!info.isDirectory && info.linkCount > 1) links_.emplace(child.recordId, current_);
    return S_OK;
  }

  // Runs `create` (which returns 0 or sets errno); an entry already there is
  // replaced with --overwrite (a directory only when it is empty).
  template <typename Create>
  HRESULT CreateEntry(const Frame& parent, const std::string& name, Create create) {
    if (create() == 0) return S_OK;
    if (errno != EEXIST) return FromErrno(errno);
    if (!options_.overwrite) return kFileExists;
    if (::unlinkat(parent.fd.get(), name.c_str(), 0) != 0) {
      if (errno != EISDIR || ::unlinkat(parent.fd.get(), name.c_str(), AT_REMOVEDIR) != 0) {
        return FromErrno(errno);
      }
    }
    return create() == 0 ? S_OK : FromErrno(errno);
  }

  // Makes the directory `name` (or takes the one there) and opens it.
  HRESULT OpenDirectory(const Frame& parent, const std::string& name, Fd* fd) {
    const int at = parent.fd.get();
    const bool made = ::mkdirat(at, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return FromErrno(errno);
    fd->reset(::openat(at, name.c_str(), kDirectoryFlags));
    if (fd->valid()) return S_OK;
    if (made || (errno != ENOTDIR && errno != ELOOP)) return FromErrno(errno);
    // Something that is not a directory is there (a link is never entered).
    if (!options_.overwrite) return kFileExists;
    if (::unlinkat(at, name.c_str(), 0) != 0 || ::mkdirat(at, name.c_str(), 0700) != 0) return FromErrno(errno);
    fd->reset(::openat(at, name.c_str(), kDirectoryFlags));
    return fd->valid() ? S_OK : FromErrno(errno);
  }

  HRESULT CreateFile(const Frame& parent, const std::string& name, Fd* fd) {
    return CreateEntry(parent, name, [&] {
      fd->reset(::openat(parent.fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      return fd->valid() ? 0 : -1;
    });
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

  HRESULT WriteLink(const Frame& parent, const std::string& name, const std::string& firstPath) {
    Fd firstParent;
    std::string firstName;
    HRESULT hr = OpenParentOf(firstPath, &firstParent, &firstName);
    if (FAILED(hr)) return hr;
    hr = CreateEntry(parent, name, [&] {
      return ::linkat(firstParent.get(), firstName.c_str(), parent.fd.get(), name.c_str(), 0);
    });
    if (FAILED(hr)) return hr;
    ++report_.entries;
    ++report_.links;
    Progress();
    return S_OK;
  }

  // The directory that holds `path` (below the destination), opened name by
  // name without following a link, and the last name.
  HRESULT OpenParentOf(const std::string& path, Fd* directory, std::string* last) {
    directory->reset(::fcntl(destination_.get(), F_DUPFD_CLOEXEC, 0));
    if (!directory->valid()) return FromErrno(errno);
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
      const std::string name = path.substr(start, slash - start);
      Fd next(::openat(directory->get(), name.c_str(), kDirectoryFlags));
      if (!next.valid()) return FromErrno(errno);
      *directory = std::move(next);
    }
    *last = path.substr(start);
    return S_OK;
  }

  // Copies the unnamed data; a sparse entry's aligned blocks of zeros stay
  // holes, so that the file is sparse again.
  HRESULT CopyData(int fd, const EntryInfo& info, std::vector<uint8_t>& buffer) {
    const bool sparse = (info.attributes & kAttributeSparse) != 0;
    for (uint64_t offset = 0; offset < info.size;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), info.size - offset));
      size_t got = 0;
      HRESULT hr = reader_.ReadData(info.recordId, offset, buffer.data(), want, &got);
      if (FAILED(hr)) return hr;
      if (got == 0) return kFileCorrupt;  // shorter than its size
      if (FAILED(hr = WriteBlocks(fd, buffer.data(), offset, got, sparse))) return hr;
      offset += got;
      bytes_ += got;
    }
    if (sparse && ::ftruncate(fd, static_cast<off_t>(info.size)) != 0) return FromErrno(errno);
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
        return FromErrno(errno);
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
    const int at = parent.fd.get();
    switch (view.mode & S_IFMT) {
      case S_IFDIR:
        return PushDirectory(parent, name, info, std::move(view));
      case S_IFLNK:
        // A link is never entered, so entries beneath one have no place.
        if (info.childCount != 0) return kInvalidReparseData;
        hr = CreateEntry(parent, name, [&] { return ::symlinkat(view.linkTarget->c_str(), at, name.c_str()); });
        break;
      case S_IFREG:
        return SubmitFile(parent, name, info, std::move(view));
      default: {
        const dev_t device = makedev(view.major, view.minor);
        hr = CreateEntry(parent, name, [&] { return ::mknodat(at, name.c_str(), (view.mode & S_IFMT) | 0600, device); });
        break;
      }
    }
    if (FAILED(hr)) return hr;
    if (FAILED(hr = ApplyLinuxMetadata(-1, at, name, info, view))) return hr;
    ++report_.entries;
    Progress();
    return S_OK;
  }

  HRESULT FinishDirectory(Frame& frame) {
    if (ntfs_) return WriteNtfsMetadata(frame.fd.get(), frame.info);
    return ApplyLinuxMetadata(frame.fd.get(), -1, std::string(), frame.info, frame.view);
  }

  // Creates the file and leaves its data and metadata to the writers.
  HRESULT SubmitFile(const Frame& parent, const std::string& name, const EntryInfo& info, LinuxView view) {
    FileJob job;
    HRESULT hr = CreateFile(parent, name, &job.fd);
    if (FAILED(hr)) return hr;
    job.info = info;
    job.view = std::move(view);
    job.path = current_;
    writers_.Submit(std::move(job));
    ++report_.entries;
    Progress();
    return S_OK;
  }

  // On a writer's thread: a file's data, then its metadata.
  HRESULT WriteFile(FileJob& job, std::vector<uint8_t>& buffer) {
    HRESULT hr = CopyData(job.fd.get(), job.info, buffer);
    if (FAILED(hr)) return hr;
    if (ntfs_) return WriteNtfsMetadata(job.fd.get(), job.info);
    return ApplyLinuxMetadata(job.fd.get(), -1, std::string(), job.info, job.view);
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
      if (rc != 0) return FromErrno(errno);
    }
    if (!link) {
      // After the owner: chown clears set-user-id and set-group-id.
      const mode_t mode = view.mode & 07777;
      const int rc = fd >= 0 ? ::fchmod(fd, mode) : ::fchmodat(at, entry, mode, AT_SYMLINK_NOFOLLOW);
      if (rc != 0) return FromErrno(errno);
    }
    HRESULT hr = WriteLinuxAttributes(fd, at, name, info);
    if (FAILED(hr)) return hr;
    const struct timespec times[2] = {view.atime, view.mtime};
    const int rc = fd >= 0 ? ::futimens(fd, times) : ::utimensat(at, entry, times, AT_SYMLINK_NOFOLLOW);
    return rc == 0 ? S_OK : FromErrno(errno);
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
      if (rc != 0) return FromErrno(errno);
    }
    return S_OK;
  }

  // --- A directory of an ntfs-3g mount: the Windows fields as they are.

  HRESULT WriteNtfsEntry(Frame& parent, const std::string& name, const EntryInfo& info) {
    if (info.isDirectory) return PushDirectory(parent, name, info, LinuxView());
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
      return FromErrno(errno);
    }
    return S_OK;
  }

  const ImageReader& reader_;
  const ExtractOptions& options_;
  ExtractReport& report_;
  Fd destination_;
  bool ntfs_ = false;
  bool root_ = false;
  Selection selection_;
  std::vector<std::unique_ptr<Frame>> stack_;
  std::map<uint32_t, std::string> links_;  // record -> its first name's path
  std::string current_;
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
