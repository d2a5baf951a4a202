#include "stream-tools/cmd/webdav/records.h"

#include <boost/url/parse.hpp>

#include "stream-tools/internal/fileservice/json_record.h"

namespace webdav {

using fileservice::Json;

base::Result<ServiceAddress> ParseConnectionFile(std::string_view text) {
  if (text.size() > kConfigLimit) return base::Fail(ErrConfigInvalid);
  base::Result<Json> tree = fileservice::DecodeFirstValue(text);
  if (!tree || !tree->is_object()) return base::Fail(ErrConfigInvalid);
  ConnectionFile file;
  if (!jsonrecord::ReadTree(*tree, file, jsonrecord::Policy::kLenient)) {
    return base::Fail(ErrConfigInvalid);
  }
  ServiceAddress out{.url = std::move(file.url), .token = std::move(file.token)};
  auto url = boost::urls::parse_absolute_uri(out.url);
  if (!url || url->scheme() != "http" || url->host_type() != boost::urls::host_type::ipv4 ||
      url->encoded_host() != "127.0.0.1" || url->has_userinfo() || url->has_query() ||
      url->has_fragment() || out.token.size() < 32) {
    return base::Fail(ErrConfigNotLocal);
  }
  if (url->has_port()) {
    const std::string_view port = url->port();
    uint32_t value = 0;
    if (port.empty() || port.size() > 5) return base::Fail(ErrConfigNotLocal);
    for (char c : port) value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value == 0 || value > 65535) return base::Fail(ErrConfigNotLocal);
    out.port = static_cast<uint16_t>(value);
  } else {
    out.port = 80;
  }
  out.path = std::string(url->encoded_path());
  while (!out.path.empty() && out.path.back() == '/') out.path.pop_back();
  while (!out.url.empty() && out.url.back() == '/') out.url.pop_back();
  return out;
}

base::Result<HelperReply> ParseHelperReply(std::string_view line, std::string_view requested) {
  base::Result<Json> tree = fileservice::DecodeFirstValue(line);
  if (!tree || !tree->is_object()) return base::Fail(ErrHelperRefused);
  HelperReply out;
  if (!jsonrecord::ReadTree(*tree, out, jsonrecord::Policy::kLenient) || out.status != 0) {
    return base::Fail(ErrHelperRefused);
  }
  const bool confirmed =
      requested == "rw" ? out.mode == "rw" : (out.mode.empty() || out.mode == "ro");
  if (!confirmed) return base::Fail(ErrHelperRefused);
  return out;
}

std::string DecodeMountField(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      const size_t space = line.find(' ');
      std::string_view field = line.substr(0, space);
      if (!field.empty()) fields.push_back(field);
      if (space == std::string_view::npos) break;
      line.remove_prefix(space + 1);
    }
    // id parent major:minor root mount-point options [optional fields...] - type source super
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 5 || dash + 2 >= fields.size()) continue;
    out.push_back(MountEntry{.mount_point = DecodeMountField(fields[4]),
                             .type = DecodeMountField(fields[dash + 1]),
                             .source = DecodeMountField(fields[dash + 2])});
  }
  return out;
}

}  // namespace webdav
