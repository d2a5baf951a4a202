/*
 * Runs one update check in two separate halves: Fetch tries to bring a newer policy into the
 * store, then Check decides from whatever the store holds. Arguments and URL are judged first, and
 * a refusal there touches neither network nor store.
 */
#include "companion-e2ee/cspupdatepolicy/check.h"

#include <boost/url/parse.hpp>

namespace cspupdatepolicy {

namespace {

constexpr std::string_view kAccept = "application/json";

bool AcceptableURL(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  return parsed && parsed->scheme() == "https" && !parsed->host().empty() &&
         !parsed->has_userinfo();
}

// The fetched policy verified and stored; the error of the first step that failed otherwise.
std::optional<base::Error> Fetch(const base::Context& ctx, HTTPClient& client,
                                 const std::string& url, const Store& store,
                                 std::span<const base::Bytes> keys) {
  // One byte over the limit is requested, so that an oversized body can be told from one of
  // exactly kMaxEnvelopeBytes.
  base::Result<HTTPAnswer> answer = client.Get(ctx, url, kAccept, kMaxEnvelopeBytes + 1);
  if (!answer) return answer.error();
  if (answer->status != 200) return ErrHTTPResponse;
  if (answer->body_failed || answer->body.empty() || answer->body.size() > kMaxEnvelopeBytes) {
    return ErrResponse;
  }
  base::Result<Verified> fetched = VerifyWithKeys(answer->body, keys);
  if (!fetched) return fetched.error();
  // A verified policy that the store refuses still counts as a failed fetch, so from_network stays
  // false.
  base::Status stored = store.ReplaceWithKeys(keys, *fetched);
  if (!stored) return stored.error();
  return std::nullopt;
}

}  // namespace

CheckResult Check(const base::Context& ctx, HTTPClient* client, std::string_view url,
                  const Store& store, std::span<const base::Bytes> keys, std::string_view product,
                  uint64_t current) {
  CheckResult result;
  // Set before any early return, so that a result without a policy still reports the caller's
  // version.
  result.decision.current = current;
  if (client == nullptr || url.empty() || keys.empty() || !KnownProduct(product) ||
      current == 0) {
    result.fetch_error = ErrCheckUnavailable;
    return result;
  }
  if (!AcceptableURL(url)) {
    result.fetch_error = ErrURL;
    return result;
  }
  result.fetch_error = Fetch(ctx, *client, std::string(url), store, keys);
  result.from_network = !result.fetch_error;

  // Loaded even after a failed fetch, which stays in fetch_error beside the decision.
  base::Result<Verified> stored = store.LoadWithKeys(keys);
  if (!stored) return result;
  result.revision = stored->body.revision;
  result.published_at = stored->body.published_at;
  result.refresh_after = stored->body.refresh_after;
  result.decision = stored->Decision(product, current);
  return result;
}

}  // namespace cspupdatepolicy
