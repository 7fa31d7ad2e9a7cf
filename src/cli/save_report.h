#pragma once

#include <string>

#include "informer/tree.h"
#include "util/error.h"

namespace quarnctl::cli {

// Writes the HTML report of the given objects (their last cached state).
util::Status saveObjects(informer::ObjectMap& objects, const std::string& path);

}  // namespace quarnctl::cli
