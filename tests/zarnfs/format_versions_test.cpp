// One tree, read as each format version the reader knows, answers every call
// alike. The trees are those of the images earlier writers left (data/v1/rich
// and data/v2/plain); each is built again as a fresh image of the current
// version, entry by entry as the old one reads, and that image's header is
// written again as version 2 (version 3 without the Linux section, which
// these trees do not use). What the old images hold is pinned down by the
// tests of those images; here a call must not depend on the version.
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/zarnfs/editable_image.h"
#include "tests/zarnfs/store_fixture.h"
#include "version1_images.h"
#include "version2_images.h"
#include "zarnfs/format/format.h"
#include "zarnfs/format/hash.h"
#include "zarnfs/read/image_content.h"

namespace zarnfs_test {
namespace {

using zarnfs::DirectoryEntry;
using zarnfs::EntryInfo;
using zarnfs::ImageReader;
using zarnfs::NamedStreamInfo;

std::string Narrow(const WideString& text) { return os::NarrowForDisplay(text); }

// Transcripts print this hash in place of the bytes, so a difference in long data shows as one
// short text. Each byte gives two digits, high half first: 0x3a becomes "3a".
std::string HashOf(const void* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  const zarnfs::Hash128 hash = zarnfs::HashContent(bytes, size);
  std::string text;
  for (uint8_t byte : hash.bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::string HashOf(const std::vector<uint8_t>& bytes) { return HashOf(bytes.data(), bytes.size()); }

// The paths of an image's entries, the root ("") first, each directory's
// names in their order.
std::vector<std::string> PathsOf(const ImageReader& reader) {
  // The walk keeps its own stack instead of recursing. Names are added when their directory is
  // listed, not when they are visited, so siblings stand together: a root with directory a
  // (holding x) and file b gives "", "a", "b", "a\x". Nothing marks visited records, so it ends
  // only because directories form a tree; a hard-linked file appears once for each name.
  std::vector<std::string> paths{""};
  std::vector<std::pair<uint32_t, std::string>> stack{{reader.RootId(), ""}};
  while (!stack.empty()) {
    // Copied out, not bound by reference: pop_back destroys the element, and both values are used
    // after it.
    const auto [id, path] = stack.back();
    stack.pop_back();
    std::vector<DirectoryEntry> entries;
    // A record that cannot be listed adds no names and does not stop the walk.
    if (FAILED(reader.ListDirectory(id, &entries))) continue;
    // Pushed in reverse so that the first name is popped, and so descended into, first.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      const std::string child = path.empty() ? Narrow(it->name) : path + "\\" + Narrow(it->name);
      stack.push_back({it->recordId, child});
    }
    for (const DirectoryEntry& e : entries) paths.push_back(path.empty() ? Narrow(e.name) : path + "\\" + Narrow(e.name));
  }
  return paths;
}

// Builds `to` with every entry `from` holds, as `from` reads: metadata,
// buffers, both kinds of stream, Linux metadata and the further names of a
// file (made hard links to its first).
class TreeCopy {
 public:
  // Keeps a reference to the reader, which must outlive this object, and leaves committing and
  // closing the image to the caller.
  TreeCopy(const ImageReader& from, ZarnImageHandle to) : from_(from), to_(to) {}

  // Copies one record and, for a directory, everything below it. The entry is created before its
  // streams, Linux metadata and children, which name it by path. The first failure ends the whole
  // copy and its code is returned.
  HRESULT Entry(uint32_t id, const std::string& path) {
    // A record met before is a further name of the same file. If record 7 is reached as "a" and
    // then as "b\c", the second visit only links "b\c" to "a"; its data and streams are not
    // written twice.
    if (const auto it = firstName_.find(id); it != firstName_.end()) {
      return ZarnCreateHardLink(to_, W(path).c_str(), W(it->second).c_str());
    }
    firstName_[id] = path;
    HRESULT hr = CreateWithData(id, path);
    if (FAILED(hr) || FAILED(hr = Streams(id, path)) || FAILED(hr = Linux(id, path))) return hr;
    EntryInfo info;
    // For a file hr is S_OK here, so this return is also the normal end of a copied file.
    if (FAILED(hr = from_.GetEntry(id, &info)) || !info.isDirectory) return hr;
    std::vector<DirectoryEntry> entries;
    if (FAILED(hr = from_.ListDirectory(id, &entries))) return hr;
    for (const DirectoryEntry& e : entries) {
      if (FAILED(hr = Entry(e.recordId, path.empty() ? Narrow(e.name) : path + "\\" + Narrow(e.name)))) return hr;
    }
    return S_OK;
  }

 private:
  // Creates the entry with its metadata and main data. The descriptor, reparse and EA bytes are
  // fetched first because the create call takes them together with the times and attributes.
  HRESULT CreateWithData(uint32_t id, const std::string& path) {
    EntryInfo info;
    std::vector<uint8_t> sd, reparse, ea;
    HRESULT hr = from_.GetEntry(id, &info);
    if (FAILED(hr) || FAILED(hr = from_.GetSecurityDescriptor(id, &sd)) ||
        FAILED(hr = from_.GetReparseData(id, &reparse)) || FAILED(hr = from_.GetExtendedAttributes(id, &ea))) {
      return hr;
    }
    // Zeroed first, so that a field not set below is 0 or null. The buffer pointers refer to the
    // vectors above, which therefore have to live until ZarnCreateFile returns.
    ZarnFileMetadata m = {};
    m.Attributes = info.attributes;
    m.FileSize = static_cast<int64_t>(info.size);
    m.CreationTime = info.creationTime;
    m.LastWriteTime = info.lastWriteTime;
    m.ChangeTime = info.changeTime;
    m.LastAccessTime = info.lastAccessTime;
    // An absent buffer is passed as null with size 0, since data() of an empty vector need not be
    // null.
    m.SecurityDescriptor = sd.empty() ? nullptr : sd.data();
    m.SecurityDescriptorSize = static_cast<uint32_t>(sd.size());
    m.ReparseData = reparse.empty() ? nullptr : reparse.data();
    m.ReparseDataSize = static_cast<uint32_t>(reparse.size());
    m.EaBuffer = ea.empty() ? nullptr : ea.data();
    m.EaBufferSize = static_cast<uint32_t>(ea.size());
    ZarnStreamHandle stream = nullptr;
    if (FAILED(hr = ZarnCreateFile(to_, W(path).c_str(), &m, &stream))) return hr;
    std::vector<uint8_t> data;
    // A directory has no data to read, so an empty vector goes to WriteAll. From here on errors
    // are held in hr instead of returned, so that the stream is closed on each path.
    hr = info.isDirectory ? S_OK : Read(id, nullptr, info.size, &data);
    if (SUCCEEDED(hr)) hr = WriteAll(stream, data);
    ZarnCloseStream(stream);
    return hr;
  }
  // A failure of ListStreams or of the previous stream's write is noticed at the top of the next
  // pass, or returned after the loop when there is none. Adding a step after WriteAll must not
  // overwrite hr.
  HRESULT Streams(uint32_t id, const std::string& path) {
    std::vector<NamedStreamInfo> streams;
    HRESULT hr = from_.ListStreams(id, &streams);
    for (const NamedStreamInfo& s : streams) {
      std::vector<uint8_t> data;
      if (FAILED(hr) || FAILED(hr = Read(id, &s.name, s.size, &data))) return hr;
      ZarnStreamHandle stream = nullptr;
      // The stream's own name stays wide and is appended as it was read; only the path goes
      // through narrow text.
      const WideString name = W(path + ":") + s.name;
      if (FAILED(hr = ZarnCreateAlternateStream(to_, name.c_str(), static_cast<int64_t>(s.size), &stream))) return hr;
      hr = WriteAll(stream, data);
      ZarnCloseStream(stream);
    }
    return hr;
  }
  HRESULT Linux(uint32_t id, const std::string& path) {
    std::vector<uint8_t> linux;
    HRESULT hr = from_.GetLinuxMetadata(id, &linux);
    // Empty bytes mean the entry has no Linux metadata. The set call is then skipped, so the copy
    // has none either.
    if (FAILED(hr) || linux.empty()) return hr;
    return ZarnSetLinuxMetadata(to_, W(path).c_str(), linux.data(), static_cast<uint32_t>(linux.size()));
  }
  // Reads a whole stream; a null `stream` selects the main data. One call may return less than
  // asked, so it repeats from where the last one ended. Size 0 succeeds without a call.
  HRESULT Read(uint32_t id, const WideString* stream, uint64_t size, std::vector<uint8_t>* data) {
    data->resize(static_cast<size_t>(size));
    for (uint64_t at = 0; at < size;) {
      size_t got = 0;
      const size_t want = static_cast<size_t>(size - at);
      const HRESULT hr = stream == nullptr ? from_.ReadData(id, at, data->data() + at, want, &got)
                                           : from_.ReadStream(id, *stream, at, data->data() + at, want, &got);
      if (FAILED(hr)) return hr;
      // Success with no bytes before the end would loop forever, so it counts as a failure.
      if (got == 0) return E_FAIL;
      at += got;
    }
    return S_OK;
  }

  const ImageReader& from_;
  ZarnImageHandle to_;
  // Keyed by the record id in the source image; the value is the path under which that record was
  // created.
  std::map<uint32_t, std::string> firstName_;
};

// The image file of version 3 at `path` written again as version 2: its
// metadata laid out anew with the older chunk entries (and each chunk of a
// compressed frame stored again whole), after the shorter header. Its Linux
// section must be empty.
void RewriteAsVersion2(const fs::path& path) {
  // Replaces the file in place, so callers pass a copy when they still need version 3. It returns
  // void because the ASSERT macros require that.
  const std::vector<uint8_t> file = ReadWholeFile(path);
  // Checked before the header is copied out, which would otherwise read past the end of a short
  // file.
  ASSERT_GE(file.size(), sizeof(zarnfs::ImageHeaderV3));
  zarnfs::ImageHeaderV3 v3;
  std::memcpy(&v3, file.data(), sizeof v3);
  ASSERT_EQ(v3.version, zarnfs::kFormatVersion);
  ASSERT_EQ(v3.sections[zarnfs::kSectionLinux].count, 0u) << "a tree with Linux metadata has no version 2";
  EditableImage image(path.parent_path() / ZARNFS_DATA_FOLDER, file);
  image.MakeVersion2();
  WriteWholeFile(path, image.Bytes());
}

// What one call answers on one image, as text: codes, values and hashes of
// bytes, entries named by path (record ids are a writer's numbering).
using Transcript = std::function<void(const ImageReader&, const std::vector<std::string>& paths, std::ostream&)>;

// Record ids can differ between images of the same tree, so each transcript resolves the path on
// its own image. A failed lookup is written down and kNone returned; the calls that follow are
// then made with kNone and their answers are compared too.
uint32_t IdOf(const ImageReader& reader, const std::string& path, std::ostream& out) {
  uint32_t id = 0;
  const HRESULT hr = reader.Lookup(W(path), &id);
  if (FAILED(hr)) out << "lookup " << path << ": " << Hex(hr) << "\n";
  return SUCCEEDED(hr) ? id : zarnfs::kNone;
}

// The path of the first name of `id` among `paths`: what a hard link shares.
std::string NameOf(const ImageReader& reader, uint32_t id, const std::vector<std::string>& paths) {
  // Turns a record id back into text that does not depend on numbering. If "a" and "b" share a
  // record, both give "a", whichever number the writer chose. It looks up paths one by one until
  // one matches, so its cost grows with the tree.
  for (const std::string& path : paths) {
    uint32_t found = 0;
    if (SUCCEEDED(reader.Lookup(W(path), &found)) && found == id) return path;
  }
  return "(no path)";
}

// The offsets a read of a stream of `size` bytes starts at: its ends and the
// edges of the units it is cut and stored in.
std::vector<uint64_t> EdgesOf(uint64_t size) {
  // Offsets past size + 1 are dropped. For size 0, size - 1 wraps to the largest value and is
  // dropped as well, leaving only 0 and 1. Small sizes can yield an offset more than once, which
  // merely repeats a read.
  std::vector<uint64_t> edges;
  for (uint64_t at : {uint64_t{0}, uint64_t{1}, uint64_t{zarnfs::kZeroUnit} - 1, uint64_t{zarnfs::kZeroUnit},
                      uint64_t{zarnfs::kChunkSize} - 1, uint64_t{zarnfs::kChunkSize}, uint64_t{zarnfs::kChunkSize} + 1,
                      size / 2, size - 1, size, size + 1}) {
    if (at <= size + 1) edges.push_back(at);
  }
  return edges;
}

void Reads(const ImageReader& reader, uint32_t id, const WideString* stream, uint64_t size, std::ostream& out) {
  // Longer than a chunk, so that the longest read crosses a chunk edge wherever it starts, if the
  // stream goes on that far.
  std::vector<uint8_t> buffer(zarnfs::kChunkSize + 3);
  for (uint64_t at : EdgesOf(size)) {
    for (size_t length : {size_t{1}, size_t{4097}, buffer.size()}) {
      size_t got = 0;
      const HRESULT hr = stream == nullptr ? reader.ReadData(id, at, buffer.data(), length, &got)
                                           : reader.ReadStream(id, *stream, at, buffer.data(), length, &got);
      // Only the bytes reported as read are hashed; the rest of the buffer still holds what
      // earlier reads left there.
      out << "  at " << at << " for " << length << ": " << Hex(hr) << " " << got << " " << HashOf(buffer.data(), got)
          << "\n";
    }
  }
}

// One group of calls to compare. `what` names it in the failure message.
struct Call {
  const char* what;
  Transcript transcript;
};

// A call added here is compared on every form of every tree. Its transcript must print only what
// the tree determines: a record id or a folder name would differ between images that answer alike.
const std::vector<Call>& Calls() {
  static const std::vector<Call> calls = {
      {"the walk from the root, with the names a record shares",
       [](const ImageReader& reader, const std::vector<std::string>&, std::ostream& out) {
         // Walks this image itself instead of taking the given paths, so that a missing, extra or
         // reordered name shows up. The other transcripts use one shared list.
         const std::vector<std::string> paths = PathsOf(reader);
         for (const std::string& path : paths) {
           uint32_t id = 0;
           // Lookup fills `id` before NameOf reads it in the same statement. This relies on the
           // left to right order that C++17 gives to <<, as do the later transcripts that print a
           // result right after the call that fills it.
           out << path << " " << Hex(reader.Lookup(W(path), &id)) << " " << NameOf(reader, id, paths) << "\n";
         }
       }},
      {"Lookup of names that are not there, other cases, paths through files",
       [](const ImageReader& reader, const std::vector<std::string>& paths, std::ostream& out) {
         for (const std::string& path : paths) {
           std::string upper = path;
           // The cast to unsigned char is needed because toupper is undefined for negative values,
           // which plain char can hold for non-ASCII text.
           for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           // For "a\b" the probes are "A\B", "a\b\missing", "a\b/x/y", "a\b\" and "a\bx". Whether
           // each one is found is not judged here, only that the versions agree.
           for (const std::string& probe : {upper, path + "\\missing", path + "/x/y", path + "\\", path + "x"}) {
             uint32_t id = 0;
             const HRESULT hr = reader.Lookup(W(probe), &id);
             // The name is printed only on success, since after a failure `id` identifies nothing.
             out << probe << " " << Hex(hr) << " " << (SUCCEEDED(hr) ? NameOf(reader, id, paths) : "") << "\n";
           }
         }
       }},
      {"GetEntry",
       [](const ImageReader& reader, const std::vector<std::string>& paths, std::ostream& out) {
         for (const std::string& path : paths) {
           EntryInfo e;
           const uint32_t id = IdOf(reader, path, out);
           out << path << " " << Hex(reader.GetEntry(id, &e)) << " attributes " << e.attributes << " links "
               << e.linkCount << " directory " << e.isDirectory << " size " << e.size << " times " << e.creationTime
               << " " << e.lastWriteTime << " " << e.changeTime << " " << e.lastAccessTime << " descriptor "
               << e.securityDescriptorSize << " reparse " << e.reparseDataSize << " tag " << e.reparseTag << " ea "
               << e.eaBufferSize << " streams " << e.streamCount << " children " << e.childCount << " linux "
               << e.linuxMetadataSize << "\n";
         }
         EntryInfo e;
         // Each image is asked for its own first unused id, so the codes can be compared even if
         // the record counts were to differ.
         out << "past the last record " << Hex(reader.GetEntry(reader.RecordCount(), &e)) << "\n";
       }},
      {"ListDirectoryPart at the edges of each directory",
       [](const ImageReader& reader, const std::vector<std::string>& paths, std::ostream& out) {
         for (const std::string& path : paths) {
           EntryInfo e;
           const uint32_t id = IdOf(reader, path, out);
           reader.GetEntry(id, &e);
           const uint32_t n = e.childCount;
           // With three children, {n - 1, 5} asks for five where one is left, {n, 1} starts right
           // at the end and {n + 7, 1} beyond it. With none, n - 1 wraps to the largest 32-bit
           // value, one more start far past the end. Files are asked as well as directories.
           const std::pair<uint32_t, uint32_t> parts[] = {{0, 1}, {1, zarnfs::kNone}, {n - 1, 5}, {n, 1},
                                                          {n + 7, 1}, {0, 0}, {0, zarnfs::kNone}};
           for (const auto& [first, count] : parts) {
             std::vector<DirectoryEntry> entries;
             out << path << " " << first << "+" << count << " " << Hex(reader.ListDirectoryPart(id, first, count, &entries));
             for (const DirectoryEntry& entry : entries) out << " " << Narrow(entry.name) << "=" << NameOf(reader, entry.recordId, paths);
             out << "\n";
           }
         }
         std::vector<DirectoryEntry> entries;
         out << "past the last record " << Hex(reader.ListDirectoryPart(reader.RecordCount(), 0, 1, &entries)) << "\n";
       }},
      {"each buffer",
       [](const ImageReader& reader, const std::vector<std::string>& paths, std::ostream& out) {
         using Get = HRESULT (ImageReader::*)(uint32_t, std::vector<uint8_t>*) const;
         // The four getters share one signature, so member pointers let a single loop cover them;
         // another getter of that form needs only a row here.
         const std::pair<const char*, Get> buffers[] = {{"descriptor", &ImageReader::GetSecurityDescriptor},
                                                        {"reparse", &ImageReader::GetReparseData},
                                                        {"ea", &ImageReader::GetExtendedAttributes},
                                                        {"linux", &ImageReader::GetLinuxMetadata}};
         for (const std::string& path : paths) {
           const uint32_t id = IdOf(reader, path, out);
           for (const auto& [name, get] : buffers) {
             std::vector<uint8_t> bytes;
             out << path << " " << name << " " << Hex((reader.*get)(id, &bytes)) << " " << bytes.size() << " "
                 << HashOf(bytes) << "\n";
           }
         }
       }},
      {"ListStreams, and ReadStream at the edges of each stream",
       [](const ImageReader& reader, const std::vector<std::string>& paths, std::ostream& out) {
         for (const std::string& path : paths) {
           const uint32_t id = IdOf(reader, path, out);
           std::vector<NamedStreamInfo> streams;
           out << path << " " << Hex(reader.ListStreams(id, &streams)) << "\n";
           for (const NamedStreamInfo& s : streams) {
             out << " :" << Narrow(s.name) << " " << s.size << "\n";
             Reads(reader, id, &s.name, s.size, out);
           }
           // One byte is enough, as the answer of interest is the code for an unknown name. No
           // entry of the trees may have a stream called "missing", or this would test something
           // else.
           uint8_t byte = 0;
           size_t got = 0;
           out << " no such stream " << Hex(reader.ReadStream(id, W("missing"), 0, &byte, 1, &got)) << "\n";
         }
       }},
      {"ReadData at the edges of each file",
       [](const ImageReader& reader, const std::vector<std::string>& paths, std::ostream& out) {
         for (const std::string& path : paths) {
           EntryInfo e;
           const uint32_t id = IdOf(reader, path, out);
           reader.GetEntry(id, &e);
           out << path << "\n";
           Reads(reader, id, nullptr, e.size, out);
         }
       }},
      {"GetStoredSize and SeekDataOrHole",
       [](const ImageReader& reader, const std::vector<std::string>& paths, std::ostream& out) {
         for (const std::string& path : paths) {
           EntryInfo e;
           const uint32_t id = IdOf(reader, path, out);
           reader.GetEntry(id, &e);
           // Starts at 0 so that a call which fails without writing a result prints a fixed
           // number.
           uint64_t stored = 0;
           out << path << " stored " << Hex(reader.GetStoredSize(id, &stored)) << " " << stored << "\n";
           for (uint64_t at : EdgesOf(e.size)) {
             for (bool hole : {false, true}) {
               uint64_t found = 0;
               out << "  " << (hole ? "hole" : "data") << " from " << at << " "
                   << Hex(reader.SeekDataOrHole(id, at, hole, &found)) << " " << found << "\n";
             }
           }
         }
       }},
      {"Verify",
       [](const ImageReader& reader, const std::vector<std::string>&, std::ostream& out) {
         out << Hex(reader.Verify()) << "\n";
       }},
      {"Summarize",
       [](const ImageReader& reader, const std::vector<std::string>&, std::ostream& out) {
         zarnfs::ImageSummary s;
         // Bases are compared by count only. The storage figures are part of the text, so a fresh
         // build has to store the tree as compactly as the old image did.
         out << Hex(reader.Summarize(&s)) << " entries " << s.entries << " records " << s.records << " bytes "
             << s.logicalBytes << " stored " << s.storedBytes << " zero " << s.zeroBytes << " shared " << s.sharedBytes
             << " unique " << s.uniqueBytes << " bases " << s.baseImages.size() << "\n";
       }},
  };
  return calls;
}

struct OldImage {
  const char* name;  // the image of the folder the tree is taken from
  uint32_t version;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;  // the folder, by path
};

// A template because the two lists of old files need not share an element type; `path` and `bytes`
// are all it uses.
template <typename File>
std::vector<std::pair<std::string, std::vector<uint8_t>>> FilesOf(const std::vector<File>& files) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  for (const File& file : files) out.push_back({file.path, file.bytes});
  return out;
}

class FormatVersions : public StoreTest {
 protected:
  // Each form of one tree: the folder it is in, and the version it is of.
  struct Form {
    fs::path folder;
    uint32_t version;
  };

