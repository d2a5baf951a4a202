/*
 * Fits file names to a target system, settles clashes by asking, and sorts transfer errors into
 * kinds. Suggest is the single test for a valid name: it repairs the name and gives a reason if
 * anything changed. policy::name puts that repair to the user through policy::ask until a name
 * passes. PlanDestinationNames walks each source path component by component, using the policy for
 * names and Key to find clashes within one destination folder. The text helpers work on code
 * points, so cutting a name cannot split a character.
 */
#include "stream-tools/internal/filetransfer/names.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/quote.h"
#include "stream-tools/internal/filetransfer/publish.h"
#include "stream-tools/internal/filetransfer/rooted_dir.h"
#include "stream-tools/internal/readonlyfs/system_error.h"

namespace filetransfer {
namespace {

// Encode writes this same character as the bytes EF BF BD.
constexpr char32_t kReplacement = 0xFFFD;

// Code points of UTF-8 text; every byte that does not start a valid sequence is one U+FFFD.
std::u32string Decode(std::string_view text) {
  std::u32string out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    const int32_t start = i;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      // U8_NEXT may step over several bytes of a broken sequence. Going back to one past its start
      // gives each bad byte its own replacement: a cut-off E2 82 becomes two of them.
      out.push_back(kReplacement);
      i = start + 1;
    } else {
      out.push_back(static_cast<char32_t>(c));
    }
  }
  return out;
}

std::string Encode(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    uint8_t buf[4];
    int32_t n = 0;
    // Fresh for each character, because U8_APPEND sets the flag on an error but does not clear it.
    // Surrogates and values above U+10FFFF end up here.
    UBool error = false;
    U8_APPEND(buf, n, 4, static_cast<UChar32>(c), error);
    if (error) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
  }
  return out;
}

// NFC of valid UTF-8 text.
std::string Nfc(const std::string& text) {
  // Goes from UTF-8 to UTF-16, normalizes there and comes back. If ICU fails at any step, the text
  // is returned as it came.
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return text;
  // UTF-16 needs at most one unit per UTF-8 byte; the extra one leaves room for the terminator.
  std::u16string utf16(text.size() + 1, u'\0');
  int32_t utf16_length = 0;
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16_length, text.data(),
                       static_cast<int32_t>(text.size()), kReplacement, nullptr, &status);
  if (U_FAILURE(status)) return text;
  utf16.resize(static_cast<size_t>(utf16_length));
  // Text that is already normal is returned with its own bytes, not converted back. That is why
  // "A\xFF" keeps its bad byte although the UTF-16 copy holds U+FFFD in its place.
  if (unorm2_isNormalized(nfc, utf16.data(), utf16_length, &status) && U_SUCCESS(status)) {
    return text;
  }
  // ICU calls return at once when handed a failed status, so one left by the check must not reach
  // the next call.
  status = U_ZERO_ERROR;
  // NFC grows UTF-16 text at most threefold. In a buffer that is too small the call would fail and
  // the name would stay unnormalized.
  std::u16string normal(static_cast<size_t>(utf16_length) * 3 + 16, u'\0');
  const int32_t normal_length = unorm2_normalize(nfc, utf16.data(), utf16_length, normal.data(),
                                                 static_cast<int32_t>(normal.size()), &status);
  if (U_FAILURE(status)) return text;
  // One UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair takes four for its two
  // units.
  std::string out(static_cast<size_t>(normal_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, normal.data(),
              normal_length, &status);
  if (U_FAILURE(status)) return text;
  out.resize(static_cast<size_t>(out_length));
  return out;
}

bool IsWindows(const NameRules& rules) { return rules.os == "windows"; }

// Zero or a negative maximum means 255. The number is in the unit that Length counts, so on
// "windows" it is UTF-16 units despite the field's name.
size_t Limit(const NameRules& rules) {
  return rules.max_bytes > 0 ? static_cast<size_t>(rules.max_bytes) : 255;
}

