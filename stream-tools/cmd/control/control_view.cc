#include "stream-tools/cmd/control/control_view.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>

#include <cstdio>

#include "base/uilayer/glfw_window.h"
#include "stream-tools/cmd/control/window_font.h"

namespace control {
namespace {

base::Status InitializeGlfw() {
  static bool initialized = false;
  if (initialized) return base::Ok();
  glfwSetErrorCallback([](int, const char* description) {
    std::fprintf(stderr, "window system: %s\n", description);
  });
  if (glfwInit() != GLFW_TRUE) return base::Fail("no display for the stream control window");
  initialized = true;
  return base::Ok();
}

std::string Label(const Control& c, const std::string& text) {
  return text + "##" + std::to_string(static_cast<int>(c.id));
}

int ChartIndex(Id id) {
  switch (id) {
    case Id::kCaptureChart:
      return 0;
    case Id::kLatencyChart:
      return 1;
    default:
      return 2;
  }
}

}  // namespace

void WakeMainLoop() { glfwPostEmptyEvent(); }

ControlView::ControlView(ControlWindow& window, TaskQueue& main)
    : window_logic_(window), main_(main) {}

base::Result<std::unique_ptr<ControlView>> ControlView::Open(ControlWindow& window,
                                                             TaskQueue& main) {
  TW_RETURN_IF_ERROR(InitializeGlfw());
  auto view = std::unique_ptr<ControlView>(new ControlView(window, main));
  uilayer::GlfwWindow::Options options;
  options.width = kWindowWidth;
  options.height = kWindowHeight;
  options.title = window.title();
  options.x11Class = kWindowClass;
  options.hidden = true;
  options.background = ImVec4(0.1f, 0.1f, 0.12f, 1.0f);
  options.notMade = "the stream control window could not be made";
  const auto setup = [](ImGuiIO& io) -> base::Status {
    IMGUI_CHECKVERSION();
    auto font = LoadWindowFont(*io.Fonts, 15.0f);
    if (!font) return base::Fail(font.error());
    ImGui::StyleColorsDark();
    return base::Ok();
  };
  TW_ASSIGN_OR_RETURN(view->gui_, uilayer::GlfwWindow::Open(options, setup));
  view->gui_->setCloseHandler([self = view.get()] {
    if (self->close_handler_) {
      self->close_handler_();
    } else {
      self->RequestQuit();
    }
  });
  return view;
}

ControlView::~ControlView() {
  if (gui_ == nullptr) return;
  // The charts' textures belong to the window's GL context, which goes with it.
  gui_->makeCurrent();
  for (Chart& chart : charts_) {
    if (chart.texture != 0) glDeleteTextures(1, &chart.texture);
  }
}

GLFWwindow* ControlView::handle() const { return gui_->handle(); }

void ControlView::Show() {
  glfwShowWindow(handle());
  glfwFocusWindow(handle());
}

void ControlView::placeControlWindow() {
  if (window_logic_.title() != "Tarnwick · Streamsteuerung") return;
  int wx = 0, wy = 0;
  glfwGetWindowPos(handle(), &wx, &wy);
  GLFWmonitor* chosen = glfwGetPrimaryMonitor();
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  for (int i = 0; i < count; ++i) {
    int mx = 0, my = 0;
    glfwGetMonitorPos(monitors[i], &mx, &my);
    const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
    if (mode != nullptr && wx >= mx && wx < mx + mode->width && wy >= my &&
        wy < my + mode->height) {
      chosen = monitors[i];
      break;
    }
  }
  if (chosen == nullptr) return;
  int vx = 0, vy = 0, vw = 0, vh = 0;
  glfwGetMonitorWorkarea(chosen, &vx, &vy, &vw, &vh);
  int left = 0, top = 0, right = 0, bottom = 0;
  glfwGetWindowFrameSize(handle(), &left, &top, &right, &bottom);
  glfwSetWindowPos(handle(), vx + 24 + left, vy + 24 + top);
}

bool ControlView::Frame(double wait_seconds) {
  if (quit_) return false;
  glfwWaitEventsTimeout(wait_seconds);
  main_.RunPending();
  if (quit_) return false;
  Draw();
  return !quit_;
}

void ControlView::Run() {
  // Hover and focus changes need a frame of their own, so the loop also wakes now and then.
  while (Frame(0.25)) {
  }
}

void ControlView::Draw() {
  gui_->beginFrame("rows", ImGuiWindowFlags_AlwaysVerticalScrollbar);
  ImGui::PushTextWrapPos(0.0f);
  RowModel& model = window_logic_.model();
  bool in_grid = false;
  int grid_column = -1;
  int last_row = 0;
  for (size_t i = 0; i < model.controls().size(); ++i) {
    Control& c = model[static_cast<Id>(i)];
    bool grid = c.place == Place::kLeft || c.place == Place::kRight;
    if (in_grid && !grid) {
      ImGui::EndTable();
      in_grid = false;
    }
    if (c.hidden) continue;
    if (grid) {
      if (!in_grid) {
        in_grid = ImGui::BeginTable("grid", 2);
        grid_column = -1;
      }
      int column = c.place == Place::kLeft ? 0 : 1;
      if (column != grid_column) {
        if (column == 0) ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(column);
        grid_column = column;
      }
    } else if (c.place == Place::kInline) {
      ImGui::SameLine();
    } else if (last_row != 0 && c.row != last_row) {
      ImGui::Spacing();
    }
    last_row = c.row;
    // A slider followed on its line by a button leaves room for it.
    float reserve = 0;
    if (i + 1 < model.controls().size()) {
      const Control& next = model[static_cast<Id>(i + 1)];
      if (next.place == Place::kInline && !next.hidden && c.kind == Kind::kSlider) {
        reserve = ImGui::CalcTextSize(next.text.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x +
                  ImGui::GetStyle().ItemSpacing.x;
      }
    }
    DrawControl(c, reserve);
  }
  if (in_grid) ImGui::EndTable();
  ImGui::PopTextWrapPos();
  gui_->presentFrame();
}

void ControlView::DrawControl(Control& c, float right_reserve) {
  const Id id = c.id;
  switch (c.kind) {
    case Kind::kText:
      if (c.wraps) {
        ImGui::TextWrapped("%s", c.text.c_str());
      } else {
        ImGui::TextUnformatted(c.text.c_str());
      }
      break;
    case Kind::kButton: {
      ImGui::BeginDisabled(!c.enabled);
      bool pressed = ImGui::Button(Label(c, c.text).c_str());
      ImGui::EndDisabled();
      if (pressed) window_logic_.OnButton(id);
      break;
    }
    case Kind::kCheck: {
      ImGui::BeginDisabled(!c.enabled);
      bool checked = c.checked;
      bool changed = ImGui::Checkbox(Label(c, c.text).c_str(), &checked);
      ImGui::EndDisabled();
      if (changed) window_logic_.OnCheck(id, checked);
      break;
    }
    case Kind::kSelect: {
      ImGui::BeginDisabled(!c.enabled);
      ImGui::SetNextItemWidth(c.place == Place::kInline ? 120.0f : -FLT_MIN);
      std::string shown = window_logic_.model().Shown(id);
      int chosen = -1;
      // Once open, the item rectangle is the popup's, so the frame's is taken beforehand.
      ImVec2 min = ImGui::GetCursorScreenPos();
      ImVec2 max(min.x + ImGui::CalcItemWidth(), min.y + ImGui::GetFrameHeight());
      bool open = ImGui::BeginCombo(Label(c, "").c_str(), shown.c_str());
      c.option_rects.clear();
      if (open) {
        for (size_t k = 0; k < c.options.size(); ++k) {
          if (ImGui::Selectable(c.options[k].c_str(), static_cast<int>(k) == c.selected)) {
            chosen = static_cast<int>(k);
          }
          ImVec2 a = ImGui::GetItemRectMin();
          ImVec2 b = ImGui::GetItemRectMax();
          c.option_rects.push_back(Rect{a.x, a.y, b.x - a.x, b.y - a.y});
        }
        ImGui::EndCombo();
      }
      ImGui::EndDisabled();
      c.rect = Rect{min.x, min.y, max.x - min.x, max.y - min.y};
      if (chosen >= 0) window_logic_.OnSelect(id, chosen);
      return;
    }
    case Kind::kSlider: {
      ImGui::BeginDisabled(!c.enabled);
      ImGui::SetNextItemWidth(right_reserve > 0 ? -right_reserve : -FLT_MIN);
      int value = c.value;
      bool changed = ImGui::SliderInt(Label(c, "").c_str(), &value, c.min, c.max, "%d");
      ImGui::EndDisabled();
      if (c.step > 1) value = (value + c.step / 2) / c.step * c.step;
      if (changed && value != c.value) window_logic_.OnSlider(id, value);
      break;
    }
    case Kind::kChart:
      DrawChart(c);
      break;
  }
  ImVec2 min = ImGui::GetItemRectMin();
  ImVec2 max = ImGui::GetItemRectMax();
  // Set after the handler ran: it may have changed the control, but not where it was drawn.
  Control& drawn = window_logic_.model()[id];
  drawn.rect = Rect{min.x, min.y, max.x - min.x, max.y - min.y};
}

void ControlView::DrawChart(Control& c) {
  int width = std::max(360, static_cast<int>(ImGui::GetContentRegionAvail().x));
  int height = 64;
  Chart& chart = charts_[ChartIndex(c.id)];
  std::vector<uint64_t> bins = c.chart != nullptr ? c.chart->bins() : std::vector<uint64_t>();
  if (!chart.valid || chart.bins != bins || chart.width != width || chart.height != height) {
    Image image = renderHistogram(width, height, bins);
    if (chart.texture == 0) glGenTextures(1, &chart.texture);
    glBindTexture(GL_TEXTURE_2D, chart.texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.rgba.data());
    chart = Chart{chart.texture, std::move(bins), width, height, true};
  }
  ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(chart.texture)),
               ImVec2(static_cast<float>(width), static_cast<float>(height)));
}

}  // namespace control
