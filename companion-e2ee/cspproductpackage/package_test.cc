/*
 * Runs loading, resolving and reading against a package written to disk and compares the exact
 * error texts. The fixture fills one package, and table tests fill it again before each case so
 * that no change carries over. A case either alters files behind the claim's back or uses Relist
 * or WriteRelease to sign the altered state, which decides whether a later check or the claim
 * itself refuses it. Large payloads are tested last, at a bound chosen by the kind of run.
 */
#include "companion-e2ee/cspproductpackage/package.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "companion-e2ee/cspproductpackage/test_package.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "testing/scale/scale.h"

namespace cspproductpackage {
namespace {

namespace fs = std::filesystem;
using testing::ErrorOf;
using testing::TestPackage;

// Digits pass through unchanged, so on a digest only a to f are affected. The cast to unsigned
// char is needed because std::toupper is undefined for negative values.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The shortcuts fix the background context, the product "tw-link" and the package's own keys.
// Tests that vary one of these call the package functions directly.
class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override { TestPackage::Fill(package_); }

  base::Result<cspproductrelease::Verified> Load() {
    return LoadContext(base::Context::Background(), package_.ManifestPath(),
                       release_path_.empty() ? package_.ReleasePath() : release_path_,
                       package_.ExecutablePath(), "tw-link", package_.Keys());
  }
  // The claim as it stands in the package, without loading the package.
  cspproductrelease::Verified ClaimAsWritten() {
    // Some tests need a claim that Load() would refuse to hand out, such as one over a manifest
    // without the executable or one for another product.
    auto claim =
        cspproductrelease::Verify(base::ToBytes(base::AsBytes(package_.ReadFile(kReleaseFileName))),
                                  package_.key().public_key);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return void and cannot be used in a
    // function with a result. The default claim returned below lets the test run on after the
    // failure is recorded.
    EXPECT_TRUE(claim) << ErrorOf(claim);
    return claim ? *claim : cspproductrelease::Verified();
  }
  cspproductrelease::Verified Loaded() {
    auto verified = Load();
    EXPECT_TRUE(verified) << ErrorOf(verified);
    return verified ? *verified : cspproductrelease::Verified();
  }
  base::Result<fs::path> Resolve(std::string_view name, const cspproductrelease::Verified& claim) {
    return ResolvePayload(base::Context::Background(), package_.ManifestPath(),
                          package_.ExecutablePath(), name, claim);
  }
  base::Result<base::Bytes> Read(std::string_view name, const cspproductrelease::Verified& claim) {
    return ReadPayload(base::Context::Background(), package_.ManifestPath(),
                       package_.ExecutablePath(), name, claim);
  }
  // Lists the three files, with `change` applied to the entries first, and signs the manifest.
  void Relist(const std::function<void(std::vector<ManifestFile>&)>& change) {
    // Cases rely on these positions: 0 is the executable, 1 the archive and 2 the helper. The
    // order is also the ascending one the manifest needs, so anything appended must have a name
    // that sorts after the helper's.
    std::vector<ManifestFile> files = {package_.EntryFor(TestPackage::kExecutable),
                                       package_.EntryFor(TestPackage::kArchive),
                                       package_.EntryFor(TestPackage::kHelper)};
    change(files);
    // Signing comes after the change, so the claim matches the altered manifest and a refusal must
    // come from the entry rules.
    package_.WriteManifestAndRelease("tw-link", files);
  }

