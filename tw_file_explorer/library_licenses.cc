/*
 * Shows the licence pages and opens the project sites they list. The pages form a stack: rows on
 * the licences page push a notice or toolkit page, back() pops one, and draw() renders just the
 * top. Notice texts and browser starts are posted to the executor, so a frame does not wait for
 * them, and their handlers change the page state without a lock. That executor therefore has to
 * run on the thread that draws. The toolkit page is filled from the process-wide registry, whose
 * sources must be registered before it is opened.
 */
#include "tw_file_explorer/library_licenses.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/uilayer/ui_layer.h"
#include "tw_file_explorer/explorer_icons.h"
#include "tw_file_explorer/explorer_theme.h"

// Handed to posix_spawn so that the started program inherits the environment, for example the
// DISPLAY that a browser needs.
extern char** environ;

namespace tw_file_explorer {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kUnreadable =
    "Die mitgelieferten Lizenznachweise konnten nicht gelesen werden. Bitte den Paketstand "
    "prüfen; Online-Links ersetzen fehlende Texte nicht.";
constexpr std::string_view kBrowserFailed =
    "Der Browser konnte nicht geöffnet werden. Die Adresse ist oben angegeben; die Lizenztexte "
    "bleiben offline verfügbar.";

// The opener runs in a grandchild that nothing waits for, so it outlives neither as a zombie
// nor as the explorer's child.
class SystemStarter final : public ProgramStarter {
 public:
  // Forks a short-lived child that spawns the program and exits at once, then reaps that child.
  // Success means the spawn worked; what the program does afterwards, including its own exit code,
  // is not reported.
  base::Status startDetached(const std::string& program,
                             const std::vector<std::string>& args) override {
    // posix_spawn does not search PATH, so the program has to be given as a path. Checking here
    // gives an error that names it.
    if (access(program.c_str(), X_OK) != 0) {
      return base::Fail("the program " + program + " cannot be started");
    }
    // Built before the fork, so the child has no list to allocate. The pointers borrow from
    // program and args, which outlive this call, and the closing null marks the end of the list.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) return base::Fail("the program could not be started");
    if (child == 0) {
      // A new session cuts the program off from the explorer's terminal and the signals sent to
      // its process group.
      setsid();
      pid_t grandchild = 0;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // All three standard streams go to /dev/null. The explorer may itself be attached to an
      // owner through standard input and output, and the program's output must not mix into that.
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      const int rc = posix_spawn(&grandchild, argv[0], &actions, nullptr, argv.data(), environ);
      // _exit skips the exit handlers and stream buffers copied from the explorer, which would
      // otherwise run or flush a second time. The code carries the spawn's result to the parent.
      _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR just waits again.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return base::Fail("the program could not be started");
    }
    return base::Ok();
  }
};

// Splits at line breaks and keeps blank lines as empty paragraphs: "a\n\nb\n" gives "a", "" and
// "b", the final break adding nothing.
std::vector<std::string> Paragraphs(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace

LicenseRegistry& LicenseRegistry::instance() {
  static LicenseRegistry registry;
  return registry;
}

std::vector<LicenseEntry> LicenseRegistry::collect(size_t limit) const {
  std::vector<LicenseEntry> out;
  for (const auto& source : sources_) {
    // Stops before asking a further source once the list is full; with a limit of 0 no source is
    // asked at all.
    if (out.size() >= limit) break;
    source([&](const LicenseEntry& e) {
      // Holds the limit even for a source that goes on after being declined.
      if (out.size() >= limit) return false;
      out.push_back(e);
      // Declines along with the entry that fills the list, so the source need not read its next
      // text. With a limit of 1, the first entry is stored and 1 < 1 already answers false.
      return out.size() < limit;
    });
  }
  return out;
}

std::string assetRoot() {
  char buffer[4096];
  // readlink adds no terminating null, so the path is built from the returned length. A program at
  // /opt/app/explorer gives /opt/app; a failed call falls back to the current directory.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  std::string path(buffer, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

base::Result<std::string> readAsset(const std::string& root, std::string_view asset) {
  std::ifstream in(root + "/" + std::string(asset), std::ios::binary);
  if (!in) return base::Fail("licence asset could not be read");
  std::ostringstream out;
  // An empty file succeeds with an empty text: inserting nothing only marks the output stream as
  // failed, and that state is not consulted.
  out << in.rdbuf();
  if (in.bad()) return base::Fail("licence asset could not be read");
  return out.str();
}

std::optional<std::string> readPackagedLinuxNotices() { return std::nullopt; }

// The root of the first call stays in force, because later calls return before looking at theirs.
void registerNativeLibraryLicenses(const std::string& root) {
  static bool registered = false;
  if (registered) return;
  registered = true;
  // Nothing is read at registration. The source keeps its own copy of root and reads the files
  // anew on each collect().
  LicenseRegistry::instance().addSource([root](const LicenseRegistry::Sink& sink) {
    const std::vector<std::string> packages{std::string(kSystemPackagesLabel)};
    for (std::string_view asset : {kSystemNoticesAsset, kLgplAsset}) {
      auto text = readAsset(root, asset);
      // An unreadable asset still yields its entry, with the fixed message as text, so the list
      // does not silently shrink.
      if (!sink({packages, text ? *text : std::string(kUnreadable)})) return;
    }
    if (auto full = readPackagedLinuxNotices()) sink({{std::string(kFullNoticesLabel)}, *full});
  });
}

// The order matters: the page derives its row ids from the index, so the first site is
// "license-site-0".
const std::vector<LibraryWebsite>& libraryWebsites() {
  static const std::vector<LibraryWebsite> sites{
      {"Dear ImGui", "https://github.com/ocornut/imgui"},
      {"GLFW", "https://www.glfw.org/"},
      {"DejaVu-Schriften", "https://dejavu-fonts.github.io/"},
      {"LGPL 2.1", "https://www.gnu.org/licenses/old-licenses/lgpl-2.1.html"},
  };
  return sites;
}

ProgramStarter& systemProgramStarter() {
  static SystemStarter starter;
  return starter;
}

base::Status openLibraryWebsite(std::string_view address, ProgramStarter& starter) {
  for (const auto& site : libraryWebsites()) {
    // The comparison is exact, with no prefix match or normalising, and the list's own string is
    // what reaches the opener.
    if (site.address == address) return starter.startDetached(kBrowserOpener, {site.address});
  }
  return base::Fail("Nicht freigegebene Lizenz-URL");
}

// The state of one page on the stack; kind decides which of the other fields are used. Pages are
// shared so that a posted handler can still finish with one that was closed in the meantime.
struct LibraryLicensesPages::Page {
  // One package label of the toolkit page with the paragraphs of each entry it covers.
  struct Group {
    std::string label;
    std::string header;
    std::vector<std::vector<std::string>> entries;
  };
  std::string kind;
  std::string title;
  bool loading = false;
  std::optional<std::string> text;
  bool failed = false;
  // Set by back(), so that a browser start still pending can tell that its page was left.
  bool gone = false;
  std::vector<Group> groups;
};

std::shared_ptr<LibraryLicensesPages> LibraryLicensesPages::create(asio::any_io_executor executor,
                                                                   Timers& timers, std::string root,
                                                                   ProgramStarter& starter,
                                                                   std::function<void()> redraw) {
  return std::shared_ptr<LibraryLicensesPages>(new LibraryLicensesPages(
      std::move(executor), timers, std::move(root), starter, std::move(redraw)));
}

LibraryLicensesPages::LibraryLicensesPages(asio::any_io_executor executor, Timers& timers,
                                           std::string root, ProgramStarter& starter,
                                           std::function<void()> redraw)
    : executor_(std::move(executor)),
      timers_(timers),
      root_(std::move(root)),
      starter_(starter),
      redraw_(std::move(redraw)) {}

void LibraryLicensesPages::open() {
  auto page = std::make_shared<Page>();
  page->kind = "licenses";
  page->title = "Bibliotheken & Lizenzen";
  pages_.push_back(page);
  if (redraw_) redraw_();
}

// Closes the top page; on an empty stack it does nothing. The browser message belongs to the
// licences page, so it survives a return there from a notice but is dropped, with its timer, when
// the licences page itself closes.
void LibraryLicensesPages::back() {
  if (pages_.empty()) return;
  pages_.back()->gone = true;
  pages_.pop_back();
  if (pages_.empty() || pages_.back()->kind != "licenses") {
    message_.reset();
    if (messageTimer_) messageTimer_->cancel();
  }
  if (redraw_) redraw_();
}

std::string LibraryLicensesPages::topKind() const {
  return pages_.empty() ? std::string() : pages_.back()->kind;
}

// Pushes the page in its loading state first and posts the read. The asset name is copied into the
// handler because a view might not last until it runs.
void LibraryLicensesPages::showAsset(std::string title, std::string_view asset) {
  auto page = std::make_shared<Page>();
  page->kind = "notice";
  page->title = std::move(title);
  page->loading = true;
  pages_.push_back(page);
  // The text loads after this frame; meanwhile the page shows its progress indicator.
  asio::post(executor_, [self = shared_from_this(), page, asset = std::string(asset)] {
    // No check for a closed page is needed: the captured pointer keeps it alive, and its text is
    // then just never drawn.
    auto text = readAsset(self->root_, asset);
    page->loading = false;
    page->failed = !text;
    page->text = text ? std::move(*text) : std::string(kUnreadable);
    if (self->redraw_) self->redraw_();
  });
}

// Needs an open page, which holds because the tap comes from a row being drawn. The page is
// remembered so that a failure is reported only while it is still on the stack.
void LibraryLicensesPages::tapWebsite(const std::string& address) {
  auto page = pages_.back();
  asio::post(executor_, [self = shared_from_this(), page, address] {
    auto opened = openLibraryWebsite(address, self->starter_);
    if (opened || page->gone) return;
    self->message_ = std::string(kBrowserFailed);
    // Without this, the timer of an earlier failure would clear the newer message: after failures
    // at 0 s and 3 s it would vanish at 4 s instead of 7 s.
    if (self->messageTimer_) self->messageTimer_->cancel();
    // A weak pointer, so a pending timer does not keep the pages alive.
    std::weak_ptr<LibraryLicensesPages> weak = self;
    self->messageTimer_ = self->timers_.start(std::chrono::seconds(4), [weak] {
      if (auto s = weak.lock()) {
        s->message_.reset();
        if (s->redraw_) s->redraw_();
      }
    });
    if (self->redraw_) self->redraw_();
  });
}

void LibraryLicensesPages::draw(ImVec2 size) {
  if (pages_.empty()) return;
  // A copy of the pointer, since a row clicked below pushes onto pages_ and may move its elements
  // while this page is still being drawn.
  auto page = pages_.back();
  ImGui::BeginChild(uilayer::Key("", "licenses-page").c_str(), size, false);
  if (uilayer::Button("licenses-back", "← Zurück")) {
    // ImGui requires an EndChild for each BeginChild, so the child is closed before leaving early.
    // Returning at once keeps the popped page from being drawn further.
    ImGui::EndChild();
    back();
    return;
  }
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  uilayer::TextIn(uilayer::fonts().large, page->title);
  ImGui::Separator();
  // A child of its own for the content, so the back button and title stay put while the text
  // scrolls.
  ImGui::BeginChild(uilayer::Key("", "licenses-scroll").c_str(), ImVec2(0, 0), false);
  if (page->kind == "licenses") {
    drawLicenses(*page);
  } else if (page->kind == "notice") {
    drawNotice(*page);
  } else {
    drawToolkit(*page);
  }
  ImGui::EndChild();
  ImGui::EndChild();
}

void LibraryLicensesPages::drawLicenses(Page&) {
  const ExplorerTheme& t = ExplorerColors::of().theme();
  uilayer::TextIn(uilayer::fonts().bold, "Linux-Systemintegration", uilayer::Rgb(t.accent));
  uilayer::TextWrapped(
      "Unter Linux verwendet Tarnwick vorhandene, dynamisch geladene Systembibliotheken: GLFW "
      "mit den X11-Bibliotheken und OpenGL für Fenster, Eingabe und Darstellung, libsodium für "
      "Zufallszahlen und Schlüssel sowie die GNU-C-Bibliothek und die C++-Laufzeit; die "
      "Oberfläche zeichnet das mitgebaute Dear ImGui mit den DejaVu-Schriften, Boost und "
      "nlohmann::json sind als Quelltext eingebunden. Diese Linux-Hinweise können auch auf Mac "
      "und Windows gelesen werden; sie behaupten dort keine Verwendung dieser Bibliotheken. Die "
      "Oberfläche und der gemeinsame Dateidienst stehen deshalb nicht unter der LGPL.");
  ImGui::Spacing();
  uilayer::TextWrapped(
      "Die Bibliotheken dürfen durch schnittstellenkompatible Versionen ersetzt werden. Die "
      "LGPL-Erlaubnis für Änderungen zum eigenen Gebrauch und Reverse Engineering zum Debugging "
      "solcher Änderungen bleibt erhalten. Die vollständigen Bedingungen und Copyright-Hinweise "
      "finden Sie unten – auch ohne Internet.");
  ImGui::Spacing();
  // The selectable carries only an id and provides the clickable area; title and subtitle are
  // painted over it. That allows two lines in one row: 42 pixels high with a subtitle at offset
  // 22, otherwise 24.
  auto item = [&](const std::string& id, const std::string& title, const std::string& subtitle) {
    const bool pressed = ImGui::Selectable(uilayer::Key("", id).c_str(), false, 0,
                                           ImVec2(0, subtitle.empty() ? 24 : 42));
    uilayer::Record(id, title, true, subtitle);
    // Refers to the last submitted item, so it has to be read before another widget follows.
    const ImVec2 at = ImGui::GetItemRectMin();
    ImDrawList* d = ImGui::GetWindowDrawList();
    d->AddText(ImVec2(at.x + 6, at.y + 3), uilayer::Rgb(t.bodyText), title.c_str());
    if (!subtitle.empty()) {
      d->AddText(ImVec2(at.x + 6, at.y + 22), uilayer::Rgb(t.muted), subtitle.c_str());
    }
    return pressed;
  };
  if (item("license-notices", "Linux-Lizenzhinweise",
           "Komponenten, Copyright, Austausch und Nutzungsrechte")) {
    showAsset("Linux-Lizenzhinweise", kSystemNoticesAsset);
  }
  if (item("license-lgpl", "Vollständige LGPL-2.1-Lizenz", "")) {
    showAsset("LGPL 2.1", kLgplAsset);
  }
  if (item("license-toolkit", "Weitere Softwarelizenzen",
           "Dear ImGui, C++ und die mit ihnen gesammelten Komponenten")) {
    showToolkit();
  }
  ImGui::Separator();
  uilayer::TextColored(uilayer::Rgb(t.muted),
                       "Offizielle Projekt- und Lizenzseiten (öffnet Ihren Browser)");
  for (size_t i = 0; i < libraryWebsites().size(); ++i) {
    const auto& site = libraryWebsites()[i];
    if (item("license-site-" + std::to_string(i), site.label, site.address)) {
      tapWebsite(site.address);
    }
  }
  if (message_) {
    ImGui::Spacing();
    uilayer::TextColored(uilayer::Rgb(t.error), *message_);
  }
}

void LibraryLicensesPages::drawNotice(Page& page) {
  if (page.loading) {
    // A negative fraction that changes with time makes ImGui draw a moving bar without a known
    // end.
    ImGui::ProgressBar(-1.0f * static_cast<float>(ImGui::GetTime()), ImVec2(-1, 6), "");
    uilayer::Record("license-loading", "", true);
    return;
  }
  // Has a value here, because the handler that ends loading also sets the text, on failure too.
  std::string& shown = *page.text;
  // ImGui wants a writable buffer and its size including the terminating null, hence the + 1; the
  // read-only flag keeps the text unchanged while it can still be selected and copied.
  ImGui::InputTextMultiline(uilayer::Key("", "license-text").c_str(), shown.data(),
                            shown.size() + 1, ImVec2(-1, -1), ImGuiInputTextFlags_ReadOnly);
  uilayer::Record("license-text", page.failed ? std::string(kUnreadable) : std::string(), true);
  if (page.failed) uilayer::log().addText(kUnreadable);
}

// The registry's sources read their texts from disk, so the page gathers them once when it opens
// rather than in every frame it is drawn.
void LibraryLicensesPages::showToolkit() {
  auto page = std::make_shared<Page>();
  page->kind = "toolkit";
  page->title = "Softwarelizenzen";
  // Grouped by package label, in the order the labels first appear.
  for (const auto& e : LicenseRegistry::instance().collect()) {
    const auto paragraphs = Paragraphs(e.text);
    for (const auto& p : e.packages) {
      // An entry covering several packages is filed under each of their labels.
      auto it = std::find_if(page->groups.begin(), page->groups.end(),
                             [&](const Page::Group& g) { return g.label == p; });
      if (it == page->groups.end()) {
        page->groups.push_back({p, {}, {}});
        it = page->groups.end() - 1;
      }
      it->entries.push_back(paragraphs);
    }
  }
  // Built last, when the counts are final: two entries under one label give "label (2)".
  for (auto& g : page->groups) g.header = g.label + " (" + std::to_string(g.entries.size()) + ")";
  pages_.push_back(page);
}

void LibraryLicensesPages::drawToolkit(Page& page) {
  for (size_t g = 0; g < page.groups.size(); ++g) {
    const auto& group = page.groups[g];
    const std::string id = "license-package-" + std::to_string(g);
    uilayer::log().addText(group.header);
    // The id comes from the index, and the header is only its visible part.
    if (ImGui::CollapsingHeader(uilayer::Key(group.header, id).c_str())) {
      for (const auto& paragraphs : group.entries) {
        for (const auto& paragraph : paragraphs) {
          ImGui::PushTextWrapPos(0);
          // Printed literally, so a percent sign in a licence is not taken for a format.
          ImGui::TextUnformatted(paragraph.c_str());
          ImGui::PopTextWrapPos();
        }
        ImGui::Separator();
      }
    }
    uilayer::Record(id, group.label, true, std::to_string(group.entries.size()));
  }
}

}  // namespace tw_file_explorer
