/*
 * Runs a throwaway PostgreSQL cluster by driving initdb and pg_ctl as child processes and talking
 * SQL through libpqxx. Start builds everything in order: directory, ownership, initdb,
 * configuration, server, database, schema. Each tool goes through RunAsOwner, which picks the
 * user, and Run, which forks, waits and turns a bad exit into an error carrying the log's tail.
 * dir_ holds the data, the socket and the logs, so the server has to be stopped before it is
 * removed. running_ decides whether Stop has anything to do.
 */
#include "testing/postgres/postgres_server.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pqxx/pqxx>
#include <sstream>

namespace postgresserver {
namespace {

constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";

// Runs `argv` with its output appended to `log`, as `uid`/`gid` when they are set, and waits.
base::Status Run(const std::vector<std::string>& argv, const std::string& log, uid_t uid,
                 gid_t gid, bool drop) {
  pid_t pid = fork();
  if (pid < 0) return base::Fail("fork failed");
  if (pid == 0) {
    // Both files are opened before the privileges are dropped, so the log opens with the caller's
    // rights. The descriptors close on exec, while the dup2 copies on 0, 1 and 2 stay open for the
    // program.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || null_fd < 0) _exit(126);
    dup2(null_fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Exit code 126 means the setup failed, 127 below that the program could not be
    // executed.
    if (drop && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The server's programs read no variable of ours; a clean environment keeps PG* settings of
    // the caller out of the cluster.
    char path[] = "PATH=/usr/bin:/bin";
    char lang[] = "LC_ALL=C";
    char* env[] = {path, lang, nullptr};
    execve(args[0], args.data(), env);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal handled by the test may interrupt the wait; only other errors end it.
    if (errno != EINTR) return base::Fail("waitpid failed");
  }
  // A child killed by a signal counts as failed too, since WIFEXITED is then false.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    std::string tail = text.str();
    // The log is appended to, so its end belongs to the latest run: of 5,000 bytes, those from
    // offset 3,000 on are kept.
    if (tail.size() > 2000) tail = tail.substr(tail.size() - 2000);
    return base::Fail(argv[0] + " failed: " + tail);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<PostgresServer>> PostgresServer::Start(const Options& options) {
  std::unique_ptr<PostgresServer> server(new PostgresServer());
  server->bin_ = kBinDir;
  if (access((server->bin_ + "/initdb").c_str(), X_OK) != 0 ||
      access((server->bin_ + "/pg_ctl").c_str(), X_OK) != 0) {
    return base::Fail("PostgreSQL 15 server programs not installed (postgresql-15)");
  }
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. With TMPDIR=/var/tmp the pattern is /var/tmp/tw-pg-XXXXXX;
  // mkdtemp overwrites the X's in place, hence the writable, null-terminated copy.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tw-pg-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return base::Fail("no temporary directory for PostgreSQL");
  server->dir_ = buf.data();
  server->as_nobody_ = geteuid() == 0;
  if (server->as_nobody_) {
    // initdb refuses to run as root; the cluster belongs to nobody, and the directory above it
    // must let nobody in.
    passwd* pw = getpwnam("nobody");
    if (pw == nullptr || chown(server->dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0 ||
        chmod(server->dir_.c_str(), 0700) != 0) {
      std::filesystem::remove_all(server->dir_);
      return base::Fail("no unprivileged user to run PostgreSQL as");
    }
    struct stat st {};
    std::filesystem::path parent = std::filesystem::path(server->dir_).parent_path();
    // Others need the search bit on the parent to reach the cluster: mode 1777 passes, 0700 is
    // refused.
    if (stat(parent.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      std::filesystem::remove_all(server->dir_);
      return base::Fail("the temporary directory is closed to an unprivileged user");
    }
  }
  const std::string data = server->dir_ + "/data";
  // The superuser "tw" is the user that conninfo names, and trust authentication lets it connect
  // without a password.
  if (auto s = server->RunAsOwner({server->bin_ + "/initdb", "-D", data, "-U", "tw",
                                   "--auth=trust", "--no-locale", "-E", "UTF8", "--no-sync"});
      !s) {
    std::filesystem::remove_all(server->dir_);
    return base::Fail("initdb cannot run here: " + s.error().Message());
  }
  {
    // Appended lines win, because PostgreSQL takes the last setting of a parameter. The block
    // closes the stream, so the file is written out before pg_ctl starts the server.
    std::ofstream conf(data + "/postgresql.conf", std::ios::app);
    conf << "listen_addresses = ''\n"
         << "unix_socket_directories = '" << server->dir_ << "'\n"
         << "unix_socket_permissions = 0777\n"
         << "max_connections = " << options.max_connections << "\n"
         << "fsync = " << (options.fsync ? "on" : "off") << "\n"
         << "shared_buffers = 32MB\n";
  }
  // With -w, pg_ctl returns once the server accepts connections, or fails after 60 seconds, so the
  // connection below needs no retry.
  if (auto s = server->RunAsOwner(
          {server->bin_ + "/pg_ctl", "-D", data, "-w", "-t", "60", "-l", server->dir_ + "/server.log",
           "start"});
      !s) {
    std::filesystem::remove_all(server->dir_);
    return base::Fail("the PostgreSQL server did not start: " + s.error().Message());
  }
  // From here on a failure only has to return: dropping `server` stops the cluster and removes its
  // directory.
  server->running_ = true;
  try {
    {
      // The database "registry" does not exist yet, so this connects to "postgres". CREATE
      // DATABASE is refused inside a transaction block, hence the nontransaction.
      pqxx::connection admin("host=" + server->dir_ + " port=5432 dbname=postgres user=tw");
      pqxx::nontransaction tx(admin);
      tx.exec("CREATE DATABASE registry");
    }
    std::ifstream in(TW_POSTGRES_SCHEMA);
    std::stringstream schema;
    schema << in.rdbuf();
    // A schema file that cannot be opened also ends up here, as empty text.
    if (schema.str().empty()) return base::Fail("the Registry schema could not be read");
    if (auto s = server->Exec(schema.str()); !s) return base::Fail(s.error().Message());
  } catch (const std::exception& e) {
    return base::Fail(std::string("the PostgreSQL server could not be set up: ") + e.what());
  }
  return server;
}

// Removal follows even when stopping failed, and the error_code overload keeps a failed removal
// from throwing out of the destructor.
PostgresServer::~PostgresServer() {
  (void)Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string PostgresServer::conninfo() const {
  // A host that starts with a slash is a socket directory to libpq. The port still counts, as it
  // is part of the socket's file name; 5432 is the server's default, which the configuration
  // leaves alone.
  return "host=" + dir_ + " port=5432 dbname=registry user=tw";
}

base::Result<std::string> PostgresServer::RunProgram(const std::string& program,
                                                     const std::vector<std::string>& args) const {
  std::vector<std::string> argv{bin_ + "/" + program};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string log = dir_ + "/program.log";
  std::error_code ec;
  // Run appends, so the old log is removed first and the text returned is this program's alone.
  // Calls share the file and must not overlap.
  std::filesystem::remove(log, ec);
  TW_RETURN_IF_ERROR(RunAsOwner(argv, log));
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

base::Status PostgresServer::RunAsOwner(const std::vector<std::string>& argv,
                                        const std::string& log) const {
  // These zeros reach setgid and setuid only when as_nobody_ is set, and by then they have been
  // replaced.
  uid_t uid = 0;
  gid_t gid = 0;
  if (as_nobody_) {
    passwd* pw = getpwnam("nobody");
    if (pw == nullptr) return base::Fail("no user nobody");
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  // The log lies in the cluster's directory, which only its owner may write.
  return Run(argv, log.empty() ? dir_ + "/tool.log" : log, uid, gid, as_nobody_);
}

base::Status PostgresServer::Exec(const std::string& sql) const {
  try {
    pqxx::connection c(conninfo());
    pqxx::nontransaction tx(c);
    // Several statements sent in one string run as one implicit transaction, unless the text holds
    // its own transaction commands: an error in one undoes those before it.
    tx.exec(sql);
    return base::Ok();
  } catch (const std::exception& e) {
    return base::Fail(std::string("SQL failed: ") + e.what());
  }
}

base::Status PostgresServer::Truncate() const {
  // One statement for all the tables lets them refer to each other by foreign keys. The policy row
  // goes too, so a deployment must be seeded again afterwards.
  return Exec(
      "TRUNCATE tw_registry_requests, tw_registry_bindings, tw_registry_challenges, "
      "tw_registry_policy, tw_registry_tombstones, tw_registry_post_join, "
      "tw_registry_binding_admissions, tw_registry_security_endpoints, tw_registry_relay_nodes, "
      "tw_registry_target_routes");
}

base::Status PostgresServer::RestartImmediate() {
  // Open connections break, and -w waits until recovery is over. running_ stays true whatever the
  // outcome, so Stop still runs pg_ctl.
  return RunAsOwner({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-w", "-t", "60", "-m", "immediate",
                     "-l", dir_ + "/server.log", "restart"});
}

base::Status PostgresServer::Stop() {
  if (!running_) return base::Ok();
  // Cleared before the attempt, so a second call, such as the destructor's, returns Ok without
  // running pg_ctl. The fast mode disconnects clients and rolls back their open transactions
  // instead of waiting for them to leave.
  running_ = false;
  return RunAsOwner({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-w", "-t", "60", "-m", "fast", "stop"});
}

}  // namespace postgresserver
