// Entries made under a temporary name in their directory and renamed into
// place when whole, so that nothing half-written ever stands under an
// entry's own name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/types.h"
#include "platform/unique_fd.h"

namespace zarnfs::extract {

// The names an entry is made under before its rename: the prefix, the
// process id and a number (".pelorin-tmp-PID-N").
inline constexpr char kTemporaryPrefix[] = ".pelorin-tmp-";

// An entry under its temporary name in a directory (held open), removed
// again unless it was put in place. Moved from, it leaves an empty name
// behind, so that only its new owner removes it.
class Temporary {
 public:
  Temporary() = default;
  ~Temporary() { Remove(); }
  Temporary(Temporary&& other) noexcept;
  Temporary& operator=(Temporary&& other) noexcept;

  void Take(os::UniqueFd directory, std::string name);
  int directory() const { return directory_.get(); }
  const std::string& name() const { return name_; }
  // Renamed into place: nothing is left to remove.
  void Placed();
  void Remove();

 private:
  os::UniqueFd directory_;
  std::string name_;
};

// Hands out the temporary names of one extract, on one thread.
class TemporaryNames {
 public:
  // Makes an entry through `create(name)` under a new temporary name in the
  // directory `at`, trying the next name while one is taken
  // (`create` answering ERROR_FILE_EXISTS); `*temporary` holds it on success.
  HRESULT Make(int at, Temporary* temporary, const std::function<HRESULT(const std::string& name)>& create);

 private:
  uint64_t tried_ = 0;  // names tried, for the next temporary's
};

// Renames the temporary to `name` in its directory: over what is there when
// `replace` (an empty directory included), else only where nothing is
// (ERROR_FILE_EXISTS otherwise).
HRESULT Place(Temporary* temporary, const std::string& name, bool replace);

}  // namespace zarnfs::extract
