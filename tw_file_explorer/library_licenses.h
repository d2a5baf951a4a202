#ifndef TW_FILE_EXPLORER_LIBRARY_LICENSES_H_
#define TW_FILE_EXPLORER_LIBRARY_LICENSES_H_

#include <imgui.h>

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tw_file_explorer/ui_timers.h"

namespace tw_file_explorer {

inline constexpr std::string_view kSystemNoticesAsset =
    "assets/licenses/LINUX_SYSTEM_LIBRARIES.txt";
inline constexpr std::string_view kLgplAsset = "assets/licenses/LGPL-2.1.txt";
inline constexpr std::string_view kSystemPackagesLabel =
    "Linux-Systemintegration: Dear ImGui / GLFW / X11";
inline constexpr std::string_view kFullNoticesLabel =
    "Linux-Systempakete: vollständige Copyright-Nachweise";

// One licence of the toolkit's licence list: the packages it covers and its text, laid out
// paragraph by paragraph at its line breaks.
struct LicenseEntry {
  std::vector<std::string> packages;
  std::string text;
};

// The toolkit's licence list (our stand-in for a UI toolkit's registry): sources produce their
// entries one after the other when the licence page asks, and stop once the sink declines more.
class LicenseRegistry {
 public:
  using Sink = std::function<bool(const LicenseEntry&)>;
  using Source = std::function<void(const Sink&)>;
  static LicenseRegistry& instance();
  void addSource(Source source) { sources_.push_back(std::move(source)); }
  // Every entry of every source, or the first `limit`.
  std::vector<LicenseEntry> collect(size_t limit = static_cast<size_t>(-1)) const;
  size_t sourceCount() const { return sources_.size(); }

 private:
  std::vector<Source> sources_;
};

// The folder of the program's own executable, where its assets lie.
std::string assetRoot();
base::Result<std::string> readAsset(const std::string& root, std::string_view asset);

// The full notices of the system's packages; this build carries its notices as an asset and
// gives none here.
std::optional<std::string> readPackagedLinuxNotices();

// Registers the explorer's licence entries with the toolkit's list, once.
void registerNativeLibraryLicenses(const std::string& root = assetRoot());

struct LibraryWebsite {
  std::string label;
  std::string address;
};
// The official pages that may be opened in the browser, and no other.
const std::vector<LibraryWebsite>& libraryWebsites();

// Starts a program detached from the explorer.
class ProgramStarter {
 public:
  virtual ~ProgramStarter() = default;
  virtual base::Status startDetached(const std::string& program,
                                     const std::vector<std::string>& args) = 0;
};
ProgramStarter& systemProgramStarter();
inline constexpr const char* kBrowserOpener = "/usr/bin/xdg-open";

// Opens an allow-listed address with the desktop's opener; anything else is refused with
// "Nicht freigegebene Lizenz-URL" and starts nothing.
base::Status openLibraryWebsite(std::string_view address,
                                ProgramStarter& starter = systemProgramStarter());

// The licences page "Bibliotheken & Lizenzen" and its notice pages, drawn in place of the screen
// while open, each page over the one it came from.
class LibraryLicensesPages : public std::enable_shared_from_this<LibraryLicensesPages> {
 public:
  static std::shared_ptr<LibraryLicensesPages> create(boost::asio::any_io_executor executor,
                                                      Timers& timers, std::string root,
                                                      ProgramStarter& starter,
                                                      std::function<void()> redraw);
  void open();
  bool isOpen() const { return !pages_.empty(); }
  void back();
  // Draws the top page over the window's area.
  void draw(ImVec2 size);
  // The page on top: "licenses", "notice" or "toolkit".
  std::string topKind() const;
  const std::optional<std::string>& message() const { return message_; }

 private:
  struct Page;
  LibraryLicensesPages(boost::asio::any_io_executor executor, Timers& timers, std::string root,
                       ProgramStarter& starter, std::function<void()> redraw);
  void showAsset(std::string title, std::string_view asset);
  void tapWebsite(const std::string& address);
  void showToolkit();
  void drawLicenses(Page& page);
  void drawNotice(Page& page);
  void drawToolkit(Page& page);

  boost::asio::any_io_executor executor_;
  Timers& timers_;
  std::string root_;
  ProgramStarter& starter_;
  std::function<void()> redraw_;
  std::vector<std::shared_ptr<Page>> pages_;
  std::optional<std::string> message_;
  std::shared_ptr<Timer> messageTimer_;
};

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_LIBRARY_LICENSES_H_
