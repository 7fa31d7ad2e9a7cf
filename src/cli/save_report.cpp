#include "cli/save_report.h"

#include <nlohmann/json.hpp>

#include "report/report.h"

namespace quarnctl::cli {

util::Status saveObjects(graph::ObjectMap& objects, const std::string& path, const report::RunInfo& run) {
  std::vector<nlohmann::json> list;
  for (const auto& node : objects.Items()) {
    nlohmann::json copy = node->GetObject()->DeepCopyObject();
    if (auto m = copy.find("metadata"); m != copy.end() && m->is_object()) m->erase("managedFields");
    list.push_back(std::move(copy));
  }
  return report::Generate(list, path, run);
}

}  // namespace quarnctl::cli
