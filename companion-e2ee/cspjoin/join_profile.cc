/*
 * Stateless checks on the form of a text alone: "000000000" passes as an ID, whether or not anyone
 * holds it.
 */
#include "companion-e2ee/cspjoin/join_profile.h"

namespace cspjoin {

bool IsPublicIDText(std::string_view text) {
  if (text.size() != 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsJoinMode(std::string_view mode) {
  return mode == kModeEnroll || mode == kModeReconcilePrepared;
}

}  // namespace cspjoin
