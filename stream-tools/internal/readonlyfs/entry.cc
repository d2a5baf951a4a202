#include "stream-tools/internal/readonlyfs/entry.h"

#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "stream-tools/internal/readonlyfs/text_encoding.h"
#include "stream-tools/internal/readonlyfs/version_token.h"

namespace readonlyfs {

Entry MakeEntry(std::string name, const struct stat& st) {
  Entry entry;
  entry.name = std::move(name);
  entry.directory = S_ISDIR(st.st_mode);
  if (S_ISLNK(st.st_mode)) {
    entry.link = true;
    entry.unsupported = kLinkNotFollowed;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    entry.unsupported = kSpecialNotOpened;
    entry.size = 0;
  } else {
    entry.size = static_cast<int64_t>(st.st_size);
  }
  entry.modified =
      Timestamp{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
  entry.version = VersionToken(st);
  return entry;
}

std::string FormatTime(const std::optional<Timestamp>& time) {
  if (!time) return "0001-01-01T00:00:00Z";
  const time_t seconds = static_cast<time_t>(time->seconds);
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr) return FormatTimeAt(*time, 0);
  return FormatTimeAt(*time, local.tm_gmtoff);
}

std::string FormatTimeAt(const Timestamp& time, long offset) {
  const time_t seconds = static_cast<time_t>(time.seconds + offset);
  struct tm wall;
  if (gmtime_r(&seconds, &wall) == nullptr) return "0001-01-01T00:00:00Z";
  char text[80];
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", wall.tm_year + 1900,
                        wall.tm_mon + 1, wall.tm_mday, wall.tm_hour, wall.tm_min, wall.tm_sec);
  std::string out(text, static_cast<size_t>(n));
  if (time.nanoseconds > 0) {
    std::snprintf(text, sizeof text, ".%09" PRId64, time.nanoseconds);
    std::string fraction(text);
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  if (offset == 0) {
    out += "Z";
  } else {
    const long minutes = std::labs(offset) / 60;
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    out += text;
  }
  return out;
}

std::string EntryJson(const Entry& entry) {
  std::string out = "{\"name\":";
  AppendJsonString(out, entry.name);
  out += entry.directory ? ",\"directory\":true" : ",\"directory\":false";
  if (entry.link) out += ",\"link\":true";
  if (!entry.unsupported.empty()) {
    out += ",\"unsupported\":";
    AppendJsonString(out, entry.unsupported);
  }
  out += ",\"size\":" + std::to_string(entry.size);
  out += ",\"modified\":";
  AppendJsonString(out, FormatTime(entry.modified));
  out += ",\"version\":";
  AppendJsonString(out, entry.version);
  out += "}";
  return out;
}

std::string PageJson(const Page& page) {
  std::string out = "{\"entries\":[";
  for (size_t i = 0; i < page.entries.size(); ++i) {
    if (i > 0) out += ",";
    out += EntryJson(page.entries[i]);
  }
  out += "],\"version\":";
  AppendJsonString(out, page.version);
  out += ",\"next\":" + std::to_string(page.next);
  out += "}";
  return out;
}

}  // namespace readonlyfs
