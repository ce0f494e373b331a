// The entry writer of the image tests: stands in for capture/ at link time, so
// the walk and the build are tested on a scripted tree.
#include "capture/entry_writer.h"
#include "tests/image/fake_tree.h"

namespace pelorin {

HRESULT WriteEntry(ZarnImageHandle, const WideString& sourceRoot, const WideString& imageRoot,
                   const WideString& relativePath, DWORD& attributes) {
  return testing::FakeTree::current->Write(sourceRoot, imageRoot, relativePath, attributes);
}

}  // namespace pelorin
