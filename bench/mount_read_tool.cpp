// mount_read_tool: the image side of bench/mount_read.sh.
//   mount_read_tool create TREE DIRECTORY NAME   writes TREE as image NAME
//   mount_read_tool mount DIRECTORY NAME         prints "GUID PATH"
//   mount_read_tool unmount GUID
// The image is written through the store's own operations: data, times,
// owner and mode (as a descriptor), symbolic links and hard links.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/wide.h"
#include "tests/zarnfs_mount/test_images.h"
#include "zarnfs/mount_names.h"
#include "zarnfs/zarnfs.h"

namespace {

// Copies a directory tree into a new image, mounts an image under a fresh GUID, or unmounts one,
// with main choosing by the first argument. For creation, Create opens the image and hands it to a
// TreeWriter, whose Write and WriteChildren call each other to walk the tree depth first. Write
// stores the first name of a file with several hard links and queues its later names, so
// WriteLinks has to run after the walk and before the commit. Store failures travel up as negative
// HRESULTs and end as exit code 1.
constexpr int64_t kUnixEpochAsFiletime = 116444736000000000LL;

// Counts in 100 ns units and drops the remainder: one second and 250 ns past the Unix epoch gives
// 116444736000000000 + 10000000 + 2.
int64_t Filetime(const struct timespec& ts) {
  return kUnixEpochAsFiletime + static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

std::u16string Wide(const std::string& text) {
  std::u16string wide;
  os::Utf8ToWide(text, &wide);
  return wide;
}

// Borrows the image handle: Create opens, commits and closes it around the writer's life.
class TreeWriter {
 public:
  explicit TreeWriter(ZarnImageHandle image) : image_(image) {}

  // Returns 0 also for entries it passes over, such as one that vanished or cannot be opened, so
  // that only a failed store call or data copy reaches the caller as an error.
  HRESULT Write(const std::string& linuxPath, const std::u16string& imagePath) {
    struct stat st{};
    if (lstat(linuxPath.c_str(), &st) != 0) return 0;  // gone meanwhile
    // Inode numbers are unique only within one device, hence the pair as key. If a/x and b/y are
    // one file and a/x comes first, a\x gets the data and b\y is queued as a link to it.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      auto key = std::make_pair(st.st_dev, st.st_ino);
      auto known = firstNames_.find(key);
      if (known != firstNames_.end()) {
        links_.push_back({imagePath, known->second});
        return 0;
      }
      firstNames_[key] = imagePath;
    }
    ZarnFileMetadata metadata{};
    // The metadata holds bare pointers into this vector and `reparse`, so both are declared at
    // function scope to outlive the ZarnCreateFile call. The mask keeps the nine permission bits
    // and drops setuid, setgid and sticky.
    std::vector<uint8_t> descriptor =
        zarnfs::testing::UnixDescriptor(st.st_uid, st.st_gid, st.st_mode & 0777, S_ISDIR(st.st_mode));
    std::vector<uint8_t> reparse;
    // The fields of stat used here include no creation time, so the modification time serves for
    // both.
    metadata.CreationTime = Filetime(st.st_mtim);
    metadata.LastWriteTime = Filetime(st.st_mtim);
    metadata.LastAccessTime = Filetime(st.st_atim);
    metadata.ChangeTime = Filetime(st.st_ctim);
    metadata.SecurityDescriptor = descriptor.data();
    metadata.SecurityDescriptorSize = static_cast<uint32_t>(descriptor.size());
    int fd = -1;
    if (S_ISDIR(st.st_mode)) {
      metadata.Attributes = 0x10;
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(linuxPath.c_str(), target, sizeof(target));
      if (n <= 0) return 0;
      // readlink writes no terminating zero, so the string has to be built from the returned
      // length.
      std::string text(target, static_cast<size_t>(n));
      // The flag is true for a relative target such as ../lib and false for one that starts with a
      // slash.
      reparse = zarnfs::testing::SymlinkReparse(Wide(text), text[0] != '/');
      metadata.Attributes = 0x400;
      metadata.ReparseData = reparse.data();
      metadata.ReparseDataSize = static_cast<uint32_t>(reparse.size());
    } else if (S_ISREG(st.st_mode)) {
      fd = open(linuxPath.c_str(), O_RDONLY);
      if (fd < 0) return 0;
      metadata.Attributes = 0x20;
      metadata.FileSize = st.st_size;
    } else {
      return 0;  // devices, sockets, fifos
    }
    ZarnStreamHandle stream = nullptr;
    HRESULT hr = ZarnCreateFile(image_, imagePath.c_str(), &metadata, &stream);
    if (hr >= 0 && fd >= 0) hr = CopyData(fd, stream, st.st_size);
    // Stream and descriptor are closed before the walk goes into a directory's children, so
    // nesting depth does not add open handles. The directory's own entry is thereby created before
    // anything inside it.
    if (stream != nullptr) ZarnCloseStream(stream);
    if (fd >= 0) close(fd);
    if (hr < 0) return hr;
    if (S_ISDIR(st.st_mode)) return WriteChildren(linuxPath, imagePath);
    return 0;
  }

  HRESULT WriteLinks() {
    for (const auto& [link, existing] : links_) {
      HRESULT hr = ZarnCreateHardLink(image_, link.c_str(), existing.c_str());
      if (hr < 0) return hr;
    }
    return 0;
  }

  // A refused directory counts once, since its children are then never visited. Names that fail
  // the UTF-8 conversion are not counted.
  size_t Skipped() const { return skipped_; }

 private:
  // Reads until `size` bytes, the length already declared in the metadata, have been written. With
  // full reads, 150000 bytes go as 65536, 65536 and 18928; an empty file needs no read. An end of
  // file before that point is an error, because the stream would stay shorter than declared.
  HRESULT CopyData(int fd, ZarnStreamHandle stream, off_t size) {
    std::vector<char> buffer(65536);
    off_t done = 0;
    while (done < size) {
      ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n <= 0) return HRESULT_FROM_WIN32(ERROR_READ_FAULT);  // the file shrank
      HRESULT hr = ZarnWriteStream(stream, buffer.data(), static_cast<uint32_t>(n));
      if (hr < 0) return hr;
      done += n;
    }
    return 0;
  }

