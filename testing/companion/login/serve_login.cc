/*
 * Runs the Companion's half of a login in strict lockstep, handing each frame's payload to the
 * CompanionLogin and writing back what it returns. An unexpected frame, a refused message or a
 * failed write ends the run with that error.
 */
#include "testing/companion/login/serve_login.h"

#include "companion-e2ee/cspwire/frame.h"

namespace companionlogin {

base::Status ServeLogin(CompanionLogin& login, base::Reader& reader, base::Writer& writer) {
  TW_ASSIGN_OR_RETURN(cspwire::Frame intent, cspwire::ReadExpectedFrame(&reader, 0x31));
  TW_ASSIGN_OR_RETURN(base::Bytes offer, login.AcceptIntent(intent.Payload));
  TW_RETURN_IF_ERROR(cspwire::WriteFrame(&writer, 0x32, offer));

  TW_ASSIGN_OR_RETURN(cspwire::Frame ke1, cspwire::ReadExpectedFrame(&reader, 0x33));
  TW_ASSIGN_OR_RETURN(base::Bytes ke2, login.AcceptKE1(ke1.Payload));
  TW_RETURN_IF_ERROR(cspwire::WriteFrame(&writer, 0x34, ke2));
  TW_ASSIGN_OR_RETURN(cspwire::Frame ke3, cspwire::ReadExpectedFrame(&reader, 0x35));
  TW_RETURN_IF_ERROR(login.AcceptKE3(ke3.Payload));

  // From here on both directions use frame kind 0x36, so the frame no longer identifies the
  // message; the order of the calls does.
  TW_ASSIGN_OR_RETURN(cspwire::Frame agent_bind, cspwire::ReadExpectedFrame(&reader, 0x36));
  TW_ASSIGN_OR_RETURN(base::Bytes companion_bind, login.AcceptAgentBind(agent_bind.Payload));
  TW_RETURN_IF_ERROR(cspwire::WriteFrame(&writer, 0x36, companion_bind));

  TW_ASSIGN_OR_RETURN(cspwire::Frame finished, cspwire::ReadExpectedFrame(&reader, 0x36));
  TW_ASSIGN_OR_RETURN(auto answers, login.AcceptAgentFinished(finished.Payload));
  // The login decides how many answers follow the agent's finished message. They go out in the
  // order given, before the ack is read.
  for (const base::Bytes& payload : answers) {
    TW_RETURN_IF_ERROR(cspwire::WriteFrame(&writer, 0x36, payload));
  }

  TW_ASSIGN_OR_RETURN(cspwire::Frame ack, cspwire::ReadExpectedFrame(&reader, 0x36));
  TW_ASSIGN_OR_RETURN(base::Bytes committed, login.AcceptAgentAck(ack.Payload));
  return cspwire::WriteFrame(&writer, 0x36, committed);
}

}  // namespace companionlogin
