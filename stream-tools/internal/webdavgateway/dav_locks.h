#ifndef STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_DAV_LOCKS_H_
#define STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_DAV_LOCKS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "base/random.h"
#include "stream-tools/internal/webdavgateway/answer.h"
#include "stream-tools/internal/webdavgateway/body_reader.h"
#include "stream-tools/internal/webdavgateway/dav_if.h"
#include "stream-tools/internal/webdavgateway/lock_target.h"

namespace webdavgateway {


// Runs its function once, when called or destroyed, whichever comes first; from any thread.
class LockRelease {
 public:
  LockRelease() = default;
  explicit LockRelease(std::function<void()> f);
  LockRelease(LockRelease&&) noexcept = default;
  LockRelease& operator=(LockRelease&&) noexcept;
  ~LockRelease();
  void operator()();

 private:
  struct State {
    std::once_flag once;
    std::function<void()> f;
  };
  std::unique_ptr<State> state_;
};

// The WebDAV write locks of a writable gateway: exclusive leases of at most 600 s, at most 64 of
// them, and the names of writing requests in progress, so that two writers on overlapping names
// never run at once. Names are share names after Mac name resolution, in NFC.
class DavLocks {
 public:
  // A null `clock` or `random` takes the system's.
  DavLocks(continuous::WallClock* clock, base::RandomSource* random);

  struct Acquired {
    int status = 0;  // 0: the request may write; its names stay busy until `release`
    LockRelease release;
  };
  // Evaluates the If header and the locks for a writing request on `names` (source first).
  Acquired acquire(const base::Context& ctx, const LockTarget& share, const Request& req,
                   const std::vector<std::string>& names, const std::string& address,
                   const std::string& prefix);
  // Answers one LOCK or UNLOCK.
  void serve(const base::Context& ctx, Answer& a, const Request& req, BodyReader& body,
             const LockTarget& share, const std::string& path, const std::string& address,
             const std::string& prefix);
  // The activelock texts of the leases that apply to `name`.
  std::string discovery(std::string_view name);
  // Drops the leases on `name` and below it.
  void removed(std::string_view name);
  void close();

  // A lease as seen at one moment, for dropping it later only if it is still the same one.
  struct LeaseRef {
    std::string token;
    std::string name;
    uint64_t serial = 0;
  };
  std::vector<LeaseRef> leasesUnder(std::string_view name);
  void dropIfSame(const LeaseRef& lease);

  static constexpr size_t kMaxLeases = 64;

 private:
  struct Lease {
    std::string token;
    std::string name;
    std::string href;
    std::string owner;
    bool deep = true;
    std::chrono::system_clock::time_point expires;
    int active = 0;
    uint64_t serial = 0;
  };
  struct Evaluation {
    std::string name;
    std::vector<std::vector<DavCondition>> lists;
    std::string version;
    bool exists = false;
  };
  using Prepared = std::variant<std::vector<Evaluation>, int>;

  Prepared prepareDAVIf(const base::Context& ctx, const LockTarget& share, const Request& req,
                        const std::string& default_name, const std::string& address,
                        const std::string& prefix);
  base::Result<std::string> taggedLockName(const base::Context& ctx, const LockTarget& share,
                                           std::string_view tag, const std::string& address,
                                           const std::string& prefix);
  // Under `mu_`: the submitted tokens, or nothing for 412.
  std::optional<std::set<std::string>> evaluate(const std::vector<Evaluation>& evaluations) const;
  void purge();
  std::string lockXML(const Lease& lease) const;
  bool applies(const Lease& lease, std::string_view name) const;
  void serveLock(const base::Context& ctx, Answer& a, const Request& req, BodyReader& body,
                 const LockTarget& share, const std::string& resolved,
                 const std::string& lock_name, const std::string& href, const std::string& address,
                 const std::string& prefix);

  continuous::WallClock& clock_;
  base::RandomSource* random_;
  std::mutex mu_;
  std::map<std::string, Lease, std::less<>> leases_;
  std::map<uint64_t, std::vector<std::string>> busy_;
  uint64_t next_ = 0;
  uint64_t serial_ = 0;
  bool closed_ = false;
};

// "a covers b": equal, a is the root, or b lies below a.
bool covers(std::string_view a, std::string_view b);

}  // namespace webdavgateway

#endif  // STREAM_TOOLS_INTERNAL_WEBDAVGATEWAY_DAV_LOCKS_H_
