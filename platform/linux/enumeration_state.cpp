#include "platform/linux/enumeration_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "platform/linux/path_resolve.h"
#include "platform/linux_names.h"

namespace os::lnx {
namespace {

struct EnumeratedDirectory {
  uint64_t token = 0;
  std::string key;
  WideString volumeName;
  SharedFd fd;  // null while closed to keep within kEnumeratedDirectoriesKept
  // Where it is opened again from: the names `fromParent` below the
  // directory `parentToken` (0: none; then it is never closed), ending at
  // (device, inode).
  uint64_t parentToken = 0;
  std::string fromParent;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t lastUse = 0;
  std::string lastName;
  mode_t lastType = 0;
  uint64_t lastLinks = 0;
};

// Bounds the descriptors a thread keeps open ahead of its walk.
constexpr size_t kOpenedAheadKept = 32;

struct OpenedAhead {
  uint64_t token;
  std::string name;
  UniqueFd fd;
  struct statx st;
};

struct ThreadEnumerations {
  std::vector<EnumeratedDirectory> directories;  // oldest first
  uint64_t uses = 0;                             // the clock of lastUse
  std::deque<OpenedAhead> openedAhead;           // oldest first
  std::vector<uint64_t> ntfsRefusingDevices;
  std::map<std::pair<uint64_t, uint64_t>, std::vector<WideString>> linkNames;
  bool scanned = false;
  int scanError = 0;  // of the pass, when it failed
};

struct State {
  std::mutex lock;
  // Starts at 1 and only grows, so 0 is not handed out as a token.
  uint64_t nextToken = 1;
  std::unordered_map<std::thread::id, ThreadEnumerations> threads;
  std::unordered_map<uint64_t, std::thread::id> owners;
};

// Never destroyed: enumerations may be closed from static destructors.
State& TheState() {
  static State* state = new State;
  return *state;
}

// The state of the calling thread, or of the thread that registered
// `token`; null when it enumerates nothing. The caller holds the lock.
ThreadEnumerations* CallingThread(State& state) {
  auto thread = state.threads.find(std::this_thread::get_id());
  return thread == state.threads.end() ? nullptr : &thread->second;
}

// Goes from token to thread id to state. The pointer is good only while the lock is held, since
// another thread may close the last enumeration and erase the state.
ThreadEnumerations* OwnerOf(State& state, uint64_t token) {
  auto owner = state.owners.find(token);
  if (owner == state.owners.end()) return nullptr;
  auto thread = state.threads.find(owner->second);
  return thread == state.threads.end() ? nullptr : &thread->second;
}

// The file that the enumeration `token` opened ahead as `name`, if kept.
std::deque<OpenedAhead>::iterator FindKept(ThreadEnumerations& thread, uint64_t token, std::string_view name) {
  auto& ahead = thread.openedAhead;
  return std::find_if(ahead.begin(), ahead.end(),
                      [&](const OpenedAhead& kept) { return kept.token == token && kept.name == name; });
}

// The same name can arrive from RememberLinkName and again from the tree pass; the search keeps it
// once.
void AddName(ThreadEnumerations& thread, uint64_t device, uint64_t inode, const WideString& name) {
  std::vector<WideString>& names = thread.linkNames[{device, inode}];
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// --- Keeping few enumerated directories open. The caller holds the lock.

EnumeratedDirectory* ByToken(ThreadEnumerations& thread, uint64_t token) {
  for (auto it = thread.directories.rbegin(); it != thread.directories.rend(); ++it) {
    if (it->token == token) return &*it;
  }
  return nullptr;
}

// The names of `key` below `parentKey`, when `parentKey` is a directory
// above it.
bool NamesBelow(const std::string& parentKey, const std::string& key, std::string* names) {
  size_t start = 0;
  if (parentKey.empty()) {
    if (key.empty() || key[0] == '/') return false;  // a relative key below the current directory
  } else if (parentKey == "/") {
    if (key.size() < 2 || key[0] != '/') return false;
    start = 1;
  } else {
    if (key.size() <= parentKey.size() + 1 || key.compare(0, parentKey.size(), parentKey) != 0 ||
        key[parentKey.size()] != '/') {
      return false;
    }
    start = parentKey.size() + 1;
  }
  *names = key.substr(start);
  return true;
}

bool SameDirectory(int fd, uint64_t device, uint64_t inode) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device && st.st_ino == inode;
}

// Opens the directory `names` ('/' between them) below `dirFd` without
// following a link, and only if it is (device, inode); else -1 with errno
// (ENOENT when another directory is there now).
int OpenBelow(int dirFd, const std::string& names, uint64_t device, uint64_t inode) {
  UniqueFd current;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(names.find('/', start), names.size());
    const bool last = end == names.size();
    const std::string name = names.substr(start, end - start);
    const int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | (last ? O_RDONLY : O_PATH);
    UniqueFd next(OpenAtRaisingLimit(current.valid() ? current.get() : dirFd, name.c_str(), flags));
    if (!next.valid()) return -1;
    current = std::move(next);
    if (last) break;
    start = end + 1;
  }
  if (!SameDirectory(current.get(), device, inode)) {
    errno = ENOENT;
    return -1;
  }
  return current.release();
}

void Touch(ThreadEnumerations& thread, EnumeratedDirectory& directory) { directory.lastUse = ++thread.uses; }

// Opens `directory` again, and the closed ones above it on its way; 0 or an
// errno value. `*opened` (when given) tells whether it had to.
int OpenAgain(ThreadEnumerations& thread, EnumeratedDirectory& directory, bool* opened = nullptr) {
  if (directory.fd != nullptr) {
    Touch(thread, directory);
    return 0;
  }
  EnumeratedDirectory* parent = ByToken(thread, directory.parentToken);
  if (parent == nullptr) return ENOENT;
  if (int err = OpenAgain(thread, *parent)) return err;
  UniqueFd fd(OpenBelow(parent->fd->get(), directory.fromParent, directory.device, directory.inode));
  if (!fd.valid()) return errno;
  directory.fd = std::make_shared<const UniqueFd>(std::move(fd));
  Touch(thread, directory);
  if (opened != nullptr) *opened = true;
  return 0;
}

// Closes the least recently used directories that can be opened again until
// the thread keeps no more than kEnumeratedDirectoriesKept, never `keep`.
// The descriptors go into `closed`, to be closed once the lock is given back.
void KeepWithinBound(ThreadEnumerations& thread, uint64_t keep, std::vector<SharedFd>* closed) {
  for (;;) {
    size_t open = 0;
    EnumeratedDirectory* oldest = nullptr;
    for (EnumeratedDirectory& d : thread.directories) {
      if (d.fd == nullptr || d.parentToken == 0) continue;
      ++open;
      if (d.token != keep && (oldest == nullptr || d.lastUse < oldest->lastUse)) oldest = &d;
    }
    if (open <= kEnumeratedDirectoriesKept || oldest == nullptr) return;
    closed->push_back(std::move(oldest->fd));
  }
}

// Before `leaving` goes: the directories opened again from it are opened
// from its own parent instead, or kept open for good when it has none; a
// closed parent is opened again from its ".." while that is at hand (a walk
// climbing out of a deep tree then opens each level once).
void HandOverChildren(ThreadEnumerations& thread, EnumeratedDirectory& leaving) {
  for (EnumeratedDirectory& d : thread.directories) {
    if (d.parentToken != leaving.token) continue;
    if (leaving.parentToken != 0) {
      d.parentToken = leaving.parentToken;
      d.fromParent = leaving.fromParent + "/" + d.fromParent;
    } else if (OpenAgain(thread, d) == 0) {
      d.parentToken = 0;
    }
  }
  EnumeratedDirectory* parent = ByToken(thread, leaving.parentToken);
  if (parent == nullptr || parent->fd != nullptr || leaving.fd == nullptr ||
      leaving.fromParent.find('/') != std::string::npos || leaving.fromParent == "..") {
    return;
  }
  UniqueFd up(::openat(leaving.fd->get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (up.valid() && SameDirectory(up.get(), parent->device, parent->inode)) {
    parent->fd = std::make_shared<const UniqueFd>(std::move(up));
    Touch(thread, *parent);
  }
}

// --- The pass over a tree for the names of files with several links.

using FoundNames = std::vector<std::tuple<uint64_t, uint64_t, WideString>>;

// How many directories of the pass stay open below its start; deeper ones
// are opened again from the one below them.
constexpr size_t kScanDirectoriesKept = 8;

struct Subdirectory {
  std::string name;
  uint64_t device;
  uint64_t inode;
};

// One directory on the way from the start of the pass to where it is.
struct ScanLevel {
  DIR* stream = nullptr;  // null while closed
  std::string name;       // in the level above
  uint64_t device = 0;
  uint64_t inode = 0;
  WideString volumeName;
  std::vector<Subdirectory> subdirectories;  // read from it, visited in order
  size_t next = 0;

  ScanLevel() = default;
  ScanLevel(ScanLevel&& other) noexcept
      : stream(std::exchange(other.stream, nullptr)), name(std::move(other.name)), device(other.device),
        inode(other.inode), volumeName(std::move(other.volumeName)),
        subdirectories(std::move(other.subdirectories)), next(other.next) {}
  ScanLevel& operator=(ScanLevel&&) = delete;
  ~ScanLevel() { Close(); }
  void Close() {
    if (stream != nullptr) ::closedir(std::exchange(stream, nullptr));
  }
};

// Takes the directory `fd` (owned) as `level`'s, if it is the one the
// listing above saw.
int Adopt(UniqueFd fd, ScanLevel* level) {
  if (!SameDirectory(fd.get(), level->device, level->inode)) return ENOENT;
  level->stream = ::fdopendir(fd.get());
  if (level->stream == nullptr) return errno;
  fd.release();
  return 0;
}

// Reads the whole directory: remembers multi-link names, lists the
// subdirectories. An entry that vanished since it was listed is passed over,
// and so is one that is not a directory and cannot be examined (ntfs-3g
// answers EIO for a reparse point it cannot follow): the walk cannot
// examine it either, nor list its names. One that may be a directory fails
// the pass.
int ReadLevel(ScanLevel& level, FoundNames* found) {
  const int dirFd = ::dirfd(level.stream);
  WideString prefix = level.volumeName == u"\\" ? u"" : level.volumeName;
  prefix += u'\\';
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(level.stream);
    if (entry == nullptr) return errno;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) continue;
      return errno;
    }
    if (S_ISDIR(st.st_mode)) {
      level.subdirectories.push_back({std::string(name), st.st_dev, st.st_ino});
    } else if (st.st_nlink > 1) {
      found->emplace_back(st.st_dev, st.st_ino, prefix + WindowsNameFromLinux(name));
    }
  }
}