  // The old image in a folder of its own, the fresh build of its tree, and
  // that build as version 2.
  std::vector<Form> FormsOf(const OldImage& old) {
    // Builds the three forms under dir_, which must not hold those of another tree, since "fresh"
    // and "rewritten" are the same names each time.
    const fs::path oldFolder = dir_ / ("v" + std::to_string(old.version));
    fs::create_directories(oldFolder / ZARNFS_DATA_FOLDER);
    for (const auto& [path, bytes] : old.files) WriteWholeFile(oldFolder / path, bytes);
    const fs::path fresh = dir_ / "fresh", asVersion2 = dir_ / "rewritten";
    fs::create_directories(fresh);
    {
      std::unique_ptr<ImageReader> reader;
      EXPECT_EQ(Hex(ImageReader::Open(WideOf(oldFolder), W(old.name), &reader)), Hex(S_OK));
      // The ASSERT macros cannot be used in a function that returns a value, so a failed open is
      // recorded by EXPECT and an empty list is returned.
      if (reader == nullptr) return {};
      ZarnImageHandle image = nullptr;
      // The null base makes the build stand alone, with no link to the old folder.
      EXPECT_EQ(Hex(ZarnCreateImage(WideOf(fresh).c_str(), nullptr, W(old.name).c_str(), &image)), Hex(S_OK));
      if (image == nullptr) return {};
      TreeCopy copy(*reader, image);
      EXPECT_EQ(Hex(copy.Entry(reader->RootId(), "")), Hex(S_OK));
      EXPECT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
      ZarnCloseImage(image);
    }
    // Copied only after the commit and close, when image and data are complete. The rewrite then
    // touches the copy alone and "fresh" stays at the current version.
    fs::copy(fresh, asVersion2, fs::copy_options::recursive);
    RewriteAsVersion2(asVersion2 / old.name);
    // The fresh build comes last on purpose: the comparison takes the last form as its reference.
    return {{oldFolder, old.version}, {asVersion2, zarnfs::kFormatVersion2}, {fresh, zarnfs::kFormatVersion}};
  }

