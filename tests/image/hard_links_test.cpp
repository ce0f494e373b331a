// Path comparisons, the listing of a file's names and the deferred links.
#include "image/hard_links.h"

#include <gtest/gtest.h>

#include "image/tree_walk.h"
#include "tests/image/fake_tree.h"

namespace pelorin {
namespace {

using testing::FakeTree;
using testing::Narrow;

const ZarnImageHandle kImage = reinterpret_cast<ZarnImageHandle>(0x1234);

struct TextCase {
  const WCHAR* input;
  const WCHAR* expected;
};

// The cases pin two steps. Everything up to and including the first colon goes, which also removes
// a `\\?\` prefix, and a later colon stays: `a:b:c` gives `b:c`. Then at most one backslash goes
// at each end, so a doubled one leaves one behind and a lone backslash gives the empty path.
TEST(NormalizeLinkPath, DropsTheDrivePartAndOneBackslashAtEachEnd) {
  const TextCase cases[] = {
      {WIDE("C:\\data\\f.txt"), WIDE("data\\f.txt")},
      {WIDE("\\\\?\\C:\\data\\f.txt"), WIDE("data\\f.txt")},
      {WIDE("\\data\\f.txt"), WIDE("data\\f.txt")},
      {WIDE("data\\dir\\"), WIDE("data\\dir")},
      {WIDE("\\\\twice\\\\"), WIDE("\\twice\\")},
      {WIDE("a:b:c"), WIDE("b:c")},
      {WIDE("\\"), WIDE("")},
      {WIDE(""), WIDE("")},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(Narrow(NormalizeLinkPath(c.input)), Narrow(c.expected)) << Narrow(c.input);
  }
}

// The drive and the outer backslashes do not count, but letter case does, and a path that is only
// a prefix of the other is not equal to it.
TEST(SameLinkPath, ComparesNormalisedPathsExactly) {
  EXPECT_TRUE(SameLinkPath(WIDE("C:\\data\\f.txt"), WIDE("\\data\\f.txt")));
  EXPECT_TRUE(SameLinkPath(WIDE("data\\f.txt"), WIDE("\\data\\f.txt\\")));
  EXPECT_FALSE(SameLinkPath(WIDE("C:\\data\\f.txt"), WIDE("\\DATA\\f.txt")));
  EXPECT_FALSE(SameLinkPath(WIDE("data\\f.txt"), WIDE("data\\f.tx")));
}

struct RootCase {
  const WCHAR* name;
  const WCHAR* sourceRoot;
  const WCHAR* expected;
};

// An empty result means the name is not below the root. The match has to start at the beginning of
// the name, which rules out `\backup\data`, and end at a backslash, which rules out `\database`.
// Names carry no drive, so the root loses its own before the comparison; the root itself and a
// root without a leading backslash also give the empty result.
TEST(RootRelativeName, KeepsOnlyNamesUnderTheSourceRoot) {
  const RootCase cases[] = {
      {WIDE("\\data\\sub\\f.txt"), WIDE("C:\\data"), WIDE("sub\\f.txt")},
      {WIDE("\\other\\f.txt"), WIDE("C:\\data"), WIDE("")},
      {WIDE("\\backup\\data\\f.txt"), WIDE("C:\\data"), WIDE("")},
      {WIDE("\\database\\f.txt"), WIDE("C:\\data"), WIDE("")},
      {WIDE("\\data\\f.txt"), WIDE("c:\\DATA"), WIDE("")},
      {WIDE("\\data\\f.txt"), WIDE("data"), WIDE("")},
      {WIDE("\\data\\f.txt"), WIDE("\\\\server\\share\\data"), WIDE("")},
      {WIDE("\\tmp\\src\\a\\b"), WIDE("\\tmp\\src"), WIDE("a\\b")},
      {WIDE("\\data"), WIDE("C:\\data"), WIDE("")},
  };
  for (const RootCase& c : cases) {
    EXPECT_EQ(Narrow(RootRelativeName(c.name, c.sourceRoot)), Narrow(c.expected))
        << Narrow(c.name) << " under " << Narrow(c.sourceRoot);
  }
}

// The deferred links are made in this order, so a change of the table's comparison would change
// the order of links in the image. `B` (0x42) sorts before `a` (0x61), and `a` before `a\x`
// because a prefix comes first.
TEST(HardLinkTable, OrdersByCodeUnitWithoutCaseFolding) {
  HardLinkTable table;
  table.try_emplace(WIDE("b"), WIDE("t"));
  table.try_emplace(WIDE("B"), WIDE("t"));
  table.try_emplace(WIDE("a\\x"), WIDE("t"));
  table.try_emplace(WIDE("a"), WIDE("t"));
  table.try_emplace(WIDE("\u00e9"), WIDE("t"));
  std::string order;
  for (const auto& entry : table) {
    order += "[" + Narrow(entry.first) + "]";
  }
  EXPECT_EQ(order, "[B][a][a\\x][b][\xc3\xa9]");
}

class RecordHardLinksTest : public ::testing::Test {
 protected:
  FakeTree tree{WIDE("C:\\data")};
  HardLinkTable table;

