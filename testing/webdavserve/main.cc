// Serves one folder through the WebDAV gateway on loopback, for tests and for trying the gateway
// with real clients: read-only, or with -write through a writable share root of the folder.
// Prints the URL, username and password one per line on standard output, then serves until
// standard input ends.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/option_set.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/readonlyfs/local.h"
#include "stream-tools/internal/readonlyfs/system_error.h"
#include "stream-tools/internal/webdavgateway/gateway.h"
#include "stream-tools/internal/webdavgateway/local_writer.h"
#include "stream-tools/internal/writefs/errors.h"
#include "stream-tools/internal/writefs/local.h"

namespace {

// The share roots word their refusals for the remote user, in German; the user of this program
// reads in English why the folder cannot be served.
std::string WhyNot(const std::string& folder, const base::Error& refusal) {
  // Facts about the path are tried before the refusal itself, whose own text is the last resort.
  // The empty test must come first, since front() needs a character.
  if (folder.empty() || folder.front() != '/') return "not an absolute path";
  struct stat st;
  // lstat looks at the last path element itself. With stat a link would be reported as its target
  // and the next test could not match.
  if (::lstat(folder.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "a symbolic link, which is never followed";
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (auto code = readonlyfs::ErrnoOf(refusal)) return std::strerror(*code);
  if (base::Is(refusal, readonlyfs::ErrReadDenied) || base::Is(refusal, writefs::ErrUnsafePath)) {
    return "access denied, or a private folder of this system, which is never served";
  }
  return refusal.Message();
}

}  // namespace

int main(int argc, char** argv) {
  // Option messages go to standard error, so that standard output carries just the three
  // connection lines a calling program reads.
  base::FdWriter err_out(STDERR_FILENO);
  base::OptionSet flags("tw-webdav-serve", err_out);
  std::string name;
  flags.String("name", &name, "", "display name of the share, the last element of the URL");
  bool write = false, mac_names = false, overlay = false;
  flags.Bool("write", &write, false, "serve the folder writable through a writable share root");
  flags.Bool("mac-names", &mac_names, false, "show names in NFD as the macOS client expects");
  flags.Bool("metadata-overlay", &overlay, false,
             "keep Finder presentation files in memory instead of the folder");
  flags.SetUsage([&flags] {
    std::cerr << "usage: tw-webdav-serve [-name NAME] [-write] [-mac-names] [-metadata-overlay] "
                 "FOLDER\n"
                 "Serves FOLDER through the WebDAV gateway on 127.0.0.1, read-only unless -write "
                 "is given.\n"
                 "Prints the URL, the username and the password, one per line, then serves until "
                 "standard input ends.\n";
    flags.PrintDefaults();
  });
  std::vector<std::string> args(argv + 1, argv + argc);
  // Asking for help is a success and exits with 0. Bad usage exits with 2, which keeps it apart
  // from the 1 of a folder or gateway that fails.
  if (base::Status ok = flags.Parse(args); !ok) {
    return base::Is(ok.error(), base::ErrHelp) ? 0 : 2;
  }
  if (flags.Args().size() != 1) {
    flags.PrintUsage();
    return 2;
  }
  const std::string& folder = flags.Args()[0];
  auto root = readonlyfs::OpenLocal(folder);
  if (!root) {
    std::cerr << "tw-webdav-serve: cannot serve " << folder << ": " << WhyNot(folder, root.error())
              << "\n";
    return 1;
  }
  // Declared outside the if because the gateway gets a bare pointer to the writer, which must live
  // until the gateway is gone. Both stay null without -write.
  std::shared_ptr<writefs::Filesystem> write_root;
  std::unique_ptr<webdavgateway::LocalWriter> writer;
  if (write) {
    // The folder is opened a second time, for writing. This can be refused although the read-only
    // open worked, and then nothing is served rather than falling back to read-only.
    auto opened = writefs::OpenFilesystem(folder);
    if (!opened) {
      std::cerr << "tw-webdav-serve: cannot serve " << folder
                << " writable: " << WhyNot(folder, opened.error()) << "\n";
      return 1;
    }
    write_root = *opened;
    writer = std::make_unique<webdavgateway::LocalWriter>(write_root);
  }
  webdavgateway::Options options;
  options.VolumeName = name;
  // Null without -write; the pointer lends the writer and does not hand over ownership.
  options.Writer = writer.get();
  options.MacNames = mac_names;
  options.MetadataOverlay = overlay;
  auto gateway = webdavgateway::StartWithOptions(
      base::Context::Background(), root->get(),
      [](const base::Error& e) { std::cerr << "warning: " << e.Message() << "\n"; }, options);
  if (!gateway) {
    std::cerr << gateway.error().Message() << "\n";
    return 1;
  }
  const webdavgateway::Connection& c = (*gateway)->connection();
  // std::endl flushes. Into a pipe the lines could otherwise sit in the buffer while the loop
  // below blocks, and the reader would wait for them in vain.
  std::cout << c.URL << "\n" << c.Username << "\n" << c.Password << std::endl;
  char buffer[256];
  // What arrives is thrown away; only the end matters. read gives 0 at the end of input and -1 on
  // an error, and either one stops the serving.
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  // Teardown runs from user to used: the gateway is closed and destroyed first, then the writer it
  // points to, then the share roots. The result is kept and reported only after everything is
  // released, so a failed close skips none of these steps.
  base::Status closed = (*gateway)->closeWithin(std::chrono::seconds(15));
  gateway->reset();
  writer.reset();
  if (write_root) (void)write_root->Close();
  (void)(*root)->Close();
  if (!closed) {
    std::cerr << closed.error().Message() << "\n";
    return 1;
  }
  return 0;
}
