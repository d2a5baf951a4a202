#ifndef TW_FILE_EXPLORER_EXPLORER_DIALOGS_H_
#define TW_FILE_EXPLORER_EXPLORER_DIALOGS_H_

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw_file_explorer/explorer_screen.h"

namespace tw_file_explorer {

// What one frame of a dialog's content did: nothing yet, or it closed with a result or none.
template <typename T>
struct DialogStep {
  bool closed = false;
  std::optional<T> result;
  static DialogStep open() { return {}; }
  static DialogStep close(std::optional<T> r = std::nullopt) { return {true, std::move(r)}; }
};

// A modal dialog whose content the window host draws each frame (window_dialogs.h).
class DialogContent {
 public:
  virtual ~DialogContent() = default;
  virtual std::string title() const = 0;
  virtual float width() const = 0;
  // Draws the content and buttons of one frame; true once the dialog closes itself.
  virtual bool drawFrame() = 0;
  // The window's own means of closing it (its close box), which gives no result.
  virtual void dismissed() = 0;
  // A click beside the dialog closes it.
  virtual bool closesOnClickBeside() const { return false; }
  // Closing is refused for now (the share dialog while busy).
  virtual bool closable() const { return true; }
};

// The transfer decision for one question of the file service.
std::string decisionTitle(std::string_view kind);
std::string decisionErrorText(std::string_view reason);
std::string choiceLabel(std::string_view word);

class TransferDecisionDialog final : public DialogContent {
 public:
  explicit TransferDecisionDialog(fileapi::Question question);
  std::string title() const override;
  float width() const override { return 480; }
  bool drawFrame() override;
  void dismissed() override { result_.reset(); }

  // The answer for a button: the action word, the name field's text and the check box.
  jsonrecord::Raw answer(const std::string& action) const;
  const std::optional<jsonrecord::Raw>& result() const { return result_; }
  bool forAll = false;
  // The name field's text holder, made at its first use.
  std::optional<std::string> name;

 private:
  std::string& nameText();
  fileapi::Question question_;
  std::optional<jsonrecord::Raw> result_;
};

// The Wormhole start dialog.
std::string wormholeTitle(std::string_view side, bool send);
// The code as the start accepts it: trimmed, lower-cased, a number and 2 to 10 words.
std::optional<std::string> acceptedWormholeCode(std::string_view text);

class WormholeStartDialog final : public DialogContent {
 public:
  WormholeStartDialog(std::string side, std::string directory, bool send, size_t count);
  std::string title() const override { return wormholeTitle(side_, send_); }
  float width() const override { return 500; }
  bool drawFrame() override;
  void dismissed() override { result_.reset(); }

  bool startEnabled() const;
  // The call's arguments as far as the dialog knows them: the code to receive with and whether
  // to verify.
  fileapi::wormholeRequest startResult() const;
  const std::optional<fileapi::wormholeRequest>& result() const { return result_; }
  std::string code;
  bool verify = false;

 private:
  std::string side_;
  std::string directory_;
  bool send_;
  size_t count_;
  bool focus_ = true;
  std::optional<fileapi::wormholeRequest> result_;
};

// The native mount dialog: answers the mount call's arguments.
class NativeMountDialog final : public DialogContent {
 public:
  NativeMountDialog(std::vector<fileapi::Share> shares, std::string name, WebDAVMountMode mode);
  std::string title() const override { return "Remote-Laufwerk einbinden"; }
  float width() const override { return 520; }
  bool drawFrame() override;
  void dismissed() override { result_.reset(); }

  bool confirmEnabled() const;
  // The answer for a press of the confirm button, or nothing while the name is blank.
  std::optional<fileapi::MountArgs> confirm() const;
  const std::optional<fileapi::MountArgs>& result() const { return result_; }
  std::string shareId;
  std::string displayName;
  bool consent = false;

 private:
  std::vector<fileapi::Share> shares_;
  WebDAVMountMode mode_;
  std::optional<fileapi::MountArgs> result_;
};

// The trash confirmation; a click beside it closes it without confirming.
class TrashDialog final : public DialogContent {
 public:
  explicit TrashDialog(TrashConfirmation c) : c_(std::move(c)) {}
  std::string title() const override { return c_.title; }
  float width() const override { return 420; }
  bool drawFrame() override;
  void dismissed() override { confirmed_ = false; }
  bool closesOnClickBeside() const override { return true; }
  bool confirmed() const { return confirmed_; }

 private:
  TrashConfirmation c_;
  bool confirmed_ = false;
};

// A Wormhole job's code and verification, from its job record.
class WormholeDetailsDialog final : public DialogContent {
 public:
  explicit WormholeDetailsDialog(TransferRow job) : job_(std::move(job)) {}
  std::string title() const override;
  float width() const override { return 520; }
  bool drawFrame() override;
  void dismissed() override {}
  bool closesOnClickBeside() const override { return true; }

 private:
  TransferRow job_;
};

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_EXPLORER_DIALOGS_H_