  TestPackage package_;
  fs::path release_path_;  // when not the package's own
};

TEST_F(PackageTest, LoadsResolvesAndReads) {
  auto verified = Load();
  ASSERT_TRUE(verified) << ErrorOf(verified);
  EXPECT_EQ(verified->Product(), "tw-link");
  EXPECT_EQ(verified->Release(), 1u);

  auto helper = Resolve(TestPackage::kHelper, *verified);
  ASSERT_TRUE(helper) << ErrorOf(helper);
  EXPECT_EQ(*helper, package_.Path(TestPackage::kHelper));
  auto archive = Read(TestPackage::kArchive, *verified);
  ASSERT_TRUE(archive) << ErrorOf(archive);
  EXPECT_EQ(std::string(archive->begin(), archive->end()),
            package_.ReadFile(TestPackage::kArchive));
  // The executable itself is a payload like any other.
  EXPECT_TRUE(Resolve(TestPackage::kExecutable, *verified));
}

TEST_F(PackageTest, RelativePathsResolveAgainstTheCurrentDirectory) {
  // The current directory belongs to the whole process, so it is put back before the expectation
  // and later tests are not affected.
  const fs::path before = fs::current_path();
  fs::current_path(package_.directory());
  // The three spellings reduce to one directory. "sub/../TarnwickLink" is cleaned as text, so
  // "sub" need not exist.
  auto verified =
      LoadContext(base::Context::Background(), "TW_PRODUCT_MANIFEST.json",
                  "./TW_PRODUCT_RELEASE.cbor", "sub/../TarnwickLink", "tw-link", package_.Keys());
  fs::current_path(before);
  EXPECT_TRUE(verified) << ErrorOf(verified);
}

TEST_F(PackageTest, EachTamperHasItsText) {
  const std::string original = package_.ReadFile(TestPackage::kHelper);
  // `tamper` runs on a freshly filled package that has just loaded, and `want` is the whole error
  // text expected from the next load.
  struct Case {
    const char* name;
    std::function<void()> tamper;
    const char* want;
  } cases[] = {
      {"symbolic link in place of a file",
       [&] {
         // The link's target holds the original bytes, so size and digest would match and only the
         // link itself can be the cause.
         package_.WriteFile("elsewhere", original);
         fs::remove(package_.Path(TestPackage::kHelper));
         fs::create_symlink(package_.Path("elsewhere"), package_.Path(TestPackage::kHelper));
       },
       "product package payload rejected"},
      {"wrong size", [&] { package_.WriteFile(TestPackage::kHelper, original + "x"); },
       "product package payload rejected"},
      {"wrong digest",
       [&] {
         // Flipping one bit keeps the size as declared, so the refusal rests on the digest alone.
         std::string changed = original;
         changed[0] ^= 1;
         package_.WriteFile(TestPackage::kHelper, changed);
       },
       "product package payload rejected"},
      {"listed file missing", [&] { fs::remove(package_.Path(TestPackage::kArchive)); },
       "product package payload rejected"},
      {"white space in the manifest",
       [&] { package_.WriteFile(kManifestFileName, package_.ReadFile(kManifestFileName) + "\n"); },
       "product package release rejected"},
      {"claim in another directory",
       [&] {
         // The claim written here is a valid one for this manifest. Only its directory is wrong,
         // and that is checked before the claim is read.
         fs::create_directory(package_.Path("meta"));
         release_path_ = package_.Path("meta") / kReleaseFileName;
         package_.WriteRelease("tw-link", 1, release_path_);
       },
       "product package metadata location rejected"},
      {"seventeen files",
       [&] {
         Relist([&](std::vector<ManifestFile>& files) {
           // Three files plus these 14 make 17, one above the limit. Starting at "z10" keeps the
           // numbers at two digits and so the names ascending.
           for (int i = 0; i < 14; ++i) {
             std::string name = "z" + std::to_string(10 + i);
             package_.WriteFile(name, name);
             files.push_back(package_.EntryFor(name));
           }
         });
       },
       "product package manifest rejected"},
      {"executable not listed",
       [&] { Relist([](std::vector<ManifestFile>& files) { files.erase(files.begin()); }); },
       "product package executable is not declared"},
      {"descending names",
       [&] { Relist([](std::vector<ManifestFile>& files) { std::swap(files[1], files[2]); }); },
       "product package manifest entry rejected"},
      {"name twice",
       [&] { Relist([](std::vector<ManifestFile>& files) { files.push_back(files[2]); }); },
       "product package manifest entry rejected"},
      {"path in a name",
       [&] {
         // The slash breaks the name rule, so the entry is refused before any path is built from
         // it.
         Relist([](std::vector<ManifestFile>& files) { files[2].Name = "sub/tw-stream-control"; });
       },
       "product package manifest entry rejected"},
      {"size zero", [&] { Relist([](std::vector<ManifestFile>& files) { files[2].Bytes = 0; }); },
       "product package manifest entry rejected"},
      {"digest not hexadecimal",
       [&] { Relist([](std::vector<ManifestFile>& files) { files[2].SHA256[5] = 'g'; }); },
       "product package manifest digest rejected"},
      {"manifest of another product",
       [&] {
         // No new claim is needed: the decoder compares the product with "tw-link" long before the
         // claim is looked at.
         package_.WriteFile(kManifestFileName,
                            TestPackage::ManifestText(
                                "tw-companion", {package_.EntryFor(TestPackage::kExecutable)}));
       },
       "product package manifest rejected"},
      {"manifest missing", [&] { fs::remove(package_.ManifestPath()); },
       "product package manifest unavailable"},
      {"manifest a symbolic link",
       [&] {
         // The manifest keeps its bytes under the new name, so the case shows that a link is
         // refused even when it leads to the right content.
         fs::rename(package_.ManifestPath(), package_.Path("real.json"));
         fs::create_symlink(package_.Path("real.json"), package_.ManifestPath());
       },
       "product package manifest unavailable"},
      {"claim of 8193 bytes", [&] { package_.WriteFile(kReleaseFileName, std::string(8193, 'x')); },
       "product package release unavailable"},
      {"claim for another product",
       [&] { package_.WriteRelease("tw-companion", 1, package_.ReleasePath()); },
       "product package release rejected"},
      {"claim over another manifest",
       [&] {
         // The claim is signed over the manifest with a space added, then the space becomes a tab.
         // Both versions decode alike and have the same length, so only the hash of the bytes can
         // tell them apart.
         const std::string manifest = package_.ReadFile(kManifestFileName);
         package_.WriteFile(kManifestFileName, manifest + " ");
         package_.WriteRelease("tw-link", 1, package_.ReleasePath());
         package_.WriteFile(kManifestFileName, manifest + "\t");
       },
       "product package release rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPackage::Fill(package_);
    // The case with the claim in another directory sets this path, and the cases after it would
    // otherwise look there too.
    release_path_.clear();
    // Without a successful load first, a refusal after the tampering would prove nothing.
    ASSERT_TRUE(Load());
    c.tamper();
    EXPECT_EQ(ErrorOf(Load()), c.want);
  }
}

TEST_F(PackageTest, ManifestsWithinTheRulesLoad) {
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"white space after the object, signed as it stands",
       [&] {
         // The counterpart of the white space case above: the same kind of change loads once the
         // claim is signed over it.
         package_.WriteFile(kManifestFileName, package_.ReadFile(kManifestFileName) + " \n");
         package_.WriteRelease("tw-link", 1, package_.ReleasePath());
       }},
      {"sixteen files",
       [&] {
         Relist([&](std::vector<ManifestFile>& files) {
           // Three files plus these 13 make exactly 16, the most a manifest may list.
           for (int i = 0; i < 13; ++i) {
             std::string name = "z" + std::to_string(10 + i);
             package_.WriteFile(name, name);
             files.push_back(package_.EntryFor(name));
           }
         });
       }},
      {"upper-case hexadecimal",
       [&] {
         Relist([](std::vector<ManifestFile>& files) {
           // Loading decodes the digest text to bytes before comparing, so the letter case does
           // not matter here. Reading a payload is stricter, as a later test shows.
           for (ManifestFile& file : files) file.SHA256 = Upper(file.SHA256);
         });
       }},
      {"names of one and of 128 characters, with dots, underscores and hyphens",
       [&] {
         Relist([&](std::vector<ManifestFile>& files) {
           // "v." and 126 underscores make 128 characters, the longest name allowed. The names
           // begin with u, v and w, so they stay in ascending order after the helper's.
           for (std::string name :
                {std::string("u"), "v." + std::string(126, '_'), std::string("w.d_e-f")}) {
             package_.WriteFile(name, name);
             files.push_back(package_.EntryFor(name));
           }
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPackage::Fill(package_);
    c.change();
    EXPECT_EQ(ErrorOf(Load()), "ok");
  }
}

TEST_F(PackageTest, EndedContextIsReturnedUnchanged) {
  auto [context, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto verified = LoadContext(context, package_.ManifestPath(), package_.ReleasePath(),
                              package_.ExecutablePath(), "tw-link", package_.Keys());
  ASSERT_FALSE(verified);
  // LoadContext hands back the context's own error, so it can be recognised as a cancellation and
  // not only by its text.
  EXPECT_TRUE(base::Is(verified.error(), base::ErrCanceled));
  // The claim comes from Loaded(), which uses a background context; only the resolving call sees
  // the cancelled one. There the cancellation is folded into the selection error.
  auto helper = ResolvePayload(context, package_.ManifestPath(), package_.ExecutablePath(),
                               TestPackage::kHelper, Loaded());
  EXPECT_EQ(ErrorOf(helper), "product helper selection rejected");
}

TEST_F(PackageTest, ReleaseKeysMustNameExactlyOneSigner) {
  const auto other = cspproductrelease::testing::ReleaseKey::FromByte(1);
  // No key, only a foreign key, and the right key given twice. The last shows that a signer
  // matched by two keys is refused as firmly as one matched by none.
  for (const std::vector<base::Bytes>& keys :
       {std::vector<base::Bytes>{},
        {other.public_key},
        {package_.key().public_key, package_.key().public_key}}) {
    EXPECT_EQ(
        ErrorOf(LoadContext(base::Context::Background(), package_.ManifestPath(),
                            package_.ReleasePath(), package_.ExecutablePath(), "tw-link", keys)),
        "product package release rejected");
  }
  // A further key that did not sign does no harm, as long as exactly one in the list did.
  EXPECT_TRUE(LoadContext(base::Context::Background(), package_.ManifestPath(),
                          package_.ReleasePath(), package_.ExecutablePath(), "tw-link",
                          std::vector<base::Bytes>{other.public_key, package_.key().public_key}));
}

TEST_F(PackageTest, ResolveRechecksHelperAndExecutable) {
  // One claim serves all the cases, although the package is filled again for each. This works only
  // because Fill writes the same manifest bytes every time; otherwise even the intact case would
  // report a changed manifest.
  const cspproductrelease::Verified claim = Loaded();
  const std::string executable = package_.ReadFile(TestPackage::kExecutable);
  const std::string helper = package_.ReadFile(TestPackage::kHelper);
  struct Case {
    const char* name;
    std::function<void()> tamper;
    std::string payload;
    const char* want;
  } cases[] = {
      {"intact", [] {}, std::string(TestPackage::kHelper), "ok"},
      {"executable differs from its entry",
       [&] { package_.WriteFile(TestPackage::kExecutable, executable + "#"); },
       std::string(TestPackage::kHelper), "product helper payload changed"},
      {"helper a symbolic link",
       [&] {
         package_.WriteFile("elsewhere", helper);
         fs::remove(package_.Path(TestPackage::kHelper));
         // The link target is relative here, so it is looked up in the package directory; the link
         // is refused all the same.
         fs::create_symlink("elsewhere", package_.Path(TestPackage::kHelper));
       },
       std::string(TestPackage::kHelper), "product helper payload changed"},
      {"another file changed, not hashed",
       [&] { package_.WriteFile(TestPackage::kArchive, "changed"); },
       std::string(TestPackage::kHelper), "ok"},
      {"helper not listed", [] {}, "tw-other-helper", "product helper not declared"},
      {"bad payload name", [] {}, "../tw-stream-control", "product helper selection rejected"},
      {"manifest with white space added",
       [&] { package_.WriteFile(kManifestFileName, package_.ReadFile(kManifestFileName) + "\n"); },
       std::string(TestPackage::kHelper), "product helper manifest changed"},
      {"manifest missing", [&] { fs::remove(package_.ManifestPath()); },
       std::string(TestPackage::kHelper), "product helper manifest unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPackage::Fill(package_);
    c.tamper();
    // The package is not loaded again after the tampering, so the result shows what ResolvePayload
    // notices by itself.
    EXPECT_EQ(ErrorOf(Resolve(c.payload, claim)), c.want);
  }
}

TEST_F(PackageTest, ResolveNeedsTheExecutableListed) {
  // A package whose manifest leaves out the executable, signed as it stands: the helper is intact
  // but the package location is not declared.
  Relist([](std::vector<ManifestFile>& files) { files.erase(files.begin()); });
  // Load() would already stop at the undeclared executable, so the claim is taken straight from
  // its file.
  EXPECT_EQ(ErrorOf(Resolve(TestPackage::kHelper, ClaimAsWritten())),
            "product helper not declared");
}

TEST_F(PackageTest, ResolveOnlyForLinkAndCompanion) {
  // The same package is built for each product, so the product named in the claim is the only
  // difference. The accepted one shows that the others are not refused for some other reason.
  for (const char* product : {"tw-relay", "tw-mobile", "tw-desktop", "tw-companion"}) {
    SCOPED_TRACE(product);
    TestPackage::Fill(package_, product);
    EXPECT_EQ(ErrorOf(Resolve(TestPackage::kHelper, ClaimAsWritten())),
              std::string(product) == "tw-companion" ? "ok" : "product helper selection rejected");
  }
  // A default claim names neither of the two products and is refused before the manifest is
  // opened.
  EXPECT_EQ(ErrorOf(Resolve(TestPackage::kHelper, cspproductrelease::Verified())),
            "product helper selection rejected");
}

TEST_F(PackageTest, UpperCaseDigestResolvesButDoesNotRead) {
  // Only the archive's entry is changed, which leaves the helper as a control for the last
  // expectation.
  Relist([](std::vector<ManifestFile>& files) { files[1].SHA256 = Upper(files[1].SHA256); });
  const cspproductrelease::Verified claim = Loaded();
  EXPECT_EQ(ErrorOf(Resolve(TestPackage::kArchive, claim)), "ok");
  // Resolving compares decoded digests, but reading compares the text with a lower-case one, so
  // the same entry passes the first and fails the second.
  EXPECT_EQ(ErrorOf(Read(TestPackage::kArchive, claim)), "product archive changed");
  EXPECT_EQ(ErrorOf(Read(TestPackage::kHelper, claim)), "ok");
}

TEST_F(PackageTest, ReadPassesResolveFailuresOn) {
  const cspproductrelease::Verified claim = Loaded();
  package_.WriteFile(kManifestFileName, package_.ReadFile(kManifestFileName) + " ");
  // The text speaks of the helper and not the archive, which shows that the failure came from the
  // resolving step inside ReadPayload.
  EXPECT_EQ(ErrorOf(Read(TestPackage::kArchive, claim)), "product helper manifest changed");
  // Filling again restores the manifest that the claim covers, so the changed archive is the only
  // fault left for the second half.
  TestPackage::Fill(package_);
  package_.WriteFile(TestPackage::kArchive, "changed");
  EXPECT_EQ(ErrorOf(Read(TestPackage::kArchive, claim)), "product helper payload changed");
}

// Sparse files of zeros stand in for large payloads; their digests were computed with Python.
// CI shows the bound at a lowered one of 1 MiB, with the same checks on both sides of it; the
// nightly-style run shows it at the real 512 MiB, through the default that callers use.
TEST_F(PackageTest, ReadBoundsTheDeclaredSize) {
  // The digests for the full-size cases belong to files of exactly this length and one byte more,
  // so a new bound needs new digests.
  static_assert(kMaxPayloadSize == 536870912);
  struct Case {
    const char* name;
    uint64_t size;
    const char* sha256;
    const char* want;
  };
  // The lowered bound is 1048576 bytes.
  const uint64_t limit = scale::RealBounds() ? kMaxPayloadSize : 1u << 20;
  // Hashed as declared, then refused by the bound before anything is read into memory.
  const Case cases_at_limit[] = {
      {"tw-zz-over.zip", kMaxPayloadSize + 1,
       "7c40fe5ce847740d0f0d0cdde3949d6585804cdec3ae61a15b923165699c8137",
       "product archive too large"},
      {"tw-zz-limit.zip", kMaxPayloadSize,
       "9acca8e8c22201155389f65abbf6bc9723edc7384ead80503839f49dcc56d767", "ok"},
  };
  const Case cases_at_lowered[] = {
      {"tw-zz-over.zip", (1u << 20) + 1,
       "2cb74edba754a81d121c9db6833704a8e7d417e5b13d1a19f4a52f007d644264",
       "product archive too large"},
      {"tw-zz-limit.zip", 1u << 20,
       "30e14955ebf1352266dc2ff8067e68104607e750abb9d3b36582b8af909fcb58", "ok"},
  };
  // Both tables must have the same number of cases: the conditional then yields an array the loop
  // can walk, while arrays of different lengths would turn into pointers and not compile.
  for (const Case& c : limit == kMaxPayloadSize ? cases_at_limit : cases_at_lowered) {
    SCOPED_TRACE(c.name);
    TestPackage::Fill(package_);
    int fd = ::open(package_.Path(c.name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Growing an empty file fills it with zeros, which is the content the listed digests were
    // taken over.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.size)), 0);
    ::close(fd);
    Relist([&](std::vector<ManifestFile>& files) {
      // The names begin with "tw-zz-" and so sort after the helper's, which keeps the list
      // ascending. Size and digest come from the table and not from the file, so the hashing is
      // measured against fixed values.
      ManifestFile& file = files.emplace_back();
      file.Name = c.name;
      file.Bytes = c.size;
      file.SHA256 = c.sha256;
    });
    // Taking the claim as written spares one more full hash of the large file, which Load() would
    // do.
    auto payload = limit == kMaxPayloadSize
                       ? Read(c.name, ClaimAsWritten())
                       : ReadPayload(base::Context::Background(), package_.ManifestPath(),
                                     package_.ExecutablePath(), c.name, ClaimAsWritten(), limit);
    EXPECT_EQ(ErrorOf(payload), c.want);
    if (payload) {
      // Shows that the bound is inclusive: a payload of exactly `limit` bytes comes back whole.
      EXPECT_EQ(payload->size(), limit);
    }
  }
}

}  // namespace
}  // namespace cspproductpackage
