/*
 * Moves selected items to the trash in two passes: the first checks the whole selection and
 * records what each path refers to, the second checks again and moves. A problem in the first pass
 * refuses the request before anything has moved, while one in the second is noted for that item
 * and the rest go on. The move itself is a callback; NativeTrash does it by writing an info file
 * and then renaming the item within its own file system. The drive listing at the end is
 * independent of this.
 */
#include "stream-tools/internal/fileservice/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <unordered_map>

#include "stream-tools/internal/fileservice/directory_entry.h"
#include "stream-tools/internal/fileservice/paths.h"
#include "stream-tools/internal/readonlyfs/system_error.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace fileservice {
namespace {

constexpr size_t kMaxTrashPaths = 1000;

// Device and inode together identify a file whatever its path, so comparing them shows whether a
// path still refers to the item that was checked.
struct Identity {
  dev_t device;
  ino_t inode;
};

base::Error Sys(const char* op, const std::string& path, int code) {
  return readonlyfs::SystemFailure(op, path, code);
}

// The separator check keeps siblings apart: "/a/b" is inside "/a", "/ab" is not, and "/a" is not
// inside itself. Root is handled apart because it already ends in the separator.
bool StrictlyInside(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// Creates one directory level owner-only, accepting an existing real directory.
base::Status EnsureDir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail(Sys("mkdir", path, errno));
  // EEXIST says only that the name is taken. lstat does not follow a link, so a link to a
  // directory is refused like a plain file.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return base::Fail(Sys("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail("Papierkorb nicht verfügbar");
  return base::Ok();
}

// Climbs to the nearest existing ancestor and creates the missing levels on the way back. With
// only "/h" present, "/h/.local/share" first makes ".local", then "share". Root ends the
// recursion.
base::Status EnsureDirs(const std::string& path) {
  if (path == "/") return base::Ok();
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return base::Fail("Papierkorb nicht verfügbar");
    return base::Ok();
  }
  TW_RETURN_IF_ERROR(EnsureDirs(ParentDir(path)));
  return EnsureDir(path);
}

// The kernel writes blanks and backslashes in mount paths as a backslash and three octal digits:
// "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a space. Without decoding, such a mount point would not
// match the item's path.
std::string UnescapeMountField(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      out += static_cast<char>(v);
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The deepest mount point of the mount table that holds `path`.
std::string MountPointOf(const std::string& path) {
  // If the table cannot be opened, the loop does not run and "/" is returned.
  std::ifstream table("/proc/self/mountinfo");
  std::string line, best = "/";
  while (std::getline(table, line)) {
    // Fields: id parent major:minor root mountpoint ...
    size_t pos = 0;
    // Skipping four spaces leaves pos at the start of the fifth field, the mount point.
    for (int field = 0; field < 4 && pos != std::string::npos; ++field) {
      pos = line.find(' ', pos);
      if (pos != std::string::npos) ++pos;
    }
    if (pos == std::string::npos) continue;
    size_t end = line.find(' ', pos);
    std::string point = UnescapeMountField(std::string_view(line).substr(pos, end - pos));
    // Mount points that hold the same path are nested, so the longest is the deepest: "/mnt/usb"
    // wins over "/mnt" for "/mnt/usb/a".
    if ((path == point || StrictlyInside(path, point)) && point.size() > best.size()) best = point;
  }
  return best;
}

// Slashes stay as they are, so the path keeps its structure; "x y" becomes "x%20y". The loop
// variable is unsigned because isalnum and the hex index need non-negative values for bytes above
// 127.
std::string PercentEncode(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct TrashDir {
  std::string base;
  std::string top;  // empty for the home trash, whose info files keep absolute paths
};

// Picks a trash on the item's own device, because a rename cannot cross file systems. The data
// home is created before its device is compared, so it comes into being even when a mount's trash
// is chosen in the end. A relative XDG_DATA_HOME counts as unset.
base::Result<TrashDir> ChooseTrash(const std::string& path, dev_t device) {
  std::string data_home;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    data_home = CleanPath(xdg);
  } else {
    TW_ASSIGN_OR_RETURN(std::string home, HomeDir());
    data_home = JoinPath(home, ".local/share");
  }
  TW_RETURN_IF_ERROR(EnsureDirs(data_home));
  struct stat st;
  if (stat(data_home.c_str(), &st) == 0 && st.st_dev == device) {
    return TrashDir{JoinPath(data_home, "Trash"), ""};
  }
  std::string top = MountPointOf(path);
  std::string uid = std::to_string(geteuid());
  std::string shared = JoinPath(top, ".Trash");
  // The shared directory must be a real one, not a link, and carry the sticky bit, which stops
  // users from removing each other's entries. For uid 1000 it leads to ".Trash/1000", otherwise
  // ".Trash-1000" is used.
  if (lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) &&
      st.st_dev == device) {
    return TrashDir{JoinPath(shared, uid), top};
  }
  return TrashDir{JoinPath(top, ".Trash-" + uid), top};
}

