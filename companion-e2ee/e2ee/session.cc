#include "companion-e2ee/e2ee/session.h"

#include <chrono>

#include "streaming-worker/continuous/unix_ms.h"

namespace e2ee {
namespace {

constexpr std::chrono::milliseconds kPollInterval{5};

struct TerminalError {
  std::string Code;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("code", &TerminalError::Code),
  };
};

struct TerminalPayload {
  std::string Operation;
  TerminalError Error;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("operation", &TerminalPayload::Operation),
      jsonrecord::Member("error", &TerminalPayload::Error),
  };
};

// The little of a companion message that tells whether it ends the session.
struct TerminalMessage {
  std::string Type;
  TerminalPayload Payload;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("type", &TerminalMessage::Type),
      jsonrecord::Member("payload", &TerminalMessage::Payload),
  };
};

}  // namespace

bool IsTerminalMessage(std::string_view inner) {
  NativeInner envelope;
  const bool read = static_cast<bool>(jsonrecord::ReadLenient(inner, envelope));
  TerminalMessage message;
  const bool terminal_read =
      read && static_cast<bool>(jsonrecord::ReadLenient(envelope.CompanionMessage.text, message));
  // The copy is of a plaintext, which does not outlive its use.
  base::Wipe(envelope.CompanionMessage.text);
  if (!terminal_read) return false;
  const std::string& code = message.Payload.Error.Code;
  return message.Type == "goodbye" || message.Payload.Operation == "session.end" ||
         code == "SESSION_ENDED" || code == "SESSION_DORMANT" || code == "SESSION_EXPIRED";
}

AgentEndpoint::AgentEndpoint(std::unique_ptr<Channel> channel,
                             std::shared_ptr<FrameExchanger> exchanger, RequestClock request_clock,
                             std::shared_ptr<continuous::Clock> poll_clock)
    : channel_(std::move(channel)),
      exchanger_(std::move(exchanger)),
      request_clock_(std::move(request_clock)),
      poll_clock_(std::move(poll_clock)) {}

AgentEndpoint::~AgentEndpoint() { Close(); }

void AgentEndpoint::Close() {
  {
    std::lock_guard lock(state_mu_);
    closed_ = true;
  }
  channel_->Close();
}

bool AgentEndpoint::Closed() {
  std::lock_guard lock(state_mu_);
  return closed_;
}

base::Result<std::string> AgentEndpoint::Call(const base::Context& ctx, std::string_view request_id,
                                              std::string_view category,
                                              continuous::WallTime deadline,
                                              std::string_view request) {
  {
    std::lock_guard lock(state_mu_);
    const continuous::WallTime now = request_clock_();
    if (now == continuous::WallTime()) return base::Fail(ErrRequestTime);
    if (closed_ || deadline == continuous::WallTime() || deadline <= now) {
      return base::Fail(ErrEndpointUnavailable);
    }
  }
  bool sealed = false;
  auto response = exchanger_->Exchange(ctx, [&]() -> base::Result<Frame> {
    TW_ASSIGN_OR_RETURN(Frame frame,
                        channel_->SealJSON(request_id, category, continuous::UnixMS(deadline),
                                           base::AsBytes(request)));
    sealed = true;
    return frame;
  });
  if (!response) {
    // A request that could not be sealed never left: the channel stays as it was.
    if (sealed) Close();
    return base::Fail(response.error());
  }
  auto opened = openInOrder(ctx, *response);
  if (!opened) {
    Close();
    return base::Fail(opened.error());
  }
  std::string text(base::AsText(*opened));
  if (IsTerminalMessage(request) || IsTerminalMessage(text)) Close();
  return text;
}

base::Result<base::SecureBytes> AgentEndpoint::openInOrder(const base::Context& ctx,
                                                           const Frame& response) {
  while (true) {
    const continuous::WallTime now = request_clock_();
    if (now == continuous::WallTime()) return base::Fail(ErrResponseTime);
    if (continuous::UnixMS(now) >= response.DeadlineUnixMS) return base::Fail(ErrSequenceGap);
    {
      std::lock_guard lock(receive_mu_);
      const uint64_t expected = channel_->ExpectedReceiveSequence();
      if (expected == response.Sequence) return channel_->OpenJSON(response);
      if (response.Sequence < expected) return base::Fail(ErrStaleSequence);
    }
    if (auto slept = poll_clock_->SleepFor(ctx, kPollInterval); !slept) {
      if (ctx.Done()) return base::Fail(*ctx.Err());
      return base::Fail(slept.error());
    }
  }
}

}  // namespace e2ee
