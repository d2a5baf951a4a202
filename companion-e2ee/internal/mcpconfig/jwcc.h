#ifndef COMPANION_E2EE_INTERNAL_MCPCONFIG_JWCC_H_
#define COMPANION_E2EE_INTERNAL_MCPCONFIG_JWCC_H_

// JSON with comments and trailing commas, kept as text: the configuration files of outside tools
// are the person's, so an edit changes the bytes of the value it touches and nothing else. The
// document is parsed into value spans over its text; a patch splices the text and parses it
// again, so every step is checked against the same grammar.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonrecord/tree.h"
#include "base/result.h"

namespace mcpconfig {

inline const base::Error& ErrJwccSyntax = base::Sentinel("jwcc: malformed document");
inline const base::Error& ErrJwccDuplicate = base::Sentinel("jwcc: duplicate member name");
inline const base::Error& ErrPointer = base::Sentinel("jwcc: pointer does not resolve");
inline const base::Error& ErrPatch = base::Sentinel("jwcc: patch operation not applicable");

// Objects and arrays nest at most this deep; the parser and every walk over a value recurse.
inline constexpr size_t kMaxJwccDepth = 128;

class JwccDocument {
 public:
  // One value with its place in the text. Members of an object carry their decoded names.
  struct Node {
    enum class Kind { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };
    Kind kind = Kind::kNull;
    size_t begin = 0;  // first byte of the value
    size_t end = 0;    // one past its last byte
    std::string text;  // a string's decoded value; a number's token
    struct Item {
      std::string name;                  // members only
      size_t begin = 0;                  // the member's name, or the element's value
      size_t comma = std::string::npos;  // the comma after it, when there is one
    };
    std::vector<Item> items;
    std::vector<Node> values;  // one per item
  };

  // Parses a whole document: one value with white space and comments around it.
  static base::Result<JwccDocument> Parse(std::string text);

  // Whether the text is plain JSON: no comment and no trailing comma.
  bool standard() const { return standard_; }
  const std::string& text() const { return text_; }
  const Node& root() const { return root_; }

  // The value as standard JSON; ErrJwccDuplicate when an object at any depth names a member
  // twice once names are decoded.
  base::Result<jsonrecord::SortedTree> Decode() const;

  // The node at an RFC 6901 pointer, or null.
  const Node* Find(std::string_view pointer) const;

  // RFC 6902 "add" and "remove"; a patch is a list of such operations applied in order, and a
  // failing one leaves the document as it was before the patch.
  base::Status Add(std::string_view pointer, const jsonrecord::SortedTree& value);
  base::Status Remove(std::string_view pointer);
  base::Status ApplyPatch(const jsonrecord::SortedTree& patch);

 private:
  JwccDocument() = default;
  base::Status Replace(std::string text);

  std::string text_;
  Node root_;
  bool standard_ = true;
};

// Bytes that hold nothing but JSON white space.
bool Blank(std::string_view text);

}  // namespace mcpconfig

#endif  // COMPANION_E2EE_INTERNAL_MCPCONFIG_JWCC_H_
