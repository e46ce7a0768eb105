#include "text/i18n.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;

// A temporary folder holding an installed tree: <root>/bin and whatever a
// case adds below <root>.
class InstalledTree : public testing::Test {
 protected:
  InstalledTree() {
    std::string name = (fs::temp_directory_path() / "qm-i18n-XXXXXX").string();
    root_ = mkdtemp(name.data()) ? fs::path(name) : fs::path();
    fs::create_directories(root_ / "bin");
  }
  ~InstalledTree() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
};

TEST_F(InstalledTree, CataloguesBesideTheProgramWinOverTheBuiltInFolder) {
  ASSERT_FALSE(root_.empty());
  const std::string fallback = "/built/in/share/locale";
  const fs::path program = root_ / "bin" / "qirvomorvalin";
  struct Case {
    const char* name;
    std::vector<const char*> folders;  // made below the root
    std::vector<const char*> files;    // made below the root
    fs::path program;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"installed: share/locale beside bin", {"share/locale"}, {}, program,
       (root_ / "share" / "locale").string()},
      {"no share/locale beside bin", {"share"}, {}, program, fallback},
      {"share/locale is a file", {"share"}, {"share/locale"}, program, fallback},
      {"a relative program path", {"share/locale"}, {}, "bin/qirvomorvalin", fallback},
      {"the program unknown", {"share/locale"}, {}, fs::path(), fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "share");
    for (const char* folder : c.folders) fs::create_directories(root_ / folder);
    for (const char* file : c.files) std::ofstream(root_ / file) << "not a folder";
    EXPECT_EQ(locale_directory_for(c.program, "../share/locale", fallback), c.expected);
  }
}

// The build's programs find the build's catalogues (the tree has no share/
// beside their folders).
TEST(LocaleDirectory, OfATestProgramIsTheBuiltInFolder) {
  EXPECT_EQ(locale_directory(), QM_LOCALEDIR);
}

}  // namespace
}  // namespace qm
