/*
 * Carries a MediaParticipantSource inside a context under a key private to this code, so storing
 * and finding it both go through the two functions here.
 */
#include "companion-e2ee/cspapplication/media_participant.h"

namespace cspapplication {
namespace {

constexpr base::ContextKey<MediaParticipantSource> kSourceKey{"media participant source"};

}  // namespace

base::Context ContextWithMediaParticipantSource(const base::Context& ctx,
                                                MediaParticipantSource source) {
  return base::Context::WithValue(
      ctx, kSourceKey, std::make_shared<const MediaParticipantSource>(std::move(source)));
}

std::pair<MediaParticipantSource, bool> MediaParticipantSourceFromContext(
    const base::Context& ctx) {
  if (ctx.Done()) return {nullptr, false};
  std::shared_ptr<const MediaParticipantSource> source = ctx.Value(kSourceKey);
  // An absent key leaves the pointer null, and calling an empty std::function would throw, so both
  // count as no source.
  if (!source || !*source) return {nullptr, false};
  return {*source, true};
}

}  // namespace cspapplication