std::string DeletionDate() {
  time_t now = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          continuous::SystemWallClock().Now()));
  struct tm local;
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

}  // namespace

TrashReport TrashPaths(const base::Context& ctx, const std::vector<std::string>& paths,
                       bool confirmed, const TrashFunc& trash) {
  auto refuse = [](base::Error err) {
    TrashReport r;
    r.error = std::move(err);
    return r;
  };
  // The limit counts the paths as given, before duplicates are dropped.
  if (!confirmed || paths.empty() || paths.size() > kMaxTrashPaths) {
    return refuse(base::Error("Papierkorb-Aktion benötigt eine bestätigte, begrenzte Auswahl"));
  }
  auto home_dir = HomeDir();
  if (!home_dir.has_value()) return refuse(home_dir.error());
  const std::string home = CleanPath(*home_dir);
  struct stat home_st;
  if (lstat(home.c_str(), &home_st) != 0) return refuse(Sys("lstat", home, errno));

  std::unordered_map<std::string, Identity> remembered;
  std::set<std::string> directories;
  // First pass: nothing is moved here, so a refusal leaves both lists empty and the items in
  // place.
  for (const std::string& raw : paths) {
    if (auto err = ctx.Err()) return refuse(*err);
    if (raw.empty() || raw.front() != '/' || raw.find('\0') != std::string::npos) {
      return refuse(base::Error("Ungültiger Papierkorb-Pfad"));
    }
    std::string clean = CleanPath(raw);
    // Compared after cleaning, so spellings such as a trailing "/./" do not hide the home
    // directory.
    if (clean == home || clean == "/") {
      return refuse(base::Error("Benutzerordner und Dateisystemwurzel werden nicht gelöscht"));
    }
    // Must come on top of lstat, which declines to follow only the last component and would pass
    // through a linked parent.
    if (auto st = RejectSelectedPathSymlinkAncestors(clean); !st) return refuse(st.error());
    struct stat st;
    if (lstat(clean.c_str(), &st) != 0) return refuse(Sys("lstat", clean, errno));
    // Catches the home directory reached by a different path, which the text comparison above
    // cannot see.
    if (st.st_dev == home_st.st_dev && st.st_ino == home_st.st_ino) {
      return refuse(
          base::Error("Benutzerordner wird nicht gelöscht (auch nicht über einen Alias)"));
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      return refuse(base::Error("Links und Spezialdateien werden nicht gelöscht: " + clean));
    }
    remembered[clean] = Identity{st.st_dev, st.st_ino};
    if (S_ISDIR(st.st_mode)) directories.insert(clean);
  }

  TrashReport report;
  std::set<std::string> handled;
  // Second pass: checks repeat just before each move, since earlier moves take time and the tree
  // can change meanwhile.
  for (const std::string& raw : paths) {
    std::string clean = CleanPath(raw);
    if (!handled.insert(clean).second) continue;
    // An item below a selected directory moves along with it, whatever their order in the request.
    // It appears in neither list; moving it separately would tear it out of its folder.
    bool covered = false;
    for (const std::string& dir : directories) {
      if (StrictlyInside(clean, dir)) covered = true;
    }
    if (covered) continue;
    // Cancellation between items keeps the report of what has been moved so far and adds the
    // error.
    if (auto err = ctx.Err()) {
      report.error = *err;
      return report;
    }
    struct stat st;
    if (lstat(clean.c_str(), &st) != 0) {
      report.failed.push_back({clean, Sys("lstat", clean, errno).Message()});
      continue;
    }
    const Identity& before = remembered[clean];
    // A different device or inode means another item now has this name, one the user did not
    // select.
    if (st.st_dev != before.device || st.st_ino != before.inode) {
      report.failed.push_back({clean, "Eintrag wurde seit der Auswahl ersetzt"});
      continue;
    }
    if (auto s = RejectSelectedPathSymlinkAncestors(clean); !s) {
      report.failed.push_back({clean, s.error().Message()});
      continue;
    }
    if (auto s = trash(ctx, clean); !s) {
      report.failed.push_back({clean, s.error().Message()});
      continue;
    }
    report.trashed.push_back(clean);
  }
  return report;
}

