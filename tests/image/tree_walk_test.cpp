// The walk on a scripted tree: order, skipped names, descent, failures, links.
#include "image/tree_walk.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "result/report.h"
#include "tests/image/fake_tree.h"
#include "tests/image/report_sites.h"

namespace pelorin {
namespace {

using testing::FakeTree;
using testing::IsInside;
using testing::Narrow;
using testing::ReportSites;

constexpr DWORD kDirectory = FILE_ATTRIBUTE_DIRECTORY;
constexpr DWORD kReparseDirectory = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
// Points at no real object, so the value may be passed along and compared but not dereferenced.
const ZarnImageHandle kImage = reinterpret_cast<ZarnImageHandle>(0x1234);

std::vector<WideString> Paths(std::initializer_list<const WCHAR*> paths) {
  return std::vector<WideString>(paths.begin(), paths.end());
}

// The brackets keep the borders between paths visible and show an empty path too: the root
// followed by "a" gives "[][a]". Comparing joined text also makes a failed check print both whole
// lists.
std::string Join(const std::vector<WideString>& paths) {
  std::string text;
  for (const WideString& path : paths) {
    text += "[" + Narrow(path) + "]";
  }
  return text;
}

class TreeWalkTest : public ::testing::Test {
 protected:
  FakeTree tree{WIDE("C:\\src")};

