// Scenarios: YAML (or JSON) files that set up an emulated cluster. A file is
// a stream of documents; each is an object, a list of objects (a YAML
// sequence or a document with `items`), or one settings document:
//
//   apiVersion: testcluster.quarnctl.io/v1
//   kind: Scenario
//   fluxProfile: "2.5"        # the Flux release served: current (default), 2.5, 2.2
//   fluxCRDs: labelled        # or unlabelled, absent
//   controllers: [flux]       # simulators to start (see registerController)
//   types:                    # extra types for discovery and storage
//     - {group: example.com, version: v1, resource: widgets, kind: Widget,
//        namespaced: true, verbs: [get], forbiddenVerbs: [list, watch]}
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testcluster/store.h"
#include "testcluster/types.h"
#include "util/error.h"

namespace quarnctl::testcluster {

struct Scenario {
  std::optional<std::string> fluxProfile;
  std::optional<bool> fluxCRDs;
  std::optional<bool> fluxCRDsLabelled;
  std::vector<ResourceType> types;
  std::vector<std::string> controllers;
  std::vector<std::string> objects;  // compact JSON of each object, in file order
};

// Reads a scenario; text that starts with '{' or '[' is read as JSON, which
// is much faster than YAML for large generated files.
util::Result<Scenario> parseScenario(std::string_view text);

// Time as controller simulators see it: `scale` > 1 runs faster than the wall
// clock (a 10 s reconcile takes 1 s at scale 10).
struct SimClock {
  double scale = 1.0;
  std::chrono::steady_clock::duration scaled(std::chrono::steady_clock::duration d) const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d / scale);
  }
};

// Something that changes objects by itself while the cluster runs, like a
// Flux controller: it reads and writes through the store (which notifies
// watchers), typically watching it with Store::watch.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual void start(Store& store, const TypeRegistry& types, SimClock clock) = 0;
  // Ends its threads; called before the store goes away.
  virtual void stop() = 0;
};

using ControllerFactory = std::function<std::unique_ptr<Controller>()>;
// Makes a controller available to scenarios under `name`.
void registerController(std::string name, ControllerFactory factory);
util::Result<std::unique_ptr<Controller>> makeController(std::string_view name);

}  // namespace quarnctl::testcluster
