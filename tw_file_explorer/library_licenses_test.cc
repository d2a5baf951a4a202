/*
 * Tests the address list, the registry, the shipped notices and the pages. Page tests click
 * through headless frames with a fake clock and a fake starter, so no browser opens and no real
 * time passes. Posted work runs only when a test drains the io_context, which lets it look at the
 * state before and after. The notices test instead runs ldd and dpkg on the built program, so it
 * needs a system with both.
 */
#include "tw_file_explorer/library_licenses.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "streaming-worker/continuous/fake_clock.h"
#include "tw_file_explorer/headless_ui.h"
#include "tw_file_explorer/test_loop.h"

namespace tw_file_explorer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records each start before deciding on failure, so failed attempts are counted too.
class FakeStarter final : public ProgramStarter {
 public:
  base::Status startDetached(const std::string& program,
                             const std::vector<std::string>& args) override {
    started.push_back({program, args});
    if (fail) return base::Fail("the program could not be started");
    return base::Ok();
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> started;
  bool fail = false;
};

// Returns what the command writes to standard output. A command that cannot run gives an empty
// text and its exit status is ignored, so callers must check that they got something.
std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

TEST(LibraryLicensesTest, OnlyAllowListedAddressesOpen) {
  FakeStarter starter;
  ASSERT_EQ(libraryWebsites().size(), 4u);
  for (const auto& site : libraryWebsites()) {
    ASSERT_TRUE(openLibraryWebsite(site.address, starter)) << site.address;
    // One character more or less is another address.
    auto longer = openLibraryWebsite(site.address + "x", starter);
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error().Message(), "Nicht freigegebene Lizenz-URL");
    EXPECT_FALSE(openLibraryWebsite(site.address.substr(0, site.address.size() - 1), starter));
  }
  // Twelve calls were made, three for each site, yet only the four exact addresses reached the
  // starter.
  ASSERT_EQ(starter.started.size(), 4u);
  EXPECT_EQ(starter.started[0].first, "/usr/bin/xdg-open");
  EXPECT_EQ(starter.started[0].second, std::vector<std::string>{libraryWebsites()[0].address});
  EXPECT_EQ(libraryWebsites().back().label, "LGPL 2.1");
}

TEST(LibraryLicensesTest, RegisteringTwiceListsTheEntriesOnce) {
  registerNativeLibraryLicenses(TW_EXPLORER_ASSET_ROOT);
  registerNativeLibraryLicenses(TW_EXPLORER_ASSET_ROOT);
  // The registry lives as long as the process, so another test may have registered already; the
  // counts below hold in either order.
  const auto entries = LicenseRegistry::instance().collect();
  size_t system = 0, full = 0;
  for (const auto& e : entries) {
    for (const auto& p : e.packages) {
      if (p == kSystemPackagesLabel) ++system;
      if (p == kFullNoticesLabel) ++full;
    }
  }
  // One entry for the notices and one for the LGPL, both under the same label.
  EXPECT_EQ(system, 2u);
  EXPECT_EQ(full, 0u) << "this build carries no separate full notices";
  // A consumer that stops early gets no more than it asked for.
  EXPECT_EQ(LicenseRegistry::instance().collect(1).size(), 1u);
}

// The notices credit every package whose shared library the program loads, and the pages name
// no library the program does not use.
TEST(LibraryLicensesTest, NoticesCreditWhatTheProgramLinks) {
  auto notices = readAsset(TW_EXPLORER_ASSET_ROOT, kSystemNoticesAsset);
  ASSERT_TRUE(notices) << notices.error().Message();
  auto lgpl = readAsset(TW_EXPLORER_ASSET_ROOT, kLgplAsset);
  ASSERT_TRUE(lgpl);
  EXPECT_NE(lgpl->find("GNU LESSER GENERAL PUBLIC LICENSE"), std::string::npos);
  EXPECT_NE(lgpl->find("Version 2.1"), std::string::npos);
  std::istringstream ldd(Capture(std::string("ldd '") + TW_EXPLORER_BINARY + "'"));
  std::vector<std::string> linked;
  std::string line;
  while (std::getline(ldd, line)) {
    // For "libc.so.6 => /lib/libc.so.6 (0x7f…)" the path starts three characters after the arrow
    // and ends at the next space, which drops the load address. Lines without a path after an
    // arrow, such as the kernel's virtual library, are skipped.
    const size_t arrow = line.find("=> /");
    if (arrow == std::string::npos) continue;
    std::string lib = line.substr(arrow + 3);
    lib.resize(lib.find(' '));
    // Resolves symbolic links, since the name ldd prints is often a link to the versioned file.
    linked.push_back(fs::canonical(lib).string());
  }
  // Debian's files are listed under /usr; the loader may name them under /lib. One query asks for
  // both names of every library, since each start of dpkg reads its whole database.
  std::string query = "dpkg -S";
  // A path already under /usr gets a doubled prefix that matches nothing; the complaint about it
  // goes to /dev/null.
  for (const std::string& real : linked) query += " '" + real + "' '/usr" + real + "'";
  std::map<std::string, std::string> owners;  // file → package
  std::istringstream answers(Capture(query + " 2>/dev/null"));
  while (std::getline(answers, line)) {
    const size_t separator = line.find(": /");
    if (separator == std::string::npos || line.starts_with("diversion ")) continue;
    // For "libc6:amd64: /lib/x" the separator is at 11 and the first colon at 5, giving the file
    // "/lib/x" and the package "libc6". Without an architecture both positions coincide.
    owners[line.substr(separator + 2)] = line.substr(0, std::min(separator, line.find(':')));
  }
  std::set<std::string> packages;
  for (const std::string& real : linked) {
    auto owner = owners.find(real);
    if (owner == owners.end()) owner = owners.find("/usr" + real);
    if (owner == owners.end()) continue;  // a sanitizer's runtime of the test build
    packages.insert(owner->second);
  }
  // Without this, a missing ldd or dpkg would leave the loop below empty and the test would pass
  // having checked nothing.
  ASSERT_FALSE(packages.empty());
  for (const auto& p : packages) {
    // The line break makes the name match whole, so "libc6-dev" does not count as credit for
    // "libc6".
    EXPECT_NE(notices->find("Paket: " + p + "\n"), std::string::npos) << p;
  }
  // These are compiled in or shipped as fonts, so ldd cannot reveal them and they are named by
  // hand.
  for (const char* carried :
       {"libimgui-dev", "fonts-dejavu-core", "libboost1.81-dev", "nlohmann-json3-dev"}) {
    EXPECT_NE(notices->find(std::string("Paket: ") + carried + "\n"), std::string::npos) << carried;
  }
  for (const char* unused : {"libglib2.0", "libgtk-3", "libpulse"}) {
    // No line break here: a prefix also catches names with a suffix, such as "libglib2.0-0".
    EXPECT_EQ(notices->find(std::string("Paket: ") + unused), std::string::npos) << unused;
  }
}

