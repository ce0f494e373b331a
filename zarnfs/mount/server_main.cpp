// zarnfs-mount-server IMAGE MOUNT-POINT {GUID}
//
// Serves one image as a read-only FUSE volume. Started by ZarnMountImage with
// its ready pipe as descriptor 3: the first process forks the server and
// exits, so the server belongs to no caller; the server writes its pid and,
// once the volume serves, 0 (or the failure) on the pipe.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux_names.h"
#include "platform/wide.h"
#include "zarnfs/reader.h"
#include "zarnfs/serving.h"

namespace {

constexpr int kReadyFd = 3;

int Serve(const std::string& imagePath, const std::string& mountPoint) {
  // The store takes each name in its Windows form, as the mount was given it.
  const WideString widePath = os::WindowsPathFromLinux(imagePath);
  std::unique_ptr<zarnfs::ImageReader> reader;
  HRESULT hr = zarnfs::ImageReader::OpenPath(widePath, &reader);
  if (hr < 0) {
    std::string text;
    os::WideToUtf8(zarnfs::DescribeResult(hr), &text);
    std::fprintf(stderr, "zarnfs-mount: opening %s failed: 0x%08X %s\n", imagePath.c_str(),
                 static_cast<uint32_t>(hr), text.c_str());
    zarnfs::SendResult(kReadyFd, hr);
    return 1;
  }
  struct stat image{};
  zarnfs::VolumeOptions options;
  options.defaultUid = getuid();
  options.defaultGid = getgid();
  options.imageBytes = stat(imagePath.c_str(), &image) == 0 ? static_cast<uint64_t>(image.st_size) : 0;
  options.readyFd = kReadyFd;
  hr = zarnfs::ServeVolume(*reader, mountPoint, zarnfs::ReadOnlyMountOptions(imagePath), options);
  // A failure comes before the volume served: the pipe is still open.
  if (hr < 0) zarnfs::SendResult(kReadyFd, hr);
  return hr < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || fcntl(kReadyFd, F_GETFD) < 0) {
    std::fprintf(stderr, "usage: zarnfs-mount-server IMAGE MOUNT-POINT {GUID} (started by ZarnMountImage)\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!zarnfs::DetachServer(kReadyFd)) return 1;
  std::fprintf(stderr, "zarnfs-mount: serving %s at %s as %s\n", argv[1], argv[2], argv[3]);
  return Serve(argv[1], argv[2]);
}
