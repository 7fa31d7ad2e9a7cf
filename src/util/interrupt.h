// Turns the signals that cancel a run, the interrupt (SIGINT) and the
// termination request (SIGTERM), into the cancellation of a context.
#pragma once

#include "util/context.h"

namespace quarnctl::util {

// Must run in main() before any other thread starts: blocks SIGINT and
// SIGTERM in every thread so that one watcher thread receives them with
// sigwait().
void initInterruptHandling();

// A child of parent that is cancelled by the next interrupt or termination
// request. Until the returned context is released with releaseInterrupt(),
// further ones are absorbed.
ContextPtr contextWithInterrupt(const ContextPtr& parent);
// Gives both signals back their default effect (ending the process).
void releaseInterrupt();

}  // namespace quarnctl::util
