// A fresh folder of a test's own under the system's temporary folder (Linux
// and Windows), removed with everything in it when it goes. It is made
// atomically under a new name, so a test never takes over a folder that was
// there. Header only: the store's tests, which link no test support, use it
// on both systems.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <cstdio>
#include <random>
#else
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#endif

namespace test_support {

// Linux: the owner alone (0700, as mkdtemp makes it), or every user may read
// and enter it (0755: a test that reads as another user). Windows: the
// temporary folder's own access either way.
enum class FolderAccess { kOwner, kEveryone };

// The new folder "PREFIX-XXXXXX"; an empty path, and a failure of the test,
// when none can be made.
// A test's name may hold '/' (parameterized tests) or characters Windows
// does not take in a name; each becomes '_' so the prefix is one name.
inline std::string FolderNameOf(std::string prefix) {
  for (char& c : prefix) {
    if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
        c == '|') {
      c = '_';
    }
  }
  return prefix;
}

inline std::filesystem::path MakeTempFolder(const std::string& given, FolderAccess access = FolderAccess::kOwner) {
  const std::string prefix = FolderNameOf(given);
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) {
    ADD_FAILURE() << "no temporary folder: " << error.message();
    return {};
  }
#if defined(_WIN32)
  (void)access;
  std::random_device random;
  constexpr int kTries = 100;
  for (int i = 0; i < kTries; ++i) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%08x", static_cast<unsigned>(random()));
    const std::filesystem::path folder = base / (prefix + suffix);
    if (std::filesystem::create_directory(folder, error)) return folder;
  }
  ADD_FAILURE() << "no new folder " << prefix << " in " << base.string() << ": " << error.message();
  return {};
#else
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << " failed, errno " << errno;
    return {};
  }
  if (access == FolderAccess::kEveryone && ::chmod(pattern.c_str(), 0755) != 0) {
    ADD_FAILURE() << "chmod " << pattern << " failed, errno " << errno;
  }
  return pattern;
#endif
}

class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix, FolderAccess access = FolderAccess::kOwner)
      : path_(MakeTempFolder(prefix, access)) {}
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // Empty when it could not be made (the test has failed then).
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
