#include "cli/root.h"
#include "util/interrupt.h"

int main(int argc, char** argv) {
  quarnctl::util::initInterruptHandling();
  quarnctl::cli::CommandBodies bodies;
  return quarnctl::cli::run(argc, argv, bodies);
}
