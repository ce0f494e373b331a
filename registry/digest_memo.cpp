#include "registry/digest_memo.h"

#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "registry/local_file.h"
#include "registry/sha256.h"

namespace pelorin::registry {
namespace {

// What identifies one state of a file: its size and both times, to the
// nanosecond (ctime cannot be set back).
bool StampOf(const std::string& path, std::string* stamp) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ostringstream text;
  text << st.st_size << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' ' << st.st_ctim.tv_sec << '.'
       << st.st_ctim.tv_nsec;
  *stamp = text.str();
  return true;
}

bool IsDigest(const std::string& text) {
  if (text.size() != 71 || text.compare(0, 7, "sha256:") != 0) return false;
  for (size_t i = 7; i < text.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i])) || std::isupper(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool DigestMemo::Recall(const std::string& path, std::string* digest, uint64_t* size) const {
  std::string stamp;
  if (folder_.empty() || !StampOf(path, &stamp)) return false;
  std::ifstream in(folder_ + "/digests/" + path.substr(path.rfind('/') + 1));
  std::string line;
  if (!std::getline(in, line) || line.size() <= stamp.size() + 1 || line.compare(0, stamp.size(), stamp) != 0 ||
      line[stamp.size()] != ' ' || !IsDigest(line.substr(stamp.size() + 1))) {
    return false;
  }
  *digest = line.substr(stamp.size() + 1);
  *size = std::stoull(stamp);
  return true;
}

Status DigestMemo::Hash(const std::string& path, std::string* digest, uint64_t* size) {
  std::string before;
  const bool stamped = !folder_.empty() && StampOf(path, &before);
  Status status = DigestOfFile(path, digest, size);
  if (!status.ok()) return status;
  ++hashed_;
  // Remembered only when the file did not change while it was read; a memo
  // that cannot be written costs the next push a hash, nothing more.
  std::string after;
  if (!stamped || !StampOf(path, &after) || after != before) return Ok();
  if (!MakePrivateFolder(folder_).ok() || !MakePrivateFolder(folder_ + "/digests").ok()) return Ok();
  NewFile file;
  const std::string line = before + " " + *digest + "\n";
  const std::string memo = folder_ + "/digests/" + path.substr(path.rfind('/') + 1);
  if (file.Create(memo, kPrivateFileMode).ok() && file.Write(line.data(), line.size()).ok()) file.Commit();
  return Ok();
}

}  // namespace pelorin::registry
