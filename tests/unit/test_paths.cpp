/*
 * Tests how certificate folder names carry an id and how a tree's folders are grouped by that id.
 * IdOfDirName reads the number after the last '_'; DirName builds a name that gives its id back;
 * DirsById lists a tree's folders by id, judged by a marker file.
 */
#include "app/paths/paths.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "temp_dir.hpp"
#include "util/fs.hpp"

namespace {

TEST(Paths, IdOfDirName) {
  struct DirCase {
    const char* name;
    std::int64_t want;  // -1: no id
  } dirs[] = {{"a.example_21", 21}, {"_wc.example.com_3", 3},     {"a_b_7", 7}, {"x_-5", -5}, {"noid", -1}, {"a_", -1},
              {"a_12x", -1},        {"a_1234567890123456789", -1}};
  // A negative id such as "x_-5" is read as -5. An empty id, non-digits or the 19-digit case give
  // none.
  for (const auto& c : dirs) {
    auto id = paths::IdOfDirName(c.name);
    if (c.want == -1) {
      EXPECT_FALSE(id) << c.name;
    } else {
      EXPECT_EQ(id.value_or(0), c.want) << c.name;
    }
  }
  // Even a name with '*', '/' and ':' in it gives its id back through DirName.
  EXPECT_EQ(paths::IdOfDirName(paths::DirName("*.a/b:c", 42)), 42);
}

// A tree's folders by id: only those holding the marker, of two for one id (a renamed common
// name) the one whose marker is newer; a tree not made yet holds none.
TEST(Paths, DirsByIdPicksTheNewestMarker) {
  unit_test::TempDir dir("paths");
  const std::string tree = dir.path("certificates");
  // Makes the folder's generation subfolder and a marker file dated `age` hours back.
  auto mark = [&](const std::string& name, int age) {
    const std::string marker = fs::Join(fs::Join(tree, name), paths::kCurrentCert);
    ASSERT_TRUE(fs::MakeDirs(fs::Join(fs::Join(tree, name), paths::kCertGeneration)));
    ASSERT_TRUE(fs::WriteFile(marker, "x"));
    std::filesystem::last_write_time(unit_test::u8path(marker),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(age));
  };
  mark("old.example_7", 2);
  // Both folders hold id 7; the marker one hour old is newer than the two-hour one, so
  // "new.example_7" wins.
  mark("new.example_7", 1);
  mark("b.example_8", 1);
  // A folder without a marker, and a name without an id, are both left out.
  ASSERT_TRUE(fs::MakeDirs(fs::Join(tree, "empty.example_9")));
  ASSERT_TRUE(fs::MakeDirs(fs::Join(tree, "noid")));
  auto dirs = paths::DirsById(tree, paths::kCurrentCert);
  ASSERT_TRUE(dirs) << dirs.error().message();
  EXPECT_EQ(*dirs, (std::map<std::int64_t, std::string>{{7, "new.example_7"}, {8, "b.example_8"}}));
  // A tree that does not exist yet is a success with an empty map, not an error.
  auto none = paths::DirsById(dir.path("missing"), paths::kCurrentCert);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
