// API errors as the emulator reports them: util::Error values that carry the
// HTTP status code, and their rendering as a Kubernetes `Status` object.
#pragma once

#include <string>
#include <string_view>

#include "testcluster/types.h"
#include "util/error.h"

namespace quarnctl::testcluster {

// An error with an HTTP status code. For 409, kind Conflict means a stale
// write ("Conflict"); any other kind means "AlreadyExists".
util::Error apiError(int code, std::string message, util::ErrorKind kind = util::ErrorKind::Other);

// `resource` or `resource.group`, as messages name a type.
std::string qualifiedResource(const ResourceType& type);
util::Error notFound(const ResourceType& type, std::string_view name);
util::Error alreadyExists(const ResourceType& type, std::string_view name);
util::Error conflict(const ResourceType& type, std::string_view name);
util::Error badRequest(std::string message);
util::Error invalid(const ResourceType& type, std::string_view name, std::string_view detail);
util::Error tooOld(uint64_t requested, uint64_t oldest);

// The API's reason for an error: "NotFound", "Conflict", "Expired", ...
std::string statusReason(const util::Error& error);
// The error's code, 500 when it has none.
int statusCode(const util::Error& error);
// A `Status` object as compact JSON text.
std::string statusJson(const util::Error& error);
std::string statusJson(int code, std::string_view reason, std::string_view message);

}  // namespace quarnctl::testcluster
