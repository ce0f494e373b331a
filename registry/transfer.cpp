#include "registry/transfer.h"

#include <memory>
#include <vector>

#include "platform/wide.h"
#include "registry/digest_memo.h"
#include "registry/local_file.h"
#include "registry/sha256.h"
#include "zarnfs/import.h"
#include "zarnfs/reader.h"

namespace pelorin::registry {
namespace {

std::string HexOf(const zarnfs::DataFileId& id) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : id.bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return text;
}

bool IdOf(const std::string& hex, zarnfs::DataFileId* id) {
  if (!IsDataId(hex)) return false;
  for (size_t i = 0; i < 16; ++i) id->bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return true;
}

std::string StoreForm(const std::string& nativePath) {
  std::string path = nativePath;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::string DataFileOf(const std::string& directory, const zarnfs::DataFileId& id) {
  WideString wideDirectory;
  os::Utf8ToWide(StoreForm(directory), &wideDirectory);
  std::string path;
  os::WideToUtf8(zarnfs::DataFilePath(wideDirectory, id), &path);
  return NativePath(path);
}

Status OpenImage(const std::string& directory, const std::string& name,
                 std::unique_ptr<zarnfs::ImageReader>* reader) {
  WideString wideDirectory, wideName;
  if (!os::Utf8ToWide(StoreForm(directory), &wideDirectory) || !os::Utf8ToWide(name, &wideName)) {
    return Failure(kBadReference, "not a UTF-8 path: " + directory + "/" + name);
  }
  const HRESULT hr = zarnfs::ImageReader::Open(wideDirectory, wideName, reader);
  if (hr < 0) return Failure(hr, "opening the image " + directory + "/" + name);
  return Ok();
}

// Held from before the data files are looked for until the image is in
// place: gc of the directory keeps them, and a build of the image waits.
Status BeginImport(const std::string& directory, const ImageManifest& manifest,
                   std::unique_ptr<zarnfs::ImageImport>* import) {
  std::vector<zarnfs::DataFileId> ids(manifest.dataFiles.size());
  for (size_t i = 0; i < ids.size(); ++i) IdOf(manifest.dataFiles[i].id, &ids[i]);
  WideString wideDirectory, wideName;
  if (!os::Utf8ToWide(StoreForm(directory), &wideDirectory) || !os::Utf8ToWide(manifest.imageName, &wideName)) {
    return Failure(kBadReference, "not a UTF-8 path: " + directory + "/" + manifest.imageName);
  }
  const HRESULT hr = zarnfs::ImageImport::Begin(wideDirectory, wideName, ids, import);
  if (hr < 0) return Failure(hr, "taking the image's name " + directory + "/" + manifest.imageName);
  return Ok();
}

struct LocalBlob {
  std::string path;
  BlobRef blob;
};

// Uploads what the registry lacks.
Status SendBlob(RegistryClient& client, const LocalBlob& local, const std::string& bytes, PushReport* report) {
  bool present = false;
  Status status = client.HasBlob(local.blob.digest, local.blob.size, &present);
  if (!status.ok()) return status;
  if (present) {
    ++report->blobsPresent;
    return Ok();
  }
  if (!(status = client.UploadBlob(local.blob.digest, local.path, bytes)).ok()) return status;
  ++report->blobsUploaded;
  report->bytesUploaded += local.blob.size;
  return Ok();
}

}  // namespace

Status PushImage(const std::string& imagePath, const Reference& reference, const ClientOptions& options,
                 const std::string& cacheFolder, PushReport* report) {
  *report = PushReport{};
  const size_t slash = imagePath.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : imagePath.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? imagePath : imagePath.substr(slash + 1);
  if (!IsPlainName(name)) return Failure(kBadReference, "not an image file name: " + imagePath);
  std::unique_ptr<zarnfs::ImageReader> reader;
  Status status = OpenImage(directory, name, &reader);
  if (!status.ok()) return status;
  ImageManifest manifest;
  manifest.imageName = name;
  LocalBlob image{imagePath, {}};
  if (!(status = DigestOfFile(image.path, &image.blob.digest, &image.blob.size)).ok()) return status;
  manifest.image = image.blob;
  std::vector<LocalBlob> blobs;
  DigestMemo memo(cacheFolder);
  for (const zarnfs::DataFileId& id : reader->DataFiles()) {
    LocalBlob data{DataFileOf(directory, id), {}};
    if (!(status = memo.DigestOf(data.path, &data.blob.digest, &data.blob.size)).ok()) return status;
    manifest.dataFiles.push_back({HexOf(id), data.blob});
    blobs.push_back(std::move(data));
  }
  report->filesHashed = 1 + memo.filesHashed();
  RegistryClient client(reference, options);
  if (!(status = client.Connect()).ok()) return status;
  // Data first, then the image file and the config: the manifest last.
  for (const LocalBlob& data : blobs) {
    if (!(status = SendBlob(client, data, {}, report)).ok()) return status;
  }
  if (!(status = SendBlob(client, image, {}, report)).ok()) return status;
  const LocalBlob config{{}, {DigestOf(kEmptyConfig, 2), 2}};
  if (!(status = SendBlob(client, config, kEmptyConfig, report)).ok()) return status;
  const std::string body = EncodeManifest(manifest);
  if (!(status = client.PutManifest(reference.Target(), kManifestType, body)).ok()) return status;
  report->manifestDigest = DigestOf(body.data(), body.size());
  return Ok();
}

Status FetchManifest(RegistryClient& client, ImageManifest* manifest, std::string* digest) {
  std::string body, announced;
  Status status = client.GetManifest(kManifestType, &body, &announced);
  if (!status.ok()) return status;
  *digest = DigestOf(body.data(), body.size());
  const Reference& reference = client.reference();
  if (!reference.digest.empty() && *digest != reference.digest) {
    return Failure(kDamaged, "the manifest of " + reference.Text() + " does not match its digest");
  }
  return DecodeManifest(body, manifest);
}

Status DownloadBlob(RegistryClient& client, const BlobRef& blob, const std::string& path) {
  NewFile file;
  Status status = file.Create(path);
  if (!status.ok()) return status;
  Sha256 sha;
  uint64_t received = 0;
  Status written;
  status = client.GetBlob(blob.digest, 0, 0, [&](const char* data, size_t size) {
    received += size;
    if (received > blob.size) return false;
    sha.Add(data, size);
    written = file.Write(data, size);
    return written.ok();
  });
  if (!written.ok()) return written;
  if (!status.ok()) return received > blob.size ? Failure(kDamaged, "blob " + blob.digest + " is larger than its manifest says") : status;
  if (received != blob.size || sha.Finish() != blob.digest) {
    return Failure(kDamaged, "blob " + blob.digest + " came with other bytes than its digest names");
  }
  return file.Commit();
}

Status PullImage(const Reference& reference, const std::string& directory, const ClientOptions& options,
                 PullReport* report) {
  *report = PullReport{};
  RegistryClient client(reference, options);
  Status status = client.Connect();
  if (!status.ok()) return status;
  ImageManifest manifest;
  std::string digest;
  if (!(status = FetchManifest(client, &manifest, &digest)).ok()) return status;
  if (!(status = MakeDirectories(directory)).ok()) return status;
  std::unique_ptr<zarnfs::ImageImport> import;
  if (!(status = BeginImport(directory, manifest, &import)).ok()) return status;
  for (const DataLayer& data : manifest.dataFiles) {
    zarnfs::DataFileId id;
    IdOf(data.id, &id);
    const std::string path = DataFileOf(directory, id);
    if (IsRegularFile(path)) {
      ++report->dataFilesPresent;
      continue;
    }
    const std::string folder = path.substr(0, path.rfind('/'));
    if (!(status = MakeDirectories(folder)).ok()) return status;
    if (!(status = DownloadBlob(client, data.blob, path)).ok()) return status;
    ++report->blobsFetched;
    report->bytesFetched += data.blob.size;
  }
  report->imagePath = directory + "/" + manifest.imageName;
  if (!(status = DownloadBlob(client, manifest.image, report->imagePath)).ok()) return status;
  ++report->blobsFetched;
  report->bytesFetched += manifest.image.size;
  // The image must open with what is now in the directory.
  std::unique_ptr<zarnfs::ImageReader> reader;
  return OpenImage(directory, manifest.imageName, &reader);
}

}  // namespace pelorin::registry
