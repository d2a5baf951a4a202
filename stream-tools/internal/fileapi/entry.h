#ifndef STREAM_TOOLS_INTERNAL_FILEAPI_ENTRY_H_
#define STREAM_TOOLS_INTERNAL_FILEAPI_ENTRY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/jsonrecord/record.h"

namespace fileapi {

// One entry of a listing, a search or the volume overview. Times are RFC 3339 text in the
// service's local zone (the zero time where none is known); the creation time is left out where
// the file system keeps none. `writable` tells of each of the peer's shares whether it may be
// written.
struct Entry {
  std::string name;
  std::string path;
  bool directory = false;
  bool volume = false;
  bool link = false;
  int64_t size = 0;
  std::string modified;
  std::string created;
  bool hidden = false;
  bool system = false;
  std::optional<bool> writable;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("name", &Entry::name),
      jsonrecord::Member("path", &Entry::path),
      jsonrecord::Member("directory", &Entry::directory),
      jsonrecord::Member("volume", &Entry::volume, jsonrecord::kOmitEmpty),
      jsonrecord::Member("link", &Entry::link),
      jsonrecord::Member("size", &Entry::size),
      jsonrecord::Member("modified", &Entry::modified),
      jsonrecord::Member("created", &Entry::created, jsonrecord::kOmitEmpty),
      jsonrecord::Member("hidden", &Entry::hidden, jsonrecord::kOmitEmpty),
      jsonrecord::Member("system", &Entry::system, jsonrecord::kOmitEmpty),
      jsonrecord::Member("writable", &Entry::writable, jsonrecord::kOmitEmpty),
  };
};

// The result of "list": the folder asked for, its parent ("" above the top) and its entries.
struct Listing {
  std::string path;
  std::string parent;
  std::vector<Entry> entries;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("path", &Listing::path),
      jsonrecord::Member("parent", &Listing::parent),
      jsonrecord::Member("entries", &Listing::entries),
  };
};

// The arguments of "list".
struct ListArgs {
  std::optional<std::string> path;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("path", &ListArgs::path, jsonrecord::kOmitEmpty)};
};

// One page of a running search: its state, the hits from the asked offset and the counts so far.
struct SearchPage {
  std::string state;
  std::string error;
  std::vector<Entry> entries;
  int64_t next_offset = 0;
  int64_t total = 0;
  int64_t examined = 0;
  int64_t directories = 0;
  int64_t unreadable = 0;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("state", &SearchPage::state),
      jsonrecord::Member("error", &SearchPage::error),
      jsonrecord::Member("entries", &SearchPage::entries),
      jsonrecord::Member("nextOffset", &SearchPage::next_offset),
      jsonrecord::Member("total", &SearchPage::total),
      jsonrecord::Member("examined", &SearchPage::examined),
      jsonrecord::Member("directories", &SearchPage::directories),
      jsonrecord::Member("unreadable", &SearchPage::unreadable),
  };
};

}  // namespace fileapi

#endif  // STREAM_TOOLS_INTERNAL_FILEAPI_ENTRY_H_