// The length the rules count: UTF-16 code units on "windows", bytes elsewhere.
size_t Length(const NameRules& rules, const std::u32string& text) {
  // A character such as U+1F600 counts 2 on "windows" and 4 elsewhere.
  size_t n = 0;
  for (char32_t c : text) {
    if (IsWindows(rules)) {
      n += c > 0xFFFF ? 2 : 1;
    } else {
      n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
  }
  return n;
}

// Looks at the part before the first dot with ASCII letters raised, so "con.txt" is reserved as
// CON. COM and LPT need exactly one digit from 1 to 9 after them; COM0 is free.
bool ReservedOnWindows(const std::u32string& name) {
  std::string head;
  for (char32_t c : name) {
    if (c == '.') break;
    if (c >= 0x80) return false;
    head.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  }
  for (const char* reserved : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (head == reserved) return true;
  }
  return head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) &&
         head[3] >= '1' && head[3] <= '9';
}

// Accepts relative paths that SplitRelative can take apart; PlanDestinationNames relies on this
// when it dereferences the split without a check.
bool ValidSource(std::string_view path) {
  if (path.empty() || path[0] == '/' || path.find('\0') != std::string_view::npos) return false;
  return SplitRelative(path).has_value();
}

// The answers offered with each question; policy::ask refuses an action that is not in the
// question's list.
const std::vector<std::string> kChoices = {"rename", "skip", "cancel"};

// The empty folder is the top of the destination, which must not put a slash in front.
std::string InFolder(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

}  // namespace

std::string Key(const NameRules& rules, std::string_view name) {
  // Bytes that are not UTF-8 stay as they are unless letter case is folded.
  std::string key = Nfc(std::string(name));
  if (!rules.case_insensitive) return key;
  // Decoding turns bad bytes into U+FFFD, so with case folding "A\xFF" gets the key
  // "a\xEF\xBF\xBD".
  std::u32string folded = Decode(key);
  // The mapping is one code point to one code point, so "ß" and "ss" stay different keys.
  for (char32_t& c : folded) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return Encode(folded);
}

std::pair<std::string, std::string> Suggest(const NameRules& rules, std::string_view name) {
  // The steps build on each other: characters are replaced, then the text is composed, trimmed,
  // given a name if nothing is left, guarded against device names and finally cut to the limit.
  std::u32string text = Decode(name);
  for (char32_t& c : text) {
    // Control characters, DEL to U+009F and the slash are replaced on each system; the branches
    // below add to that.
    bool replace = c == 0 || c == '/' || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    if (IsWindows(rules)) {
      replace = replace || c == '\\' || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' ||
                c == '?' || c == '*';
    } else if (rules.os == "darwin") {
      replace = replace || c == ':';
    }
    if (replace) c = '_';
  }
  text = Decode(Nfc(Encode(text)));
  if (IsWindows(rules)) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
  }
  if (text.empty() || text == U"." || text == U"..") text = U"Unbenannt";
  // The underscore goes in before the cut, so it counts towards the limit.
  if (IsWindows(rules) && ReservedOnWindows(text)) text.insert(text.begin(), U'_');
  while (Length(rules, text) > Limit(rules)) text.pop_back();
  std::string result = Encode(text);
  // Compared byte by byte: composing an accent or replacing a bad byte also counts as a change and
  // gives a reason. An empty reason is what policy::name takes as permission to use the name.
  std::string reason = result == name ? "" : std::string(kNameRulesReason);
  return {std::move(result), std::move(reason)};
}

std::string keepBothWithinRules(std::string_view name, int number, const NameRules& rules) {
  std::u32string text = Decode(name);
  size_t dot = text.rfind(U'.');
  // A dot in first place does not start an extension, so ".profile" becomes ".profile (2)".
  if (dot == 0 || dot == std::u32string::npos) dot = text.size();
  std::u32string stem = text.substr(0, dot);
  std::u32string extension = text.substr(dot);
  const std::u32string suffix = Decode(" (" + std::to_string(number) + ")");
  const size_t limit = Limit(rules);
  if (Length(rules, suffix) > limit) return "";
  // The stem gives way first and the extension after it, while the number is kept whole. With a
  // limit of 6, "a.longext" loses its stem and ends as " (2).l".
  auto too_long = [&] { return Length(rules, stem + suffix + extension) > limit; };
  while (too_long() && !stem.empty()) stem.pop_back();
  while (too_long() && !extension.empty()) extension.pop_back();
  // Cutting can leave an ending the rules forbid. On "windows" with a limit of 5, "a.txt" is cut
  // to " (2)." and Suggest takes off the last dot.
  std::string repaired = Suggest(rules, Encode(stem + suffix + extension)).first;
  if (repaired.empty() || Length(rules, Decode(repaired)) > limit) return "";
  return repaired;
}