// Opens the closed level `at` again: from the level below it through "..",
// else by name from the nearest open level above it.
int Reopen(std::vector<ScanLevel>& levels, size_t at) {
  ScanLevel& level = levels[at];
  if (at + 1 < levels.size() && levels[at + 1].stream != nullptr) {
    UniqueFd up(::openat(::dirfd(levels[at + 1].stream), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (up.valid() && Adopt(std::move(up), &level) == 0) return 0;
  }
  size_t open = at;
  while (levels[open].stream == nullptr) --open;  // the start of the pass is never closed
  std::string names;
  for (size_t i = open + 1; i <= at; ++i) names += (names.empty() ? "" : "/") + levels[i].name;
  UniqueFd fd(OpenBelow(::dirfd(levels[open].stream), names, level.device, level.inode));
  if (!fd.valid()) return errno;
  return Adopt(std::move(fd), &level);
}

// Closes the shallowest open levels but the start until kScanDirectoriesKept
// are open below it.
void CloseShallowLevels(std::vector<ScanLevel>& levels) {
  size_t open = 0;
  for (size_t i = 1; i < levels.size(); ++i) open += levels[i].stream != nullptr ? 1 : 0;
  for (size_t i = 1; i < levels.size() && open > kScanDirectoriesKept; ++i) {
    if (levels[i].stream == nullptr) continue;
    levels[i].Close();
    --open;
  }
}

// One depth-first pass below `dirFd` without following links: read a
// directory, then its subdirectories one after the other, each opened by
// name from its parent and found to be what the parent listed.
int ScanTree(int dirFd, const WideString& volumeName, FoundNames* found) {
  std::vector<ScanLevel> levels(1);
  levels[0].volumeName = volumeName;
  UniqueFd start(OpenAtRaisingLimit(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!start.valid() || ::fstat(start.get(), &st) != 0) return errno;
  levels[0].device = st.st_dev;
  levels[0].inode = st.st_ino;
  if (int err = Adopt(std::move(start), &levels[0])) return err;
  if (int err = ReadLevel(levels[0], found)) return err;
  while (!levels.empty()) {
    ScanLevel& top = levels.back();
    if (top.next == top.subdirectories.size()) {
      const size_t parent = levels.size() - 2;
      if (levels.size() > 1 && levels[parent].stream == nullptr) {
        if (int err = Reopen(levels, parent)) return err;
      }
      levels.pop_back();
      continue;
    }
    const Subdirectory& sub = top.subdirectories[top.next++];
    ScanLevel child;
    child.name = sub.name;
    child.device = sub.device;
    child.inode = sub.inode;
    child.volumeName = (top.volumeName == u"\\" ? u"" : top.volumeName) + u'\\' + WindowsNameFromLinux(sub.name);
    UniqueFd fd(OpenAtRaisingLimit(::dirfd(top.stream), sub.name.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return errno;
    if (int err = Adopt(std::move(fd), &child)) return err;
    if (int err = ReadLevel(child, found)) return err;
    levels.push_back(std::move(child));
    CloseShallowLevels(levels);
  }
  return 0;
}

}  // namespace

uint64_t RegisterEnumeratedDirectory(const std::string& key, const WideString& volumeName, UniqueFd dirFd) {
  struct stat st;
  const bool known = ::fstat(dirFd.get(), &st) == 0;
  EnumeratedDirectory directory;
  directory.key = key;
  directory.volumeName = volumeName;
  directory.fd = std::make_shared<const UniqueFd>(std::move(dirFd));
  if (known) {
    directory.device = st.st_dev;
    directory.inode = st.st_ino;
  }
  std::vector<SharedFd> closed;  // closed after the lock is given back
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  const std::thread::id self = std::this_thread::get_id();
  ThreadEnumerations& thread = state.threads[self];
  directory.token = state.nextToken++;
  // The most recent enumeration above it, normally the one just entered.
  for (auto it = thread.directories.rbegin(); known && it != thread.directories.rend(); ++it) {
    if (NamesBelow(it->key, key, &directory.fromParent)) {
      directory.parentToken = it->token;
      break;
    }
  }
  Touch(thread, directory);
  thread.directories.push_back(std::move(directory));
  state.owners[thread.directories.back().token] = self;
  KeepWithinBound(thread, thread.directories.back().token, &closed);
  return thread.directories.back().token;
}

void UnregisterEnumeratedDirectory(uint64_t token) {
  SharedFd released;  // closed after the lock is given back
  std::vector<UniqueFd> closed;
  std::vector<SharedFd> closedDirectories;
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  auto owner = state.owners.find(token);
  if (owner == state.owners.end()) return;
  auto thread = state.threads.find(owner->second);
  state.owners.erase(owner);
  if (thread == state.threads.end()) return;
  auto& ahead = thread->second.openedAhead;
  for (auto it = ahead.begin(); it != ahead.end();) {
    if (it->token == token) {
      closed.push_back(std::move(it->fd));
      it = ahead.erase(it);
    } else {
      ++it;
    }
  }
  auto& directories = thread->second.directories;
  for (auto it = directories.begin(); it != directories.end(); ++it) {
    if (it->token == token) {
      HandOverChildren(thread->second, *it);
      released = std::move(it->fd);
      directories.erase(it);
      break;
    }
  }
  KeepWithinBound(thread->second, 0, &closedDirectories);
  if (directories.empty()) state.threads.erase(thread);
}

SharedFd EnumeratedDirectoryFd(uint64_t token, int* error) {
  std::vector<SharedFd> closed;  // closed after the lock is given back
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  ThreadEnumerations* thread = OwnerOf(state, token);
  EnumeratedDirectory* directory = thread == nullptr ? nullptr : ByToken(*thread, token);
  if (directory == nullptr) {
    *error = EBADF;
    return nullptr;
  }
  bool opened = false;
  if (int err = OpenAgain(*thread, *directory, &opened)) {
    *error = err;
    return nullptr;
  }
  if (opened) KeepWithinBound(*thread, token, &closed);
  return directory->fd;
}

void NoteEnumeratedEntry(uint64_t token, std::string_view name, mode_t type, uint64_t links) {
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  ThreadEnumerations* thread = OwnerOf(state, token);
  if (thread == nullptr) return;
  // Newest first, since the innermost directory is usually the one being read.
  for (auto it = thread->directories.rbegin(); it != thread->directories.rend(); ++it) {
    if (it->token == token) {
      it->lastName.assign(name);
      it->lastType = type;
      it->lastLinks = links;
      return;
    }
  }
}

// `fd` is taken by value, so it is closed on return when the token is unknown.
void KeepOpenedAhead(uint64_t token, std::string_view name, UniqueFd fd, const struct statx& st) {
  UniqueFd evicted;  // closed after the lock is given back
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  ThreadEnumerations* thread = OwnerOf(state, token);
  if (thread == nullptr) return;
  auto& ahead = thread->openedAhead;
  // The limit covers all directories of the thread together: with 32 files kept, the next one
  // pushes out the oldest, whichever enumeration it came from.
  if (ahead.size() == kOpenedAheadKept) {
    evicted = std::move(ahead.front().fd);
    ahead.pop_front();
  }
  ahead.push_back({token, std::string(name), std::move(fd), st});
}

// Lends the descriptor without duplicating it, so the caller must not close it. The search covers
// the calling thread's state: another thread's token gives false and leaves both outputs
// untouched.
bool PeekOpenedAhead(uint64_t token, std::string_view name, int* fd, struct statx* st) {
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  ThreadEnumerations* thread = CallingThread(state);
  if (thread == nullptr) return false;
  auto kept = FindKept(*thread, token, name);
  if (kept == thread->openedAhead.end()) return false;
  *fd = kept->fd.get();
  *st = kept->st;
  return true;
}

EnumeratedAnchor FindEnumeratedDirectory(const std::string& key, std::string_view name) {
  std::vector<SharedFd> closed;  // closed after the lock is given back
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  ThreadEnumerations* thread = CallingThread(state);
  if (thread == nullptr) return {};
  auto& directories = thread->directories;
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    // One that cannot be opened again leaves the path to be resolved whole.
    bool opened = false;
    if (it->key != key || OpenAgain(*thread, *it, &opened) != 0) continue;
    if (opened) KeepWithinBound(*thread, it->token, &closed);
    EnumeratedAnchor anchor;
    anchor.dir = it->fd;
    if (it->lastName == name) {
      anchor.entryType = it->lastType;
      anchor.entryLinks = it->lastLinks;
    }
    auto kept = FindKept(*thread, it->token, name);
    if (kept != thread->openedAhead.end()) {
      anchor.openedAhead = std::move(kept->fd);
      anchor.aheadDevice = makedev(kept->st.stx_dev_major, kept->st.stx_dev_minor);
      anchor.aheadInode = kept->st.stx_ino;
      thread->openedAhead.erase(kept);
    }
    return anchor;
  }
  return {};
}

bool NtfsNamesRefused(uint64_t device) {
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  ThreadEnumerations* thread = CallingThread(state);
  if (thread == nullptr) return false;
  const auto& devices = thread->ntfsRefusingDevices;
  return std::find(devices.begin(), devices.end(), device) != devices.end();
}

void RememberNtfsNamesRefused(uint64_t device) {
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  ThreadEnumerations* thread = CallingThread(state);
  if (thread == nullptr) return;
  auto& devices = thread->ntfsRefusingDevices;
  if (std::find(devices.begin(), devices.end(), device) == devices.end()) devices.push_back(device);
}

void RememberLinkName(uint64_t token, uint64_t device, uint64_t inode, const WideString& volumeName) {
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (ThreadEnumerations* thread = OwnerOf(state, token)) AddName(*thread, device, inode, volumeName);
}

std::vector<WideString> KnownLinkNames(uint64_t device, uint64_t inode) {
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  ThreadEnumerations* thread = CallingThread(state);
  if (thread == nullptr) return {};
  auto names = thread->linkNames.find({device, inode});
  // Returns a copy, since the list may change once the lock is released.
  return names == thread->linkNames.end() ? std::vector<WideString>() : names->second;
}

bool ScanOutermostDirectoryOnce(int* error) {
  State& state = TheState();
  UniqueFd outermost;
  WideString volumeName;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    ThreadEnumerations* thread = CallingThread(state);
    if (thread == nullptr) return false;
    if (error != nullptr) *error = thread->scanError;
    if (thread->scanned) return false;
    thread->scanned = true;
    EnumeratedDirectory& first = thread->directories.front();
    int err = OpenAgain(*thread, first);
    if (err == 0) {
      outermost.reset(::fcntl(first.fd->get(), F_DUPFD_CLOEXEC, 0));
      if (!outermost.valid()) err = errno;
    }
    volumeName = first.volumeName;
    if (err != 0) {
      thread->scanError = err;
      if (error != nullptr) *error = err;
      return true;
    }
  }
  // The pass reads the file system without the lock; only its results go in.
  FoundNames found;
  const int err = ScanTree(outermost.get(), volumeName, &found);
  std::lock_guard<std::mutex> guard(state.lock);
  if (error != nullptr) *error = err;
  ThreadEnumerations* thread = CallingThread(state);
  if (thread == nullptr) return true;
  thread->scanError = err;
  // A failed pass leaves no names: what it met is not the whole of any file.
  if (err == 0) {
    for (auto& [device, inode, name] : found) AddName(*thread, device, inode, name);
  }
  return true;
}

int FailedLinkScan() {
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  ThreadEnumerations* thread = CallingThread(state);
  return thread == nullptr ? 0 : thread->scanError;
}

}  // namespace os::lnx
