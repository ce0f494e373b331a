// The image options a host sets before a build (ZarnSetImageOption).
#include "tests/zarnfs/store_fixture.h"

namespace zarnfs_test {
namespace {

// Resets the option however the test ends.
struct FreshImages {
  FreshImages() { EXPECT_EQ(Hex(ZarnSetImageOption(ZARN_OPTION_FRESH_IMAGE, 1)), Hex(S_OK)); }
  ~FreshImages() { ZarnSetImageOption(ZARN_OPTION_FRESH_IMAGE, 0); }
};

TEST_F(StoreTest, UnknownOptionsAndValuesAreRefused) {
  const HRESULT invalid = HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Hex(ZarnSetImageOption(0, 1)), Hex(invalid));
  EXPECT_EQ(Hex(ZarnSetImageOption(0xFFFF, 0)), Hex(invalid));
  EXPECT_EQ(Hex(ZarnSetImageOption(ZARN_OPTION_FRESH_IMAGE, 2)), Hex(invalid));
  EXPECT_EQ(Hex(ZarnSetImageOption(ZARN_OPTION_FRESH_IMAGE, 0)), Hex(S_OK));
}

TEST_F(StoreTest, AFreshImageTakesNothingOfTheImageItReplacesButItsData) {
  const std::vector<uint8_t> kept = RandomBytes(3 << 20, 7);
  ZarnImageHandle image = nullptr;
  ASSERT_EQ(Hex(Create(nullptr, "img", &image)), Hex(S_OK));
  ASSERT_EQ(Hex(Put(image, "kept.bin", kept)), Hex(S_OK));
  ASSERT_EQ(Hex(Put(image, "gone.txt", {'x'})), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  auto dataBytes = [&] {
    uintmax_t total = 0;
    for (const auto& file : fs::recursive_directory_iterator(dir_ / ZARNFS_DATA_FOLDER)) {
      if (file.is_regular_file()) total += file.file_size();
    }
    return total;
  };
  const uintmax_t before = dataBytes();
  {
    const FreshImages fresh;
    // Asked as an extension of itself, as the library asks for an image
    // file that exists: the option makes it a new image under that name.
    ASSERT_EQ(Hex(Create("img", "img", &image)), Hex(S_OK));
  }
  ASSERT_EQ(Hex(Put(image, "kept.bin", kept)), Hex(S_OK));
  // Set back while the image is written: it keeps what it started with.
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  auto reader = Open("img");
  ASSERT_TRUE(reader);
  uint32_t id = 0;
  EXPECT_EQ(Hex(reader->Lookup(W("gone.txt"), &id)), Hex(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
  EXPECT_EQ(ReadData(*reader, "kept.bin"), kept);
  zarnfs::ImageSummary summary;
  ASSERT_EQ(Hex(reader->Summarize(&summary)), Hex(S_OK));
  EXPECT_TRUE(summary.baseImages.empty());
  EXPECT_LT(dataBytes() - before, kept.size() / 4) << "the data the folder had was written again";

  // Without the option the same call extends, as before.
  ASSERT_EQ(Hex(Create("img", "img", &image)), Hex(S_OK));
  ASSERT_EQ(Hex(Put(image, "added.txt", {'y'})), Hex(S_OK));
  ASSERT_EQ(Hex(ZarnCommitImage(image)), Hex(S_OK));
  ZarnCloseImage(image);
  reader = Open("img");
  ASSERT_TRUE(reader);
  EXPECT_EQ(ReadData(*reader, "kept.bin"), kept);
  EXPECT_EQ(ReadData(*reader, "added.txt"), std::vector<uint8_t>{'y'});
}

}  // namespace
}  // namespace zarnfs_test