  // Returns null after recording the failure, so the caller has to check before use.
  static std::unique_ptr<ImageReader> OpenIn(const Form& form, const char* name) {
    std::unique_ptr<ImageReader> reader;
    EXPECT_EQ(Hex(ImageReader::Open(WideOf(form.folder), W(name), &reader)), Hex(S_OK)) << form.folder;
    return reader;
  }
};

std::vector<OldImage> OldImages() {
  return {{"rich", zarnfs::kFormatVersion1, FilesOf(Version1Files())},
          {"plain", zarnfs::kFormatVersion2, FilesOf(Version2Files())}};
}

TEST_F(FormatVersions, EveryCallAnswersAlikeOnEveryVersion) {
  for (const OldImage& old : OldImages()) {
    SCOPED_TRACE(old.name);
    const std::vector<Form> forms = FormsOf(old);
    ASSERT_EQ(forms.size(), 3u);
    std::vector<std::unique_ptr<ImageReader>> readers;
    for (const Form& form : forms) {
      readers.push_back(OpenIn(form, old.name));
      ASSERT_NE(readers.back(), nullptr);
      const std::vector<uint8_t> file = ReadWholeFile(form.folder / old.name);
      ASSERT_GE(file.size(), 12u);
      // Guards against comparing a version with itself: the byte at offset 8 of each file has to
      // be the version its form claims.
      EXPECT_EQ(file[8], form.version) << form.folder << " is of the version it stands for";
    }
    const std::vector<std::string> paths = PathsOf(*readers.back());
    // With hardly any paths the transcripts would be almost empty and agree without testing much.
    EXPECT_GT(paths.size(), 4u);
    for (const Call& call : Calls()) {
      std::vector<std::string> answers;
      for (const auto& reader : readers) {
        std::ostringstream out;
        call.transcript(*reader, paths, out);
        answers.push_back(out.str());
      }
      // Each earlier form is compared with the last one. If 0 equals 2 and 1 equals 2, then 0
      // equals 1, so that pair needs no check.
      for (size_t i = 0; i + 1 < forms.size(); ++i) {
        EXPECT_EQ(answers[i], answers.back())
            << call.what << ": version " << forms[i].version << " (" << forms[i].folder.filename() << ") against "
            << forms.back().version;
      }
    }
    // The readers are released first, because on Windows a file still in use can keep its folder
    // from being removed. The folder is then made anew for the next tree.
    readers.clear();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

// The data file table is a section too: read as one, it is the table
// the image lists, on every version (it lies in the image file, in no
// metadata block).
TEST_F(FormatVersions, TheDataFileTableReadsAsItsSection) {
  for (const OldImage& old : OldImages()) {
    SCOPED_TRACE(old.name);
    for (const Form& form : FormsOf(old)) {
      // The reader's inner type is used directly because this test needs Count and Element. It is
      // declared inside the loop, so each image is let go before the folder is removed below.
      zarnfs::ImageReader::Impl image;
      ASSERT_EQ(Hex(image.Load(WideOf(form.folder), W(old.name))), Hex(S_OK)) << form.folder;
      ASSERT_EQ(image.version(), form.version);
      ASSERT_EQ(image.Count(zarnfs::kSectionDataFiles), image.dataFiles().size());
      // An empty table would let the loop below pass without comparing anything.
      ASSERT_FALSE(image.dataFiles().empty());
      for (uint64_t i = 0; i < image.dataFiles().size(); ++i) {
        zarnfs::DataFileRef ref = {};
        ASSERT_EQ(Hex(image.Element(zarnfs::kSectionDataFiles, i, &ref)), Hex(S_OK));
        EXPECT_EQ(std::memcmp(ref.id, image.dataFiles()[i].id, sizeof ref.id), 0)
            << "data file " << i << " of version " << form.version;
      }
      zarnfs::DataFileRef past = {};
      // Valid indexes run from 0 to size - 1, so an index equal to the size is the first one that
      // must be refused, with exactly this code on every version.
      EXPECT_EQ(Hex(image.Element(zarnfs::kSectionDataFiles, image.dataFiles().size(), &past)),
                Hex(static_cast<HRESULT>(0x80070570u)));
    }
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

}  // namespace
}  // namespace zarnfs_test
