#include "companion-e2ee/internal/mcpconfig/toml_entry.h"

#include <toml++/toml.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>

namespace mcpconfig {
namespace {

using Json = jsonrecord::SortedTree;

Json FromToml(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    Json out = Json::object();
    for (const auto& [key, value] : *table) out[std::string(key.str())] = FromToml(value);
    return out;
  }
  if (const auto* array = node.as_array()) {
    Json out = Json::array();
    for (const auto& value : *array) out.push_back(FromToml(value));
    return out;
  }
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* i = node.as_integer()) return i->get();
  if (const auto* b = node.as_boolean()) return b->get();
  if (const auto* f = node.as_floating_point()) {
    if (std::isfinite(f->get())) return f->get();
  }
  std::ostringstream text;
  text << "toml " << node.type() << " ";
  node.visit([&](const auto& value) { text << value; });
  return text.str();
}

// Where a converted value goes: a table's key or the end of an array.
struct TableSlot {
  toml::table* table;
  std::string key;
  template <typename V>
  void operator()(V&& v) const {
    table->insert_or_assign(key, std::forward<V>(v));
  }
};
struct ArraySlot {
  toml::array* array;
  template <typename V>
  void operator()(V&& v) const {
    array->push_back(std::forward<V>(v));
  }
};

template <typename Slot>
base::Status Put(const Slot& slot, const Json& value) {
  if (value.is_object()) {
    toml::table table;
    for (const auto& [key, member] : value.items()) {
      TW_RETURN_IF_ERROR(Put(TableSlot{&table, key}, member));
    }
    slot(std::move(table));
  } else if (value.is_array()) {
    toml::array array;
    for (const auto& element : value) TW_RETURN_IF_ERROR(Put(ArraySlot{&array}, element));
    slot(std::move(array));
  } else if (value.is_string()) {
    slot(value.get<std::string>());
  } else if (value.is_boolean()) {
    slot(value.get<bool>());
  } else if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Fail(ErrTomlValue);
    }
    slot(value.get<int64_t>());
  } else if (value.is_number_integer()) {
    slot(value.get<int64_t>());
  } else if (value.is_number_float()) {
    slot(value.get<double>());
  } else {
    // TOML has no null.
    return base::Fail(ErrTomlValue);
  }
  return base::Ok();
}

base::Result<toml::table> Parse(std::string_view text) {
  size_t dots = 0;
  for (char c : text) {
    if (c == '\n') {
      dots = 0;
    } else if (c == '.' && ++dots > kMaxTomlDotsPerLine) {
      return base::Fail(ErrTomlSyntax);
    }
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return base::Fail(ErrTomlSyntax);
  }
}

std::string_view TrimStart(std::string_view line) {
  const size_t i = line.find_first_not_of(" \t");
  return i == std::string_view::npos ? std::string_view() : line.substr(i);
}

// Whether a table header names `section`.`name` or a table below it; none when the line does not
// decode alone.
std::optional<bool> HeaderHoldsEntry(std::string_view line, std::string_view section,
                                     std::string_view name) {
  auto header = Parse(line);
  if (!header) return std::nullopt;
  const toml::table* tables = (*header)[section].as_table();
  return tables != nullptr && tables->contains(name);
}

}  // namespace

base::Result<jsonrecord::SortedTree> DecodeToml(std::string_view text) {
  TW_ASSIGN_OR_RETURN(const toml::table table, Parse(text));
  return FromToml(table);
}

std::string WithoutEntryTables(std::string_view text, std::string_view section,
                               std::string_view name) {
  std::string out;
  bool inside = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(pos, end - pos);
    pos = end;
    if (TrimStart(line).starts_with('[')) {
      if (auto holds = HeaderHoldsEntry(line, section, name)) inside = *holds;
    }
    if (!inside) out.append(line);
  }
  return out;
}

base::Result<std::string> EncodeEntry(std::string_view section, std::string_view name,
                                      const jsonrecord::SortedTree& entry) {
  toml::table root;
  TW_RETURN_IF_ERROR(Put(TableSlot{&root, std::string(name)}, entry));
  // Strings on one line with escapes: a literal or multi-line string would carry raw line feeds
  // into the lines below, whose indentation and headers are rewritten.
  constexpr auto kFlags =
      toml::toml_formatter::default_flags &
      ~(toml::format_flags::allow_literal_strings | toml::format_flags::allow_multi_line_strings);
  std::ostringstream encoded;
  encoded << toml::toml_formatter(root, kFlags);
  const std::string text = encoded.str();
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    // The formatter indents by four blanks a level; the entry is written with two.
    const size_t blanks = line.find_first_not_of(' ');
    const size_t depth = blanks == std::string_view::npos ? 0 : blanks / 4;
    if (blanks != std::string_view::npos) line.remove_prefix(depth * 4);
    std::string written = std::string(depth * 2, ' ') + std::string(line);
    const size_t bracket = written.find_first_not_of(" \t");
    if (bracket != std::string::npos && written[bracket] == '[') {
      // After the whole run of brackets, so that an array of tables stays one.
      const size_t after = written.find_first_not_of('[', bracket);
      written.insert(after, std::string(section) + ".");
    }
    out += written;
    out += '\n';
  }
  // The formatter leaves some keys that need quotes bare (one with an apostrophe, for one), and
  // the lines it writes may pass the depth bound: what does not read back as the entry is not
  // written.
  auto back = DecodeToml(out);
  if (!back || !back->contains(section) || !(*back)[std::string(section)].contains(name) ||
      (*back)[std::string(section)][std::string(name)] != entry) {
    return base::Fail(ErrTomlValue);
  }
  return out;
}

}  // namespace mcpconfig
