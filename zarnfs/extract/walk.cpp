#include "zarnfs/extract/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/errno_codes.h"
#include "platform/linux_names.h"
#include "platform/wide.h"
#include "zarnfs/extract/sparse_writer.h"
#include "zarnfs/format/errors.h"

namespace zarnfs::extract {
namespace {

// Directory descriptors kept open on the way down; deeper ones are reopened
// through ".." on the way back and checked to be the same directory.
constexpr size_t kOpenLevels = 64;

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

// Whether two regular files are taken for the same file's content: as a
// run that renames a file into place only once its data and last write
// time are set leaves it.
bool SameFileContent(const struct stat& a, const struct stat& b) {
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

Walk::Walk(const ImageReader& reader, const ExtractOptions& options, Destination* destination,
           ExtractReport* report)
    : reader_(reader), options_(options), destination_(*destination), report_(*report),
      writers_([this](FileJob& job, std::vector<uint8_t>& buffer) { return WriteFile(job, buffer); }) {}

HRESULT Walk::Run(int directory) {
  directory_ = directory;
  report_.target = destination_.target();
  report_.ownersGiven = destination_.ownersGiven();
  HRESULT hr = Select();
  if (FAILED(hr)) return hr;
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
  report_.bytes = totals_.bytes;
  report_.easLeftOut = totals_.easLeftOut;
  if (FAILED(hr)) return hr;
  // A link, as each rename before it, changes the directory it is made
  // in: the directories' own metadata comes last.
  if (FAILED(hr = WriteLinks())) return hr;
  return FinishDirectories();
}

// The records the requested paths name, and the names on the way to them
// as the image holds them.
HRESULT Walk::Select() {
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
      current_.path = ShownPath(path);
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
  current_.path.clear();
  return S_OK;
}

HRESULT Walk::PushRoot() {
  auto frame = std::make_unique<Frame>();
  frame->recordId = reader_.RootId();
  frame->fd.reset(::fcntl(directory_, F_DUPFD_CLOEXEC, 0));
  if (!frame->fd.valid()) return codes::HresultFromErrno(errno);
  EntryInfo info;
  HRESULT hr = reader_.GetEntry(frame->recordId, &info);
  if (FAILED(hr)) return hr;
  // The destination itself takes the root's metadata, whatever the root is.
  if (FAILED(hr = destination_.Plan(info, &frame->entry))) return hr;
  frame->applyMetadata = selection_.whole.count(frame->recordId) != 0;
  return Push(std::move(frame), false);
}

// Lists the directory, notes its identity and takes it onto the stack.
HRESULT Walk::Push(std::unique_ptr<Frame> frame, bool parentAll) {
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
  if (frame->applyMetadata) directories_.push_back({frame->path, frame->entry});
  ++report_.entries;
  stack_.push_back(std::move(frame));
  if (stack_.size() > kOpenLevels) stack_[stack_.size() - 1 - kOpenLevels]->fd.reset();
  return Progress();
}

// Leaves the top directory, reopening its parent through ".." when that
// was closed, and refusing a parent that is not the directory it was.
HRESULT Walk::Pop() {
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
    current_.path = parent.path;
    return kInvalidState;
  }
  return S_OK;
}

// Reports the totals; ERROR_CANCELLED (and the writers stopped) when the
// caller asks to stop.
HRESULT Walk::Progress() {
  if (options_.progress == nullptr) return S_OK;
  if (options_.progress(report_.entries, totals_.bytes, options_.progressContext) == 0) return S_OK;
  writers_.Stop();
  return kCancelled;
}

// One more name in place.
HRESULT Walk::Counted() {
  ++report_.entries;
  return Progress();
}

HRESULT Walk::WriteChild(Frame& parent, const DirectoryEntry& child) {
  std::string name;
  if (!LinuxNameOf(child.name, &name) || !IsWritableName(name)) {
    current_.path = Join(parent.path, os::NarrowForDisplay(child.name));
    return kInvalidName;
  }
  current_.path = Join(parent.path, name);
  EntryInfo info;
  HRESULT hr = reader_.GetEntry(child.recordId, &info);
  if (FAILED(hr)) return hr;
  if (!info.isDirectory) {
    // Another name of a file met before: linked once the file is whole.
    const auto first = links_.find(child.recordId);
    if (first != links_.end()) {
      pendingLinks_.push_back({current_.path, first->second});
      return S_OK;
    }
    const auto skipped = skippedRecords_.find(child.recordId);
    if (skipped != skippedRecords_.end()) return Skip(info, skipped->second);
  }
  PlannedEntry entry;
  if (FAILED(hr = destination_.Plan(info, &entry))) return hr;
  if (entry.streamsLeftOut) report_.streamsLeftOut += info.streamCount;
  if (FAILED(hr = WriteEntry(parent, name, std::move(entry)))) return hr;
  if (!info.isDirectory && info.linkCount > 1 && skippedRecords_.count(child.recordId) == 0) {
    links_.emplace(child.recordId, current_.path);
  }
  return S_OK;
}

// The entry as the destination planned it: a directory entered, a file
// handed to the writers, an entry made by name and put in place, or one
// left out.
HRESULT Walk::WriteEntry(Frame& parent, const std::string& name, PlannedEntry entry) {
  switch (entry.kind) {
    case PlannedEntry::Kind::kDirectory:
      return PushDirectory(parent, name, std::move(entry));
    case PlannedEntry::Kind::kSkipped:
      return Skip(entry.info, entry.what);
    case PlannedEntry::Kind::kFile:
    case PlannedEntry::Kind::kByName:
      break;
  }
  HRESULT hr;
  if (!ShouldWrite(parent, name, entry, &hr)) return hr;
  if (entry.kind == PlannedEntry::Kind::kFile) return SubmitFile(parent, name, std::move(entry));
  Temporary temporary;
  hr = temporaries_.Make(parent.fd.get(), &temporary, [&](const std::string& temporaryName) {
    return destination_.MakeByName(parent.fd.get(), temporaryName, entry);
  });
  if (hr == kPrivilegeNotHeld) return Skip(entry.info, entry.what);
  if (FAILED(hr)) return hr;
  const EntryPlace place{-1, temporary.directory(), temporary.name()};
  if (FAILED(hr = destination_.ApplyMetadata(place, entry, &totals_, &current_.attribute))) return hr;
  if (FAILED(hr = Place(&temporary, name, options_.overwrite))) return hr;
  return Counted();
}

// Leaves out the current entry for want of privileges (or, with
// `strict`, fails on it).
HRESULT Walk::Skip(const EntryInfo& info, const std::string& what) {
  report_.skipped.push_back({current_.path, what});
  if (!info.isDirectory && info.linkCount > 1) skippedRecords_.emplace(info.recordId, what);
  return options_.strict ? kPrivilegeNotHeld : Progress();
}

// What stands at `name` in `at`: nothing, the entry the image holds (put
// in place by an earlier run, which renames an entry into place only once
// its data and last write time are set), or something else.
Existing Walk::WhatExists(int at, const std::string& name, const PlannedEntry& entry) {
  struct stat st{};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Existing::kNone : Existing::kOther;
  }
  if ((st.st_mode & S_IFMT) != entry.type) return Existing::kOther;
  const LinuxView& view = entry.view;
  switch (entry.type) {
    case S_IFREG:
      return uint64_t(st.st_size) == entry.info.size && st.st_mtim.tv_sec == entry.mtime.tv_sec &&
                     st.st_mtim.tv_nsec == entry.mtime.tv_nsec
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
bool Walk::ShouldWrite(const Frame& parent, const std::string& name, const PlannedEntry& entry, HRESULT* hr) {
  *hr = S_OK;
  if (options_.overwrite) return true;
  switch (WhatExists(parent.fd.get(), name, entry)) {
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

// Makes the directory `name` (or takes the one there) and opens it.
HRESULT Walk::OpenDirectory(const Frame& parent, const std::string& name, os::UniqueFd* fd) {
  const int at = parent.fd.get();
  const bool made = ::mkdirat(at, name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return codes::HresultFromErrno(errno);
  fd->reset(::openat(at, name.c_str(), kDirectoryFlags));
  if (fd->valid()) return S_OK;
  if (made || (errno != ENOTDIR && errno != ELOOP)) return codes::HresultFromErrno(errno);
  // Something that is not a directory is there (a link is never entered).
  if (!options_.overwrite) return kFileExists;
  if (::unlinkat(at, name.c_str(), 0) != 0 || ::mkdirat(at, name.c_str(), 0700) != 0) {
    return codes::HresultFromErrno(errno);
  }
  fd->reset(::openat(at, name.c_str(), kDirectoryFlags));
  return fd->valid() ? S_OK : codes::HresultFromErrno(errno);
}

HRESULT Walk::PushDirectory(Frame& parent, const std::string& name, PlannedEntry entry) {
  auto frame = std::make_unique<Frame>();
  frame->recordId = entry.info.recordId;
  frame->entry = std::move(entry);
  frame->path = current_.path;
  HRESULT hr = OpenDirectory(parent, name, &frame->fd);
  if (FAILED(hr)) return hr;
  return Push(std::move(frame), parent.all);
}

// Creates the file under a temporary name and leaves its data, its
// metadata and its rename to the writers.
HRESULT Walk::SubmitFile(const Frame& parent, const std::string& name, PlannedEntry entry) {
  FileJob job;
  HRESULT hr = temporaries_.Make(parent.fd.get(), &job.temporary, [&](const std::string& temporaryName) {
    job.fd.reset(::openat(parent.fd.get(), temporaryName.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return job.fd.valid() ? S_OK : codes::HresultFromErrno(errno);
  });
  if (FAILED(hr)) return hr;
  job.name = name;
  job.entry = std::move(entry);
  job.failure.path = current_.path;
  if (FAILED(hr = writers_.Submit(std::move(job), [this] { return FAILED(Progress()); }))) return hr;
  return Counted();
}

// On a writer's thread: a file's data, then its metadata, then its name.
HRESULT Walk::WriteFile(FileJob& job, std::vector<uint8_t>& buffer) {
  HRESULT hr = CopyData(reader_, job.entry.info, job.fd.get(), &buffer, [this] { return writers_.stopping(); },
                        &totals_.bytes);
  if (FAILED(hr)) return hr;
  const EntryPlace place{job.fd.get(), -1, std::string()};
  if (FAILED(hr = destination_.ApplyMetadata(place, job.entry, &totals_, &job.failure.attribute))) return hr;
  return Place(&job.temporary, job.name, options_.overwrite);
}

// The names met after a file's first one, made once every file is whole:
// each linked under a temporary name and renamed into place, or kept
// where an earlier run made it.
HRESULT Walk::WriteLinks() {
  for (const PendingLink& link : pendingLinks_) {
    current_.path = link.path;
    os::UniqueFd firstParent, parent;
    std::string firstName, name;
    HRESULT hr = OpenParentOf(link.firstPath, &firstParent, &firstName);
    if (FAILED(hr) || FAILED(hr = OpenParentOf(link.path, &parent, &name))) return hr;
    bool replace = options_.overwrite;
    struct stat there{}, file{};
    if (!replace && ::fstatat(parent.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
      if (::fstatat(firstParent.get(), firstName.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
        return codes::HresultFromErrno(errno);
      }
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
    hr = temporaries_.Make(parent.get(), &temporary, [&](const std::string& temporaryName) {
      const int rc = ::linkat(firstParent.get(), firstName.c_str(), parent.get(), temporaryName.c_str(), 0);
      return rc == 0 ? S_OK : codes::HresultFromErrno(errno);
    });
    if (FAILED(hr) || FAILED(hr = Place(&temporary, name, replace))) return hr;
    ++report_.links;
    if (FAILED(hr = Counted())) return hr;
  }
  return S_OK;
}

// The directory that holds `path` (below the destination), opened name by
// name without following a link, and the last name.
HRESULT Walk::OpenParentOf(const std::string& path, os::UniqueFd* directory, std::string* last) {
  directory->reset(::fcntl(directory_, F_DUPFD_CLOEXEC, 0));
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
HRESULT Walk::FinishDirectories() {
  for (auto it = directories_.rbegin(); it != directories_.rend(); ++it) {
    current_.path = it->path;
    os::UniqueFd fd;
    HRESULT hr;
    if (it->path.empty()) {
      fd.reset(::fcntl(directory_, F_DUPFD_CLOEXEC, 0));
      if (!fd.valid()) return codes::HresultFromErrno(errno);
    } else {
      std::string name;
      os::UniqueFd parent;
      if (FAILED(hr = OpenParentOf(it->path, &parent, &name))) return hr;
      fd.reset(::openat(parent.get(), name.c_str(), kDirectoryFlags));
      if (!fd.valid()) return codes::HresultFromErrno(errno);
    }
    const EntryPlace place{fd.get(), -1, std::string()};
    if (FAILED(hr = destination_.ApplyMetadata(place, it->entry, &totals_, &current_.attribute))) return hr;
  }
  return S_OK;
}

}  // namespace zarnfs::extract
