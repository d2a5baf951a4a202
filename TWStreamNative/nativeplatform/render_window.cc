#include "TWStreamNative/nativeplatform/render_window.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GLFW/glfw3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

namespace nativeplatform {
namespace {

constexpr const char* kVertexShader = R"(#version 330 core
out vec2 uv;
void main() {
  vec2 corner = vec2((gl_VertexID & 1) != 0 ? 1.0 : -1.0, (gl_VertexID & 2) != 0 ? -1.0 : 1.0);
  uv = vec2(corner.x * 0.5 + 0.5, 0.5 - corner.y * 0.5);
  gl_Position = vec4(corner, 0.0, 1.0);
}
)";

// One shader for both layouts: NV12 samples Cb, Cr from one two-channel plane, I420 from two.
constexpr const char* kFragmentShader = R"(#version 330 core
in vec2 uv;
out vec4 color;
uniform sampler2D lumaPlane;
uniform sampler2D chromaPlane;
uniform sampler2D crPlane;
uniform int interleaved;
uniform mat3 toRgb;
uniform vec3 offset;
void main() {
  float y = texture(lumaPlane, uv).r;
  vec2 c = interleaved != 0 ? texture(chromaPlane, uv).rg
                            : vec2(texture(chromaPlane, uv).r, texture(crPlane, uv).r);
  color = vec4(clamp(toRgb * (vec3(y, c) - offset), 0.0, 1.0), 1.0);
}
)";

GLuint Compile(GLenum kind, const char* source) {
  GLuint shader = glCreateShader(kind);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

// Column-major Y'CbCr to R'G'B' for the matrix and range, on values normalised to 0..1.
std::array<float, 9> ConversionMatrix(ColorMatrix matrix, bool fullRange) {
  double kr = matrix == ColorMatrix::kBT709 ? 0.2126 : 0.299;
  double kb = matrix == ColorMatrix::kBT709 ? 0.0722 : 0.114;
  double kg = 1 - kr - kb;
  double ys = fullRange ? 1.0 : 255.0 / 219.0;
  double cs = fullRange ? 1.0 : 255.0 / 224.0;
  double crR = 2 * (1 - kr) * cs, cbB = 2 * (1 - kb) * cs;
  double cbG = -kb * 2 * (1 - kb) / kg * cs, crG = -kr * 2 * (1 - kr) / kg * cs;
  return {static_cast<float>(ys),
          static_cast<float>(ys),
          static_cast<float>(ys),
          0.0f,
          static_cast<float>(cbG),
          static_cast<float>(cbB),
          static_cast<float>(crR),
          static_cast<float>(crG),
          0.0f};
}

}  // namespace

