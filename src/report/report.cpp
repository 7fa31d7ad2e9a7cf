#include "report/report.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "report/json_text.h"
#include "report/page.h"
#include "util/files.h"
#include "util/local_time.h"

namespace quarnctl::report {

namespace {

util::Status writePage(int fd, const std::string& data, const std::string& path, const RunInfo& run) {
  auto now = std::chrono::system_clock::now();
  const std::string endDate = util::formatLocalTimestamp(now) + util::formatUTCOffset(now);
  nlohmann::json runFields = {{"identifier", run.identifier}, {"context", run.context}};
  if (!run.revision.empty()) {
    runFields["revision"] = run.revision;
    runFields["revisionOutcome"] = run.revisionOutcome;
  }
  const std::string runJson = encodeValue(runFields);
  for (const PagePiece& piece : basePage()) {
    std::string_view value;
    if (piece.slot == "data") {
      value = data;
    } else if (piece.slot == "endDate") {
      value = endDate;
    } else if (piece.slot == "run") {
      value = runJson;
    } else if (!piece.slot.empty()) {
      // The page is fixed at build time; an unknown place is a defect.
      std::abort();
    }
    for (std::string_view text : {piece.text, value}) {
      if (int err = util::writeAll(fd, text); err != 0)
        return util::fail(util::errorf("failed to render template: write {}: {}", path, std::strerror(err)));
    }
  }
  return {};
}

}  // namespace

util::Status Generate(const std::vector<nlohmann::json>& objects, const std::string& path, const RunInfo& run) {
  auto json = encodeObjects(objects);
  if (!json) return util::fail(json.error());

  // The report holds the cluster's view of the run: it is made readable by
  // its owner only.
  return util::replaceFile(path, [&](int fd) { return writePage(fd, *json, path, run); });
}

}  // namespace quarnctl::report
