// A fault the kernel reports when a server dropped a kept-alive connection
// just as the client sends on it. The race cannot be staged from outside
// (curl checks a connection before it reuses it), so the failure is made
// where it appears: in send(), which this test program takes over.
#pragma once

namespace quarnctl::kube::testing {

// The next send() on a socket connected to 127.0.0.1:`port` fails with
// EPIPE ("Broken pipe").
void failNextSendTo(int port);

// How many sends have failed so far.
int sendsFailed();

}  // namespace quarnctl::kube::testing
