// API errors: Status bodies and HTTP codes turned into util::Error values
// with the kind, the code and the text kubectl would show.
#pragma once

#include <string_view>

#include "util/error.h"

namespace quarnctl::kube {

struct Response;

// The error for a response with a status outside 2xx. The message is the
// Status body's `message` when there is one, else a kubectl-like text for
// the code.
util::Error errorFromResponse(const Response& response);

// The kind for an HTTP status code / Status reason.
util::ErrorKind kindForStatus(int code, std::string_view reason);

// A Status ERROR object of a watch stream (the event's `object`), as JSON text.
util::Error errorFromStatusJSON(std::string_view statusJSON, int fallbackCode);

bool isAlreadyExists(const util::Error& e);

}  // namespace quarnctl::kube
