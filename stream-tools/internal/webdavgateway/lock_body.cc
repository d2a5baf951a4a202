/*
 * Turns the parser's element events into one yes-or-no verdict on a LOCK body plus the owner text.
 * The listener tracks depth and the current child of the root, sets flags as it goes, and ignores
 * later events once `failed_` is set; the flags are judged only after the whole body has parsed.
 */
#include "stream-tools/internal/webdavgateway/lock_body.h"

#include "stream-tools/internal/webdavgateway/xml_text.h"

namespace webdavgateway {
namespace {

constexpr size_t kMaxOwner = 4096;

class LockListener : public XmlListener {
 public:
  void Start(std::string_view space, std::string_view local) override {
    if (failed_) return;
    if (++depth_ > kMaxBodyDepth) {
      failed_ = true;
      return;
    }
    const bool dav = space == kDav;
    if (depth_ == 1) {
      if (++roots_ > 1 || !dav || local != "lockinfo") failed_ = true;
    } else if (depth_ == 2) {
      // A child from another namespace leaves `parent_` empty, so nothing inside it can set a flag
      // or add owner text.
      parent_ = dav ? std::string(local) : "";
    } else if (depth_ == 3 && dav) {
      if (parent_ == "lockscope" && local == "exclusive") exclusive_ = true;
      if (parent_ == "lockscope" && local == "shared") shared_ = true;
      if (parent_ == "locktype" && local == "write") write_ = true;
    }
  }
  void End() override {
    if (failed_) return;
    if (depth_ == 2) parent_.clear();
    --depth_;
  }
  void Text(std::string_view text) override {
    // Depth 2 means directly inside `owner`; text of nested elements arrives at depth 3 and is
    // dropped.
    if (failed_ || depth_ != 2 || parent_ != "owner") return;
    if (info_.owner.size() + text.size() > kMaxOwner) {
      failed_ = true;
      return;
    }
    info_.owner.append(text);
  }
  // A missing scope or type shows up only here, since `Start` fails on a wrong root but not on
  // absent children.
  bool Valid() const { return !failed_ && roots_ == 1 && exclusive_ && !shared_ && write_; }
  LockInfo& info() { return info_; }

 private:
  int depth_ = 0;
  int roots_ = 0;
  bool failed_ = false;
  bool exclusive_ = false;
  bool shared_ = false;
  bool write_ = false;
  std::string parent_;  // the DAV: child of lockinfo the parser is in
  LockInfo info_;
};

}  // namespace

base::Result<LockInfo> ParseLockBody(std::string_view body) {
  LockListener listener;
  if (!ParseXmlBody(body, listener) || !listener.Valid()) {
    return base::Fail(ErrInvalidLockBody);
  }
  return std::move(listener.info());
}

}  // namespace webdavgateway
