#pragma once
// Enrollment: making this host a named machine of a control plane, by QR
// pairing (a person approves on a phone) or headlessly with an enroll-scoped
// API key. Both load or create the identity and sealing keys in the state
// directory first and write config.json only after the control plane has
// accepted the enrollment, so a failure leaves an earlier config.json as it
// was. Progress goes to standard output; errors are returned.
#include <string>

#include "agent/state.h"
#include "util/error.h"

namespace vesk::agent {

// QR pairing: prints the banner and polls for up to 11 minutes. Fails with
// "pair start: …", "pair status: …", "pair claim: …" (wrapping the request's
// error: the transport error, "server: <text>" or "server returned <code>"),
// the denied or expired texts, or an error of the state files.
util::Result<Config> RegisterQR(const std::string& server, const std::string& org,
                                const std::string& dir);

// One register/apikey request with the name exactly as given; the org prefix
// is not used. Fails with the request's error unwrapped.
util::Result<Config> RegisterAPIKey(const std::string& server, const std::string& api_key,
                                    const std::string& name, const std::string& org,
                                    const std::string& dir);

}  // namespace vesk::agent
