// The FUSE low-level operations that show one open image as a read-only
// Linux file system (zarnfs/serving.h). One node id per image record, so
// that every name of a hard-linked file is one inode.
#define FUSE_USE_VERSION 314
#include "zarnfs/serving.h"

#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "platform/linux_names.h"
#include "platform/wide.h"
#include "zarnfs/format/errors.h"
#include "zarnfs/view/entry_view.h"

namespace zarnfs {
namespace {

// Image data never changes under a mount, so the kernel may keep what it saw.
constexpr double kCacheSeconds = 86400.0;
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kBlockSize = 4096;
// st_blocks counts in these, whatever the file system's own block size.
constexpr uint64_t kStatBlock = 512;

struct Volume {
  const ImageReader* reader;
  VolumeOptions options;
  bool noOpen = false;     // the kernel opens files without asking
  bool noOpendir = false;  // and directories
};

Volume& VolumeOf(fuse_req_t req) { return *static_cast<Volume*>(fuse_req_userdata(req)); }

// Node ids: record id + 1, so that the root record 0 is FUSE_ROOT_ID.
fuse_ino_t NodeOf(uint32_t recordId) { return static_cast<fuse_ino_t>(recordId) + 1; }
bool RecordOf(const ImageReader& reader, fuse_ino_t node, uint32_t* recordId) {
  if (node == 0 || node - 1 >= reader.RecordCount()) return false;
  *recordId = static_cast<uint32_t>(node - 1);
  return true;
}

int ErrnoFrom(HRESULT hr) {
  switch (hr) {
    case kFileNotFound:
    case kPathNotFound:
      return ENOENT;
    case kDirectoryInvalid:
      return ENOTDIR;
    case kOutOfMemory:
      return ENOMEM;
    case kInvalidParameter:  // bad id
      return EINVAL;
    default:
      return EIO;
  }
}

void LogFailure(const char* what, uint32_t recordId, HRESULT hr) {
  std::fprintf(stderr, "zarnfs-mount: %s failed for record %u: 0x%08X\n", what, recordId,
               static_cast<uint32_t>(hr));
}

// Everything stat shows for one record.
struct NodeView {
  struct stat st{};
  std::optional<std::string> linkTarget;
};

HRESULT ViewNode(const Volume& volume, uint32_t recordId, NodeView* view) {
  const ImageReader& reader = *volume.reader;
  EntryInfo info;
  HRESULT hr = reader.GetEntry(recordId, &info);
  if (hr < 0) return hr;
  LinuxView entry;
  if ((hr = ViewEntry(reader, info, &entry)) < 0) return hr;
  view->linkTarget = std::move(entry.linkTarget);
  struct stat& st = view->st;
  st.st_mode = entry.mode;
  st.st_size = static_cast<off_t>(entry.size);
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) st.st_rdev = makedev(entry.major, entry.minor);
  st.st_uid = entry.owner ? entry.owner->uid : volume.options.defaultUid;
  st.st_gid = entry.owner ? entry.owner->gid : volume.options.defaultGid;
  st.st_ino = NodeOf(recordId);
  st.st_nlink = entry.linkCount;
  st.st_blksize = kBlockSize;
  uint64_t stored = entry.size;
  if (S_ISREG(st.st_mode) && !info.isDirectory && FAILED(hr = reader.GetStoredSize(recordId, &stored))) return hr;
  st.st_blocks = static_cast<blkcnt_t>((stored + kStatBlock - 1) / kStatBlock);
  st.st_mtim = entry.mtime;
  st.st_atim = entry.atime;
  st.st_ctim = entry.ctime;
  return 0;
}

fuse_entry_param EntryParam(const NodeView& view) {
  fuse_entry_param entry{};
  entry.ino = view.st.st_ino;
  entry.attr = view.st;
  entry.attr_timeout = kCacheSeconds;
  entry.entry_timeout = kCacheSeconds;
  return entry;
}

// Names as the Linux platform layer captures them (platform/linux_names.h):
// every kernel name has an image form.
WideString ImageName(const char* name) { return os::WindowsNameFromLinux(name); }

// Every request is answered; an exception (only allocation can throw here)
// becomes EIO rather than ending the server.
template <typename F>
void Answer(fuse_req_t req, F&& body) {
  try {
    body();
  } catch (const std::bad_alloc&) {
    fuse_reply_err(req, ENOMEM);
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

void OnInit(void* userdata, fuse_conn_info* conn) {
  Volume& volume = *static_cast<Volume*>(userdata);
  if (conn->capable & FUSE_CAP_CACHE_SYMLINKS) conn->want |= FUSE_CAP_CACHE_SYMLINKS;
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  // The kernel enforces the POSIX ACLs the entries' Linux metadata holds
  // (system.posix_acl_access, read through getxattr), as default_permissions
  // enforces their modes. Nothing on the volume changes, so there is no ACL
  // or mode to keep in step.
  if (conn->capable & FUSE_CAP_POSIX_ACL) conn->want |= FUSE_CAP_POSIX_ACL;
  // Opening a file needs no answer from here: the mount is read-only, so
  // the kernel refuses every open for writing itself, and without an open
  // request it keeps the file's pages cached. One round trip less per file:
  // the first open is answered ENOSYS, and the kernel sends no other.
  if (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) {
    conn->want |= FUSE_CAP_NO_OPEN_SUPPORT;
    volume.noOpen = true;
  }
  if (conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) {
    conn->want |= FUSE_CAP_NO_OPENDIR_SUPPORT;
    volume.noOpendir = true;
  }
  // The kernel answers the INIT before any other request: the volume serves.
  SendResult(volume.options.readyFd, 0);
  volume.options.readyFd = -1;
}

void OnLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Answer(req, [&] {
    Volume& volume = VolumeOf(req);
    uint32_t directoryId = 0;
    if (!RecordOf(*volume.reader, parent, &directoryId)) return (void)fuse_reply_err(req, ENOENT);
    uint32_t childId = 0;
    HRESULT hr = volume.reader->LookupChild(directoryId, ImageName(name), &childId);
    if (hr < 0) return (void)fuse_reply_err(req, ErrnoFrom(hr));
    NodeView view;
    hr = ViewNode(volume, childId, &view);
    if (hr < 0) {
      LogFailure("lookup", childId, hr);
      return (void)fuse_reply_err(req, ErrnoFrom(hr));
    }
    fuse_entry_param entry = EntryParam(view);
    fuse_reply_entry(req, &entry);
  });
}

void OnGetattr(fuse_req_t req, fuse_ino_t node, fuse_file_info*) {
  Answer(req, [&] {
    Volume& volume = VolumeOf(req);
    uint32_t recordId = 0;
    if (!RecordOf(*volume.reader, node, &recordId)) return (void)fuse_reply_err(req, ENOENT);
    NodeView view;
    HRESULT hr = ViewNode(volume, recordId, &view);
    if (hr < 0) {
      LogFailure("getattr", recordId, hr);
      return (void)fuse_reply_err(req, ErrnoFrom(hr));
    }
    fuse_reply_attr(req, &view.st, kCacheSeconds);
  });
}

void OnReadlink(fuse_req_t req, fuse_ino_t node) {
  Answer(req, [&] {
    Volume& volume = VolumeOf(req);
    uint32_t recordId = 0;
    if (!RecordOf(*volume.reader, node, &recordId)) return (void)fuse_reply_err(req, ENOENT);
    NodeView view;
    HRESULT hr = ViewNode(volume, recordId, &view);
    if (hr < 0) return (void)fuse_reply_err(req, ErrnoFrom(hr));
    if (!view.linkTarget) return (void)fuse_reply_err(req, EINVAL);
    // The kernel takes no target of PATH_MAX bytes or more.
    if (view.linkTarget->size() >= PATH_MAX) return (void)fuse_reply_err(req, ENAMETOOLONG);
    fuse_reply_readlink(req, view.linkTarget->c_str());
  });
}

// The image never changes under the mount, so the pages of a file stay
// cached from one open to the next.
void OnOpen(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  if (VolumeOf(req).noOpen) return (void)fuse_reply_err(req, ENOSYS);
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return (void)fuse_reply_err(req, EROFS);
  fi->keep_cache = 1;
  fuse_reply_open(req, fi);
}

void OnRead(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info*) {
  Answer(req, [&] {
    Volume& volume = VolumeOf(req);
    uint32_t recordId = 0;
    if (!RecordOf(*volume.reader, node, &recordId)) return (void)fuse_reply_err(req, ENOENT);
    if (offset < 0) return (void)fuse_reply_err(req, EINVAL);
    // One buffer per serving thread: reads are the hot path.
    thread_local std::vector<char> buffer;
    if (buffer.size() < size) buffer.resize(size);
    size_t got = 0;
    HRESULT hr = volume.reader->ReadData(recordId, static_cast<uint64_t>(offset), buffer.data(),
                                         size, &got);
    if (hr < 0) {
      LogFailure("read", recordId, hr);
      return (void)fuse_reply_err(req, ErrnoFrom(hr));
    }
    fuse_reply_buf(req, buffer.data(), got);
  });
}

// SEEK_DATA and SEEK_HOLE, answered from the stored extents: a file's zero
// runs are its holes, so du, cp and tar see the file as sparse as it is
// stored. The kernel sends only these two; ENOSYS would switch the request
// off for the whole mount, so every answer is a position or a real error.
void OnLseek(fuse_req_t req, fuse_ino_t node, off_t offset, int whence, fuse_file_info*) {
  Answer(req, [&] {
    Volume& volume = VolumeOf(req);
    uint32_t recordId = 0;
    if (!RecordOf(*volume.reader, node, &recordId)) return (void)fuse_reply_err(req, ENOENT);
    if (whence != SEEK_DATA && whence != SEEK_HOLE) return (void)fuse_reply_err(req, EINVAL);
    if (offset < 0) return (void)fuse_reply_err(req, ENXIO);
    uint64_t found = 0;
    const HRESULT hr = volume.reader->SeekDataOrHole(recordId, static_cast<uint64_t>(offset), whence == SEEK_HOLE,
                                                     &found);
    if (hr == kHandleEof) return (void)fuse_reply_err(req, ENXIO);
    if (hr < 0) {
      LogFailure("lseek", recordId, hr);
      return (void)fuse_reply_err(req, ErrnoFrom(hr));
    }
    fuse_reply_lseek(req, static_cast<off_t>(found));
  });
}

// Directories need no state between requests: the offset of an entry is
// its place in the image's order (after "." and ".."), which never changes.
// Where the kernel can do without opendir, the first one is answered ENOSYS
// and the kernel keeps what it listed without asking again.
void OnOpendir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  if (VolumeOf(req).noOpendir) return (void)fuse_reply_err(req, ENOSYS);
  fi->fh = 0;
  fi->cache_readdir = 1;
  fi->keep_cache = 1;
  fuse_reply_open(req, fi);
}

void OnReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

// A name as the kernel takes it; false (and a line in the log) for one it
// cannot show.
bool ShownName(const DirectoryEntry& entry, uint32_t directoryId, std::string* name) {
  if (LinuxNameOf(entry.name, name) && !name->empty() && name->size() <= kMaxNameBytes) return true;
  std::fprintf(stderr, "zarnfs-mount: record %u in directory %u left out: its name (%zu bytes) cannot be shown\n",
               entry.recordId, directoryId, name->size());
  return false;
}

// Adds one entry at listing place `place` to the reply buffer; 0 when it does
// not fit, -1 when its record cannot be viewed (the request is then answered
// with the failure when nothing was added yet).
ssize_t AddListed(fuse_req_t req, Volume& volume, char* at, size_t room, const std::string& name,
                  uint32_t recordId, uint64_t place, bool plus) {
  const off_t next = static_cast<off_t>(place + 1);
  if (!plus) {
    struct stat st{};
    st.st_ino = NodeOf(recordId);
    const size_t added = fuse_add_direntry(req, at, room, name.c_str(), &st, next);
    return added > room ? 0 : static_cast<ssize_t>(added);
  }
  fuse_entry_param entry{};
  if (place < 2) {
    // "." and "..": the kernel takes no reference on them.
    entry.attr.st_ino = NodeOf(recordId);
    entry.attr.st_mode = S_IFDIR;
  } else {
    NodeView view;
    const HRESULT hr = ViewNode(volume, recordId, &view);
    if (hr < 0) {
      LogFailure("readdirplus", recordId, hr);
      return -1;
    }
    entry = EntryParam(view);
  }
  const size_t added = fuse_add_direntry_plus(req, at, room, name.c_str(), &entry, next);
  return added > room ? 0 : static_cast<ssize_t>(added);
}

void ReadListing(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, bool plus) {
  Answer(req, [&] {
    constexpr uint32_t kWindow = 256;
    Volume& volume = VolumeOf(req);
    uint32_t directoryId = 0;
    if (!RecordOf(*volume.reader, node, &directoryId)) return (void)fuse_reply_err(req, ENOENT);
    thread_local std::vector<char> buffer;
    if (buffer.size() < size) buffer.resize(size);
    size_t used = 0;
    uint64_t place = offset < 0 ? 0 : static_cast<uint64_t>(offset);
    // "." and ".." first; the kernel resolves ".." itself, its inode here
    // only needs to be a directory's.
    for (; place < 2; ++place) {
      const ssize_t added = AddListed(req, volume, buffer.data() + used, size - used,
                                      place == 0 ? "." : "..", directoryId, place, plus);
      if (added <= 0) return (void)fuse_reply_buf(req, buffer.data(), used);
      used += static_cast<size_t>(added);
    }
    std::vector<DirectoryEntry> entries;
    std::string name;
    while (place - 2 < 0xFFFFFFFFull) {
      const uint32_t first = static_cast<uint32_t>(place - 2);
      HRESULT hr = volume.reader->ListDirectoryPart(directoryId, first, kWindow, &entries);
      if (hr < 0) {
        LogFailure("list directory", directoryId, hr);
        if (used == 0) return (void)fuse_reply_err(req, ErrnoFrom(hr));
        break;
      }
      if (entries.empty()) break;
      for (const DirectoryEntry& entry : entries) {
        if (ShownName(entry, directoryId, &name)) {
          const ssize_t added = AddListed(req, volume, buffer.data() + used, size - used, name,
                                          entry.recordId, place, plus);
          if (added < 0 && used == 0) return (void)fuse_reply_err(req, EIO);
          if (added <= 0) return (void)fuse_reply_buf(req, buffer.data(), used);
          used += static_cast<size_t>(added);
        }
        ++place;
      }
    }
    fuse_reply_buf(req, buffer.data(), used);
  });
}

void OnReaddir(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info*) {
  ReadListing(req, node, size, offset, false);
}

void OnReaddirplus(fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info*) {
  ReadListing(req, node, size, offset, true);
}

void OnStatfs(fuse_req_t req, fuse_ino_t) {
  Volume& volume = VolumeOf(req);
  struct statvfs st{};
  st.f_bsize = kBlockSize;
  st.f_frsize = kBlockSize;
  st.f_blocks = (volume.options.imageBytes + kBlockSize - 1) / kBlockSize;
  st.f_files = volume.reader->RecordCount();
  st.f_namemax = kMaxNameBytes;
  st.f_flag = ST_RDONLY;
  fuse_reply_statfs(req, &st);
}

// The size-0 / ERANGE / value protocol shared by getxattr and listxattr.
void ReplySized(fuse_req_t req, size_t size, const void* data, size_t length) {
  if (size == 0) return (void)fuse_reply_xattr(req, length);
  if (size < length) return (void)fuse_reply_err(req, ERANGE);
  fuse_reply_buf(req, static_cast<const char*>(data), length);
}

// Each name once, the first one kept.
void DropRepeatedNames(std::vector<NtfsAttribute>* attributes) {
  std::vector<NtfsAttribute> kept;
  for (NtfsAttribute& attribute : *attributes) {
    const bool seen = std::any_of(kept.begin(), kept.end(),
                                  [&](const NtfsAttribute& k) { return k.name == attribute.name; });
    if (!seen) kept.push_back(std::move(attribute));
  }
  attributes->swap(kept);
}

// The attributes of the node (only `name` when given); on failure the request
// is answered here and false comes back.
bool CollectOrReply(fuse_req_t req, Volume& volume, fuse_ino_t node, const char* name,
                    const char* operation, uint32_t* recordId, std::vector<NtfsAttribute>* attributes) {
  if (!RecordOf(*volume.reader, node, recordId)) {
    fuse_reply_err(req, ENOENT);
    return false;
  }
  bool eaChainDamaged = false;
  // The Linux attributes first: a user.NAME of the entry's Linux metadata
  // stands before a named stream of that name.
  HRESULT hr = CollectLinuxAttributes(*volume.reader, *recordId, name, attributes);
  if (hr >= 0) hr = CollectNtfsAttributes(*volume.reader, *recordId, name, attributes, &eaChainDamaged);
  if (eaChainDamaged) LogFailure("extended attribute chain", *recordId, kEaListInconsistent);
  DropRepeatedNames(attributes);
  if (hr < 0) {
    LogFailure(operation, *recordId, hr);
    fuse_reply_err(req, ErrnoFrom(hr));
    return false;
  }
  return true;
}

void OnGetxattr(fuse_req_t req, fuse_ino_t node, const char* name, size_t size) {
  Answer(req, [&] {
    Volume& volume = VolumeOf(req);
    uint32_t recordId = 0;
    std::vector<NtfsAttribute> attributes;
    if (!CollectOrReply(req, volume, node, name, "getxattr", &recordId, &attributes)) return;
    if (attributes.empty()) return (void)fuse_reply_err(req, ENODATA);
    NtfsAttribute& attribute = attributes.front();
    if (!attribute.isStream) {
      return ReplySized(req, size, attribute.value.data(), attribute.value.size());
    }
    if (size == 0) return (void)fuse_reply_xattr(req, attribute.streamSize);
    if (size < attribute.streamSize) return (void)fuse_reply_err(req, ERANGE);
    std::vector<uint8_t> value(attribute.streamSize);
    size_t got = 0;
    while (got < value.size()) {
      size_t chunk = 0;
      HRESULT hr = volume.reader->ReadStream(recordId, attribute.streamName, got, value.data() + got,
                                     value.size() - got, &chunk);
      if (hr < 0) return (void)fuse_reply_err(req, ErrnoFrom(hr));
      if (chunk == 0) return (void)fuse_reply_err(req, EIO);  // shorter than its size
      got += chunk;
    }
    fuse_reply_buf(req, reinterpret_cast<const char*>(value.data()), value.size());
  });
}

void OnListxattr(fuse_req_t req, fuse_ino_t node, size_t size) {
  Answer(req, [&] {
    Volume& volume = VolumeOf(req);
    uint32_t recordId = 0;
    std::vector<NtfsAttribute> attributes;
    if (!CollectOrReply(req, volume, node, nullptr, "listxattr", &recordId, &attributes)) return;
    std::string names;
    for (const NtfsAttribute& attribute : attributes) {
      names += attribute.name;
      names.push_back('\0');
    }
    ReplySized(req, size, names.data(), names.size());
  });
}

// Every request that would change the volume.
void OnSetattr(fuse_req_t req, fuse_ino_t, struct stat*, int, fuse_file_info*) { fuse_reply_err(req, EROFS); }
void OnMknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { fuse_reply_err(req, EROFS); }
void OnMkdir(fuse_req_t req, fuse_ino_t, const char*, mode_t) { fuse_reply_err(req, EROFS); }
void OnUnlink(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, EROFS); }
void OnSymlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EROFS); }
void OnRename(fuse_req_t req, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned int) {
  fuse_reply_err(req, EROFS);
}
void OnLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EROFS); }
void OnWrite(fuse_req_t req, fuse_ino_t, const char*, size_t, off_t, fuse_file_info*) {
  fuse_reply_err(req, EROFS);
}
void OnSetxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) {
  fuse_reply_err(req, EROFS);
}
void OnRemovexattr(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, EROFS); }
void OnCreate(fuse_req_t req, fuse_ino_t, const char*, mode_t, fuse_file_info*) { fuse_reply_err(req, EROFS); }
void OnFallocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, fuse_file_info*) {
  fuse_reply_err(req, EROFS);
}

