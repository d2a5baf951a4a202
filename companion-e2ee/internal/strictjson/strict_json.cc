/*
 * Walks a parsed JSON tree through small views that check the type of a value before handing it
 * on. Decode parses the whole text first, so syntax faults surface before the handler sees
 * anything; the handler then descends with ReadObject and ReadArray, and the first error ends the
 * walk and is returned.
 */
#include "companion-e2ee/internal/strictjson/strict_json.h"

#include "base/jsonrecord/tree.h"

namespace strictjson {

using jsonrecord::Tree;

base::Status Value::ReadObject(std::initializer_list<Member> members) const {
  if (!json_->is_object()) return base::Fail(ErrType);
  // Iterates over the document's members, not the listed ones, so an absent key is never noticed
  // here. A reader that requires one must check its target afterwards.
  for (const auto& [key, member_value] : json_->items()) {
    const Member* member = nullptr;
    for (const Member& candidate : members) {
      if (candidate.key == key) {
        member = &candidate;
        break;
      }
    }
    if (member == nullptr) return base::Fail(ErrUnknownKey);
    Value value(&member_value);
    base::Status status = std::visit(
        [&](const auto& target) -> base::Status {
          using Target = std::decay_t<decltype(target)>;
          if constexpr (std::is_same_v<Target, std::string*>) {
            return value.ReadString(*target);
          } else if constexpr (std::is_same_v<Target, uint64_t*>) {
            return value.ReadUnsigned(*target);
          } else {
            return target(value);
          }
        },
        member->target);
    // Targets filled before the failing member keep their new values.
    if (!status) return status;
  }
  return base::Ok();
}

base::Status Value::ReadArray(size_t max_elements, const Handler& each) const {
  if (!json_->is_array()) return base::Fail(ErrType);
  // The bound is tested before the first element is handled, so an oversized array causes no calls
  // to `each`.
  if (json_->size() > max_elements) return base::Fail(ErrTooManyElements);
  for (const Tree& element : *json_) TW_RETURN_IF_ERROR(each(Value(&element)));
  return base::Ok();
}

base::Status Value::ReadString(std::string& out) const {
  return jsonrecord::ReadValue(*json_, out, jsonrecord::Policy::kStrict);
}

base::Status Value::ReadUnsigned(uint64_t& out) const {
  return jsonrecord::ReadValue(*json_, out, jsonrecord::Policy::kStrict);
}

base::Status Decode(std::string_view text, const Handler& read) {
  TW_ASSIGN_OR_RETURN(Tree root, jsonrecord::ParseStrictTree(text));
  // The status is held back so that the tree is wiped after a failed read too.
  base::Status status = read(Value(&root));
  jsonrecord::WipeTree(root);
  return status;
}

}  // namespace strictjson
