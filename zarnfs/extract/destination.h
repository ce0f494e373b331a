// Where an extract writes: the walk (walk.h) makes the directories, files
// and links and moves each entry into place; a destination says what each
// entry becomes there, makes the entries that are made by name, and writes
// their metadata. Two of them: a plain Linux directory, which gets each
// entry's Linux view back (linux_directory.cpp), and a directory of an
// ntfs-3g mount, which gets every Windows field through ntfs-3g's extended
// attributes (ntfs_volume.cpp).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "zarnfs/extract.h"
#include "zarnfs/reader.h"
#include "zarnfs/view/entry_view.h"

namespace zarnfs::extract {

// What an image entry becomes at a destination.
struct PlannedEntry {
  enum class Kind {
    kDirectory,
    kFile,     // data written on a writer thread, metadata through its descriptor
    kByName,   // made by MakeByName: a symbolic link, a FIFO, a socket, a device
    kSkipped,  // left out for want of privileges: `what` says why
  };
  EntryInfo info;
  LinuxView view;  // a Linux directory's; empty on an ntfs-3g volume
  Kind kind = Kind::kFile;
  // The file type and last write time the entry has once in place: what a
  // run again compares with what it finds.
  mode_t type = 0;
  struct timespec mtime{};
  // What about the entry needs privileges, for the line that leaves it out:
  // set for kSkipped, and for a device, which MakeByName may be refused.
  std::string what;
  // The destination has no place for named streams (they are counted).
  bool streamsLeftOut = false;
};

// Where an entry's metadata goes: the entry open as `fd`, or (fd < 0) the
// entry `name` in the directory `at`, never followed.
struct EntryPlace {
  int fd = -1;
  int at = -1;
  std::string name;
};

// What writing data and metadata adds to the report, from any thread.
struct WriteTotals {
  std::atomic<uint64_t> bytes{0};       // of data and named streams
  std::atomic<uint64_t> easLeftOut{0};  // EAs of entries that cannot carry user.*
};

class Destination {
 public:
  virtual ~Destination() = default;

  virtual ExtractTarget target() const = 0;
  // Owners and groups are given (a plain directory, the process runs as root).
  virtual bool ownersGiven() const = 0;

  // What the entry `info` becomes here. On the walk's thread.
  virtual HRESULT Plan(const EntryInfo& info, PlannedEntry* entry) = 0;

  // Makes a kByName entry as `name` in the directory `at`. ERROR_FILE_EXISTS
  // when the name is taken; ERROR_PRIVILEGE_NOT_HELD when the process may not
  // make it (the walk leaves it out). On the walk's thread.
  virtual HRESULT MakeByName(int at, const std::string& name, const PlannedEntry& entry) = 0;

  // Writes the entry's metadata (a directory's once everything in it is in
  // place, a file's after its data, before its rename). On a failure to set
  // one of its attributes `*failedAttribute` names it. On any thread, several
  // at once.
  virtual HRESULT ApplyMetadata(const EntryPlace& place, const PlannedEntry& entry, WriteTotals* totals,
                                std::string* failedAttribute) const = 0;
};

// The destination of the directory `directory` (open): a directory of an
// ntfs-3g mount when it answers system.ntfs_attrib, else a plain Linux
// directory.
std::unique_ptr<Destination> OpenDestination(int directory, const ImageReader& reader);

std::unique_ptr<Destination> MakeLinuxDirectory(const ImageReader& reader, bool root);
std::unique_ptr<Destination> MakeNtfsVolume(const ImageReader& reader);

}  // namespace zarnfs::extract
