-- The Registry's PostgreSQL storage. The service creates no table and deletes no row: an operator
-- loads this file once, provisions the policy row, the relay nodes, their security endpoints and
-- the tombstones, and removes rows after their retire-after, retain-until or replay-until times.
-- Unsigned 64-bit times and revisions stay below 2^63 and are kept as bigint.

CREATE TABLE tw_registry_requests (
  audience text NOT NULL,
  request_id bytea NOT NULL,
  request_sha256 bytea NOT NULL,
  operation text NOT NULL,
  signed_response bytea NOT NULL,
  retire_after_ms bigint NOT NULL,
  PRIMARY KEY (audience, request_id)
);
CREATE INDEX tw_registry_requests_retire ON tw_registry_requests (retire_after_ms);

CREATE TABLE tw_registry_bindings (
  realm text NOT NULL,
  public_id integer NOT NULL,
  binding_cbor bytea NOT NULL,
  PRIMARY KEY (realm, public_id)
);

CREATE TABLE tw_registry_challenges (
  audience text NOT NULL,
  nonce bytea NOT NULL,
  realm text NOT NULL,
  public_id integer NOT NULL,
  action text NOT NULL,
  state text NOT NULL CHECK (state IN ('available', 'consumed')),
  expires_at_ms bigint NOT NULL,
  retire_after_ms bigint NOT NULL,
  PRIMARY KEY (audience, nonce)
);
CREATE INDEX tw_registry_challenges_retire ON tw_registry_challenges (retire_after_ms);
CREATE INDEX tw_registry_challenges_available
  ON tw_registry_challenges (audience, realm, public_id, expires_at_ms) WHERE state = 'available';

CREATE TABLE tw_registry_policy (
  singleton boolean PRIMARY KEY CHECK (singleton),
  policy_cbor bytea NOT NULL
);

CREATE TABLE tw_registry_tombstones (
  realm text NOT NULL,
  public_id integer NOT NULL,
  previous_fingerprint bytea NOT NULL,
  blocked_until_ms bigint NOT NULL,
  PRIMARY KEY (realm, public_id)
);

CREATE TABLE tw_registry_post_join (
  audience text NOT NULL,
  enrollment_id bytea NOT NULL,
  role text NOT NULL,
  route_authority_id bytea NOT NULL,
  companion_sha256 bytea NOT NULL,
  agent_sha256 bytea NOT NULL,
  capability_expires_at_ms bigint NOT NULL,
  retain_until_ms bigint NOT NULL,
  record_cbor bytea NOT NULL,
  PRIMARY KEY (audience, enrollment_id, role)
);
-- One route authority belongs to one enrollment and role.
CREATE UNIQUE INDEX tw_registry_post_join_route_authority
  ON tw_registry_post_join (audience, route_authority_id);
CREATE INDEX tw_registry_post_join_companion ON tw_registry_post_join (companion_sha256);
CREATE INDEX tw_registry_post_join_agent ON tw_registry_post_join (agent_sha256);

CREATE TABLE tw_registry_binding_admissions (
  realm text NOT NULL,
  public_id integer NOT NULL,
  proof_sha256 bytea NOT NULL,
  admitted_at_ms bigint NOT NULL,
  replay_until_ms bigint NOT NULL,
  PRIMARY KEY (realm, public_id, proof_sha256)
);
CREATE INDEX tw_registry_binding_admissions_recent
  ON tw_registry_binding_admissions (realm, public_id, admitted_at_ms);

CREATE TABLE tw_registry_relay_nodes (
  node_id text PRIMARY KEY,
  key_sha256 bytea NOT NULL,
  roles smallint NOT NULL,
  operator_blocked boolean NOT NULL DEFAULT false,
  revision bigint NOT NULL,
  security_endpoint_id bytea,
  CONSTRAINT tw_registry_relay_nodes_security_endpoint_id_key UNIQUE (security_endpoint_id)
);

-- At most one security endpoint per node; two nodes may name one address, which the service then
-- treats as ambiguous.
CREATE TABLE tw_registry_security_endpoints (
  node_id text PRIMARY KEY REFERENCES tw_registry_relay_nodes (node_id),
  channel text NOT NULL,
  host text NOT NULL,
  port bigint NOT NULL,
  endpoint_cbor bytea NOT NULL
);
CREATE INDEX tw_registry_security_endpoints_address
  ON tw_registry_security_endpoints (channel, host, port);

CREATE TABLE tw_registry_target_routes (
  realm text NOT NULL,
  public_id integer NOT NULL,
  revision bigint NOT NULL,
  publication_cbor bytea NOT NULL,
  PRIMARY KEY (realm, public_id)
);