base::Result<fileservice::Decision> policy::ask(const base::Context& ctx,
                                                const fileservice::Question& question) {
  // Answers are remembered by kind and reason, so one given for all rule breaks does not also
  // answer collisions.
  const std::string memory = question.kind + ":" + question.reason;
  if (auto it = remembered_.find(memory); it != remembered_.end()) {
    fileservice::Decision decision = it->second;
    // A replayed answer takes the suggestion for the current item; the name typed for an earlier
    // one would not fit.
    if (question.kind == "name") decision.name = question.suggested;
    return decision;
  }
  if (!ask_) {
    return base::Fail(base::Error("decision required: " + question.kind + ": " + question.name));
  }
  TW_ASSIGN_OR_RETURN(fileservice::Decision decision, ask_(ctx, question));
  // Checked before remembering, so an unknown action cannot be stored and replayed.
  if (std::find(question.choices.begin(), question.choices.end(), decision.action) ==
      question.choices.end()) {
    return base::Fail(ErrInvalidDecision);
  }
  if (decision.for_all) remembered_[memory] = decision;
  return decision;
}

base::Result<std::string> policy::name(const base::Context& ctx, const std::string& name) {
  auto [suggested, reason] = Suggest(rules_, name);
  if (reason.empty()) return name;
  while (true) {
    fileservice::Question question;
    question.kind = "name";
    question.name = name;
    question.suggested = suggested;
    question.reason = reason;
    question.choices = kChoices;
    TW_ASSIGN_OR_RETURN(fileservice::Decision decision, ask(ctx, question));
    if (decision.action == "skip") return base::Fail(ErrItemSkipped);
    if (decision.action == "cancel") return base::Fail(ErrCanceledByAnswer);
    // An empty name in the answer accepts the suggestion.
    const std::string candidate = decision.name.empty() ? suggested : decision.name;
    auto [repaired, still] = Suggest(rules_, candidate);
    if (still.empty()) return candidate;
    // Otherwise an answer given for all would be replayed in the next round, and the user would
    // not be asked about the typed name that broke the rules.
    remembered_.erase(question.kind + ":" + question.reason);
    suggested = repaired;
  }
}

