// Client: the service client as a whole, a façade that builds its roles in order and hands them
// out. Each component takes only the roles it uses; nothing here adds behaviour of its own.
//
//   policy ──▶ transport (origin, HTTP clients, session, the one request path)
//                 ├─ signIn, jobs, ledger, uploads, console, images, storyboard, caps, remoteFiles
//                 └─ plans (gateway and copy, the copy's cool-down) ── jobs, transfers
//   policy ──▶ transfers (the transfer engine, which knows none of the above)
#pragma once

#include <string>

#include "relay/caps.h"
#include "relay/download_plan.h"
#include "relay/extras.h"
#include "relay/jobs.h"
#include "relay/ledger.h"
#include "relay/policy_store.h"
#include "relay/sign_in.h"
#include "relay/storyboard.h"
#include "relay/transfer/engine.h"
#include "relay/transport.h"
#include "relay/upload.h"

namespace velloran::relay {

class Client {
 public:
  explicit Client(std::string origin)
      : transport_(std::move(origin), policy_), transfers_([this] { return policy_.current(); }) {}

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  PolicyStore& policy() { return policy_; }
  Transport& transport() { return transport_; }
  Session& session() { return transport_.session(); }
  SignIn& signIn() { return signIn_; }
  Jobs& jobs() { return jobs_; }
  Ledger& ledger() { return ledger_; }
  Uploads& uploads() { return uploads_; }
  ConsoleAPI& console() { return console_; }
  Images& images() { return images_; }
  Storyboard& storyboard() { return storyboard_; }
  Capabilities& caps() { return caps_; }
  RemoteFiles& remoteFiles() { return remoteFiles_; }
  TransferEngine& transfers() { return transfers_; }
  PlanResolver& plans() { return plans_; }

 private:
  // Declaration order is construction order: the policy first, the transport over it, then the
  // roles over the transport.
  PolicyStore policy_;
  Transport transport_;
  TransferEngine transfers_;
  SignIn signIn_{transport_};
  Jobs jobs_{transport_};
  Ledger ledger_{transport_};
  Uploads uploads_{transport_};
  ConsoleAPI console_{transport_};
  Images images_{transport_};
  Storyboard storyboard_{transport_};
  Capabilities caps_{transport_};
  RemoteFiles remoteFiles_{transport_};
  PlanResolver plans_{transport_, jobs_, transfers_};
};

}  // namespace velloran::relay