fuse_lowlevel_ops Operations() {
  fuse_lowlevel_ops ops{};
  ops.init = OnInit;
  ops.lookup = OnLookup;
  ops.getattr = OnGetattr;
  ops.readlink = OnReadlink;
  ops.open = OnOpen;
  ops.read = OnRead;
  ops.lseek = OnLseek;
  ops.opendir = OnOpendir;
  ops.readdir = OnReaddir;
  ops.readdirplus = OnReaddirplus;
  ops.releasedir = OnReleasedir;
  ops.statfs = OnStatfs;
  ops.getxattr = OnGetxattr;
  ops.listxattr = OnListxattr;
  ops.setattr = OnSetattr;
  ops.mknod = OnMknod;
  ops.mkdir = OnMkdir;
  ops.unlink = OnUnlink;
  ops.rmdir = OnUnlink;
  ops.symlink = OnSymlink;
  ops.rename = OnRename;
  ops.link = OnLink;
  ops.write = OnWrite;
  ops.setxattr = OnSetxattr;
  ops.removexattr = OnRemovexattr;
  ops.create = OnCreate;
  ops.fallocate = OnFallocate;
  return ops;
}

// Owners of the libfuse objects, released on every way out.
struct ArgsOwner {
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  ~ArgsOwner() { fuse_opt_free_args(&args); }
};
struct SessionOwner {
  fuse_session* session = nullptr;
  bool mounted = false;
  ~SessionOwner() {
    if (session == nullptr) return;
    if (mounted) fuse_session_unmount(session);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
  }
};
struct LoopConfigOwner {
  fuse_loop_config* config = fuse_loop_cfg_create();
  ~LoopConfigOwner() {
    if (config != nullptr) fuse_loop_cfg_destroy(config);
  }
};