base::Result<std::vector<std::string>> PlanDestinationNames(const base::Context& ctx,
                                                            const std::vector<std::string>& sources,
                                                            const NameRules& rules,
                                                            const AskCallback& ask) {
  if (sources.empty() || sources.size() > 1000) return base::Fail(ErrPlanSize);
  // One policy serves the whole plan, so an answer for all given at one source holds for the later
  // ones.
  policy decisions(rules, ask);
  std::map<std::string, std::string> planned;  // source prefix → destination, "" when skipped
  std::map<std::string, std::map<std::string, std::string>> taken;  // folder → key → prefix
  std::vector<std::string> results;
  for (const std::string& source : sources) {
    if (!ValidSource(source)) {
      return base::Fail(base::Error("invalid source path " + base::Quote(source)));
    }
    const std::vector<std::string> components = *SplitRelative(source);
    std::string prefix;
    std::string folder;
    std::string result;
    for (const std::string& component : components) {
      if (std::optional<base::Error> err = ctx.Err()) return base::Fail(*err);
      prefix = prefix.empty() ? component : prefix + "/" + component;
      // A prefix that was settled before is reused without a question, which keeps files of one
      // folder together and gives a repeated source the same path. An empty destination means it
      // was skipped, and so is what lies below it.
      if (auto it = planned.find(prefix); it != planned.end()) {
        folder = it->second;
        result = it->second;
        if (it->second.empty()) break;
        continue;
      }
      // Recording the prefix as "" makes later sources below it skipped as well.
      auto skip = [&] {
        planned[prefix] = "";
        result.clear();
      };
      base::Result<std::string> named = decisions.name(ctx, component);
      if (!named) {
        // A skip is the one error that lets the plan go on; a cancel or any other failure ends it
        // without a result.
        if (!base::Is(named.error(), ErrItemSkipped)) return base::Fail(named.error());
        skip();
        break;
      }
      // Keep-both names come from the first repaired name, so that a second collision gives
      // "x (3)" rather than "x (2) (3)".
      const std::string first = *named;
      std::string chosen = first;
      bool skipped = false;
      // Clashes are looked for within the destination folder, since that is where names meet. The
      // reference holds while the loop runs because folder does not change until a name is
      // settled.
      auto& keys = taken[folder];
      for (int counter = 2;; ++counter) {
        // The counter runs from 2 to 1000, so at most 999 collisions are worked through for one
        // component.
        if (counter > 1000) return base::Fail(ErrTooManyCollisions);
        auto owner = keys.find(Key(rules, chosen));
        if (owner == keys.end() || owner->second == prefix) break;
        const std::string keep_both = keepBothWithinRules(first, counter, rules);
        if (keep_both.empty()) return base::Fail(ErrKeepBothDoesNotFit);
        fileservice::Question question;
        question.kind = "name";
        question.name = component;
        question.suggested = keep_both;
        question.reason = std::string(kCollisionReason);
        question.choices = kChoices;
        TW_ASSIGN_OR_RETURN(fileservice::Decision decision, decisions.ask(ctx, question));
        if (decision.action == "cancel") return base::Fail(ErrCanceledByAnswer);
        if (decision.action == "skip") {
          skipped = true;
          break;
        }
        // A typed name must pass the rules too and may lead to further questions; the loop then
        // tests the new name for a clash of its own.
        base::Result<std::string> renamed =
            decisions.name(ctx, decision.name.empty() ? keep_both : decision.name);
        if (!renamed) {
          if (!base::Is(renamed.error(), ErrItemSkipped)) return base::Fail(renamed.error());
          skipped = true;
          break;
        }
        chosen = *renamed;
      }
      if (skipped) {
        skip();
        break;
      }
      // The name is claimed once it is final, so rejected candidates do not block later items.
      keys[Key(rules, chosen)] = prefix;
      folder = InFolder(folder, chosen);
      planned[prefix] = folder;
      result = folder;
    }
    results.push_back(result);
  }
  return results;
}

std::string failureKindForOS(const base::Error& err, std::string_view system) {
  // Tested before the error code, because such an error may also carry an errno, for example
  // EINVAL, that would hide the cause.
  if (base::Is(err, ErrUnsupportedTargetFilesystem)) return "unsupported_target_filesystem";
  const std::optional<int> code = readonlyfs::ErrnoOf(err);
  if (code == EACCES || code == EPERM) return "permission";
  if (code) {
    // These numbers are Windows error codes and overlap with errno values of other meaning, so
    // they count for that system alone.
    if (system == "windows") {
      if (*code == 5 || *code == 19 || *code == 1314) return "permission";
      if (*code == 32 || *code == 33) return "locked";
      if (*code == 39 || *code == 112) return "space";
    } else {
      if (*code == EBUSY || *code == ETXTBSY) return "locked";
      if (*code == ENOSPC || *code == EDQUOT) return "space";
      if (*code == EROFS) return "permission";
    }
  }
  // Reached without a code and also with one that matched nothing above; the message is then
  // searched in lower case, so "Disk FULL" is found.
  std::string text = err.Message();
  // The parameter is unsigned because tolower is undefined for negative values, which bytes above
  // 0x7F can have as plain char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text.find("no space") != std::string::npos || text.find("disk full") != std::string::npos) {
    return "space";
  }
  if (text.find("sharing violation") != std::string::npos ||
      text.find("used by another") != std::string::npos) {
    return "locked";
  }
  return "io";
}

}  // namespace filetransfer