  // Prints the entries in iteration order, so the expected strings check the key order along with
  // the contents.
  std::string Table() const {
    std::string text;
    for (const auto& [link, target] : table) {
      text += "[" + Narrow(link) + "->" + Narrow(target) + "]";
    }
    return text;
  }
};

TEST_F(RecordHardLinksTest, OneNameRecordsNothing) {
  tree.AddFile(WIDE("f"));
  RecordHardLinks(tree.root(), WIDE("f"), table);
  EXPECT_TRUE(table.empty());
  // The names are asked for by the full path, the source root joined with the relative path.
  EXPECT_EQ(Narrow(tree.namesListedFor().at(0)), "C:\\data\\f");
  EXPECT_EQ(tree.openHandles(), 0);
}

// Of the five names, `\data\m` is the file itself and two lie outside the root. The other two are
// keyed by the other name with the written file as their target, and come out in key order
// although `z\m` was listed first.
TEST_F(RecordHardLinksTest, RecordsTheOtherNamesInsideTheTree) {
  tree.AddFile(WIDE("m"));
  tree.SetNames(WIDE("m"), {WIDE("\\data\\z\\m"), WIDE("\\data\\m"), WIDE("\\other\\m"),
                            WIDE("\\backup\\data\\m"), WIDE("\\data\\a\\m")});
  RecordHardLinks(tree.root(), WIDE("m"), table);
  EXPECT_EQ(Table(), "[a\\m->m][z\\m->m]");
  EXPECT_EQ(tree.openHandles(), 0);
}

// A name already claimed by an earlier file is not redirected to a later one.
TEST_F(RecordHardLinksTest, AKeyAlreadyPresentKeepsItsFirstTarget) {
  tree.AddFile(WIDE("m"));
  tree.SetNames(WIDE("m"), {WIDE("\\data\\m"), WIDE("\\data\\n")});
  table.try_emplace(WIDE("n"), WIDE("earlier"));
  RecordHardLinks(tree.root(), WIDE("m"), table);
  EXPECT_EQ(Table(), "[n->earlier]");
}

// The root `\DATA` does not match `\data` exactly, so every listed name counts as outside the tree
// and nothing is recorded.
TEST_F(RecordHardLinksTest, SourceRootInOtherCaseMatchesNoName) {
  FakeTree upper(WIDE("c:\\DATA"));
  upper.AddFile(WIDE("m"));
  upper.SetNames(WIDE("m"), {WIDE("\\data\\m"), WIDE("\\data\\n")});
  RecordHardLinks(upper.root(), WIDE("m"), table);
  EXPECT_TRUE(table.empty());
}

// The third name is longer than the 32,767 characters a Windows path can have, which ends the
// listing. The link to `n`, read before it, stays; `o`, after it, is never reached; and the
// listing's handle is still closed.
TEST_F(RecordHardLinksTest, AListingThatBreaksOffKeepsWhatItRecorded) {
  tree.AddFile(WIDE("m"));
  const WideString tooLong = WIDE("\\data\\") + WideString(0x8000, WCHAR('x'));
  tree.SetNames(WIDE("m"), {WIDE("\\data\\m"), WIDE("\\data\\n"), tooLong, WIDE("\\data\\o")});
  RecordHardLinks(tree.root(), WIDE("m"), table);
  EXPECT_EQ(Table(), "[n->m]");
  EXPECT_EQ(tree.openHandles(), 0);
}

// No file of this name was added, so the listing cannot even start; the table must stay as it was,
// with no handle left open.
TEST_F(RecordHardLinksTest, AFileWhoseNamesCannotBeListedIsLeftAlone) {
  RecordHardLinks(tree.root(), WIDE("missing"), table);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(tree.openHandles(), 0);
}

// The walk with files of several names.
class DeferredLinksTest : public ::testing::Test {
 protected:
  FakeTree tree{WIDE("C:\\data")};