constexpr HRESULT kFuseSessionFailed = kGenFailure;
constexpr HRESULT kMountFailed = HRESULT_FROM_WIN32(ERROR_NOT_READY);

}  // namespace

HRESULT ServeVolume(const ImageReader& reader, const std::string& mountPoint,
                    const std::string& fuseOptions, const VolumeOptions& options) {
  Volume volume{&reader, options};
  ArgsOwner args;
  if (fuse_opt_add_arg(&args.args, "zarnfs-mount-server") != 0 ||
      fuse_opt_add_arg(&args.args, "-o") != 0 ||
      fuse_opt_add_arg(&args.args, fuseOptions.c_str()) != 0) {
    return kOutOfMemory;
  }
  fuse_lowlevel_ops ops = Operations();
  SessionOwner session;
  session.session = fuse_session_new(&args.args, &ops, sizeof(ops), &volume);
  if (session.session == nullptr) {
    std::fprintf(stderr, "zarnfs-mount: fuse_session_new failed (options %s)\n", fuseOptions.c_str());
    return kFuseSessionFailed;
  }
  if (fuse_set_signal_handlers(session.session) != 0) return kFuseSessionFailed;
  if (fuse_session_mount(session.session, mountPoint.c_str()) != 0) {
    std::fprintf(stderr, "zarnfs-mount: mounting at %s failed\n", mountPoint.c_str());
    return kMountFailed;
  }
  session.mounted = true;
  LoopConfigOwner loop;
  if (loop.config == nullptr) return kOutOfMemory;
  fuse_loop_cfg_set_clone_fd(loop.config, 0);
  fuse_loop_cfg_set_max_threads(loop.config, 16);
  int rc = fuse_session_loop_mt(session.session, loop.config);
  if (rc != 0) std::fprintf(stderr, "zarnfs-mount: the serving loop ended with %d\n", rc);
  return 0;
}

std::string ReadOnlyMountOptions(const std::string& fsname) {
  std::string options = "ro,default_permissions,subtype=zarnfs,fsname=";
  for (char c : fsname) {
    if (c == ',' || c == '\\') options.push_back('\\');
    options.push_back(c);
  }
  if (geteuid() == 0) options += ",allow_other";
  return options;
}

}  // namespace zarnfs
