// pelorin-registry-server DESCRIPTION MOUNT-POINT {GUID}
//
// Serves an image from a registry as a read-only FUSE volume: started by
// `pelorin mount REF` through MountServedVolume with the ready pipe as
// descriptor 3. It forks, so that the server belongs to no caller, reads the
// description `pelorin mount` wrote (and removes it), opens the image with
// the registry's data files as the reader's source and serves it. With
// --prefetch in the description a thread reads every stream once, which
// brings every chunk into the cache.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/wide.h"
#include "registry/registry_mount.h"
#include "registry/remote_data.h"
#include "zarnfs/reader.h"
#include "zarnfs/serving.h"

namespace {

using namespace pelorin::registry;

constexpr int kReadyFd = 3;
// A mount gives up on a registry sooner than a push: a read waits for it.
constexpr long kMountConnectSeconds = 3;
constexpr long kMountStallSeconds = 5;

// The image reader is given paths with '\' between names: "/c/images/ab" becomes "\c\images\ab".
// NativePath goes the other way.
std::string StoreForm(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// Reads every stream of every record once, until told to stop.
class Prefetch {
 public:
  // The thread keeps a reference to the reader, so the reader must outlive this object.
  explicit Prefetch(const zarnfs::ImageReader& reader) : thread_([this, &reader] { Run(reader); }) {}
  // The flag is raised before the join. The loops test it before each read, so the join does not
  // wait for the rest of the image.
  ~Prefetch() {
    stop_ = true;
    thread_.join();
  }

 private:
  // A null stream stands for the record's main data. The bytes read are dropped; what counts is
  // that RegistryDataFile caches the chunks it fetches for them. With Run's 1 MiB buffer a stream
  // of 2.5 MiB is read at 0, 1 and 2 MiB, and an empty one not at all.
  void ReadAll(const zarnfs::ImageReader& reader, uint32_t record, const WideString* stream, uint64_t size,
               std::vector<uint8_t>* buffer) {
    for (uint64_t at = 0; at < size && !stop_; at += buffer->size()) {
      size_t got = 0;
      const HRESULT hr = stream == nullptr
                             ? reader.ReadData(record, at, buffer->data(), buffer->size(), &got)
                             : reader.ReadStream(record, *stream, at, buffer->data(), buffer->size(), &got);
      // Ends this stream alone; Run goes on with the next one.
      if (hr < 0 || got == 0) return;
    }
  }

  void Run(const zarnfs::ImageReader& reader) {
    std::vector<uint8_t> buffer(1u << 20);
    for (uint32_t record = 0; record < reader.RecordCount() && !stop_; ++record) {
      zarnfs::EntryInfo info;
      if (reader.GetEntry(record, &info) < 0) continue;
      // A directory has no main data to read, but its named streams are still listed below.
      if (!info.isDirectory) ReadAll(reader, record, nullptr, info.size, &buffer);
      std::vector<zarnfs::NamedStreamInfo> streams;
      if (reader.ListStreams(record, &streams) < 0) continue;
      for (const zarnfs::NamedStreamInfo& s : streams) ReadAll(reader, record, &s.name, s.size, &buffer);
    }
    std::fprintf(stderr, "pelorin-registry: prefetch %s\n", stop_ ? "stopped" : "done");
  }

  // Declared before thread_, so that it is initialised before Run can test it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reports a failure to stderr and, through the ready pipe, to the process that waits for the
// mount. It serves the steps before ServeVolume, which is handed the pipe itself.
int Fail(const std::string& message, HRESULT hr) {
  std::fprintf(stderr, "pelorin-registry: %s (0x%08X)\n", message.c_str(), static_cast<unsigned>(hr));
  zarnfs::SendResult(kReadyFd, hr);
  return 1;
}

int Serve(const std::string& descriptionPath, const std::string& mountPoint) {
  MountDescription description;
  Status status = ReadMountDescription(descriptionPath, &description);
  std::remove(descriptionPath.c_str());
  if (!status.ok()) return Fail(status.message, status.code);
  Reference reference;
  if (!(status = ParseReference(description.reference, &reference)).ok()) return Fail(status.message, status.code);
  ClientOptions options = description.settings.client;
  options.transport.connectTimeoutSeconds = kMountConnectSeconds;
  options.transport.stallSeconds = kMountStallSeconds;
  auto client = std::make_shared<RegistryClient>(reference, options);
  if (!(status = client->Connect()).ok()) return Fail(status.message, status.code);
  auto cache = std::make_shared<ChunkCache>(description.settings.cacheFolder, description.settings.cacheBytes);
  const std::string& imageDirectory = description.imageDirectory;
  if (!(status = cache->Open(imageDirectory.substr(imageDirectory.rfind('/') + 1))).ok()) {
    return Fail(status.message, status.code);
  }
  auto source = std::make_shared<RegistryDataFiles>(client, description.manifest.dataFiles, cache);
  WideString directory, name;
  if (!os::Utf8ToWide(StoreForm(description.imageDirectory), &directory) ||
      !os::Utf8ToWide(description.manifest.imageName, &name)) {
    return Fail("not a UTF-8 path: " + description.imageDirectory, kBadReference);
  }
  std::unique_ptr<zarnfs::ImageReader> reader;
  HRESULT hr = zarnfs::ImageReader::Open(directory, name, source, &reader);
  if (hr < 0) return Fail("opening " + description.reference, hr);
  // Said as what the server serves ("NAME: serving ..."), which the mounting
  // call passes over when it looks in the log for why a mount failed.
  std::fprintf(stderr, "pelorin-registry: serving %s, opened with %llu bytes in %llu requests\n",
               description.reference.c_str(),
               static_cast<unsigned long long>(source->counters().bytes.load()),
               static_cast<unsigned long long>(source->counters().requests.load()));
  const std::string fuseOptions = zarnfs::ReadOnlyMountOptions(description.reference);
  zarnfs::VolumeOptions volume;
  volume.defaultUid = getuid();
  volume.defaultGid = getgid();
  volume.imageBytes = description.manifest.image.size;
  volume.readyFd = kReadyFd;
  std::unique_ptr<Prefetch> prefetch;
  if (description.settings.prefetch) prefetch = std::make_unique<Prefetch>(*reader);
  hr = zarnfs::ServeVolume(*reader, mountPoint, fuseOptions, volume);
  prefetch.reset();
  // A failure comes before the volume served: the pipe is still open.
  if (hr < 0) {
    zarnfs::SendResult(kReadyFd, hr);
    return 1;
  }
  std::fprintf(stderr, "pelorin-registry: served; fetched %llu bytes in %llu requests, %llu failed\n",
               static_cast<unsigned long long>(source->counters().bytes.load()),
               static_cast<unsigned long long>(source->counters().requests.load()),
               static_cast<unsigned long long>(source->counters().failures.load()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // F_GETFD fails on a descriptor that is not open, which tells a start without the ready pipe
  // from one by MountServedVolume.
  if (argc != 4 || fcntl(kReadyFd, F_GETFD) < 0) {
    std::fprintf(stderr, "usage: pelorin-registry-server DESCRIPTION MOUNT-POINT {GUID} (started by pelorin mount)\n");
    return 2;
  }
  // Writing to a socket or pipe whose other end has closed then returns an error instead of
  // killing the server.
  signal(SIGPIPE, SIG_IGN);
  // Comes before Serve because threads do not survive a fork: the prefetch thread has to start in
  // the process that goes on serving.
  if (!zarnfs::DetachServer(kReadyFd)) return 1;
  // The GUID is used for this log line only; Serve does not get it.
  std::fprintf(stderr, "pelorin-registry: serving %s at %s as %s\n", argv[1], argv[2], argv[3]);
  return Serve(argv[1], argv[2]);
}