// The display layer of a window: keeps the newest picture and draws it aspect-fitted on black
// as soon as it arrives.
class GlDisplayLayer : public DisplayLayer {
 public:
  explicit GlDisplayLayer(GLFWwindow* window) : window_(window) {
    glfwMakeContextCurrent(window_);
    glfwSwapInterval(0);  // the main queue must never wait for the screen's refresh
    GLuint vs = Compile(GL_VERTEX_SHADER, kVertexShader);
    GLuint fs = Compile(GL_FRAGMENT_SHADER, kFragmentShader);
    if (vs != 0 && fs != 0) {
      program_ = glCreateProgram();
      glAttachShader(program_, vs);
      glAttachShader(program_, fs);
      glLinkProgram(program_);
      GLint ok = 0;
      glGetProgramiv(program_, GL_LINK_STATUS, &ok);
      if (!ok) {
        glDeleteProgram(program_);
        program_ = 0;
      } else {
        // The planes keep their texture units for the program's life; the other uniforms change
        // with each picture, so only their places are looked up once.
        glUseProgram(program_);
        glUniform1i(glGetUniformLocation(program_, "lumaPlane"), 0);
        glUniform1i(glGetUniformLocation(program_, "chromaPlane"), 1);
        glUniform1i(glGetUniformLocation(program_, "crPlane"), 2);
        interleaved_ = glGetUniformLocation(program_, "interleaved");
        toRgb_ = glGetUniformLocation(program_, "toRgb");
        offset_ = glGetUniformLocation(program_, "offset");
      }
    }
    if (vs != 0) glDeleteShader(vs);
    if (fs != 0) glDeleteShader(fs);
    if (program_ == 0) failed_ = true;
    glGenVertexArrays(1, &vao_);
    glGenTextures(3, textures_.data());
    for (GLuint t : textures_) {
      glBindTexture(GL_TEXTURE_2D, t);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
  }

  ~GlDisplayLayer() override {
    glfwMakeContextCurrent(window_);
    glDeleteTextures(3, textures_.data());
    glDeleteVertexArrays(1, &vao_);
    if (program_ != 0) glDeleteProgram(program_);
  }

  Status RendererStatus() override {
    if (failed_) return Status::kFailed;
    return current_.image ? Status::kRendering : Status::kUnknown;
  }
  void Flush() override {
    current_ = {};
    failed_ = program_ == 0;
  }
  bool ReadyForMoreMediaData() override { return !failed_; }
  void Enqueue(const SampleBuffer& sample) override {
    current_ = sample;
    uploaded_ = false;
    Draw();
  }

  void Draw() {
    glfwMakeContextCurrent(window_);
    int fbWidth = 0, fbHeight = 0;
    glfwGetFramebufferSize(window_, &fbWidth, &fbHeight);
    glViewport(0, 0, fbWidth, fbHeight);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    const Picture* picture = current_.image.get();
    if (picture != nullptr && program_ != 0 && picture->width > 0 && picture->height > 0) {
      if (!uploaded_) Upload(*picture);
      Rect fit = AspectFitRect(picture->width, picture->height,
                               Rect{0, 0, double(fbWidth), double(fbHeight)});
      // The framebuffer's origin is its bottom left; the fitted rectangle is centred either way.
      glViewport(static_cast<GLint>(fit.x + 0.5), static_cast<GLint>(fit.y + 0.5),
                 static_cast<GLsizei>(fit.width + 0.5), static_cast<GLsizei>(fit.height + 0.5));
      glUseProgram(program_);
      for (int i = 0; i < 3; ++i) {
        glActiveTexture(GL_TEXTURE0 + i);
        glBindTexture(GL_TEXTURE_2D, textures_[i]);
      }
      glUniform1i(interleaved_, picture->layout == PixelLayout::kNV12 ? 1 : 0);
      auto m = ConversionMatrix(picture->matrix, picture->full_range);
      glUniformMatrix3fv(toRgb_, 1, GL_FALSE, m.data());
      float lumaOffset = picture->full_range ? 0.0f : 16.0f / 255.0f;
      glUniform3f(offset_, lumaOffset, 128.0f / 255.0f, 128.0f / 255.0f);
      glBindVertexArray(vao_);
      glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    glfwSwapBuffers(window_);
  }

 private:
  void UploadPlane(int index, GLint format, GLenum channels, int width, int height,
                   const uint8_t* data, ptrdiff_t strideBytes, int bytesPerPixel) {
    glActiveTexture(GL_TEXTURE0 + index);
    glBindTexture(GL_TEXTURE_2D, textures_[index]);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(strideBytes / bytesPerPixel));
    glTexImage2D(GL_TEXTURE_2D, 0, format, width, height, 0, channels, GL_UNSIGNED_BYTE, data);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  }

  void Upload(const Picture& p) {
    UploadPlane(0, GL_R8, GL_RED, p.width, p.height, p.planes[0], p.strides[0], 1);
    if (p.layout == PixelLayout::kNV12) {
      UploadPlane(1, GL_RG8, GL_RG, p.ChromaWidth(), p.ChromaHeight(), p.planes[1], p.strides[1],
                  2);
    } else {
      UploadPlane(1, GL_R8, GL_RED, p.ChromaWidth(), p.ChromaHeight(), p.planes[1], p.strides[1],
                  1);
      UploadPlane(2, GL_R8, GL_RED, p.ChromaWidth(), p.ChromaHeight(), p.planes[2], p.strides[2],
                  1);
    }
    uploaded_ = true;
  }

  GLFWwindow* window_;
  GLuint program_ = 0;
  GLint interleaved_ = -1;
  GLint toRgb_ = -1;
  GLint offset_ = -1;
  GLuint vao_ = 0;
  std::array<GLuint, 3> textures_{};
  SampleBuffer current_;
  bool uploaded_ = false;
  bool failed_ = false;
};

base::Status InitializeWindowSystem() {
  static bool initialized = false;
  if (initialized) return base::Ok();
  glfwSetErrorCallback([](int, const char* description) {
    std::fprintf(stderr, "window system: %s\n", description);
  });
  if (glfwInit() != GLFW_TRUE) return base::Fail("no display for the viewer's window");
  initialized = true;
  return base::Ok();
}

void WaitWindowEvents(double seconds) {
  if (seconds < 0) {
    glfwWaitEvents();
  } else {
    glfwWaitEventsTimeout(seconds);
  }
}

void WakeWindowEvents() { glfwPostEmptyEvent(); }

base::Result<std::unique_ptr<RenderWindow>> RenderWindow::Create(Size content,
                                                                 const std::string& title,
                                                                 const std::string& className) {
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
  glfwWindowHint(GLFW_DECORATED, GLFW_TRUE);
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, className.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, className.c_str());
  GLFWwindow* handle =
      glfwCreateWindow(static_cast<int>(content.width), static_cast<int>(content.height),
                       title.c_str(), nullptr, nullptr);
  if (handle == nullptr) return base::Fail("the viewer's window could not be made");
  auto window = std::unique_ptr<RenderWindow>(new RenderWindow());
  window->window_ = handle;
  window->layer_ = std::make_unique<GlDisplayLayer>(handle);
  glfwSetWindowUserPointer(handle, window.get());
  glfwSetWindowRefreshCallback(handle, [](GLFWwindow* w) {
    static_cast<RenderWindow*>(glfwGetWindowUserPointer(w))->Redraw();
  });
  glfwSetFramebufferSizeCallback(handle, [](GLFWwindow* w, int, int) {
    static_cast<RenderWindow*>(glfwGetWindowUserPointer(w))->Redraw();
  });
  return window;
}

