/*
 * Runs the bounded reader and the streaming hash against real files in a temporary directory and
 * checks what they accept and the text they refuse with. Each test builds its own TestPackage, so
 * no state passes between them.
 */
#include "companion-e2ee/cspproductpackage/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/encoding.h"
#include "companion-e2ee/cspproductpackage/test_package.h"

namespace cspproductpackage {
namespace {

namespace fs = std::filesystem;
using testing::ErrorOf;
using testing::TestPackage;

TEST(ReadRegularTest, OnlyBoundedRegularFiles) {
  TestPackage package;
  package.WriteFile("five", "12345");
  package.WriteFile("empty", "");
  fs::create_symlink(package.Path("five"), package.Path("link"));
  fs::create_directory(package.Path("dir"));
  // No writer ever opens this FIFO, so a blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(mkfifo(package.Path("fifo").c_str(), 0600), 0);

  // The bound is inclusive: five bytes pass with a max of 5, and the same file is refused below
  // with 4.
  auto five = readRegular(package.Path("five"), 5);
  ASSERT_TRUE(five);
  EXPECT_EQ(base::AsText(*five), "12345");
  for (auto [name, max] : {std::pair{"five", 4}, std::pair{"empty", 10}, std::pair{"link", 10},
                           std::pair{"dir", 10}, std::pair{"fifo", 10}, std::pair{"none", 10}}) {
    EXPECT_EQ(ErrorOf(readRegular(package.Path(name), max)),
              "bounded regular product file required")
        << name;
  }
}

TEST(HashRegularContextTest, ExactSizeAndNoLinks) {
  TestPackage package;
  package.WriteFile("abc", "abc");
  fs::create_symlink(package.Path("abc"), package.Path("link"));
  auto digest = hashRegularContext(base::Context::Background(), package.Path("abc"), 3);
  ASSERT_TRUE(digest);
  EXPECT_EQ(base::HexEncode(*digest),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The link's target does have 3 bytes, so that case is refused for being a link and not for its
  // size.
  for (auto [name, size] :
       {std::pair{"abc", 2}, std::pair{"abc", 4}, std::pair{"link", 3}, std::pair{"none", 3}}) {
    EXPECT_EQ(ErrorOf(hashRegularContext(base::Context::Background(), package.Path(name), size)),
              "regular product payload required");
  }
}

TEST(HashRegularContextTest, EndedContextStopsTheHash) {
  TestPackage package;
  package.WriteFile("abc", "abc");
  auto [context, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelling before the call lets the open and the size check pass; the first read then returns
  // the context's error, which comes back instead of the payload refusal.
  cancel();
  auto digest = hashRegularContext(context, package.Path("abc"), 3);
  ASSERT_FALSE(digest);
  EXPECT_TRUE(base::Is(digest.error(), base::ErrCanceled));
}

}  // namespace
}  // namespace cspproductpackage
