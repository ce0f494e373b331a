/*
 * Keeps what each thread's directory walks have learned in one process-wide State under a single
 * mutex. Registering a directory yields a token, and calls that carry a token to add something
 * reach the thread that registered it, whichever thread makes them. Lookups use the calling
 * thread's own state instead. A walk registers a directory, notes entries and keeps files opened
 * ahead, and later opens take these back through FindEnumeratedDirectory. Unregistering a thread's
 * last directory drops all its state, so nothing carries over to its next walk.
 */
#include "platform/linux/enumeration_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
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

// The descriptor is shared, so an anchor handed out by FindEnumeratedDirectory keeps the directory
// open even if the enumeration is unregistered meanwhile. With a null fd the entry still counts as
// an enumeration but is passed over as an anchor.
struct EnumeratedDirectory {
  uint64_t token;
  std::string key;
  WideString volumeName;
  SharedFd fd;  // null when it could not be duplicated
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

// Exists only while `directories` is not empty: registration creates it and the last
// unregistration erases it. ScanOutermostDirectoryOnce relies on this when it takes front()
// without a check.
struct ThreadEnumerations {
  std::vector<EnumeratedDirectory> directories;  // oldest first
  std::deque<OpenedAhead> openedAhead;           // oldest first
  std::vector<uint64_t> ntfsRefusingDevices;
  std::map<std::pair<uint64_t, uint64_t>, std::vector<WideString>> linkNames;
  bool scanned = false;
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

struct OpenDirectory {
  DIR* dir;
  WideString volumeName;
};

// Reads one directory of the pass: remembers multi-link names, returns the
// subdirectories to visit.
void ScanDirectory(OpenDirectory& current, std::vector<OpenDirectory>* pending,
                   std::vector<std::tuple<uint64_t, uint64_t, WideString>>* found) {
  const int dirFd = ::dirfd(current.dir);
  // A null from readdir means the end or an error; either way this directory ends and the names
  // found so far are kept.
  while (dirent* entry = ::readdir(current.dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    WideString windowsName = WindowsNameFromLinux(name);
    // The root is already a backslash, so it is dropped before the separator is added: "\" and "a"
    // give "\a", while "\dir" and "a" give "\dir\a".
    WideString volumeName = current.volumeName == u"\\" ? u"" : current.volumeName;
    volumeName += u'\\';
    volumeName += windowsName;
    if (S_ISDIR(st.st_mode)) {
      // Opening relative to dirFd keeps deep trees clear of path length limits. With O_NOFOLLOW,
      // an entry that became a link after fstatat fails to open and is skipped.
      const int fd = OpenAtRaisingLimit(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      // On success the stream owns fd and closedir closes it; on failure fd must be closed here.
      DIR* sub = ::fdopendir(fd);
      if (sub == nullptr) {
        ::close(fd);
        continue;
      }
      pending->push_back({sub, std::move(volumeName)});
    } else if (st.st_nlink > 1) {
      // Directories never get here, because their link count does not stand for other names.
      found->emplace_back(st.st_dev, st.st_ino, std::move(volumeName));
    }
  }
}

// One depth-first pass below `dirFd`, without following links.
std::vector<std::tuple<uint64_t, uint64_t, WideString>> ScanTree(int dirFd, const WideString& volumeName) {
  std::vector<std::tuple<uint64_t, uint64_t, WideString>> found;
  // The registered descriptor is O_PATH and cannot be read, so "." is opened again for reading,
  // with a read position of its own.
  const int fd = OpenAtRaisingLimit(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return found;
  DIR* root = ::fdopendir(fd);
  if (root == nullptr) {
    ::close(fd);
    return found;
  }
  // An explicit stack instead of recursion, so that depth does not use up the call stack. Each
  // waiting directory holds an open descriptor.
  std::vector<OpenDirectory> pending{{root, volumeName}};
  while (!pending.empty()) {
    // Moved out before the scan, because ScanDirectory pushes to `pending` and may reallocate it,
    // which would leave a reference to its last element dangling.
    OpenDirectory current = std::move(pending.back());
    pending.pop_back();
    ScanDirectory(current, &pending, &found);
    ::closedir(current.dir);
  }
  return found;
}

}  // namespace

uint64_t RegisterEnumeratedDirectory(const std::string& key, const WideString& volumeName, int dirFd) {
  // "." of the directory is the directory; the open raises the descriptor
  // limit where a deep walk needs it.
  UniqueFd own(OpenAtRaisingLimit(dirFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  SharedFd shared = own.valid() ? std::make_shared<const UniqueFd>(std::move(own)) : nullptr;
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  const uint64_t token = state.nextToken++;
  const std::thread::id self = std::this_thread::get_id();
  // Appending keeps the outermost directory at the front, where the tree pass looks for it, and
  // the newest at the back, where the searches begin.
  state.threads[self].directories.push_back({token, key, volumeName, std::move(shared), {}, 0, 0});
  state.owners[token] = self;
  return token;
}

// The two holders are declared before the guard because locals are destroyed in reverse order: the
// mutex is released first, then the descriptors close. An unknown token, such as one already
// unregistered, changes nothing.
void UnregisterEnumeratedDirectory(uint64_t token) {
  SharedFd released;  // closed after the lock is given back
  std::vector<UniqueFd> closed;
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
      released = std::move(it->fd);
      directories.erase(it);
      break;
    }
  }
  // Remembered link names, refusing devices and the `scanned` flag go with the last directory.
  if (directories.empty()) state.threads.erase(thread);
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
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  ThreadEnumerations* thread = CallingThread(state);
  if (thread == nullptr) return {};
  const auto& directories = thread->directories;
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    // When a key is registered twice the newest one wins, but one without a descriptor gives way
    // to an older one that has it.
    if (it->key != key || it->fd == nullptr) continue;
    EnumeratedAnchor anchor;
    anchor.dir = it->fd;
    if (it->lastName == name) {
      anchor.entryType = it->lastType;
      anchor.entryLinks = it->lastLinks;
    }
    auto kept = FindKept(*thread, it->token, name);
    if (kept != thread->openedAhead.end()) {
      // Only the descriptor is moved, so kept->st is still readable below. The erase comes last
      // because it invalidates `kept`, and it makes a second lookup of the name find nothing.
      anchor.openedAhead = std::move(kept->fd);
      // statx splits the device number; makedev joins it into the form of st_dev.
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

// Works in three steps: claim the pass under the lock, scan without it, then merge the results
// under it.
bool ScanOutermostDirectoryOnce() {
  State& state = TheState();
  UniqueFd outermost;
  WideString volumeName;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    ThreadEnumerations* thread = CallingThread(state);
    if (thread == nullptr || thread->scanned) return false;
    // Set before the scan, so an attempt that cannot open the directory also uses up the one pass.
    thread->scanned = true;
    const EnumeratedDirectory& first = thread->directories.front();
    // Duplicated so that the scan has its own descriptor if another thread unregisters the
    // directory meanwhile.
    if (first.fd != nullptr) outermost.reset(::fcntl(first.fd->get(), F_DUPFD_CLOEXEC, 0));
    volumeName = first.volumeName;
  }
  if (!outermost.valid()) return false;
  // The pass reads the file system without the lock; only its results go in.
  auto found = ScanTree(outermost.get(), volumeName);
  std::lock_guard<std::mutex> guard(state.lock);
  // Looked up again because the state may have been erased during the scan; the results are then
  // dropped, though a pass was made.
  ThreadEnumerations* thread = CallingThread(state);
  if (thread == nullptr) return true;
  for (auto& [device, inode, name] : found) AddName(*thread, device, inode, name);
  return true;
}

}  // namespace os::lnx