RenderWindow::~RenderWindow() {
  layer_.reset();
  if (window_ != nullptr) glfwDestroyWindow(window_);
}

DisplayLayer& RenderWindow::displayLayer() { return *layer_; }

void RenderWindow::OrderFrontWithoutFocus() {
  glfwShowWindow(window_);
  layer_->Draw();
}

void RenderWindow::Hide() { glfwHideWindow(window_); }

Size RenderWindow::ContentSize() {
  int w = 0, h = 0;
  glfwGetWindowSize(window_, &w, &h);
  return {double(w), double(h)};
}

void RenderWindow::SetContentSize(Size content) {
  glfwSetWindowSize(window_, static_cast<int>(content.width), static_cast<int>(content.height));
}

Size RenderWindow::Decoration() {
  int left = 0, top = 0, right = 0, bottom = 0;
  glfwGetWindowFrameSize(window_, &left, &top, &right, &bottom);
  return {double(left + right), double(top + bottom)};
}

void RenderWindow::SetFrameTopLeft(double x, double y) {
  int left = 0, top = 0, right = 0, bottom = 0;
  glfwGetWindowFrameSize(window_, &left, &top, &right, &bottom);
  glfwSetWindowPos(window_, static_cast<int>(x) + left, static_cast<int>(y) + top);
}

std::optional<RenderWindow::ScreenInfo> RenderWindow::Screen() {
  GLFWmonitor* main = glfwGetPrimaryMonitor();
  if (main == nullptr) return std::nullopt;
  const GLFWvidmode* mainMode = glfwGetVideoMode(main);
  if (mainMode == nullptr) return std::nullopt;
  int wx = 0, wy = 0;
  glfwGetWindowPos(window_, &wx, &wy);
  GLFWmonitor* chosen = main;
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
  int mx = 0, my = 0, vx = 0, vy = 0, vw = 0, vh = 0;
  glfwGetMonitorPos(chosen, &mx, &my);
  const GLFWvidmode* mode = glfwGetVideoMode(chosen);
  glfwGetMonitorWorkarea(chosen, &vx, &vy, &vw, &vh);
  return ScreenInfo{Rect{double(mx), double(my), double(mode->width), double(mode->height)},
                    Rect{double(vx), double(vy), double(vw), double(vh)}, double(mainMode->height)};
}

void RenderWindow::Center() {
  auto screen = Screen();
  if (!screen) return;
  Size content = ContentSize();
  Size decoration = Decoration();
  const Rect& v = screen->visibleFrame;
  SetFrameTopLeft(v.x + (v.width - content.width - decoration.width) / 2,
                  v.y + (v.height - content.height - decoration.height) / 2);
}

void RenderWindow::Redraw() { layer_->Draw(); }

}  // namespace nativeplatform