// The order of the members matters: io comes before the guard and timers that use it, and ui comes
// last so that it is destroyed before the pages its draw callback refers to.
class LicensesPageTest : public ::testing::Test {
 protected:
  void make(std::string root) {
    pages =
        LibraryLicensesPages::create(io.get_executor(), timers, std::move(root), starter, [] {});
    // Set only after pages exists, because the callback dereferences it in each frame.
    ui.setDraw([this] { pages->draw(ImVec2(1000, 700)); });
    pages->open();
    ui.frames(2);
  }
  continuous::FakeClock clock;
  asio::io_context io;
  // Keeps io from stopping when it runs out of work, so it can be drained repeatedly.
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
  Timers timers{io.get_executor(), clock};
  FakeStarter starter;
  std::shared_ptr<LibraryLicensesPages> pages;
  HeadlessUi ui{nullptr};
};

TEST_F(LicensesPageTest, ShowsItsItemsAndTheNoticeTexts) {
  registerNativeLibraryLicenses(TW_EXPLORER_ASSET_ROOT);
  make(TW_EXPLORER_ASSET_ROOT);
  for (const char* text :
       {"Bibliotheken & Lizenzen", "Linux-Systemintegration", "Linux-Lizenzhinweise",
        "Komponenten, Copyright, Austausch und Nutzungsrechte", "Vollständige LGPL-2.1-Lizenz",
        "Weitere Softwarelizenzen", "Offizielle Projekt- und Lizenzseiten (öffnet Ihren Browser)",
        "LGPL 2.1"}) {
    EXPECT_TRUE(ui.log().hasText(text)) << text;
  }
  ui.click("license-lgpl");
  EXPECT_EQ(pages->topKind(), "notice");
  // Runs the posted read; until then the notice shows only its progress bar.
  drain(io);
  ui.frames(2);
  EXPECT_TRUE(ui.log().hasText("LGPL 2.1"));
  // The label is filled only when reading failed, so an empty one shows that the asset was found.
  EXPECT_EQ(ui.item("license-text").label, "");
  ui.click("licenses-back");
  ui.click("license-toolkit");
  EXPECT_TRUE(ui.log().hasText(std::string(kSystemPackagesLabel) + " (2)"));
}

TEST_F(LicensesPageTest, AMissingAssetShowsTheFixedText) {
  make((fs::temp_directory_path() / "tw-no-assets-here").string());
  ui.click("license-notices");
  // Checked before draining, while the read is still queued.
  EXPECT_TRUE(ui.has("license-loading")) << "the text loads after the page is shown";
  drain(io);
  ui.frames(2);
  EXPECT_EQ(ui.item("license-text").label,
            "Die mitgelieferten Lizenznachweise konnten nicht gelesen werden. Bitte den "
            "Paketstand prüfen; Online-Links ersetzen fehlende Texte nicht.");
}

TEST_F(LicensesPageTest, AFailedOpeningShowsItsMessageForFourSeconds) {
  make(TW_EXPLORER_ASSET_ROOT);
  starter.fail = true;
  ui.click("license-site-1");
  drain(io);
  ui.frames(1);
  const std::string message =
      "Der Browser konnte nicht geöffnet werden. Die Adresse ist oben angegeben; die "
      "Lizenztexte bleiben offline verfügbar.";
  EXPECT_TRUE(ui.log().hasText(message));
  // The two steps meet the limit exactly: at 3.9 s the message must still stand, at 4.0 s it must
  // be gone.
  clock.Advance(3900ms);
  ui.frame();
  EXPECT_TRUE(ui.log().hasText(message));
  clock.Advance(100ms);
  ui.frame();
  EXPECT_FALSE(ui.log().hasText(message));
  // Leaving the page before the failure is reported shows nothing.
  ui.click("license-site-2");
  // Only the licences page is open, so this empties the stack and marks the page as left before
  // the queued start runs.
  pages->back();
  drain(io);
  EXPECT_EQ(pages->message(), std::nullopt);
  // The second start was still attempted; only its message was withheld.
  EXPECT_EQ(starter.started.size(), 2u);
}

}  // namespace
}  // namespace tw_file_explorer
