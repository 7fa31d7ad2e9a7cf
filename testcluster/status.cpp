/*
 * Builds errors whose HTTP code and kind agree, and renders them as Kubernetes Status JSON. Most
 * of the named constructors format a message and go through apiError, which derives the kind from
 * the code. Rendering runs the other way: statusJson takes an error, gets its code from statusCode
 * and its reason from statusReason, and passes both to the overload that writes the JSON.
 */
#include "testcluster/status.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quarnctl::testcluster {

using util::ErrorKind;

util::Error apiError(int code, std::string message, ErrorKind kind) {
  // A kind given by the caller wins over the table, which is how conflict() keeps Conflict. 409
  // has no case here, so without an explicit kind it stays Other and is later reported as
  // AlreadyExists.
  if (kind == ErrorKind::Other) {
    switch (code) {
      case 400: kind = ErrorKind::Invalid; break;
      case 401: kind = ErrorKind::Unauthorized; break;
      case 403: kind = ErrorKind::Forbidden; break;
      case 404: kind = ErrorKind::NotFound; break;
      case 410: kind = ErrorKind::Gone; break;
      case 422: kind = ErrorKind::Invalid; break;
      case 429: kind = ErrorKind::TooManyRequests; break;
      default:
        // Codes such as 504 become ServerError, while unlisted ones below 500, such as 405, stay
        // Other.
        if (code >= 500) kind = ErrorKind::ServerError;
    }
  }
  return util::Error(std::move(message), kind).withCode(code);
}

std::string qualifiedResource(const ResourceType& type) {
  // Gives "deployments.apps" for a grouped type and plain "pods" for the core group, whose name is
  // empty.
  return type.group.empty() ? type.resource : type.resource + "." + type.group;
}

util::Error notFound(const ResourceType& type, std::string_view name) {
  return apiError(404, fmt::format("{} \"{}\" not found", qualifiedResource(type), name));
}

util::Error alreadyExists(const ResourceType& type, std::string_view name) {
  // Kind Other keeps it apart from a stale-write Conflict.
  return util::Error(fmt::format("{} \"{}\" already exists", qualifiedResource(type), name)).withCode(409);
}

util::Error conflict(const ResourceType& type, std::string_view name) {
  return apiError(409,
                  fmt::format("Operation cannot be fulfilled on {} \"{}\": the object has been "
                              "modified; please apply your changes to the latest version and try "
                              "again",
                              qualifiedResource(type), name),
                  ErrorKind::Conflict);
}

util::Error badRequest(std::string message) { return apiError(400, std::move(message)); }

util::Error invalid(const ResourceType& type, std::string_view name, std::string_view detail) {
  return apiError(422, fmt::format("{} \"{}\" is invalid: {}", type.kind, name, detail));
}

util::Error tooOld(uint64_t requested, uint64_t oldest) {
  return apiError(410, fmt::format("too old resource version: {} ({})", requested, oldest));
}

std::string statusReason(const util::Error& error) {
  // Switching on statusCode rather than the raw code turns an error without a code into 500, hence
  // "InternalError".
  switch (statusCode(error)) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 406: return "NotAcceptable";
    case 409: return util::isConflict(error) ? "Conflict" : "AlreadyExists";
    case 410: return "Expired";
    case 413: return "RequestEntityTooLarge";
    case 415: return "UnsupportedMediaType";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    default: return "InternalError";
  }
}

int statusCode(const util::Error& error) {
  int code = error.code();
  return code == 0 ? 500 : code;
}

std::string statusJson(int code, std::string_view reason, std::string_view message) {
  nlohmann::json status = {
      {"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", nlohmann::json::object()},
      {"status", "Failure"}, {"message", message}, {"reason", reason},
      {"code", code},
  };
  // The replace handler substitutes invalid UTF-8 in a message, for example from a requested name;
  // the default handler would throw while the error is being reported.
  return status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string statusJson(const util::Error& error) {
  return statusJson(statusCode(error), statusReason(error), error.message());
}

}  // namespace quarnctl::testcluster
