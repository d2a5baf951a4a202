#ifndef COMPANION_E2EE_CSPAPPLICATION_MEDIA_PARTICIPANT_H_
#define COMPANION_E2EE_CSPAPPLICATION_MEDIA_PARTICIPANT_H_

// How the media receiver finds the function that gives the stream receiver its ICE participant
// credentials: the product session puts it into the context of the receiver's start.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"

namespace icehandoff {
class Participant;
}  // namespace icehandoff

namespace cspapplication {

// The participant and the lifetime actually granted.
struct MediaParticipantGrant {
  std::shared_ptr<icehandoff::Participant> Participant;
  std::chrono::nanoseconds Lifetime{0};
};

// Takes the context, the media node, the ICE mode, extra root certificates (PEM) and the
// requested lifetime.
using MediaParticipantSource = std::function<base::Result<MediaParticipantGrant>(
    const base::Context&, std::string_view node, std::string_view ice, base::ByteSpan roots,
    std::chrono::nanoseconds lifetime)>;

base::Context ContextWithMediaParticipantSource(const base::Context& ctx,
                                                MediaParticipantSource source);
// No source from a context that has ended, or one that carries none or an empty one.
std::pair<MediaParticipantSource, bool> MediaParticipantSourceFromContext(const base::Context& ctx);

}  // namespace cspapplication

#endif  // COMPANION_E2EE_CSPAPPLICATION_MEDIA_PARTICIPANT_H_
