/*
 * Turns failed API responses and watch-stream error objects into util::Error values. Both entry
 * points parse the text as JSON and offer it to fromStatus, which accepts only an object of kind
 * Status; otherwise they build the error from the HTTP code and a stock text. Either way
 * kindForStatus picks the kind, and the code is stored beside it, which isAlreadyExists later
 * relies on.
 */
#include "kube/errors.h"

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kube/transport.h"
#include "util/json_fields.h"

namespace quarnctl::kube {

using util::ErrorKind;

// Reasons are tried first and the code decides only when no listed reason matched, so an unlisted
// or empty reason still gets a kind: 503 gives Unavailable, 502 falls to ServerError and 418 to
// Other.
ErrorKind kindForStatus(int code, std::string_view reason) {
  // The reason is more precise than the code where the API sets one: a 409
  // is either a write conflict or an "already exists".
  if (reason == "NotFound") return ErrorKind::NotFound;
  if (reason == "Conflict") return ErrorKind::Conflict;
  // Kept apart from Conflict although both arrive as 409; isAlreadyExists depends on this
  // difference.
  if (reason == "AlreadyExists") return ErrorKind::Other;
  if (reason == "Gone" || reason == "Expired") return ErrorKind::Gone;
  if (reason == "Forbidden") return ErrorKind::Forbidden;
  if (reason == "Unauthorized") return ErrorKind::Unauthorized;
  if (reason == "Invalid" || reason == "BadRequest") return ErrorKind::Invalid;
  if (reason == "TooManyRequests") return ErrorKind::TooManyRequests;
  if (reason == "Timeout") return ErrorKind::DeadlineExceeded;
  switch (code) {
    case 400:
    case 422: return ErrorKind::Invalid;
    case 401: return ErrorKind::Unauthorized;
    case 403: return ErrorKind::Forbidden;
    case 404: return ErrorKind::NotFound;
    case 409: return ErrorKind::Conflict;
    case 410: return ErrorKind::Gone;
    case 429: return ErrorKind::TooManyRequests;
    case 503: return ErrorKind::Unavailable;
    default: return code >= 500 ? ErrorKind::ServerError : ErrorKind::Other;
  }
}

namespace {

// kubectl's texts for responses that carry no Status body.
std::string genericMessage(int code, std::string_view body) {
  switch (code) {
    case 400: return "the server rejected our request for an unknown reason";
    case 401: return "the server has asked for the client to provide credentials";
    case 403: return "the server does not allow access to the requested resource";
    case 404: return "the server could not find the requested resource";
    case 405: return "the server does not allow this method on the requested resource";
    case 409: return "the server reported a conflict";
    case 410: return "the resource version is too old";
    case 429: return "the server has received too many requests and has asked us to try again later";
    case 500: {
      // Only the first 200 bytes are quoted, so a long error page cannot flood the message.
      std::string shown(body.substr(0, 200));
      return fmt::format("an error on the server (\"{}\") has prevented the request from succeeding", shown);
    }
    case 503: return "the server is currently unable to handle the request";
    case 504:
      return "the server was unable to return a response in the time allotted, but may still be processing "
             "the request";
    default:
      return fmt::format("the server responded with the status code {} but did not return more information", code);
  }
}

// Gives nothing when the JSON is not a Status, which tells the caller to use its fallback text.
std::optional<util::Error> fromStatus(const nlohmann::json& status, int fallbackCode) {
  if (util::stringAt(status, {"kind"}) != "Status") return std::nullopt;
  // Only an HTTP status code replaces the response's own.
  auto given = util::integerAt(status, {"code"});
  // With a fallback of 500, a body code of 404 gives 404, while 0 or 700 leaves 500.
  int code = given && *given >= 100 && *given <= 599 ? static_cast<int>(*given) : fallbackCode;
  std::string reason = util::stringAt(status, {"reason"});
  std::string message = util::stringAt(status, {"message"});
  if (message.empty()) message = genericMessage(code, "");
  return util::Error(std::move(message), kindForStatus(code, reason)).withCode(code);
}

}  // namespace

util::Error errorFromResponse(const Response& response) {
  int code = response.status;
  if (response.header("content-type").find("json") != std::string::npos || response.body.starts_with("{")) {
    // With exceptions turned off, malformed text yields a discarded value instead of throwing, so
    // a body that merely starts with a brace is harmless here.
    auto status = nlohmann::json::parse(response.body, nullptr, false);
    if (auto e = fromStatus(status, code)) return *e;
  }
  return util::Error(genericMessage(code, response.body), kindForStatus(code, "")).withCode(code);
}

util::Error errorFromStatusJSON(std::string_view statusJSON, int fallbackCode) {
  auto status = nlohmann::json::parse(statusJSON, nullptr, false);
  if (auto e = fromStatus(status, fallbackCode)) return *e;
  return util::Error(genericMessage(fallbackCode, statusJSON), kindForStatus(fallbackCode, "")).withCode(fallbackCode);
}

// A 409 without a reason gets the Conflict kind from its code, so it does not count as "already
// exists".
bool isAlreadyExists(const util::Error& e) { return e.code() == 409 && !util::isConflict(e); }

}  // namespace quarnctl::kube
