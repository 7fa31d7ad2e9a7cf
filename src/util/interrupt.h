// Turns the interrupt signal (SIGINT) into the cancellation of a context.
#pragma once

#include "util/context.h"

namespace quarnctl::util {

// Must run in main() before any other thread starts: blocks SIGINT in every
// thread so that one watcher thread receives it with sigwait().
void initInterruptHandling();

// A child of parent that is cancelled by the next interrupt. Until the returned
// context is released with releaseInterrupt(), further interrupts are absorbed.
ContextPtr contextWithInterrupt(const ContextPtr& parent);
// Gives the interrupt back its default effect (ending the process).
void releaseInterrupt();

}  // namespace quarnctl::util
