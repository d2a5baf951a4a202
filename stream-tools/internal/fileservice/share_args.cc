#include "stream-tools/internal/fileservice/share_args.h"

#include <algorithm>

#include "base/declaration_list.h"
#include "base/encoding.h"
#include "base/jsonrecord/tree.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/writefs/errors.h"

namespace fileservice {
namespace {

bool FoldedEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

template <typename T>
base::Result<T> ReadLenientTree(const Json& tree, const base::Error& refused) {
  T out;
  if (tree.is_null()) return out;
  if (!tree.is_object() || !jsonrecord::ReadTree(tree, out, jsonrecord::Policy::kLenient)) {
    return base::Fail(refused);
  }
  return out;
}

template <typename T>
base::Result<T> DecodeLenient(std::string_view text, size_t limit, const base::Error& refused) {
  if (text.size() > limit) return base::Fail(refused);
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return T{};
  base::Result<Json> tree = DecodeFirstValue(text);
  if (!tree) return base::Fail(refused);
  return ReadLenientTree<T>(*tree, refused);
}

// At least the length of the compact text of `value`, found without writing it: a string's
// every byte may take an escape of six, a number at most 32 characters. Stops counting past
// `limit`.
size_t CompactTextBound(const Json& value, size_t limit) {
  constexpr size_t kNumberBound = 32;
  auto text = [](size_t bytes) { return 6 * bytes + 2; };
  if (value.is_string()) return text(value.get_ref<const std::string&>().size());
  if (!value.is_structured()) return kNumberBound;
  size_t size = 2;
  for (auto it = value.begin(); it != value.end() && size <= limit; ++it) {
    if (value.is_object()) size += text(it.key().size()) + 1;
    size += CompactTextBound(*it, limit) + 1;
  }
  return size;
}

template <jsonrecord::Record... Records>
bool DeclaredByAny(std::string_view name) {
  bool known = false;
  (base::ApplyDeclarations(
       [&](const auto&... member) { known = known || (FoldedEqual(name, member.name) || ...); },
       Records::kMembers.specs),
   ...);
  return known;
}

// The names the write calls take between them; any of them is accepted by every call.
bool IsWriteArgsName(std::string_view name) {
  return DeclaredByAny<WriteBeginArgs, WriteAppendArgs, WriteCommitArgs, WriteTransactionArgs,
                       WritePathArgs, WriteRemoveArgs, WriteMoveArgs, WritePublishArgs,
                       WriteStageArgs>(name);
}

}  // namespace

base::Result<ReadOnlyArgs> DecodeReadOnlyArgs(std::string_view text) {
  return DecodeLenient<ReadOnlyArgs>(text, kMaxReadOnlyArgs, readonlyfs::ErrInvalidPath);
}

base::Result<ReadOnlyArgs> ReadOnlyArgsFromTree(const Json* args) {
  if (args == nullptr) return ReadOnlyArgs{};
  // The bound is on the compact text of the arguments; it is written only when a generous
  // estimate of its length does not already stay within it.
  if (CompactTextBound(*args, kMaxReadOnlyArgs) > kMaxReadOnlyArgs &&
      EncodeJson(*args).size() > kMaxReadOnlyArgs) {
    return base::Fail(readonlyfs::ErrInvalidPath);
  }
  return ReadLenientTree<ReadOnlyArgs>(*args, readonlyfs::ErrInvalidPath);
}

base::Result<GrantedSelectArgs> DecodeGrantedSelectArgs(std::string_view text) {
  return DecodeLenient<GrantedSelectArgs>(text, kMaxReadOnlyArgs, readonlyfs::ErrInvalidPath);
}

base::Result<GrantedPasteArgs> DecodeGrantedPasteArgs(std::string_view text) {
  return DecodeLenient<GrantedPasteArgs>(text, kMaxReadOnlyArgs, writefs::ErrUnsafePath);
}

base::Result<Json> DecodeWriteArgs(std::string_view text) {
  if (text.empty() || text.size() > kMaxWriteArgs) return base::Fail(writefs::ErrLimit);
  // The whole text must be one value: a second value or trailing text fails the parse.
  Json tree = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (tree.is_discarded() || !tree.is_object()) return base::Fail(writefs::ErrUnsafePath);
  for (const auto& [key, value] : tree.items()) {
    if (!IsWriteArgsName(key)) return base::Fail(writefs::ErrUnsafePath);
  }
  return tree;
}

base::Result<base::Bytes> DecodeWriteData(std::string_view base64) {
  if (base64.empty()) return base::Bytes();
  std::optional<base::Bytes> data = base::Base64Decode(base64);
  if (!data || data->size() > kMaxWriteData) return base::Fail(writefs::ErrUnsafePath);
  return std::move(*data);
}

}  // namespace fileservice
