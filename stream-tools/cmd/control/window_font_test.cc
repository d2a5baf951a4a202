#include "stream-tools/cmd/control/window_font.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "stream-tools/cmd/control/control_window.h"

namespace control {
namespace {

// Every quoted text of the files that make the window's texts, as it stands in the source.
std::vector<std::string> SourceTexts(const std::string& file) {
  const char* root = std::getenv("TW_SOURCE_DIR");
  std::ifstream in(std::string(root != nullptr ? root : ".") + "/stream-tools/cmd/control/" + file);
  std::stringstream source;
  source << in.rdbuf();
  std::string text = source.str();
  std::vector<std::string> out;
  std::regex literal(R"re("((?:[^"\\\n]|\\.)*)")re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), literal);
       it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

TEST(WindowFontTest, EveryGlyphOfTheWindowTextsIsInTheAtlas) {
  IMGUI_CHECKVERSION();
  ImGuiContext* context = ImGui::CreateContext();
  auto font = LoadWindowFont(*ImGui::GetIO().Fonts, 15.0f);
  ASSERT_TRUE(font) << font.error().Message();

  std::vector<std::string> texts;
  // The window shows the controller's records and the lab launchers' failures as they come.
  for (auto [file, least] : {std::pair{"control_window.cc", 40u}, std::pair{"controller.cc", 40u},
                             std::pair{"file_explorer.cc", 10u}, std::pair{"lab_damage.cc", 5u}}) {
    auto found = SourceTexts(file);
    ASSERT_GT(found.size(), least) << file;
    texts.insert(texts.end(), found.begin(), found.end());
  }
  // And what a built window shows, in both modes.
  for (auto args : {std::vector<std::string>{"-attached-stdio", "-initial-codec", "vp9",
                                             "-initial-capture", "native-dxgi"},
                    std::vector<std::string>{"-receiver", "/r", "-native-view", "/v", "-token",
                                             "0123456789abcdef"}}) {
    base::StringWriter err;
    auto start = std::get<StartState>(ParseStart(args, {}, err));
    base::StringWriter out;
    attachedControl channel(out);
    controller ctrl(ControllerConfigFor(start, start.attached ? &channel : nullptr));
    TaskQueue main, tasks;
    ControlWindow window(start, ctrl, main, tasks, {});
    for (const Control& c : window.model().controls()) {
      texts.push_back(c.text);
      texts.insert(texts.end(), c.options.begin(), c.options.end());
    }
  }
  texts.push_back(kNoSelection);

  std::set<char32_t> missing;
  size_t checked = 0;
  for (const std::string& text : texts) {
    for (char32_t c : CodePoints(text)) {
      if (c < 0x20) continue;
      ++checked;
      if ((*font)->FindGlyphNoFallback(static_cast<ImWchar>(c)) == nullptr) missing.insert(c);
    }
  }
  EXPECT_GT(checked, 5000u);
  std::string names;
  for (char32_t c : missing) names += " U+" + std::to_string(static_cast<uint32_t>(c));
  EXPECT_TRUE(missing.empty()) << "missing:" << names;
  for (char32_t c : {U'–', U'…', U'→', U'−', U'·', U'ä', U'ß', U'±'}) {
    EXPECT_NE((*font)->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr);
  }
  EXPECT_EQ((*font)->FindGlyphNoFallback(static_cast<ImWchar>(0x2014)), nullptr)
      << "only the ranges the texts need are loaded";
  ImGui::DestroyContext(context);
}

TEST(WindowFontTest, CodePointsOfUtf8) {
  EXPECT_EQ(CodePoints("a·–"), (std::vector<char32_t>{U'a', 0xB7, 0x2013}));
  EXPECT_EQ(CodePoints("\xC3"), (std::vector<char32_t>{0xFFFD}));
  EXPECT_EQ(CodePoints("\xE2\x80x"), (std::vector<char32_t>{0xFFFD, 0xFFFD, U'x'}));
}

}  // namespace
}  // namespace control
