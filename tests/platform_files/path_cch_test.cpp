#include <gtest/gtest.h>

#include "platform/seam.h"
#include "platform/wide.h"
#include "tests/support/values.h"

namespace {

using test_support::Narrow;

struct RemoveCase {
  const char16_t* path;
  const char16_t* expected;
  HRESULT result;
};

TEST(PathCchRemoveFileSpecTest, FollowsTheWindowsRules) {
  const RemoveCase cases[] = {
      {u"C:\\work\\base.img", u"C:\\work", S_OK},
      {u"C:\\base.img", u"C:\\", S_OK},
      {u"C:\\", u"C:\\", S_FALSE},
      {u"C:", u"C:", S_FALSE},
      {u"C:base.img", u"C:", S_OK},
      {u"base.img", u"", S_OK},
      {u"", u"", S_FALSE},
      {u"\\tmp\\x.img", u"\\tmp", S_OK},
      {u"\\x.img", u"\\", S_OK},
      {u"\\", u"\\", S_FALSE},
      {u"C:\\dir\\", u"C:\\dir", S_OK},
      {u"a\\b", u"a", S_OK},
      {u"\\\\server\\share", u"\\\\server\\share", S_FALSE},
      {u"\\\\server\\share\\f.img", u"\\\\server\\share", S_OK},
      {u"\\\\?\\C:\\f.img", u"\\\\?\\C:\\", S_OK},
      {u"\\\\?\\UNC\\server\\share\\f", u"\\\\?\\UNC\\server\\share", S_OK},
  };
  for (const RemoveCase& c : cases) {
    // Both as a buffer with room for the terminator and as a string's length
    // without it, the way the image path is split.
    for (size_t extra : {1, 0}) {
      WideString buffer = c.path;
      if (buffer.empty() && extra == 0) continue;  // size 0 is refused
      const size_t size = buffer.size() + extra;
      EXPECT_EQ(os::PathCchRemoveFileSpec(buffer.data(), size), c.result) << Narrow(c.path) << extra;
      EXPECT_EQ(WideString(buffer.c_str()), WideString(c.expected)) << Narrow(c.path) << extra;
    }
  }
}

TEST(PathCchRemoveFileSpecTest, RefusesBadSizes) {
  WideString buffer = u"C:\\a\\b";
  EXPECT_EQ(os::PathCchRemoveFileSpec(buffer.data(), 0), E_INVALIDARG);
  EXPECT_EQ(os::PathCchRemoveFileSpec(nullptr, 10), E_INVALIDARG);
  EXPECT_EQ(os::PathCchRemoveFileSpec(buffer.data(), 32769), E_INVALIDARG);
  // Only the first `size` characters are the path: "C:\" is a root.
  EXPECT_EQ(os::PathCchRemoveFileSpec(buffer.data(), 3), S_FALSE);
  EXPECT_EQ(buffer, WideString(u"C:\\a\\b"));
}

}  // namespace
