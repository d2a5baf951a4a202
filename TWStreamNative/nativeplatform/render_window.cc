/*
 * Runs the viewer's GLFW window: it draws video with OpenGL and turns window-system events into
 * calls on the input listener. A picture goes through Enqueue to Draw, which uploads it once,
 * converts its colours in the shader, lets the overlay draw on top and swaps the buffers. The
 * callbacks registered in Create find their RenderWindow through GLFW's user pointer and send a
 * waiting key press before any later input, which keeps events in order. InitializeWindowSystem
 * must succeed before Create, and WaitWindowEvents must keep being called for events to arrive.
 */
#include "TWStreamNative/nativeplatform/render_window.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <GLFW/glfw3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "TWStreamNative/nativeplatform/toolbar_overlay.h"

namespace nativeplatform {
namespace {

// The corners come from the vertex number alone, so no vertex buffer is needed: 0 to 3 give
// (-1,1), (1,1), (-1,-1) and (1,-1), a strip that covers the viewport. The top edge gets uv.y 0
// because the first uploaded row is the picture's top row.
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

// Returns 0 on failure, which GL never uses as a shader name, so the constructor can test for it.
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
  // The shares of red and blue in luma; green takes the rest, so that the three add up to 1.
  double kr = matrix == ColorMatrix::kBT709 ? 0.2126 : 0.299;
  double kb = matrix == ColorMatrix::kBT709 ? 0.0722 : 0.114;
  double kg = 1 - kr - kb;
  // Video range keeps luma in 219 steps and chroma in 224, so both are stretched to the full
  // scale, luma by about 1.164 and chroma by about 1.138.
  double ys = fullRange ? 1.0 : 255.0 / 219.0;
  double cs = fullRange ? 1.0 : 255.0 / 224.0;
  // For BT.709 in video range crR is 2 * 0.7874 * 1.138, about 1.793, and cbB about 2.112; the
  // green terms come to about -0.213 for Cb and -0.533 for Cr.
  double crR = 2 * (1 - kr) * cs, cbB = 2 * (1 - kb) * cs;
  double cbG = -kb * 2 * (1 - kb) / kg * cs, crG = -kr * 2 * (1 - kr) / kg * cs;
  // The first three values are what Y adds to red, green and blue, the next three belong to Cb and
  // the last three to Cr. Draw passes them without transposing, so this order must stay.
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
  // GL calls act on the current context, so the window's own is made current first. If a shader
  // does not compile or the program does not link, program_ stays 0 and the layer reports failure,
  // yet Draw still clears the window and runs the overlay.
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
    // A shader still attached to the program is only marked for deletion here and goes away with
    // the program.
    if (vs != 0) glDeleteShader(vs);
    if (fs != 0) glDeleteShader(fs);
    if (program_ == 0) failed_ = true;
    // The core profile draws nothing without a bound vertex array, even though this one holds no
    // attributes.
    glGenVertexArrays(1, &vao_);
    glGenTextures(3, textures_.data());
    for (GLuint t : textures_) {
      glBindTexture(GL_TEXTURE_2D, t);
      // GL's default minifying filter reads mipmaps, which are never made here; with it the
      // textures would be incomplete and could not be sampled.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
  }

  // Needs the window to be alive, because its context must be current while the GL objects are
  // deleted.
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
  // Forgets the picture without redrawing, so the window keeps showing it until the next Draw. A
  // layer without a program stays failed after a flush.
  void Flush() override {
    current_ = {};
    failed_ = program_ == 0;
  }
  bool ReadyForMoreMediaData() override { return !failed_; }
  // Clearing uploaded_ makes Draw send the new planes to the textures. The copied sample shares
  // ownership of the picture, which keeps it for later redraws.
  void Enqueue(const SampleBuffer& sample) override {
    current_ = sample;
    uploaded_ = false;
    Draw();
  }

