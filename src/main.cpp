#include "cli/inventory_cmd.h"
#include "cli/root.h"
#include "cli/watch.h"
#include "util/interrupt.h"
#include "util/ticker.h"

int main(int argc, char** argv) {
  using namespace quarnctl;
  // Before any thread starts, so that one thread receives every interrupt.
  util::initInterruptHandling();
  static util::Ticker ticks(std::chrono::seconds(1));

  cli::CommandBodies bodies;
  bodies.watch = [](const std::vector<std::string>& args, const cli::ConnectionFlags& connection,
                    const cli::WatchFlags& flags) {
    return cli::watchCmdRun(args, connection, flags, ticks);
  };
  bodies.inventory = cli::inventoryCmdRun;
  return cli::run(argc, argv, bodies);
}
