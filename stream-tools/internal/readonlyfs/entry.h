#ifndef STREAM_TOOLS_INTERNAL_READONLYFS_ENTRY_H_
#define STREAM_TOOLS_INTERNAL_READONLYFS_ENTRY_H_

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace readonlyfs {

// A point in time of an entry, to the nanosecond; absent where no time is known (written as the
// zero time, 0001-01-01T00:00:00Z).
struct Timestamp {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// What a peer learns about one entry of a share, whether or not it may be opened.
struct Entry {
  std::string name;
  bool directory = false;
  bool link = false;
  // Why the entry cannot be opened; empty when it can.
  std::string unsupported;
  int64_t size = 0;
  std::optional<Timestamp> modified;
  std::string version;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// One page of a directory listing.
struct Page {
  std::vector<Entry> entries;
  // The directory version this page belongs to.
  std::string version;
  // Offset of the next page, or -1 when this page ends the listing.
  int64_t next = -1;
};

inline constexpr std::string_view kLinkNotFollowed = "Verknüpfung wird nicht verfolgt";
inline constexpr std::string_view kSpecialNotOpened =
    "Gerät oder spezieller Systemeintrag wird nicht geöffnet";

// The entry of `name` from its stat record (taken without following links).
Entry MakeEntry(std::string name, const struct stat& st);

// The compact JSON texts, members in record order, `link` and `unsupported` left out when empty,
// times in RFC 3339 with up to nine fraction digits in the local time zone.
std::string EntryJson(const Entry& entry);
std::string PageJson(const Page& page);
std::string FormatTime(const std::optional<Timestamp>& time);
// The same text for the wall clock at `offset` seconds east of UTC; an offset with seconds is
// written to the minute, cut towards zero.
std::string FormatTimeAt(const Timestamp& time, long offset);

}  // namespace readonlyfs

#endif  // STREAM_TOOLS_INTERNAL_READONLYFS_ENTRY_H_