  // Collects all names and closes the directory before recursing, which also allows sorting them.
  // A directory that cannot be opened stays in the image without children.
  HRESULT WriteChildren(const std::string& linuxPath, const std::u16string& imagePath) {
    DIR* dir = opendir(linuxPath.c_str());
    if (dir == nullptr) return 0;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    // In the image's own order (by upper-cased name, as NTFS lists a
    // directory), so that the data lies in the order a reader walks it.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      // Compares byte by byte, so a, B, c keep that order where a plain comparison would put B
      // first. The casts matter because toupper is undefined for negative char values other than
      // EOF.
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::toupper(static_cast<unsigned char>(x)) < std::toupper(static_cast<unsigned char>(y));
      });
    });
    for (const std::string& name : names) {
      std::u16string wideName;
      if (!os::Utf8ToWide(name, &wideName)) continue;
      // The root's path is empty, so its children get no leading backslash: etc, then etc\hosts.
      std::u16string child = imagePath.empty() ? wideName : imagePath + u"\\" + wideName;
      HRESULT hr = Write(linuxPath + "/" + name, child);
      // Names Windows cannot hold (and names differing only in case) are
      // left out of the benchmark's image.
      if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_NAME) || hr == HRESULT_FROM_WIN32(ERROR_FILE_EXISTS) ||
          hr == HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)) {
        ++skipped_;
        continue;
      }
      if (hr < 0) return hr;
    }
    return 0;
  }

  ZarnImageHandle image_;
  size_t skipped_ = 0;
  std::map<std::pair<dev_t, ino_t>, std::u16string> firstNames_;
  // Pairs of the new link's path and the path already written, in the order WriteLinks passes them
  // on.
  std::vector<std::pair<std::u16string, std::u16string>> links_;
};

int Create(const std::string& tree, const std::string& directory, const std::string& name) {
  ZarnImageHandle image = nullptr;
  HRESULT hr = ZarnCreateImage(Wide(directory).c_str(), nullptr, Wide(name).c_str(), &image);
  if (hr >= 0) {
    TreeWriter writer(image);
    hr = writer.Write(tree, u"");
    if (hr >= 0) hr = writer.WriteLinks();
    if (writer.Skipped() != 0) std::fprintf(stderr, "%zu names left out\n", writer.Skipped());
    // Reached only when the tree and its links were written without error; the close below runs
    // either way.
    if (hr >= 0) hr = ZarnCommitImage(image);
    ZarnCloseImage(image);
  }
  if (hr < 0) std::fprintf(stderr, "create failed: 0x%08X\n", static_cast<uint32_t>(hr));
  return hr < 0 ? 1 : 0;
}

int Mount(const std::string& directory, const std::string& name) {
  std::random_device random;
  GUID guid{random(), static_cast<uint16_t>(random()), static_cast<uint16_t>(random()), {}};
  for (uint8_t& b : guid.Data4) b = static_cast<uint8_t>(random());
  HRESULT hr = ZarnMountImage(Wide(directory).c_str(), Wide(name).c_str(), 0, &guid);
  if (hr < 0) {
    std::fprintf(stderr, "mount failed: 0x%08X\n", static_cast<uint32_t>(hr));
    return 1;
  }
  // The GUID is made up anew for each mount, so this line is where the caller learns what to pass
  // to unmount.
  std::printf("%s %s/%s\n", zarnfs::GuidToText(guid).c_str(), zarnfs::MountRoot().c_str(),
              zarnfs::GuidToText(guid).c_str());
  return 0;
}

int Unmount(const std::string& text) {
  std::optional<GUID> guid = zarnfs::GuidFromText(text);
  // Text that is no GUID gives 2, as wrong usage does in main, while a failed dismount gives 1.
  if (!guid) return 2;
  HRESULT hr = ZarnDismountImage(&*guid);
  if (hr < 0) std::fprintf(stderr, "unmount failed: 0x%08X\n", static_cast<uint32_t>(hr));
  return hr < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "create") return Create(args[1], args[2], args[3]);
  if (args.size() == 3 && args[0] == "mount") return Mount(args[1], args[2]);
  if (args.size() == 2 && args[0] == "unmount") return Unmount(args[1]);
  std::fprintf(stderr, "usage: mount_read_tool create TREE DIR NAME | mount DIR NAME | unmount GUID\n");
  return 2;
}
