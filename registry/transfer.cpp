/*
 * Moves images between a local folder and a registry, in both directions, and finds the manifest a
 * reference stands for. A push learns the digest of each file, asks the registry which blobs it
 * has, verifies the local data if any of it must be read, and sends what is missing, with the
 * manifest last. A pull goes the other way: manifest first, then the data files that are absent or
 * differ, then the image file, which must open before it gets its name. In both, the file that
 * refers to others follows them, so an interrupted transfer leaves no new manifest or image name
 * pointing at blobs that were not transferred. Files that already match are skipped and counted in
 * the report.
 */
#include "registry/transfer.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/wide.h"
#include "registry/digest_memo.h"
#include "registry/download.h"
#include "registry/local_file.h"
#include "registry/sha256.h"
#include "registry/upload.h"
#include "zarnfs/import.h"
#include "zarnfs/reader.h"
#include "zarnfs/zarnfs.h"

namespace pelorin::registry {
namespace {

// Of an index's manifests without an artifact type, how many are fetched to
// find the ZARNFS one.
constexpr size_t kUntypedManifestsTried = 4;

// Two lower-case digits per byte, high half first: 0xa7 gives "a7". This is the form in which a
// push writes ids into the manifest.
std::string HexOf(const zarnfs::DataFileId& id) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : id.bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return text;
}

// Each pair of digits makes one byte, so byte 1 comes from characters 2 and 3. The check comes
// first because std::stoi throws on text that does not start with a digit; on false, *id is left
// as it was.
bool IdOf(const std::string& hex, zarnfs::DataFileId* id) {
  if (!IsDataId(hex)) return false;
  for (size_t i = 0; i < 16; ++i) id->bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return true;
}

// The store takes paths with backslashes: "/srv/images" becomes "\srv\images". NativePath is used
// for the way back.
std::string StoreForm(const std::string& nativePath) {
  std::string path = nativePath;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// The store's own DataFilePath decides where a data file lies, so push and pull look in the place
// the reader uses.
std::string DataFileOf(const std::string& directory, const zarnfs::DataFileId& id) {
  WideString wideDirectory;
  os::Utf8ToWide(StoreForm(directory), &wideDirectory);
  std::string path;
  os::WideToUtf8(zarnfs::DataFilePath(wideDirectory, id), &path);
  return NativePath(path);
}

// Used before a push, on a downloaded image file that does not have its name yet, and at the end
// of a pull. A name that cannot be converted is told apart from an image that does not open.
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

// The callback is optional; without one a transfer is never seen as cancelled here. It is asked
// between files, and a push also hands it to the upload itself.
bool Cancelled(const TransferSettings& settings) {
  return settings.client.transport.cancelled && settings.client.transport.cancelled();
}

Status Interrupted() { return Failure(kCancelled, "interrupted"); }

// One data file of an image being pushed.
struct PushedData {
  // Hex form of the data file's id; empty for the image file.
  std::string id;
  std::string path;
  // Holds a digest and size once `known` is true; before that it must not be used to ask the
  // registry.
  BlobRef blob;
  bool known = false;    // its digest is known (remembered or hashed)
  bool present = false;  // the registry has its blob
};

// Needs the digest and size filled in. A false `present` is a normal answer, not a failure: the
// Status tells only whether the registry could be asked.
Status CheckPresence(RegistryClient& client, PushedData* data) {
  return client.HasBlob(data->blob.digest, data->blob.size, &data->present);
}

// Sends one local file that the registry lacks, in pieces; a data file's
// chunks are checked as they are read.
Status SendFile(RegistryClient& client, const std::string& path, const std::string& id, const BlobRef& blob,
                const TransferSettings& settings, PushReport* report) {
  LocalDataFile file;
  Status status = file.Open(path);
  if (!status.ok()) return status;
  std::vector<zarnfs::ChunkPlace> chunks;
  // The job points at `file`, and later at `chunks`, both locals of this function, so they have to
  // outlive the upload below. Without an id, as for the image file, the chunk list stays null.
  UploadJob job{&file, id.empty() ? path : "data file " + path, blob, nullptr};
  if (!id.empty()) {
    zarnfs::DataFileId expected;
    IdOf(id, &expected);
    // Passing the expected id makes a data file that is intact but belongs under another id fail
    // here, before any of its bytes are sent.
    const HRESULT hr = zarnfs::ListDataFileChunks(file, &expected, &chunks);
    if (hr < 0) return Failure(hr, "data file " + path + ": its index is damaged or not the one the image names");
    std::sort(chunks.begin(), chunks.end(),
              [](const zarnfs::ChunkPlace& a, const zarnfs::ChunkPlace& b) { return a.offset < b.offset; });
    job.chunks = &chunks;
  }
  UploadCounts counts;
  // Without a cache folder the state folder is empty too; otherwise it is the "uploads" folder
  // inside it.
  const std::string stateFolder = settings.cacheFolder.empty() ? std::string() : settings.cacheFolder + "/uploads";
  status = UploadInPieces(client, job, stateFolder, settings.client.transport.cancelled, settings.progress, &counts);
  // Added before the status is looked at, so that the report also covers the bytes of an upload
  // that failed; the blob itself is counted only on success.
  report->bytesUploaded += counts.sent;
  report->bytesResumed += counts.resumed;
  if (!status.ok()) return status;
  ++report->blobsUploaded;
  return Ok();
}

// An entry that declares the artifact type wins wherever it stands in the list, and costs no
// request. Only when there is none are untyped manifests fetched and decoded. The result points
// into `entries`, so the caller must keep that vector unchanged while using it.
const IndexEntry* PickFromIndex(RegistryClient& client, const std::vector<IndexEntry>& entries) {
  for (const IndexEntry& entry : entries) {
    if (entry.artifactType == kArtifactType) return &entry;
  }
  size_t tried = 0;
  for (const IndexEntry& entry : entries) {
    if (!entry.artifactType.empty() || entry.mediaType != kManifestType || tried++ == kUntypedManifestsTried) continue;
    std::string body, type;
    ImageManifest manifest;
    // A candidate that cannot be fetched or decoded is passed over, not reported. The body is
    // dropped: FetchManifest gets the chosen one again and checks its digest there.
    if (client.GetManifest(entry.blob.digest, &body, &type).ok() && DecodeManifest(body, &manifest).ok()) return &entry;
  }
  return nullptr;
}

std::string ListedTypes(const std::vector<IndexEntry>& entries) {
  std::string text;
  for (const IndexEntry& entry : entries) {
    if (!text.empty()) text += ", ";
    // These types come from the registry and end up in an error message, hence the escaping.
    text += Shown(entry.artifactType.empty() ? entry.mediaType : entry.artifactType);
  }
  return text.empty() ? "nothing" : text;
}

// The data files a pull keeps (size and digest right) and those it fetches.
void SortDataFiles(const ImageManifest& manifest, const std::string& directory, std::vector<const DataLayer*>* fetch,
                   PullReport* report) {
  // `fetch` receives pointers into manifest.dataFiles, so the manifest must stay alive and
  // unchanged until the downloads are done.
  for (const DataLayer& data : manifest.dataFiles) {
    zarnfs::DataFileId id;
    IdOf(data.id, &id);
    const std::string path = DataFileOf(directory, id);
    uint64_t size = 0;
    if (!IsRegularFile(path, &size)) {
      fetch->push_back(&data);
      continue;
    }
    std::string digest;
    // The size is compared first, so a file of the wrong length is not hashed. With the right
    // length the digest decides.
    if (size == data.blob.size && DigestOfFile(path, &digest, &size).ok() && digest == data.blob.digest) {
      ++report->dataFilesPresent;
      continue;
    }
    // Something is there but is not the blob named, or could not be read: it counts as replaced
    // and is fetched like an absent one.
    ++report->dataFilesReplaced;
    fetch->push_back(&data);
  }
}

// Whether DIR/NAME is already the image, may be replaced, or stops the pull.
Status CheckImageTarget(const std::string& path, const BlobRef& image, const Reference& reference, bool overwrite,
                        bool* present) {
  *present = false;
  // lstat does not follow a symbolic link. A link is therefore not a regular file below, even if
  // it leads to the right image, and needs `overwrite`.
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return Ok();
  // A folder stops the pull even with `overwrite`.
  if (S_ISDIR(st.st_mode)) return Failure(kExists, path + " is a folder, not an image file of " + reference.Text());
  std::string digest;
  uint64_t size = 0;
  // Tested before `overwrite`, so an image that is already right is not downloaded again even when
  // replacing is allowed.
  if (S_ISREG(st.st_mode) && DigestOfFile(path, &digest, &size).ok() && digest == image.digest) {
    *present = true;
    return Ok();
  }
  if (overwrite) return Ok();
  return Failure(kExists, path + " exists and is not the image of " + reference.Text() +
                              ": nothing was fetched (--overwrite replaces it)");
}

}  // namespace

Status PushImage(const std::string& imagePath, const Reference& reference, const TransferSettings& settings,
                 PushReport* report) {
  *report = PushReport{};
  const size_t slash = imagePath.rfind('/');
  // "dir/a" gives "dir", a bare "a" gives ".", and "/a" gives "/", where cutting at the slash
  // would leave nothing.
  const std::string directory = slash == std::string::npos ? "." : imagePath.substr(0, slash == 0 ? 1 : slash);
  const std::string name = slash == std::string::npos ? imagePath : imagePath.substr(slash + 1);
  if (!IsImageFileName(name)) return Failure(kBadReference, "not a name for an image file in a registry: " + Shown(name));
  // The manifest is put under the tag at the very end, and its digest is known only once it has
  // been built.
  if (reference.tag.empty() || !reference.digest.empty()) {
    return Failure(kBadReference, reference.Text() + ": a push names the image by a tag, not by a digest");
  }
  std::unique_ptr<zarnfs::ImageReader> reader;
  Status status = OpenImage(directory, name, &reader);
  if (!status.ok()) return status;
  ImageManifest manifest;
  manifest.imageName = name;
  // Marked known because the next line hashes it or ends the push.
  PushedData image{{}, imagePath, {}, true, false};
  if (!(status = DigestOfFile(image.path, &image.blob.digest, &image.blob.size)).ok()) return status;
  manifest.image = image.blob;
  report->imageBytes = image.blob.size;
  std::vector<PushedData> data;
  // Remembers digests of data files from earlier runs, so that unchanged ones need not be read.
  // The image file does not go through it and is hashed each time.
  DigestMemo memo(settings.cacheFolder);
  for (const zarnfs::DataFileId& id : reader->DataFiles()) {
    PushedData item{HexOf(id), DataFileOf(directory, id), {}, false, false};
    item.known = memo.Recall(item.path, &item.blob.digest, &item.blob.size);
    data.push_back(std::move(item));
  }
  RegistryClient client(reference, settings.client);
  if (!(status = client.Connect()).ok()) return status;
  // When the check fails, readsData is true for no more than a moment: the next line returns.
  bool readsData = !(status = CheckPresence(client, &image)).ok() || !image.present;
  if (!status.ok()) return status;
  for (PushedData& item : data) {
    if (item.known && !(status = CheckPresence(client, &item)).ok()) return status;
    // One file that is not hashed yet or not in the registry is enough. If all are known and
    // present, no data is read and the verification is skipped.
    readsData = readsData || !item.known || !item.present;
  }
  // Whatever is read to be hashed or sent is first checked as the image
  // uses it: every chunk its entries reach, against its hash.
  if (readsData) {
    const HRESULT hr = reader->Verify();
    if (hr < 0) {
      return Failure(hr, imagePath + ": the image's data does not match its hashes, so nothing of it was pushed "
                                     "(pelorin verify names the damage)");
    }
  }
  for (PushedData& item : data) {
    if (Cancelled(settings)) return Interrupted();
    if (item.known) continue;
    // Hashing waits until after the verification, so a damaged file is reported as damage and does
    // not first get a digest of its own. Its presence can be asked for only now.
    if (!(status = memo.Hash(item.path, &item.blob.digest, &item.blob.size)).ok()) return status;
    if (!(status = CheckPresence(client, &item)).ok()) return status;
  }
  // The 1 is the image file, hashed outside the memo.
  report->filesHashed = 1 + memo.filesHashed();
  // Only blobs the registry lacks count towards the total, while imageBytes sums them all. With a
  // 10-byte image present and data files of 100 and 50 bytes, the second one missing, the total is
  // 50 and imageBytes is 160.
  uint64_t total = image.present ? 0 : image.blob.size;
  for (const PushedData& item : data) {
    manifest.dataFiles.push_back({item.id, item.blob});
    report->imageBytes += item.blob.size;
    if (!item.present) total += item.blob.size;
  }
  // Called once, before the first upload and after all presence checks. The config's two bytes are
  // not in the total.
  if (settings.begin) settings.begin(total);
  // Data first, then the image file and the config: the manifest last.
  for (const PushedData& item : data) {
    if (item.present) {
      ++report->blobsPresent;
      continue;
    }
    if (!(status = SendFile(client, item.path, item.id, item.blob, settings, report)).ok()) return status;
  }
  if (image.present) {
    ++report->blobsPresent;
  } else if (!(status = SendFile(client, image.path, {}, image.blob, settings, report)).ok()) {
    return status;
  }
  // The config is the same two bytes for each push, so after the first push to a repository it is
  // usually found there.
  const BlobRef config{DigestOf(kEmptyConfig, 2), 2};
  bool present = false;
  if (!(status = client.HasBlob(config.digest, config.size, &present)).ok()) return status;
  if (present) {
    ++report->blobsPresent;
  } else {
    if (!(status = client.UploadSmallBlob(config.digest, kEmptyConfig)).ok()) return status;
    ++report->blobsUploaded;
  }
  const std::string body = EncodeManifest(manifest);
  if (!(status = client.PutManifest(reference.tag, kManifestType, body)).ok()) return status;
  // Taken from the very bytes that were sent, since another encoding of the same manifest would
  // have another digest.
  report->manifestDigest = DigestOf(body.data(), body.size());
  return Ok();
}

// On success *digest is that of the manifest decoded into *manifest. When the reference leads to
// an index, this is the digest of the entry picked, not of the index.
Status FetchManifest(RegistryClient& client, ImageManifest* manifest, std::string* digest) {
  const Reference& reference = client.reference();
  // Puts the reference before the message and keeps the code, so the caller can still tell the
  // kinds of failure apart.
  const auto named = [&](Status status) {
    status.message = reference.Text() + ": " + status.message;
    return status;
  };
  std::string body, type;
  Status status = client.GetManifest(reference.Target(), &body, &type);
  if (!status.ok()) return named(status);
  *digest = DigestOf(body.data(), body.size());
  // A reference by tag alone has nothing to compare with; one by digest must get exactly those
  // bytes.
  if (!reference.digest.empty() && *digest != reference.digest) {
    return named(Failure(kDamaged, "the manifest the registry sent does not match the digest asked for"));
  }
  type = MediaTypeOf(body, type);
  if (type == kIndexType || type == kDockerListType) {
    std::vector<IndexEntry> entries;
    if (!DecodeIndex(body, &entries)) return named(Failure(kProtocol, "an index (" + Shown(type) + ") that cannot be read"));
    const IndexEntry* entry = PickFromIndex(client, entries);
    if (entry == nullptr) {
      return named(Failure(kProtocol, "an index (" + Shown(type) + ") that lists no ZARNFS image (artifact type " +
                                          kArtifactType + "); it lists " + ListedTypes(entries)));
    }
    // Overwrites the index's body and type. `entry` stays valid because it points into `entries`,
    // not into the body.
    if (!(status = client.GetManifest(entry->blob.digest, &body, &type)).ok()) return named(status);
    *digest = DigestOf(body.data(), body.size());
    if (*digest != entry->blob.digest) {
      return named(Failure(kDamaged, "the manifest the index lists does not match its digest"));
    }
  }
  status = DecodeManifest(body, manifest);
  return status.ok() ? status : named(status);
}

Status PullImage(const Reference& reference, const std::string& directory, const TransferSettings& settings,
                 PullReport* report) {
  *report = PullReport{};
  RegistryClient client(reference, settings.client);
  Status status = client.Connect();
  if (!status.ok()) return status;
  ImageManifest manifest;
  if (!(status = FetchManifest(client, &manifest, &report->manifestDigest)).ok()) return status;
  report->imagePath = directory + "/" + manifest.imageName;
  // Comes before any folder is made or blob fetched, so a refused target leaves the directory as
  // it was.
  if (!(status = CheckImageTarget(report->imagePath, manifest.image, reference, settings.overwrite,
                                  &report->imagePresent)).ok()) {
    return status;
  }
  if (!(status = MakeDirectories(directory)).ok()) return status;
  // Held until the image is in place, from before its data files are looked
  // for: gc keeps them, and a build of the image waits.
  std::unique_ptr<zarnfs::ImageImport> import;
  if (!(status = BeginImport(directory, manifest, &import)).ok()) return status;
  if (!(status = MakeDirectories(directory + "/" + ZARNFS_DATA_FOLDER)).ok()) return status;
  std::vector<const DataLayer*> fetch;
  // Runs under the import taken above, so a data file found to be present cannot be collected
  // before the image refers to it.
  SortDataFiles(manifest, directory, &fetch, report);
  // Counts whole blobs, including parts that a resumed download does not fetch again; those show
  // up in bytesResumed.
  uint64_t total = report->imagePresent ? 0 : manifest.image.size;
  for (const DataLayer* data : fetch) total += data->blob.size;
  if (settings.begin) settings.begin(total);
  DownloadCounts counts;
  // Copies the counts instead of adding them, since one DownloadCounts is passed to all the
  // downloads. It is called before each status check, so a failed pull still reports its bytes.
  const auto count = [&] {
    report->bytesFetched = counts.fetched;
    report->bytesResumed = counts.resumed;
    report->bytesResent = counts.resent;
  };
  for (const DataLayer* data : fetch) {
    if (Cancelled(settings)) return Interrupted();
    zarnfs::DataFileId id;
    IdOf(data->id, &id);
    status = DownloadBlob(client, data->blob, DataFileOf(directory, id), kSharedFileMode, nullptr, settings.progress,
                          &counts);
    count();
    if (!status.ok()) return status;
    ++report->blobsFetched;
  }
  if (!report->imagePresent) {
    // The image file must open, with its data files, before it has its name.
    const auto opens = [&](const std::string& partial) {
      // Only the last part of the partial file's path is used, with the pull's own directory, so
      // that the reader looks for the data files where they were just put.
      std::unique_ptr<zarnfs::ImageReader> reader;
      Status opened = OpenImage(directory, partial.substr(partial.rfind('/') + 1), &reader);
      if (!opened.ok()) opened.message = reference.Text() + ": the image file is not an image: " + opened.message;
      return opened;
    };
    status = DownloadBlob(client, manifest.image, report->imagePath, kSharedFileMode, opens, settings.progress, &counts);
    count();
    if (!status.ok()) return status;
    ++report->blobsFetched;
  }
  // Opens the image under its final name. For an image that was already present this is the only
  // time the pull opens it, as `opens` runs only for a download.
  std::unique_ptr<zarnfs::ImageReader> reader;
  return OpenImage(directory, manifest.imageName, &reader);
}

}  // namespace pelorin::registry