  // Shows the link calls in the order they were made, with the paths as the store received them.
  std::string Links() const {
    std::string text;
    for (const auto& call : tree.links()) {
      text += "[" + Narrow(call.link) + "->" + Narrow(call.target) + "]";
    }
    return text;
  }
  // The source root has an empty relative path, so it shows up as `[]` at the front.
  std::string Written() const {
    std::string text;
    for (const auto& path : tree.WrittenPaths()) {
      text += "[" + Narrow(path) + "]";
    }
    return text;
  }
};

// The walk meets `x\first` before `b` and `a`, so that name is the one written and becomes the
// target. Its other two names are then in the table, and the walk skips them when it reaches them.
// The links follow after the walk, in key order and not in the order listed.
TEST_F(DeferredLinksTest, ThreeNamesWriteOnceAndLinkTwiceInKeyOrder) {
  tree.AddDirectory(WIDE("x"));
  tree.AddFile(WIDE("x\\first"));
  tree.AddFile(WIDE("b"));
  tree.AddFile(WIDE("a"));
  tree.SetNames(WIDE("x\\first"),
                {WIDE("\\data\\b"), WIDE("\\data\\x\\first"), WIDE("\\data\\a")});

  EXPECT_EQ(WriteTree(kImage, tree.root(), WideString()), S_OK);
  EXPECT_EQ(Written(), "[][x][x\\first]");
  EXPECT_EQ(Links(), "[a->x\\first][b->x\\first]");
  // Names are listed once per written file, never for its other names.
  EXPECT_EQ(tree.namesListedFor().size(), 1u);
}

// A name that the image will not contain cannot become a link, and it does not keep the file's own
// name from being written.
TEST_F(DeferredLinksTest, NameOutsideTheTreeIsWrittenAsUsual) {
  tree.AddFile(WIDE("f"));
  tree.SetNames(WIDE("f"), {WIDE("\\data\\f"), WIDE("\\elsewhere\\f")});
  EXPECT_EQ(WriteTree(kImage, tree.root(), WideString()), S_OK);
  EXPECT_EQ(Written(), "[][f]");
  EXPECT_TRUE(tree.links().empty());
}

// With no name matching the root, the table stays empty, so `f` and `g` are written as two
// separate files although they are one file on the source.
TEST_F(DeferredLinksTest, SourceRootInOtherCaseWritesEveryName) {
  // From here to the end of the test this tree, not the fixture's, is the one that WriteEntry
  // reaches.
  FakeTree upper(WIDE("c:\\DATA"));
  upper.AddFile(WIDE("f"));
  upper.AddFile(WIDE("g"));
  upper.SetNames(WIDE("f"), {WIDE("\\data\\f"), WIDE("\\data\\g")});
  upper.SetNames(WIDE("g"), {WIDE("\\data\\f"), WIDE("\\data\\g")});
  EXPECT_EQ(WriteTree(kImage, upper.root(), WideString()), S_OK);
  std::string written;
  for (const auto& path : upper.WrittenPaths()) {
    written += "[" + Narrow(path) + "]";
  }
  EXPECT_EQ(written, "[][f][g]");
  EXPECT_TRUE(upper.links().empty());
}

// Both names are skipped by the walk and linked afterwards; `L` (0x4C) comes before `l` (0x6C).
TEST_F(DeferredLinksTest, KeysThatDifferOnlyInCaseAreTwoLinksUpperCaseFirst) {
  tree.AddFile(WIDE("target"));
  tree.AddFile(WIDE("link"));
  tree.AddFile(WIDE("Link"));
  tree.SetNames(WIDE("target"), {WIDE("\\data\\target"), WIDE("\\data\\link"), WIDE("\\data\\Link")});
  EXPECT_EQ(WriteTree(kImage, tree.root(), WideString()), S_OK);
  EXPECT_EQ(Written(), "[][target]");
  EXPECT_EQ(Links(), "[Link->target][link->target]");
}

// The table is filled from the list of names and not from what the walk visits. The walk leaves
// out System Volume Information and writes `j` without descending into it, yet the names below
// both are still passed on as links.
TEST_F(DeferredLinksTest, LinksUnderPartsThatAreNotWrittenStillReachTheStore) {
  tree.AddFile(WIDE("f"));
  tree.AddDirectory(WIDE("System Volume Information"));
  tree.AddFile(WIDE("System Volume Information\\f"));
  tree.AddDirectory(WIDE("j"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT,
                    IO_REPARSE_TAG_MOUNT_POINT);
  tree.SetNames(WIDE("f"), {WIDE("\\data\\f"), WIDE("\\data\\System Volume Information\\f"),
                            WIDE("\\data\\j\\f")});
  EXPECT_EQ(WriteTree(kImage, tree.root(), WideString()), S_OK);
  EXPECT_EQ(Written(), "[][f][j]");
  EXPECT_EQ(Links(), "[System Volume Information\\f->f][j\\f->f]");
}

// The listing claims that `d` is another name of `f`, which puts `d` into the table. The walk must
// still write the directory and go on into it, or everything below would be lost.
TEST_F(DeferredLinksTest, ADirectoryIsNeverTakenForALink) {
  tree.AddFile(WIDE("f"));
  tree.AddDirectory(WIDE("d"));
  tree.AddFile(WIDE("d\\inside"));
  tree.SetNames(WIDE("f"), {WIDE("\\data\\f"), WIDE("\\data\\d")});
  EXPECT_EQ(WriteTree(kImage, tree.root(), WideString()), S_OK);
  EXPECT_EQ(Written(), "[][f][d][d\\inside]");
}

TEST_F(DeferredLinksTest, AFailingLinkStopsTheLinkPassAndNamesBothPaths) {
  tree.AddFile(WIDE("f"));
  tree.SetNames(WIDE("f"), {WIDE("\\data\\f"), WIDE("\\data\\a"), WIDE("\\data\\b"),
                            WIDE("\\data\\c")});
  // The second link call fails. `a` is already linked, `b` is the failing call, and `c` is never
  // tried. Both paths carry the image root `r`, in the calls as well as in the report line.
  tree.Arm({test_support::ScriptedCall::ZarnCreateHardLink, 2, 0x80070050u});
  EXPECT_EQ(WriteTree(kImage, tree.root(), WIDE("r")), static_cast<HRESULT>(0x80070050));
  EXPECT_EQ(Links(), "[r\\a->r\\f][r\\b->r\\f]");
  EXPECT_TRUE(tree.AnyLineContains("ZarnCreateHardLink Failed r\\b to r\\f"));
}

}  // namespace
}  // namespace pelorin
