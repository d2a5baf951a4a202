#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_METHOD_TABLE_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_METHOD_TABLE_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "stream-tools/internal/fileservice/json_record.h"

namespace fileservice {

// A method's answer: `result` is JSON null when there is none; a failed method may still carry
// one.
struct CallAnswer {
  Json result = nullptr;
  std::optional<base::Error> error;
};

// The answer of a method that failed with `err`.
inline CallAnswer Failed(base::Error err, Json result = nullptr) {
  return CallAnswer{std::move(result), std::move(err)};
}

// The one dispatch of the file API: method names to the handlers that answer them. Each handler
// reads its own argument record, so a member that only another method reads never refuses it.
// Families of methods that share a prefix (the share calls, whose own dispatch keeps its order of
// refusals) go to one handler, the longest matching prefix first; an exact name goes before any
// family.
class MethodTable {
 public:
  using Handler = std::function<CallAnswer(const base::Context&, std::string_view, const Json*)>;

  // Adds or replaces the handler of `method`.
  void Add(std::string_view method, Handler handler);
  void AddFamily(std::string_view prefix, Handler handler);
  // The answer of the handler that takes `method`; `unknown` when none does.
  CallAnswer Call(const base::Context& ctx, std::string_view method, const Json* args,
                  const base::Error& unknown) const;

 private:
  std::map<std::string, Handler, std::less<>> methods_;
  std::map<std::string, Handler, std::less<>> families_;
};

// How a method takes arguments that are absent altogether (JSON null is the empty record either
// way).
enum class AbsentArgs { kEmpty, kRefused };

// A method's argument record, read leniently; none when `args` is not an object or a member the
// record declares has the wrong type.
template <jsonrecord::Record T>
std::optional<T> ReadArgs(const Json* args, AbsentArgs absent = AbsentArgs::kEmpty) {
  T out;
  if (args == nullptr) {
    if (absent == AbsentArgs::kRefused) return std::nullopt;
    return out;
  }
  if (args->is_null()) return out;
  if (!jsonrecord::ReadTree(*args, out, jsonrecord::Policy::kLenient)) return std::nullopt;
  return out;
}

// A handler that reads the record `Args` and then calls `answer(ctx, args)`; arguments that do
// not read answer `refusal`.
template <jsonrecord::Record Args, typename Answer>
MethodTable::Handler WithArgs(std::string refusal, Answer answer,
                              AbsentArgs absent = AbsentArgs::kEmpty) {
  return [refusal = std::move(refusal), answer = std::move(answer), absent](
             const base::Context& ctx, std::string_view, const Json* args) -> CallAnswer {
    std::optional<Args> read = ReadArgs<Args>(args, absent);
    if (!read) return Failed(base::Error(refusal));
    return answer(ctx, *read);
  };
}

// The argument record of a method that reads no member, yet takes only an object or null.
struct NoArgs {
  static constexpr jsonrecord::Members kMembers{};
};

// The result of a method that answers one flag.
struct AcceptedResult {
  bool accepted = true;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("accepted", &AcceptedResult::accepted)};
};

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_METHOD_TABLE_H_