  // Without an argument the image root is empty, so entries keep their paths relative to the
  // source root.
  HRESULT Walk(const WideString& imageRoot = WideString()) {
    return WriteTree(kImage, tree.root(), imageRoot);
  }
  void ExpectWritten(const std::vector<WideString>& expected) {
    EXPECT_EQ(Join(tree.WrittenPaths()), Join(expected));
  }
};

TEST_F(TreeWalkTest, EmptyRootWritesOnlyTheRoot) {
  EXPECT_EQ(Walk(), S_OK);
  // The root is an entry of its own, written under the empty relative path.
  ExpectWritten(Paths({WIDE("")}));
  EXPECT_TRUE(tree.links().empty());
  EXPECT_EQ(tree.openHandles(), 0);
}

TEST_F(TreeWalkTest, PreOrderInEnumerationOrderWithOneHandlePerLevel) {
  tree.AddFile(WIDE("m.txt"));
  tree.AddDirectory(WIDE("b"));
  tree.AddFile(WIDE("b\\z.txt"));
  tree.AddDirectory(WIDE("b\\c"));
  tree.AddFile(WIDE("b\\c\\deep.txt"));
  tree.AddFile(WIDE("b\\a.txt"));
  tree.AddFile(WIDE("a.txt"));
  tree.AddDirectory(WIDE("empty"));

  EXPECT_EQ(Walk(), S_OK);
  // Names come in the order they were added, neither sorted nor with files first. The whole
  // subtree of b is finished before a.txt, which was added after it.
  ExpectWritten(Paths({WIDE(""), WIDE("m.txt"), WIDE("b"), WIDE("b\\z.txt"), WIDE("b\\c"),
                       WIDE("b\\c\\deep.txt"), WIDE("b\\a.txt"), WIDE("a.txt"), WIDE("empty")}));
  EXPECT_EQ(Join(tree.enumeratedPatterns()),
            Join(Paths({WIDE("C:\\src\\*"), WIDE("C:\\src\\b\\*"), WIDE("C:\\src\\b\\c\\*"),
                        WIDE("C:\\src\\empty\\*")})));
  // While b\c is listed, the enumerations of the root, b and b\c are open together, which makes 3.
  // The one for "empty" opens only after b and b\c are closed, so it does not raise the maximum.
  EXPECT_EQ(tree.maxOpenEnumerations(), 3);
  EXPECT_EQ(tree.openHandles(), 0);
  for (const auto& call : tree.writes()) {
    EXPECT_EQ(call.sourceRoot, tree.root());
  }
}

// The name must match as a whole and in exact case: the lower-case directory is kept and entered,
// and so is the file whose name merely starts with the skipped one.
TEST_F(TreeWalkTest, SkipsSystemVolumeInformationAtEveryDepthButNotInOtherCase) {
  tree.AddDirectory(WIDE("System Volume Information"));
  tree.AddFile(WIDE("System Volume Information\\hidden.txt"));
  tree.AddDirectory(WIDE("d"));
  tree.AddDirectory(WIDE("d\\System Volume Information"));
  tree.AddFile(WIDE("d\\System Volume Information\\hidden.txt"));
  tree.AddDirectory(WIDE("e"));
  tree.AddDirectory(WIDE("e\\system volume information"));
  tree.AddFile(WIDE("e\\system volume information\\kept.txt"));
  tree.AddFile(WIDE("System Volume Information.txt"));

  EXPECT_EQ(Walk(), S_OK);
  ExpectWritten(Paths({WIDE(""), WIDE("d"), WIDE("e"), WIDE("e\\system volume information"),
                       WIDE("e\\system volume information\\kept.txt"),
                       WIDE("System Volume Information.txt")}));
  // Skipped directories must not even be listed. The written paths alone would not show a listing
  // whose results were dropped.
  for (const WideString& pattern : tree.enumeratedPatterns()) {
    EXPECT_EQ(pattern.find(WIDE("System Volume Information")), WideString::npos)
        << Narrow(pattern);
  }
}

struct DescentCase {
  const char* what;
  DWORD attributes;  // of the find data and of the written entry
  DWORD reparseTag;
  // Whether the walk lists the entry's children; the entry itself is written in either case.
  bool entered;
};

TEST_F(TreeWalkTest, DescendsByAttributesAndReparseTag) {
  // The two refused directory tags, 0xA0000003 and 0xA000000C, have the name surrogate bit
  // 0x20000000 set, which marks an entry that stands for another place. The two entered tags have
  // it clear; 0x9000001A has only the directory bit 0x10000000 in addition. The file symlink and
  // the plain file lack the directory attribute, so they are not entered whatever their tag.
  const DescentCase cases[] = {
      {"plain directory", kDirectory, 0, true},
      {"junction", kReparseDirectory, IO_REPARSE_TAG_MOUNT_POINT, false},
      {"directory symlink", kReparseDirectory, IO_REPARSE_TAG_SYMLINK, false},
      {"WCI tag", kReparseDirectory, 0x80000018, true},
      {"tag with the directory bit", kReparseDirectory, 0x9000001A, true},
      {"file symlink", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE,
       IO_REPARSE_TAG_SYMLINK, false},
      {"file", FILE_ATTRIBUTE_ARCHIVE, 0, false},
  };
  for (const DescentCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTree local(WIDE("C:\\src"));
    local.AddDirectory(WIDE("e"), c.attributes, c.reparseTag);
    // The child exists in every case, also below entries that must not be entered, so a wrong
    // descent shows up as an extra written path. after.txt proves that the walk goes on with the
    // next sibling.
    local.AddFile(WIDE("e\\inside.txt"));
    local.AddFile(WIDE("after.txt"));

    EXPECT_EQ(WriteTree(kImage, local.root(), WideString()), S_OK);
    std::vector<WideString> expected = Paths({WIDE(""), WIDE("e")});
    if (c.entered) {
      expected.push_back(WIDE("e\\inside.txt"));
    }
    expected.push_back(WIDE("after.txt"));
    EXPECT_EQ(Join(local.WrittenPaths()), Join(expected));
    // One listing is the root's own; the second exists only if e was entered.
    EXPECT_EQ(local.enumeratedPatterns().size(), c.entered ? 2u : 1u);
    EXPECT_EQ(local.openHandles(), 0);
  }
}

TEST_F(TreeWalkTest, DescentLooksAtTheAttributesThatWriteEntryReturned) {
  // The enumeration says directory; the entry itself turned out a reparse point.
  tree.AddDirectory(WIDE("d"));
  tree.AddFile(WIDE("d\\inside.txt"));
  tree.SetWrittenAttributes(WIDE("d"), kReparseDirectory);

  EXPECT_EQ(Walk(), S_OK);
  // Going by the find data, the walk would have entered d and written d\inside.txt as well.
  ExpectWritten(Paths({WIDE(""), WIDE("d")}));
}

TEST_F(TreeWalkTest, ATagIsIgnoredWithoutTheReparseAttribute) {
  // dwReserved0 carries a tag only for a reparse point.
  tree.AddFile(WIDE("f"), FILE_ATTRIBUTE_ARCHIVE, 0x80000018);
  EXPECT_EQ(Walk(), S_OK);
  ExpectWritten(Paths({WIDE(""), WIDE("f")}));
  // The same tag lets a directory be entered in DescendsByAttributesAndReparseTag; here only the
  // root is listed.
  EXPECT_EQ(tree.enumeratedPatterns().size(), 1u);
}

TEST_F(TreeWalkTest, FailureDeepInTheTreeStopsTheWalkBeforeAnyLink) {
  tree.AddFile(WIDE("first.txt"));
  // Gives first.txt a second name, so a hard link would be due if the walk succeeded. Without it
  // the check for no links would prove nothing.
  tree.SetNames(WIDE("first.txt"), {WIDE("\\src\\first.txt"), WIDE("\\src\\z.txt")});
  tree.AddDirectory(WIDE("a"));
  tree.AddDirectory(WIDE("a\\b"));
  tree.AddFile(WIDE("a\\b\\bad.txt"));
  tree.AddFile(WIDE("a\\b\\never.txt"));
  tree.AddFile(WIDE("z.txt"));
  tree.FailWriteAt(WIDE("a\\b\\bad.txt"), E_ACCESSDENIED);

  EXPECT_EQ(Walk(), E_ACCESSDENIED);
  // The failing entry is in the list because the attempt itself is recorded. Neither never.txt nor
  // z.txt, which lies two levels up, is tried afterwards.
  ExpectWritten(Paths({WIDE(""), WIDE("first.txt"), WIDE("a"), WIDE("a\\b"),
                       WIDE("a\\b\\bad.txt")}));
  EXPECT_TRUE(tree.links().empty());
  EXPECT_TRUE(tree.AnyLineContains("WriteEntry Failed a\\b\\bad.txt")) << tree.debugLines().size();
  EXPECT_EQ(tree.openHandles(), 0);
}

TEST_F(TreeWalkTest, FailureOnTheRootNamesTheSourceRoot) {
  tree.AddFile(WIDE("a.txt"));
  tree.FailWriteAt(WideString(), E_ACCESSDENIED);
  EXPECT_EQ(Walk(), E_ACCESSDENIED);
  ExpectWritten(Paths({WIDE("")}));
  // The root's relative path is empty, so the message gives the source root instead.
  EXPECT_TRUE(tree.AnyLineContains("WriteEntry Failed C:\\src"));
  EXPECT_EQ(tree.openHandles(), 0);
}

TEST_F(TreeWalkTest, RootThatCannotBeListedWritesNothing) {
  tree.AddFile(WIDE("a.txt"));
  // 0x80070003 is Win32 error 3, path not found, as an HRESULT. The root is listed before it is
  // written, so a failed listing leaves no entry behind, not even the root's.
  EXPECT_EQ(WriteTree(kImage, WIDE("C:\\nowhere"), WideString()),
            static_cast<HRESULT>(0x80070003));
  EXPECT_TRUE(tree.WrittenPaths().empty());
  EXPECT_TRUE(tree.AnyLineContains("FindFirstFile failed"));
}

TEST_F(TreeWalkTest, DirectoryThatCannotBeListedStopsTheWalk) {
  tree.AddDirectory(WIDE("d"));
  tree.AddFile(WIDE("after.txt"));
  // Listed as a directory, written as one, but gone when it is entered.
  tree.Arm({test_support::ScriptedCall::FindFirstFileW, 2, ERROR_ACCESS_DENIED});
  // The first FindFirstFileW call lists the root and the second lists d, so the armed failure hits
  // the descent. By then d has been written, since a directory goes into the image before its
  // children are listed.
  EXPECT_EQ(Walk(), E_ACCESSDENIED);
  EXPECT_EQ(Join(tree.enumeratedPatterns()), "[C:\\src\\*][C:\\src\\d\\*]");
  ExpectWritten(Paths({WIDE(""), WIDE("d")}));
  EXPECT_TRUE(tree.AnyLineContains("FindFirstFile failed"));
  EXPECT_EQ(tree.openHandles(), 0);
}

TEST_F(TreeWalkTest, EnumerationErrorStopsTheWalkWithItsCode) {
  tree.AddDirectory(WIDE("d"));
  tree.AddFile(WIDE("d\\one.txt"));
  tree.AddFile(WIDE("d\\two.txt"));
  tree.AddFile(WIDE("after.txt"));
  tree.FailNextFileIn(WIDE("d"), ERROR_IO_DEVICE);
  // ERROR_IO_DEVICE is 1117, or 0x45D, which gives 0x8007045D. The error must not pass for the
  // normal end of a listing, or two.txt would be lost while the walk reported success.
  EXPECT_EQ(Walk(), static_cast<HRESULT>(0x8007045D));
  ExpectWritten(Paths({WIDE(""), WIDE("d"), WIDE("d\\one.txt")}));
  EXPECT_TRUE(tree.AnyLineContains("FindNextFile failed"));
  EXPECT_EQ(tree.openHandles(), 0);
}

TEST_F(TreeWalkTest, EnumerationErrorWithoutALastErrorStillFails) {
  tree.AddDirectory(WIDE("d"));
  tree.AddFile(WIDE("d\\one.txt"));
  tree.AddFile(WIDE("d\\two.txt"));
  tree.FailNextFileIn(WIDE("d"), 0);
  // HRESULT_FROM_WIN32(0) would be S_OK and turn the failure into success. The facility and
  // severity bits must therefore be set even when the last error is 0.
  EXPECT_EQ(Walk(), static_cast<HRESULT>(0x80070000));
}

TEST_F(TreeWalkTest, ExceptionFromTheEntryWriterClosesEveryHandle) {
  tree.AddDirectory(WIDE("a"));
  tree.AddDirectory(WIDE("a\\b"));
  tree.AddFile(WIDE("a\\b\\f"));
  tree.ThrowWriteAt(WIDE("a\\b\\f"));
  // The enumerations of the root, a and a\b are all open at the throw, so unwinding has to close
  // three handles.
  EXPECT_THROW(Walk(), std::bad_alloc);
  EXPECT_EQ(tree.openHandles(), 0);
}

TEST_F(TreeWalkTest, ImageRootGoesToEveryEntryAndBothPathsOfEveryLink) {
  tree.AddFile(WIDE("f"));
  tree.AddFile(WIDE("g"));
  tree.SetNames(WIDE("f"), {WIDE("\\src\\f"), WIDE("\\src\\g")});

  EXPECT_EQ(Walk(WIDE("images\\one")), S_OK);
  for (const auto& call : tree.writes()) {
    EXPECT_EQ(Narrow(call.imageRoot), "images\\one");
  }
  ASSERT_EQ(tree.links().size(), 1u);
  // The names of f start at the volume root, without the drive. The source directory \src is taken
  // off and the image root put in front, so \src\g becomes images\one\g. The link is the other
  // name, and its target is the path under which f was written.
  EXPECT_EQ(Narrow(tree.links()[0].link), "images\\one\\g");
  EXPECT_EQ(Narrow(tree.links()[0].target), "images\\one\\f");
}

// Not inlined, so the address that WriteTree returns to lies inside it.
[[gnu::noinline]] HRESULT CallWriteTree(const WideString& sourceRoot) {
  const HRESULT hr = WriteTree(kImage, sourceRoot, WideString());
  // With a tail call, WriteTree would return straight to this function's caller, and the recorded
  // address would lie outside CallWriteTree.
  TEST_SUPPORT_NO_TAIL_CALL();
  return hr;
}

struct WalkReportCase {
  const char* message;
  void (*arm)(FakeTree& tree);
  const WCHAR* sourceRoot;
};

// Every report of the walk, whichever step makes it, names the place that
// called WriteTree and the line of its own check.
TEST(TreeWalkReports, CarryWriteTreesCallerAndTheirOwnLine) {
  // Each case runs on a tree with g, d, d\e and d\f, in that order. Since g comes first, it is the
  // target in the hard link case and d\f is the link. The two FindFirstFile cases fail at
  // different steps, the root's listing and a descent, and so must report different lines.
  const WalkReportCase cases[] = {
      {"FindFirstFile failed", [](FakeTree&) {}, WIDE("C:\\nowhere")},
      {"WriteEntry Failed C:\\src", [](FakeTree& tree) { tree.FailWriteAt(WIDE(""), E_FAIL); },
       WIDE("C:\\src")},
      {"WriteEntry Failed d\\f", [](FakeTree& tree) { tree.FailWriteAt(WIDE("d\\f"), E_FAIL); },
       WIDE("C:\\src")},
      // A file that turned out a directory when written: entered, not listable.
      {"FindFirstFile failed",
       [](FakeTree& tree) { tree.SetWrittenAttributes(WIDE("g"), FILE_ATTRIBUTE_DIRECTORY); },
       WIDE("C:\\src")},
      {"FindNextFile failed", [](FakeTree& tree) { tree.FailNextFileIn(WIDE("d"), 1117); },
       WIDE("C:\\src")},
      {"ZarnCreateHardLink Failed d\\f to g", [](FakeTree& tree) {
         tree.SetNames(WIDE("g"), {WIDE("\\src\\g"), WIDE("\\src\\d\\f")});
         tree.Arm({test_support::ScriptedCall::ZarnCreateHardLink, 1,
                   static_cast<uint32_t>(E_FAIL)});
       },
       WIDE("C:\\src")},
  };
  std::vector<unsigned> lines;
  for (const WalkReportCase& c : cases) {
    SCOPED_TRACE(c.message);
    FakeTree tree(WIDE("C:\\src"));
    tree.AddFile(WIDE("g"));
    tree.AddDirectory(WIDE("d"));
    tree.AddFile(WIDE("d\\e"));
    tree.AddFile(WIDE("d\\f"));
    c.arm(tree);
    // Created after arming, so the list holds only what the walk reports.
    ReportSites reports;

    EXPECT_TRUE(FAILED(CallWriteTree(c.sourceRoot)));

    // A failure inside d passes up through the root's level, yet it must be reported once, where
    // it was found, and only returned from there on.
    ASSERT_EQ(reports.sites().size(), 1u);
    const testing::ReportSite& site = reports.sites()[0];
    EXPECT_EQ(site.message, c.message);
    EXPECT_EQ(site.fileName, "tree_walk.cpp");
    EXPECT_TRUE(IsInside(site.callerAddress, reinterpret_cast<const void*>(&CallWriteTree)))
        << "caller " << site.callerAddress << ", expected inside "
        << reinterpret_cast<const void*>(&CallWriteTree);
    lines.push_back(site.line);
  }
  // One check per case, each at its own line.
  std::sort(lines.begin(), lines.end());
  // Sorting puts equal lines side by side, so adjacent_find detects any repeat. It also puts the
  // smallest line first, so one comparison with 0 covers all cases.
  EXPECT_EQ(std::adjacent_find(lines.begin(), lines.end()), lines.end());
  EXPECT_NE(lines.front(), 0u);
}

// An empty side adds no backslash, so neither "\a\b" nor "r\" can result.
TEST(ImagePathOf, JoinsWithOneBackslashOrTakesTheOneThatIsNotEmpty) {
  EXPECT_EQ(ImagePathOf(WIDE("r"), WIDE("a\\b")), WIDE("r\\a\\b"));
  EXPECT_EQ(ImagePathOf(WideString(), WIDE("a\\b")), WIDE("a\\b"));
  EXPECT_EQ(ImagePathOf(WIDE("r"), WideString()), WIDE("r"));
  EXPECT_EQ(ImagePathOf(WideString(), WideString()), WideString());
}

}  // namespace
}  // namespace pelorin
