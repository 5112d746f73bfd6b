// The code tree: an archive listed as Lambda unzips it, and paths followed through its links as
// the kernel follows them.
#include "synth/lambda/code/code_tree.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "synth/asset_hash.h"
#include "synth/lambda/code/fixtures_test.h"
#include "tests/support.h"

namespace synth::lambda::code {
namespace {
namespace QUENZEL_FILE_LOCAL {

using code_fixtures::Entry;

// A zip keeps a symbolic link as an entry whose data is the target text; the mode's 0120000 bits
// mark it as a link and 0777 are its permissions.
Entry Link(std::string name, std::string target) { return Entry{.name = std::move(name), .data = std::move(target), .mode = 0120777}; }

// The tree reads through the asset's content, so the content must outlive it. Members are
// destroyed in reverse order: the tree goes first, then the asset, then the folder holding the
// zip.
struct Opened {
  testing_support::TempDir dir;
  HashedAsset asset;
  std::unique_ptr<CodeTree> tree;
};

// The asset is put in its final place on the heap before the tree is opened on its content, so
// returning the pointer moves neither.
std::unique_ptr<Opened> OpenZip(const std::vector<Entry>& entries) {
  auto opened = std::make_unique<Opened>();
  const std::string path = opened->dir.Write("code.zip", code_fixtures::Zip(entries));
  opened->asset = HashAsset(path, false, "", "");
  opened->tree = CodeTree::Open(opened->asset.content, "code.zip");
  return opened;
}

TEST(CodeTree, ResolvesAsTheKernelDoes) {
  const auto opened = OpenZip({
      {.name = "bin/app", .data = "program", .mode = 0755},
      {.name = "bin/app", .data = "the last of equal names", .mode = 0700},
      Link("bootstrap", "bin/../bin/./app"),
      Link("absolute", "/var/task/bin/app"),
      Link("system", "/opt/bin/app"),
      Link("up", "../app"),
      Link("loop", "loop2"),
      Link("loop2", "loop"),
      Link("libs", "bin"),
      {.name = "data", .data = "x"},
  });
  CodeTree& tree = *opened->tree;
  EXPECT_TRUE(tree.Unreadable().empty());
  EXPECT_TRUE(tree.IsArchive());
  // An empty `reached` leaves the path unchecked. For "bootstrap", the text "bin/../bin/./app"
  // enters bin, climbs back to the root, enters bin again, stays there for "." and ends at
  // bin/app. The link "up" lies at the root, so its ".." already leaves the code.
  const struct {
    const char* path;
    Resolution::Status status;
    std::string reached;
    bool folder = false;
  } cases[] = {
      {"bootstrap", Resolution::Status::kFound, "bin/app"},
      {"absolute", Resolution::Status::kFound, "bin/app"},
      {"libs/app", Resolution::Status::kFound, "bin/app"},
      {"libs", Resolution::Status::kFound, "bin", true},
      {"system", Resolution::Status::kOutside, "/opt/bin/app"},
      {"up", Resolution::Status::kOutside, ""},
      {"loop", Resolution::Status::kLoop, ""},
      {"data/more", Resolution::Status::kMissing, "data/more"},
      {"nothing", Resolution::Status::kMissing, "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Resolution r = tree.Resolve(c.path);
    EXPECT_EQ(r.status, c.status);
    if (!c.reached.empty()) {
      EXPECT_EQ(r.path, c.reached);
    }
    if (c.status == Resolution::Status::kFound) {
      EXPECT_EQ(IsFolder(r), c.folder);
      // ResolveFile is narrower than Resolve: "libs" is found as the folder bin, yet yields no
      // file.
      EXPECT_EQ(tree.ResolveFile(c.path).has_value(), !c.folder);
    }
  }
  // The folder passed through must be searchable; the last entry of a name wins.
  EXPECT_EQ(tree.Resolve("bootstrap").folders, (std::vector<std::string>{"bin", "bin"}));
  const CodeNode* app = tree.Find("bin/app");
  ASSERT_NE(app, nullptr);
  // 0700 comes from the second entry; 0755 would mean that the first had won.
  EXPECT_EQ(app->mode, 0700u);
  EXPECT_EQ(tree.ReadSmall(*app, 100), "the last of equal names");
  // The text is 23 bytes long, so a limit of 5 gives nothing rather than its first 5 bytes.
  EXPECT_EQ(tree.ReadSmall(*app, 5), std::nullopt);
  EXPECT_TRUE(tree.HoldsBelow("bin"));
  // "bi" begins the text "bin/app" but is no folder in it: a match has to end at a "/".
  EXPECT_FALSE(tree.HoldsBelow("bi"));
}

TEST(CodeTree, NoZipIsUnreadableAndEmpty) {
  testing_support::TempDir dir;
  // The text shares only its first two letters with a zip signature. Open must still return a tree
  // here, not throw.
  const std::string path = dir.Write("code.zip", "PK not a zip");
  const HashedAsset asset = HashAsset(path, false, "", "");
  const auto tree = CodeTree::Open(asset.content, "code.zip");
  EXPECT_NE(tree->Unreadable(), "");
  EXPECT_TRUE(tree->Nodes().empty());
}

// A folder is listed as the toolkit zips it: a link inside it is followed to what it points at.
TEST(CodeTree, FolderLinksLeadInside) {
  testing_support::TempDir dir;
  dir.Write("code/bin/app", "program");
  // The link stores this text as given, and it is read relative to the link's own folder, code,
  // not the working directory.
  std::filesystem::create_symlink("bin/app", dir.path() + "/code/bootstrap");
  const HashedAsset asset = HashAsset(dir.path() + "/code", true, "", "");
  const auto tree = CodeTree::Open(asset.content, "code");
  EXPECT_FALSE(tree->IsArchive());
  const std::optional<Resolution> r = tree->ResolveFile("bootstrap");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->path, "bin/app");
  EXPECT_EQ(tree->ReadSmall(*r->node, 100), "program");
  // "program" is 7 bytes, counted under bin/app and under bootstrap: 7 + 7 = 14.
  EXPECT_EQ(tree->UnzippedSize(), 14u);  // the file, and again through the link
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth::lambda::code