  // Also runs when nothing new arrived, for a resize or a refresh. Without a picture it leaves
  // black with the overlay on it.
  void Draw() {
    glfwMakeContextCurrent(window_);
    int fbWidth = 0, fbHeight = 0;
    glfwGetFramebufferSize(window_, &fbWidth, &fbHeight);
    glViewport(0, 0, fbWidth, fbHeight);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    const Picture* picture = current_.image.get();
    if (picture != nullptr && program_ != 0 && picture->width > 0 && picture->height > 0) {
      // A redraw of the same picture reuses the textures and skips the copy.
      if (!uploaded_) Upload(*picture);
      // A 1920x1080 picture in a 1280x1024 framebuffer is scaled by 2/3 to 1280x720 and starts at
      // y 152, which leaves equal bars above and below.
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
      // Taken off before the matrix is applied, so that video black (16) becomes 0, and white
      // (235) becomes 219/255 * 255/219 = 1. Chroma is centred on 128 in both ranges.
      float lumaOffset = picture->full_range ? 0.0f : 16.0f / 255.0f;
      glUniform3f(offset_, lumaOffset, 128.0f / 255.0f, 128.0f / 255.0f);
      glBindVertexArray(vao_);
      glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    if (afterVideo) {
      // The video's viewport may cover only part of the window, so it is widened again for the
      // overlay.
      glViewport(0, 0, fbWidth, fbHeight);
      afterVideo();
    }
    glfwSwapBuffers(window_);
  }

  // Draws above the video before the picture goes on screen.
  std::function<void()> afterVideo;

 private:
  void UploadPlane(int index, GLint format, GLenum channels, int width, int height,
                   const uint8_t* data, ptrdiff_t strideBytes, int bytesPerPixel) {
    glActiveTexture(GL_TEXTURE0 + index);
    glBindTexture(GL_TEXTURE_2D, textures_[index]);
    // Rows may start at any byte; GL's default would assume that they are padded to four.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // GL counts the row length in pixels, not bytes: an interleaved chroma plane with a stride of
    // 1920 bytes and 2 bytes per pixel gives 960.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(strideBytes / bytesPerPixel));
    glTexImage2D(GL_TEXTURE_2D, 0, format, width, height, 0, channels, GL_UNSIGNED_BYTE, data);
    // Back to the default, so that later uploads in this context do not inherit this plane's
    // stride.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  }

  void Upload(const Picture& p) {
    UploadPlane(0, GL_R8, GL_RED, p.width, p.height, p.planes[0], p.strides[0], 1);
    // The third texture is left as it is for NV12, since the shader reads it only when the planes
    // are separate.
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

namespace {

// The windows whose key presses may still wait for their text when an event wait returns.
std::vector<RenderWindow*>& OpenWindows() {
  // Allocated once and never freed, so a window destroyed during program exit can still take
  // itself off the list.
  static auto* windows = new std::vector<RenderWindow*>();
  return *windows;
}

// Create sets this pointer before it registers any callback, so the callbacks can use it without a
// null test.
RenderWindow* Of(GLFWwindow* w) { return static_cast<RenderWindow*>(glfwGetWindowUserPointer(w)); }

bool IsModifierKey(int key) {
  switch (key) {
    case GLFW_KEY_LEFT_SHIFT:
    case GLFW_KEY_RIGHT_SHIFT:
    case GLFW_KEY_LEFT_CONTROL:
    case GLFW_KEY_RIGHT_CONTROL:
    case GLFW_KEY_LEFT_ALT:
    case GLFW_KEY_RIGHT_ALT:
    case GLFW_KEY_LEFT_SUPER:
    case GLFW_KEY_RIGHT_SUPER:
      return true;
    default:
      return false;
  }
}

// The GLFW modifier bit of a modifier key.
int ModifierBit(int key) {
  switch (key) {
    case GLFW_KEY_LEFT_SHIFT:
    case GLFW_KEY_RIGHT_SHIFT:
      return GLFW_MOD_SHIFT;
    case GLFW_KEY_LEFT_CONTROL:
    case GLFW_KEY_RIGHT_CONTROL:
      return GLFW_MOD_CONTROL;
    case GLFW_KEY_LEFT_ALT:
    case GLFW_KEY_RIGHT_ALT:
      return GLFW_MOD_ALT;
    // Anything else counts as Super, so only keys that IsModifierKey accepts may be passed in.
    default:
      return GLFW_MOD_SUPER;
  }
}

// Picks the length by the size of the code point: U+20AC falls in the three-byte range and becomes
// E2 82 AC. Values from 0x110000 up are no Unicode characters and add nothing.
void AppendUtf8(std::string& out, unsigned int c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x110000) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

base::Status InitializeWindowSystem() {
  static bool initialized = false;
  // Only success is remembered, so a failed attempt can be repeated. The error callback is set
  // before glfwInit so that failures during initialisation are printed too.
  if (initialized) return base::Ok();
  glfwSetErrorCallback([](int, const char* description) {
    std::fprintf(stderr, "window system: %s\n", description);
  });
  if (glfwInit() != GLFW_TRUE) return base::Fail("no display for the viewer's window");
  initialized = true;
  return base::Ok();
}

// A negative time waits without limit until an event comes.
void WaitWindowEvents(double seconds) {
  if (seconds < 0) {
    glfwWaitEvents();
  } else {
    glfwWaitEventsTimeout(seconds);
  }
  // A key such as an arrow types no text, so no further callback would send its press. By now any
  // text belonging to it has arrived. Windows must not be created or destroyed by a listener
  // called from here, since that changes the list being walked.
  for (RenderWindow* w : OpenWindows()) w->FlushPendingKey();
}

// GLFW allows this from any thread, so others can use it to end a wait on the main thread.
void WakeWindowEvents() { glfwPostEmptyEvent(); }

base::Result<std::unique_ptr<RenderWindow>> RenderWindow::Create(Size content,
                                                                 const std::string& title,
                                                                 const std::string& className) {
  // GLFW keeps hints from one window to the next, so they are reset before being set.
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  // The window starts hidden and appears through ShowAndFocus or OrderFrontWithoutFocus.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
  glfwWindowHint(GLFW_DECORATED, GLFW_TRUE);
  // Lets OrderFrontWithoutFocus show the window without taking the keyboard; ShowAndFocus asks for
  // focus itself.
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
  glfwSetWindowRefreshCallback(handle, [](GLFWwindow* w) { Of(w)->Redraw(); });
  glfwSetFramebufferSizeCallback(handle, [](GLFWwindow* w, int, int) { Of(w)->Redraw(); });
  glfwSetCursorPosCallback(handle, [](GLFWwindow* w, double x, double y) {
    RenderWindow* self = Of(w);
    self->FlushPendingKey();
    // GLFW measures y down from the top, the listener up from the bottom: in a content height of
    // 600, y 100 becomes 500.
    if (self->input_ != nullptr) self->input_->MouseMoved({x, self->ContentSize().height - y});
  });
  glfwSetMouseButtonCallback(handle, [](GLFWwindow* w, int button, int action, int) {
    RenderWindow* self = Of(w);
    self->FlushPendingKey();
    // Middle and further buttons are not sent.
    if (self->input_ == nullptr ||
        (button != GLFW_MOUSE_BUTTON_LEFT && button != GLFW_MOUSE_BUTTON_RIGHT)) {
      return;
    }
    // The button callback carries no position, so it is asked for separately.
    double x = 0, y = 0;
    glfwGetCursorPos(w, &x, &y);
    self->input_->MouseButton(button == GLFW_MOUSE_BUTTON_RIGHT, action == GLFW_PRESS,
                              {x, self->ContentSize().height - y});
  });
  glfwSetScrollCallback(handle, [](GLFWwindow* w, double dx, double dy) {
    RenderWindow* self = Of(w);
    self->FlushPendingKey();
    if (self->input_ == nullptr) return;
    double x = 0, y = 0;
    glfwGetCursorPos(w, &x, &y);
    self->input_->Scroll({x, self->ContentSize().height - y}, dx, dy);
  });
  glfwSetKeyCallback(handle, [](GLFWwindow* w, int key, int, int action, int mods) {
    Of(w)->OnKey(key, action, mods);
  });
  glfwSetCharCallback(handle, [](GLFWwindow* w, unsigned int c) { Of(w)->OnChar(c); });
  glfwSetWindowFocusCallback(handle, [](GLFWwindow* w, int focused) {
    RenderWindow* self = Of(w);
    self->FlushPendingKey();
    // The window system may repeat a state (focus moving between our own windows, or leaving a
    // window that never had it); only changes count.
    bool now = focused == GLFW_TRUE;
    if (now == self->focused_) return;
    self->focused_ = now;
    // A modifier left in this list after focus is gone would be reported as held by the next
    // change of its family.
    if (!now) self->heldModifiers_.clear();
    if (self->input_ != nullptr) self->input_->FocusChanged(now);
  });
  glfwSetWindowCloseCallback(handle, [](GLFWwindow* w) {
    // GLFW has already set its close flag; it is cleared because the listener decides what closing
    // means.
    glfwSetWindowShouldClose(w, GLFW_FALSE);
    Of(w)->PerformClose();
  });
  glfwSetWindowMaximizeCallback(handle, [](GLFWwindow* w, int maximized) {
    if (maximized != GLFW_TRUE) return;
    // The zoom control switches the viewer's own full screen; the window is not left maximised.
    glfwRestoreWindow(w);
    Of(w)->PerformZoom();
  });
  glfwSetWindowPosCallback(handle, [](GLFWwindow* w, int, int) { Of(w)->NoteRestingFrame(); });
  glfwSetWindowSizeCallback(handle, [](GLFWwindow* w, int, int) { Of(w)->NoteRestingFrame(); });
  window->overlay_ = std::make_unique<ToolbarOverlay>();
  // The plain pointer is valid because the window destroys its layer, and this function with it,
  // before itself. The overlay gets both sizes since framebuffer pixels and window units differ on
  // scaled screens.
  window->layer_->afterVideo = [self = window.get()] {
    int fbWidth = 0, fbHeight = 0;
    glfwGetFramebufferSize(self->window_, &fbWidth, &fbHeight);
    self->overlay_->Draw(Size{double(fbWidth), double(fbHeight)}, self->ContentSize());
  };
  OpenWindows().push_back(window.get());
  return window;
}

// The order matters. The window leaves the list first so that WaitWindowEvents cannot reach it,
// and the overlay and layer go while the context is current and the GLFW window still exists.
RenderWindow::~RenderWindow() {
  auto& open = OpenWindows();
  open.erase(std::remove(open.begin(), open.end(), this), open.end());
  UngrabKeyboard();
  if (window_ != nullptr) glfwMakeContextCurrent(window_);
  overlay_.reset();
  layer_.reset();
  if (window_ != nullptr) glfwDestroyWindow(window_);
  if (imageCursor_ != nullptr) glfwDestroyCursor(imageCursor_);
}

void RenderWindow::SetOverlay(std::function<OverlayScene()> scene) {
  overlay_->SetScene(std::move(scene));
}

// Only a press of an ordinary key is held back, because GLFW delivers its text afterwards through
// OnChar. For Shift+A the press waits with code 0 and flags 0x20000, OnChar adds "A", and the next
// input event or the end of the event wait sends it.
void RenderWindow::OnKey(int key, int action, int mods) {
  FlushPendingKey();
  if (input_ == nullptr) return;
  std::optional<uint16_t> code = VirtualKeyCode(key);
  if (!code) return;
  if (key == GLFW_KEY_CAPS_LOCK) {
    // Each press switches the lock; the receiver hears it as one change.
    if (action == GLFW_PRESS) input_->Key({KeyEvent::Kind::kModifiersChanged, *code});
    return;
  }
  if (IsModifierKey(key)) {
    // Repeats of a held modifier change nothing for the receiver.
    if (action == GLFW_REPEAT) return;
    auto held = std::find(heldModifiers_.begin(), heldModifiers_.end(), key);
    if (action == GLFW_PRESS && held == heldModifiers_.end()) heldModifiers_.push_back(key);
    if (action == GLFW_RELEASE && held != heldModifiers_.end()) heldModifiers_.erase(held);
    // The window system reports the modifiers as they were before this key; the family of the
    // key is set while any of its keys is still held here.
    int bit = ModifierBit(key);
    int now = mods & ~bit;
    // With both Shift keys down, releasing the left one still finds the right one in the list and
    // reports 0x20000; releasing that too reports 0.
    for (int k : heldModifiers_) {
      if (ModifierBit(k) == bit) now |= bit;
    }
    input_->Key({KeyEvent::Kind::kModifiersChanged, *code, "", false, ModifierFlags(now)});
    return;
  }
  if (action == GLFW_RELEASE) {
    input_->Key({KeyEvent::Kind::kUp, *code, "", false, ModifierFlags(mods)});
    return;
  }
  // Any press that was still waiting has been sent at the top of this method, so nothing is
  // overwritten.
  pendingKey_ = KeyEvent{KeyEvent::Kind::kDown, *code, "", action == GLFW_REPEAT,
                         ModifierFlags(mods)};
}

void RenderWindow::OnChar(unsigned int codepoint) {
  // Text that arrives with no press waiting is dropped; several code points for one press are
  // joined in order.
  if (pendingKey_) AppendUtf8(pendingKey_->characters, codepoint);
}

void RenderWindow::FlushPendingKey() {
  if (!pendingKey_) return;
  KeyEvent event = std::move(*pendingKey_);
  // Cleared before the listener is called, so that a nested flush from inside it cannot send the
  // same press twice.
  pendingKey_.reset();
  if (input_ != nullptr) input_->Key(event);
}

void RenderWindow::ShowAndFocus() {
  glfwShowWindow(window_);
  glfwFocusWindow(window_);
  layer_->Draw();
}

void RenderWindow::Iconify() { glfwIconifyWindow(window_); }

bool RenderWindow::Visible() { return glfwGetWindowAttrib(window_, GLFW_VISIBLE) == GLFW_TRUE; }

bool RenderWindow::WindowVisible() {
  // An iconified window does not count as visible here, whatever GLFW's visible attribute says.
  return Visible() && glfwGetWindowAttrib(window_, GLFW_ICONIFIED) != GLFW_TRUE;
}

// Only passes the wish on, after any waiting key press; the window stays open until its owner
// acts.
void RenderWindow::PerformClose() {
  FlushPendingKey();
  if (input_ != nullptr) input_->CloseRequested();
}

void RenderWindow::PerformZoom() {
  FlushPendingKey();
  if (input_ != nullptr) input_->ZoomRequested();
}

// The content area without its decoration, in screen coordinates with y down.
Rect RenderWindow::ContentFrame() {
  int x = 0, y = 0, w = 0, h = 0;
  glfwGetWindowPos(window_, &x, &y);
  glfwGetWindowSize(window_, &w, &h);
  return {double(x), double(y), double(w), double(h)};
}

void RenderWindow::SetContentFrame(const Rect& frame) {
  glfwSetWindowPos(window_, static_cast<int>(frame.x), static_cast<int>(frame.y));
  glfwSetWindowSize(window_, static_cast<int>(frame.width), static_cast<int>(frame.height));
}

// Keeps the last ordinary position and size for going back to. usingRemoteFullscreen must be set
// before the window is enlarged, or the full-screen frame would be recorded as the resting one.
void RenderWindow::NoteRestingFrame() {
  if (usingRemoteFullscreen || glfwGetWindowAttrib(window_, GLFW_MAXIMIZED) == GLFW_TRUE) return;
  restingFrame_ = ContentFrame();
}

Rect RenderWindow::RestingFrame() { return restingFrame_.value_or(ContentFrame()); }

bool RenderWindow::Decorated() {
  return glfwGetWindowAttrib(window_, GLFW_DECORATED) == GLFW_TRUE;
}

void RenderWindow::SetDecorated(bool decorated) {
  glfwSetWindowAttrib(window_, GLFW_DECORATED, decorated ? GLFW_TRUE : GLFW_FALSE);
}

std::vector<Rect> RenderWindow::VisibleScreenFrames() {
  std::vector<Rect> frames;
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  for (int i = 0; i < count; ++i) {
    int x = 0, y = 0, w = 0, h = 0;
    glfwGetMonitorWorkarea(monitors[i], &x, &y, &w, &h);
    frames.push_back({double(x), double(y), double(w), double(h)});
  }
  return frames;
}

// The pointer may lie outside the content: 10 units above a content height of 600 gives y 610.
std::optional<Point> RenderWindow::PointerInSurface() {
  double x = 0, y = 0;
  glfwGetCursorPos(window_, &x, &y);
  return Point{x, ContentSize().height - y};
}

double RenderWindow::BackingScale() {
  float x = 1, y = 1;
  glfwGetWindowContentScale(window_, &x, &y);
  return x;
}

void RenderWindow::SetArrowCursor() { glfwSetCursor(window_, nullptr); }

void RenderWindow::SetImageCursor(uint64_t generation, int width, int height,
                                  std::span<const uint8_t> rgba, int hotX, int hotY) {
  // The generation stands for the image, so a repeated one reuses the cursor without looking at
  // the pixels. A changed image needs a new generation to be seen.
  if (imageCursor_ == nullptr || generation != imageCursorGeneration_) {
    // Four bytes per pixel, so a 32x32 image must bring 4096 bytes; with any other size the
    // present cursor stays.
    if (rgba.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) return;
    std::vector<unsigned char> pixels(rgba.begin(), rgba.end());
    GLFWimage image{width, height, pixels.data()};
    GLFWcursor* made = glfwCreateCursor(&image, hotX, hotY);
    if (made == nullptr) return;
    // The new cursor is set before the old one is destroyed, because GLFW puts the default arrow
    // back on a window whose cursor is destroyed.
    glfwSetCursor(window_, made);
    if (imageCursor_ != nullptr) glfwDestroyCursor(imageCursor_);
    imageCursor_ = made;
    imageCursorGeneration_ = generation;
    return;
  }
  // Needed even for a known image, since SetArrowCursor may have replaced it in the meantime.
  glfwSetCursor(window_, imageCursor_);
}

// This sets a mode and does not count: one UnhideCursor undoes any number of calls. The pointer is
// hidden over this window only and can still leave it.
void RenderWindow::HideCursor() { glfwSetInputMode(window_, GLFW_CURSOR, GLFW_CURSOR_HIDDEN); }
void RenderWindow::UnhideCursor() { glfwSetInputMode(window_, GLFW_CURSOR, GLFW_CURSOR_NORMAL); }

DisplayLayer& RenderWindow::displayLayer() { return *layer_; }

void RenderWindow::OrderFrontWithoutFocus() {
  glfwShowWindow(window_);
  layer_->Draw();
  // The window system may place the window when it is shown, so the frame is noted after that.
  NoteRestingFrame();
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

// GLFW positions the content area, so the left and top borders are added: a frame at (100, 50)
// with a border of 1 and a title bar of 30 puts the content at (101, 80).
void RenderWindow::SetFrameTopLeft(double x, double y) {
  int left = 0, top = 0, right = 0, bottom = 0;
  glfwGetWindowFrameSize(window_, &left, &top, &right, &bottom);
  glfwSetWindowPos(window_, static_cast<int>(x) + left, static_cast<int>(y) + top);
}

// Chooses the monitor that holds the content's top left corner, or the primary one if none does.
// The last field is the primary monitor's height, whichever monitor was chosen.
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
    // The right and bottom edges are excluded, so with two monitors 1920 wide side by side a
    // corner at x 1920 belongs to the second.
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
  // Centres the decorated frame in the work area: 1920 wide, with content of 960 and borders of 2,
  // gives x 479. A window larger than the area gets an offset before its start.
  SetFrameTopLeft(v.x + (v.width - content.width - decoration.width) / 2,
                  v.y + (v.height - content.height - decoration.height) / 2);
}

// Answers resizes and refreshes with the kept picture, so the window is repainted even while no
// new video arrives.
void RenderWindow::Redraw() { layer_->Draw(); }

}  // namespace nativeplatform
