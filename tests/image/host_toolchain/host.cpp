// The smallest host: it includes pelorin.h and calls the three exports. The
// toolchain test compiles it with each compiler a host might use.
#include <pelorin.h>

int main() {
  const WideString path;
  if (CreateAndAddToZARNFile(path, path, path) != 0) return 1;
  if (MountZARN(path, nullptr) != 0) return 1;
  return UnmountZARN(nullptr) != 0;
}
