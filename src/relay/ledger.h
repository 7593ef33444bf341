// The submission ledger: how a generation task is submitted at most once even when the network
// fails between the request and the answer. Before creating a job the client claims its key,
// after the job exists it completes the key with the job id, after a definite rejection it
// releases the key, and when an outcome is unknown it looks the key up. Also here: which creation
// failures are definite, and the user-facing error codes of failed submissions and jobs.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "relay/transport.h"

namespace velloran::relay {


struct ClientError {
  int Code = 0;
  std::string Message;
  bool Retryable = false;

  // "E<code> <message>"; empty for code 0.
  std::string String() const;
};

// The entry of the fixed table; an unknown code gives the entry of 99.
ClientError clientErrorFor(int code);

// What a failed creation says about the job: none (no error), definitely not created, or unknown.
enum class SubmitErrorClass { None, Rejected, Unknown };
SubmitErrorClass ClassifySubmitError(const std::optional<base::Error>& err);
ClientError SubmitClientError(int status, const std::string& code);
ClientError ClientErrorFromRaw(const std::string& raw);

struct SubmissionClaim {
  std::string Action;  // "reuse", "pending" or anything else (claimed)
  std::string TaskID;
};

// Reuse: a job exists for the key (and the claim names it); Pending: an earlier attempt may have
// made one; New: the key is ours to create with.
enum class ClaimAction { Reuse, Pending, New };
ClaimAction claimActionOf(const SubmissionClaim& c);

struct SubmissionLookup {
  bool Found = false;
  std::string TaskID, State, ServerStatus;
};

// The ledger's four calls, on the backend-for-frontend.
class Ledger {
 public:
  explicit Ledger(Transport& t) : t_(t) {}

  base::Result<SubmissionClaim> Claim(const base::Context& ctx, const std::string& clientKey,
                                      const std::string& fingerprint);
  base::Status Complete(const base::Context& ctx, const std::string& clientKey,
                        const std::string& taskID);
  base::Status Release(const base::Context& ctx, const std::string& clientKey);
  base::Result<SubmissionLookup> Lookup(const base::Context& ctx, const std::string& clientKey);

 private:
  Transport& t_;
};

// The ledger's answers to a claim and a lookup, once received.
base::Result<SubmissionClaim> decodeSubmissionClaim(const base::Json& answer);
base::Result<SubmissionLookup> decodeSubmissionLookup(const base::Json& answer);

}  // namespace velloran::relay
