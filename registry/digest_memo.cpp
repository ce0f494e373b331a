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

Status DigestMemo::DigestOf(const std::string& path, std::string* digest, uint64_t* size) {
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::string memo = folder_ + "/digests/" + name;
  std::string before;
  const bool stamped = !folder_.empty() && StampOf(path, &before);
  if (stamped) {
    std::ifstream in(memo);
    std::string line;
    if (std::getline(in, line) && line.size() > before.size() + 1 && line.compare(0, before.size(), before) == 0 &&
        line[before.size()] == ' ' && IsDigest(line.substr(before.size() + 1))) {
      *digest = line.substr(before.size() + 1);
      *size = std::stoull(before);
      return Ok();
    }
  }
  Status status = DigestOfFile(path, digest, size);
  if (!status.ok()) return status;
  ++hashed_;
  // Remembered only when the file did not change while it was read; a memo
  // that cannot be written costs the next push a hash, nothing more.
  std::string after;
  if (!stamped || !StampOf(path, &after) || after != before) return Ok();
  if (!MakeDirectories(folder_ + "/digests").ok()) return Ok();
  NewFile file;
  const std::string line = before + " " + *digest + "\n";
  if (file.Create(memo).ok() && file.Write(line.data(), line.size()).ok()) file.Commit();
  return Ok();
}

}  // namespace pelorin::registry