// The info file is created first, as its exclusive creation reserves the name; the rename follows.
// If the rename fails, the info file is removed, so no record stays behind for an item that was
// not moved.
base::Status NativeTrash(const base::Context& ctx, const std::string& path) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return base::Fail(base::Wrap("Papierkorb: %w", Sys("lstat", path, errno)));
  auto chosen = ChooseTrash(path, st.st_dev);
  if (!chosen.has_value()) return base::Fail(base::Wrap("Papierkorb: %w", chosen.error()));
  const std::string files = JoinPath(chosen->base, "files");
  const std::string info = JoinPath(chosen->base, "info");
  // The base must come first, because EnsureDir creates a single level.
  for (const std::string& dir : {chosen->base, files, info}) {
    if (auto s = EnsureDir(dir); !s) return base::Fail(base::Wrap("Papierkorb: %w", s.error()));
  }
  // Outside the home trash the path is recorded relative to the mount point: with top "/mnt/usb",
  // "/mnt/usb/a/b" is cut after 9 characters to "a/b". Root is its own separator, so only one
  // character goes.
  const std::string shown =
      chosen->top.empty()
          ? path
          : (chosen->top == "/" ? path.substr(1) : path.substr(chosen->top.size() + 1));
  const std::string contents =
      "[Trash Info]\nPath=" + PercentEncode(shown) + "\nDeletionDate=" + DeletionDate() + "\n";
  std::string name = path.substr(path.rfind('/') + 1);
  // The first attempt uses the plain name, later ones append a number from 2: "x", "x.2", "x.3".
  // After 1000 taken names the call gives up.
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    std::string candidate = attempt == 1 ? name : name + "." + std::to_string(attempt);
    std::string info_path = JoinPath(info, candidate + ".trashinfo");
    // O_EXCL makes checking and claiming the name one step, so two processes cannot both get the
    // same candidate.
    int fd = open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::Fail(base::Wrap("Papierkorb: %w", Sys("open", info_path, errno)));
    }
    bool written =
        write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    // Kept now because close can overwrite errno.
    int write_errno = errno;
    if (close(fd) != 0 && written) {
      written = false;
      write_errno = errno;
    }
    if (!written) {
      unlink(info_path.c_str());
      return base::Fail(base::Wrap("Papierkorb: %w", Sys("write", info_path, write_errno)));
    }
    std::string target = JoinPath(files, candidate);
    // RENAME_NOREPLACE reports EEXIST instead of overwriting, which matters when "files" holds an
    // entry without an info file. The next candidate is then tried.
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return base::Ok();
    }
    // Read before unlink, which may change errno.
    int code = errno;
    unlink(info_path.c_str());
    if (code == EEXIST) continue;
    return base::Fail(base::Wrap("Papierkorb: %w", Sys("rename", path, code)));
  }
  return base::Fail("Papierkorb nicht verfügbar");
}

base::Result<Json> BrowserVolumes() { return base::Fail(std::string(kAccessRefused)); }

base::Result<Json> VolumeListing(const std::vector<std::string>& drives) {
  std::set<std::string> seen;
  fileapi::Listing out{.path = std::string(kDrivesPath)};
  for (const std::string& d : drives) {
    // The length is tested first so that both characters exist. One bad or repeated name fails the
    // whole list.
    if (d.size() != 2 || d[0] < 'A' || d[0] > 'Z' || d[1] != ':' || !seen.insert(d).second) {
      return base::Fail("ungültige Laufwerksliste");
    }
    DirectoryEntry e;
    e.name = d;
    e.path = d + "\\";
    e.directory = true;
    e.volume = true;
    e.modified = readonlyfs::FormatTime(std::nullopt);
    out.entries.push_back(std::move(e));
  }
  return ToJson(out);
}

}  // namespace fileservice
