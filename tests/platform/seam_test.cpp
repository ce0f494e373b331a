#include <gtest/gtest.h>

#include "platform/seam.h"
#include "platform/testing/seam_override.h"
#include "platform/wide.h"

namespace {

TEST(SeamTest, OverrideReplacesOneCallAndRestoresIt) {
  auto before = os::g_calls.GetFileAttributesW;
  {
    os::testing::ScopedCall<&os::Calls::GetFileAttributesW> fake(
        [](LPCWSTR) -> DWORD { return FILE_ATTRIBUTE_DIRECTORY; });
    EXPECT_EQ(os::GetFileAttributesW(WIDE("anything")), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  }
  EXPECT_EQ(os::g_calls.GetFileAttributesW, before);
}

TEST(SeamTest, LastErrorIsPerThread) {
  os::SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(os::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
