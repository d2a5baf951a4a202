#ifndef COMPANION_E2EE_CSPBULK_CONTROLLER_H_
#define COMPANION_E2EE_CSPBULK_CONTROLLER_H_

// Runs the bulk transfers of one Link application channel in both directions. It is the client's
// BulkReceiver and sends through one bound send function (the client's SendBulk). Uploads are
// pushed with Stream or queued with Queue until the peer's ready; downloads are registered with
// ExpectIncoming, asked for with SendReady and awaited with Wait.
//
// Lock order: the controller's mu_ before the receive store's own lock. mu_ is released before
// sending, streaming, the store's Receive, Expect and Release, and the verified receiver.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/job_runner.h"
#include "base/result.h"
#include "companion-e2ee/cspbulk/file_transfer.h"
#include "companion-e2ee/cspbulk/message.h"

namespace cspbulk {

// Takes a verified received file away (moves or copies it): the controller releases the record,
// which removes the published file, right after the acknowledgement.
using VerifiedReceiver = std::function<base::Status(const Manifest&, const std::string& path)>;

class Controller : public BulkReceiver {
 public:
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  base::Status SetVerifiedReceiver(VerifiedReceiver receiver);
  base::Status BindSender(SendFunc send);
  base::Status ExpectIncoming(const Manifest& manifest);
  base::Status SendReady(const base::Context& ctx, const Manifest& manifest);
  base::Status Stream(const base::Context& ctx, std::unique_ptr<PreparedFile> file,
                      ProgressFunc progress = nullptr);
  base::Status Queue(std::unique_ptr<PreparedFile> file, ProgressFunc progress = nullptr);
  base::Status ReceiveBulk(const base::Context& ctx, const Message& message) override;
  base::Result<Progress> Wait(const base::Context& ctx, const std::string& transfer_id);
  base::Result<Progress> Status(const std::string& transfer_id);
  base::Result<std::string> VerifiedPath(const std::string& transfer_id);
  base::Status Cancel(const base::Context& ctx, const std::string& transfer_id,
                      const std::string& code);
  base::Status Release(const std::string& transfer_id);
  base::Status Close();
  // The directory of the receive store, which stays the same after Close.
  const std::string& ReceiveRoot() const;

 private:
  struct outboundTransfer {
    Manifest manifest;
    std::string state;
    uint64_t bytes = 0;
    std::string errCode;
    bool acked = false;
    bool done = false;
    base::Context context;
    base::CancelFunc cancel;
    // A queued file until its stream starts; a pushed file stays with Stream.
    std::unique_ptr<PreparedFile> source;
    ProgressFunc report;
    base::Status err = base::Ok();
  };
  using Outbound = std::shared_ptr<outboundTransfer>;
  // Closed (set) when the incoming transfer ends.
  using Incoming = std::shared_ptr<bool>;

  friend base::Result<std::unique_ptr<Controller>> NewController(std::unique_ptr<ReceiveStore>);
  explicit Controller(std::unique_ptr<ReceiveStore> receive);

  void finishOutboundLocked(outboundTransfer& record, base::Status result);
  void endIncomingLocked(const std::string& transfer_id);
  void runQueued(Outbound record, SendFunc send);
  base::Status receiveIncoming(const base::Context& ctx, const Message& message);
  // Waits under `lock` until `ready` holds or `ctx` ends; false when `ctx` ended first.
  bool WaitLocked(std::unique_lock<std::mutex>& lock, const base::Context& ctx,
                  const std::function<bool()>& ready);
  static Progress Snapshot(const outboundTransfer& record);

  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<ReceiveStore> receive_;
  SendFunc send_;
  std::map<std::string, Outbound> outbound_;
  std::map<std::string, Incoming> incoming_;
  VerifiedReceiver verified_;
  bool closed_ = false;
  // Declared last: destroyed first, it joins the queued streams.
  base::JobRunner runner_;
};

base::Result<std::unique_ptr<Controller>> NewController(std::unique_ptr<ReceiveStore> receive);

}  // namespace cspbulk

#endif  // COMPANION_E2EE_CSPBULK_CONTROLLER_H_
