/*
 * Reads a PROPFIND body into the kind of request and the property names it lists.
 * ParsePropfindBody feeds the XML to a listener that tracks the nesting depth: the root is level
 * 1, the choice level 2 and the property names level 3. A broken rule sets a flag that makes the
 * listener skip all later events, and the parser then returns ErrInvalidPropfind.
 */
#include "stream-tools/internal/webdavgateway/propfind_body.h"

#include "stream-tools/internal/webdavgateway/xml_text.h"

namespace webdavgateway {
namespace {

// A property list larger than this is not a request a WebDAV client makes.
constexpr size_t kMaxProps = 256;

class PropfindListener : public XmlListener {
 public:
  void Start(std::string_view space, std::string_view local) override {
    if (failed_) return;
    ++depth_;
    if (depth_ > kMaxBodyDepth) {
      failed_ = true;
      return;
    }
    bool dav = space == kDav;
    if (depth_ == 1) {
      if (!dav || local != "propfind") failed_ = true;
      saw_root_ = true;
      return;
    }
    if (depth_ == 2) {
      if (!dav) return;  // unknown extension elements are ignored
      if (local == "allprop" || local == "propname" || local == "prop") {
        // allprop, propname and prop exclude one another, so a second one, even a repeat, makes
        // the body invalid.
        if (saw_choice_) {
          failed_ = true;
          return;
        }
        saw_choice_ = true;
        if (local == "allprop") body_.kind = PropfindBody::Kind::kAllProp;
        if (local == "propname") body_.kind = PropfindBody::Kind::kPropName;
        if (local == "prop") {
          body_.kind = PropfindBody::Kind::kProp;
          in_prop_ = true;
        }
      }
      return;
    }
    // Only direct children of prop are names; anything nested deeper is passed over.
    if (depth_ == 3 && in_prop_) {
      if (body_.props.size() >= kMaxProps) {
        failed_ = true;
        return;
      }
      body_.props.push_back({std::string(space), std::string(local)});
    }
  }
  void End() override {
    if (failed_) return;
    // Leaving level 2 ends the prop element, so children of a later sibling are not taken for
    // properties.
    if (depth_ == 2) in_prop_ = false;
    --depth_;
  }
  bool Valid() const { return !failed_ && saw_root_; }
  bool saw_choice() const { return saw_choice_; }
  PropfindBody& body() { return body_; }

 private:
  int depth_ = 0;
  bool failed_ = false;
  bool saw_root_ = false;
  bool saw_choice_ = false;
  bool in_prop_ = false;
  PropfindBody body_;
};

}  // namespace

base::Result<PropfindBody> ParsePropfindBody(std::string_view body) {
  bool blank = true;
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') blank = false;
  }
  if (blank) return PropfindBody{};
  PropfindListener listener;
  if (!ParseXmlBody(body, listener) || !listener.Valid()) {
    return base::Fail(ErrInvalidPropfind);
  }
  // A propfind root holding only unknown elements is treated like a blank body.
  if (!listener.saw_choice()) return PropfindBody{};
  return std::move(listener.body());
}

}  // namespace webdavgateway
