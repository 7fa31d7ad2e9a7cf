// The HTTP(S) front of the emulator: authentication, discovery, the REST
// verbs over the store, watch streams, faults and the request log. The
// state it serves (store, types, faults, log) outlives it, so that a restart
// serves the same objects on the same port.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "testcluster/authorizer.h"
#include "testcluster/certs.h"
#include "testcluster/faults.h"
#include "testcluster/read_paths.h"
#include "testcluster/request_log.h"
#include "testcluster/store.h"
#include "testcluster/types.h"
#include "testcluster/unserved_versions.h"
#include "util/error.h"

namespace quarnctl::testcluster {

struct ServerConfig {
  bool tls = true;
  const TlsMaterial* tlsMaterial = nullptr;  // required with tls
  std::string token;
  size_t threads = 512;
  size_t maxBodyBytes = 3 * 1024 * 1024;
  std::chrono::milliseconds bookmarkInterval{5000};
  std::chrono::seconds maxWatchDuration{1800};
};

struct ServerState {
  Store& store;
  TypeRegistry& types;
  Faults& faults;
  RequestLog& log;
  ReadPathSettings& readPaths;
  Authorizer& authorizer;
  UnservedVersionLog& unservedVersions;
};

class ApiServer {
 public:
  ApiServer(ServerConfig config, ServerState state);
  ~ApiServer();  // stops
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds 127.0.0.1:port (0: an ephemeral port) and serves on a thread of
  // its own until stop().
  util::Status listen(int port);
  int port() const;
  // Ends the watch streams this server is serving (in-process watchers of
  // the store are not touched).
  void closeWatches();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnctl::testcluster
