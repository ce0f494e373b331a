#include "zarnfs/data/lease.h"

#include <cstring>

#include "zarnfs/format/errors.h"
#include "zarnfs/data/data_file.h"

namespace zarnfs {
namespace {

// A lease is a few lines of text: the magic, the image, the data files by
// name, and "end", so that a cut file is never taken for a whole one.
constexpr char kEndLine[] = "end";
// A writer's lease says so on a line of its own.
constexpr char kWriterLine[] = "writer";
// Each data file the lease holds: this, then the data file's name. The word
// is older than the name "data file", and readers of every version look for it.
constexpr char kLeaseDataFileLine[] = "pack ";
constexpr uint64_t kMaxLeaseBytes = 64u << 20;

WideString Ascii(const char* text) {
  WideString out;
  for (; *text != 0; ++text) out.push_back(static_cast<WCHAR>(*text));
  return out;
}

std::string Narrow(const WideString& ascii) {
  std::string out;
  for (WCHAR c : ascii) out.push_back(static_cast<char>(c));
  return out;
}

bool EndsWith(WideStringView name, WideStringView suffix) {
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

bool IsLeaseName(WideStringView name) {
  uint32_t pid = 0;
  return EndsWith(name, Ascii(kLeaseSuffix)) && !IsTemporaryName(name, &pid);
}

std::string LeaseText(const WideString& image, const std::vector<DataFileRef>& dataFiles, Lease::Holder holder) {
  std::string imageText;
  if (!os::WideToUtf8(image, &imageText)) imageText = "?";
  for (char& c : imageText) {
    if (c == '\n') c = '?';
  }
  std::string text = std::string(kLeaseMagic) + "\nimage " + imageText + "\npid " +
                     std::to_string(CurrentProcessId()) + "\n";
  if (holder == Lease::Holder::kWriter) text += std::string(kWriterLine) + "\n";
  for (const DataFileRef& dataFile : dataFiles) text += kLeaseDataFileLine + Narrow(DataFileName(dataFile)) + "\n";
  return text + kEndLine + "\n";
}

// The data files a lease names, and whether a writer holds it; 0x80070570
// when it is not a whole lease.
HRESULT ParseLease(const File& file, std::vector<DataFileRef>* dataFiles, bool* writer) {
  *writer = false;
  uint64_t size = 0;
  HRESULT hr = file.Size(&size);
  if (FAILED(hr)) return hr;
  if (size > kMaxLeaseBytes) return kFileCorrupt;
  std::string text(static_cast<size_t>(size), '\0');
  if (size > 0 && FAILED(hr = file.ReadAt(0, text.data(), text.size()))) return hr;
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return kFileCorrupt;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 2 || lines.front() != kLeaseMagic || lines.back() != kEndLine) return kFileCorrupt;
  const std::string dataFileLine = kLeaseDataFileLine;
  for (const std::string& line : lines) {
    if (line == kWriterLine) *writer = true;
    if (line.compare(0, dataFileLine.size(), dataFileLine) != 0) continue;
    DataFileRef id;
    if (!ParseDataFileName(Ascii(line.c_str() + dataFileLine.size()), &id)) return kFileCorrupt;
    dataFiles->push_back(id);
  }
  return S_OK;
}

}  // namespace

WideString LeaseFolderOf(const WideString& dataFolder) { return JoinPath(dataFolder, Ascii(kLeaseFolder)); }

Lease::~Lease() { Drop(); }

void Lease::Drop() {
  // Removed before the lock goes: gc never sees this lease free and whole.
  if (!path_.empty()) RemoveFile(path_);
  file_.Close();
  // The last one takes the folder with it (it stays while others hold leases).
  if (!folder_.empty()) RemoveEmptyDirectory(folder_);
  path_.clear();
  folder_.clear();
}

HRESULT Lease::Take(const WideString& dataFolder, const WideString& image, const std::vector<DataFileRef>& dataFiles,
                    Holder holder) {
  Drop();
  const WideString folder = LeaseFolderOf(dataFolder);
  const WideString path =
      JoinPath(folder, Ascii(std::to_string(CurrentProcessId()).c_str()) + WCHAR('-') + RandomHex(8) + Ascii(kLeaseSuffix));
  const WideString temporary = JoinPath(folder, TemporaryName(Ascii("lease")));
  File file;
  HRESULT hr = S_OK;
  // Once more when the last other reader took the folder away in between.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (FAILED(hr = MakeDirectory(folder))) return hr;
    hr = File::CreateNew(temporary, &file);
    if (hr != kFileNotFound && hr != kPathNotFound) break;
  }
  if (FAILED(hr)) return hr;
  const std::string text = LeaseText(image, dataFiles, holder);
  if (FAILED(hr = file.LockShared()) || FAILED(hr = file.Write(text.data(), text.size())) ||
      FAILED(hr = ReplaceFile(temporary, path))) {
    file.Close();
    RemoveFile(temporary);
    return hr;
  }
  file_ = std::move(file);
  path_ = path;
  folder_ = folder;
  return S_OK;
}

HRESULT CollectLeases(const WideString& dataFolder, LeasedData* leased) {
  *leased = LeasedData{};
  const WideString folder = LeaseFolderOf(dataFolder);
  std::vector<WideString> files;
  HRESULT hr = ListFiles(folder, &files);
  if (FAILED(hr)) return hr;
  for (const WideString& name : files) {
    if (!IsLeaseName(name)) continue;
    const WideString path = JoinPath(folder, name);
    File file;
    hr = File::OpenRead(path, &file);
    if (hr == kFileNotFound) continue;  // its reader closed just now
    if (FAILED(hr)) return hr;
    bool free = false;
    if (FAILED(hr = file.TryLockExclusive(&free))) return hr;
    if (free) {
      if (SUCCEEDED(RemoveFile(path))) ++leased->deadLeasesRemoved;
      continue;
    }
    std::vector<DataFileRef> dataFiles;
    bool writer = false;
    if (FAILED(hr = ParseLease(file, &dataFiles, &writer))) return hr;
    ++(writer ? leased->liveWriters : leased->liveReaders);
    for (const DataFileRef& dataFile : dataFiles) {
      leased->dataFiles.insert(std::string(reinterpret_cast<const char*>(dataFile.id), sizeof dataFile.id));
    }
  }
  return S_OK;
}

}  // namespace zarnfs
