#ifndef COMPANION_E2EE_CSPENDPOINTCLIENT_ANSWERS_H_
#define COMPANION_E2EE_CSPENDPOINTCLIENT_ANSWERS_H_

// Reading the Companion's four completed answers: the contract check, the strict decoding and the
// projection of identifiers and digests into the catalog's own records. Separate from the client
// so that the fuzz targets reach every reader of outside input without a channel.

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "companion-e2ee/cspendpointcatalog/catalog.h"
#include "companion-e2ee/cspendpointclient/client.h"
#include "companion-e2ee/cspendpointclient/wire.h"

namespace cspendpointclient {

// "sha256:" and 64 lower-case hexadecimal digits.
std::string digestText(base::ByteSpan digest);
base::Result<Digest> decodeDigest(std::string_view text);
base::Result<cspendpointcatalog::AttachmentID> decodeID32(std::string_view text);
base::Result<cspendpointcatalog::BootGeneration> decodeID16(std::string_view text);

// Contract, strict decoding, request identifier and state; the error texts of each operation.
base::Result<snapshotAnswer> readSnapshotAnswer(std::string_view payload,
                                                std::string_view request_id);
base::Result<pollAnswer> readPollAnswer(std::string_view payload, std::string_view request_id);
base::Result<confirmAnswer> readConfirmAnswer(std::string_view payload,
                                              std::string_view request_id);
// Both failures of the acknowledgement's contract check and of its reading.
base::Result<ackAnswer> readAckAnswer(std::string_view payload, std::string_view request_id);

// The catalog and the challenge of a snapshot answer.
base::Result<std::pair<cspendpointcatalog::Snapshot, Confirmation>> projectSnapshot(
    const snapshotResult& result);
base::Result<cspendpointcatalog::Event> projectEvent(const eventResponse& event);

}  // namespace cspendpointclient

#endif  // COMPANION_E2EE_CSPENDPOINTCLIENT_ANSWERS_H_
