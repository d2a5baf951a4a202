#ifndef COMPANION_E2EE_CMD_TW_LINK_GUI_LINK_CONNECT_ROUTINE_H_
#define COMPANION_E2EE_CMD_TW_LINK_GUI_LINK_CONNECT_ROUTINE_H_

// The command line's connect routine as the owner runs it in-process for a Mobile target: the
// arguments of the command `connect`, the password line on standard input and a callback that
// receives the authenticated application session.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/sessions/application_session.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace twlink {

class linkDiagnostics;

using linkSessionCallback =
    std::function<base::Status(const std::shared_ptr<linkApplicationSession>&)>;
using linkInvitationCheck = std::function<base::Status(continuous::WallTime)>;

class linkConnectRoutine {
 public:
  virtual ~linkConnectRoutine() = default;
  // Connects as the command `connect` does with `args`, hands the authenticated session to
  // `on_session` (whose error ends the connection) and returns only once the session has ended
  // or the connection failed. `diagnostics` may be null.
  virtual base::Status connectWithContextManaged(
      const base::Context& ctx, const std::vector<std::string>& args, base::Reader& in,
      base::Writer& out, linkDiagnostics* diagnostics, const linkSessionCallback& on_session,
      const std::vector<linkInvitationCheck>& checks) = 0;
};

// Standard input that holds a secret: it reads like a pipe and its holder can wipe it as soon as
// the secret has done its work.
class secretInput final : public base::Reader {
 public:
  explicit secretInput(base::SecureBytes bytes) : bytes_(std::move(bytes)) {}
  base::IoResult Read(base::MutableByteSpan out) override {
    if (pos_ >= bytes_.size()) return {0, base::ErrEOF};
    const size_t n = std::min(out.size(), bytes_.size() - pos_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return {static_cast<int64_t>(n), std::nullopt};
  }
  void Wipe() { base::Wipe(bytes_); }
  // What it holds, read or not: all zero once wiped.
  base::ByteSpan held() const { return bytes_; }

 private:
  base::SecureBytes bytes_;
  size_t pos_ = 0;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_GUI_LINK_CONNECT_ROUTINE_H_
