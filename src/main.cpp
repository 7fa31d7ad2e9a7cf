#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "cli/command_table.h"
#include "cli/root.h"
#include "util/interrupt.h"

int main(int argc, char** argv) {
  using namespace quarnctl;
  // Before any thread starts, so that one thread receives every interrupt.
  util::initInterruptHandling();
  // glibc gives each thread's heap its first top_pad bytes in one call, then
  // grows it a page at a time, one mprotect each: a listing of 10,000 objects
  // made 9,700 of them, each taking the address-space lock the other threads'
  // page faults wait on. Pages made writable are not resident until touched.
  mallopt(M_TOP_PAD, 32 << 20);

  int status = cli::run(argc, argv, cli::commandTable());

  // The one way out of the program. It leaves at once, without destructors:
  // background work (the informer's tasks) ends with the process instead of
  // being stopped and waited for, and never sees what it uses destroyed.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}
