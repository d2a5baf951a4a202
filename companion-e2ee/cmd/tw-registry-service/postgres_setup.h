#ifndef COMPANION_E2EE_CMD_TW_REGISTRY_SERVICE_POSTGRES_SETUP_H_
#define COMPANION_E2EE_CMD_TW_REGISTRY_SERVICE_POSTGRES_SETUP_H_

// What the program needs for the PostgreSQL engine: the pool towards the database, the verified
// bootstrap trust that security node statements are issued under, the media access description,
// and the (here empty) table of connected relay nodes.

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/registry_bootstrap_trust.h"
#include "companion-e2ee/cspregistryv2/operations/media_transport.h"
#include "companion-e2ee/cspregistryv2/server/postgres.h"
#include "companion-e2ee/cspregistryv2/server/relay_control.h"

namespace twregistryservice {

struct Options;

struct PostgresParts {
  std::shared_ptr<cspregistryv2::PostgresRegistry> registry;
  std::optional<cspconnectioninfo::VerifiedRegistryBootstrapTrust> bootstrap;
  std::optional<cspregistryv2::MediaTransportDescription> media;
  std::shared_ptr<cspregistryv2::RelayControlService> control;
};

// A connection text that carries a password is refused: the password belongs in libpq's password
// file, never on a command line that every user of the machine can read.
base::Status ValidatePostgresConninfo(const std::string& conninfo);

// Rollbacks and the relay control's times are measured on `clock`.
base::Result<PostgresParts> OpenPostgres(const Options& options, uint64_t now_ms,
                                         std::shared_ptr<continuous::Clock> clock);

}  // namespace twregistryservice

#endif  // COMPANION_E2EE_CMD_TW_REGISTRY_SERVICE_POSTGRES_SETUP_H_
