#include "informer/flux_informer.h"

#include <set>

#include <nlohmann/json.hpp>

#include "flux/flux_text_decoder.h"
#include "flux/qualified_name.h"
#include "kube/backoff.h"
#include "kube/merge_patch.h"
#include "util/json_fields.h"
#include "util/local_time.h"
#include "util/logger.h"
#include "util/neutralise.h"
#include "util/random.h"

namespace quarnctl::informer {

using nlohmann::json;

namespace {

// namespace_name_group_kind, the way conversion problems name an object.
std::string describe(const json& object) {
  std::string ns = util::stringAt(object, {"metadata", "namespace"});
  std::string name = util::stringAt(object, {"metadata", "name"});
  std::string apiVersion = util::stringAt(object, {"apiVersion"});
  auto slash = apiVersion.find('/');
  std::string group = slash == std::string::npos ? "" : apiVersion.substr(0, slash);
  return ns + "_" + name + "_" + group + "_" + util::stringAt(object, {"kind"});
}

}  // namespace

util::Status CheckFluxCRDs(const util::ContextPtr& ctx, kube::Client& client, util::Duration retryBase) {
  kube::ListResult crds;
  kube::ListOptions options;
  options.labelSelector = "app.kubernetes.io/part-of=flux";
  options.timeout = std::chrono::seconds(2);
  auto listed = kube::retryWithBackoff(
      ctx, retryBase, 4, [](const util::Error&) { return true; },
      [&]() -> util::Status {
        auto r = client.list(ctx, kube::crdResource(), "", options);
        if (!r) return util::fail(r.error());
        crds = std::move(*r);
        return {};
      });
  if (!listed) return listed;
  std::set<std::string, std::less<>> names;
  for (const auto& item : crds.items) {
    if (auto m = item.find("metadata"); m != item.end() && m->is_object()) {
      names.insert(util::stringAt(*m, {"name"}));
    }
  }
  for (const auto& t : flux::fluxResourceTypes()) {
    std::string name = t.crdName();
    if (!t.optional && !names.contains(name)) return util::fail(util::errorf("flux CRD {} not declared in API", name));
  }
  return {};
}

util::Result<flux::FluxTypes> ServedFluxTypes(const util::ContextPtr& ctx, kube::Client& client,
                                              util::Duration retryBase) {
  // Retried as the CRD check is: a server that just answered may still fail
  // a request or two.
  util::Result<flux::FluxTypes> types = util::fail("not read");
  auto read = kube::retryWithBackoff(
      ctx, retryBase, 4, [](const util::Error&) { return true; },
      [&]() -> util::Status {
        types = flux::discoverFluxTypes(ctx, client);
        if (!types) return util::fail(types.error());
        return {};
      });
  if (!read) return util::fail(read.error());
  for (const auto& t : flux::fluxResourceTypes()) {
    if (!t.optional && !types->served(t.kind)) {
      return util::fail(util::errorf("flux CRD {} not declared in API", t.crdName()));
    }
  }
  return types;
}

std::optional<flux::FluxAdapter> castObject(const json& object, kube::ObjectText text) {
  if (!object.is_object()) return std::nullopt;
  auto kind = flux::parseFluxKind(util::stringAt(object, {"kind"}));
  if (!kind) return std::nullopt;
  flux::DecodedAdapter decoded = flux::decodeFluxAdapter(*kind, object, std::move(text));
  if (decoded.error) {
    util::logSafe("Failed to convert unstructured {} to {}\n", describe(object), decoded.adapter.GetKind());
  }
  return decoded.adapter;
}

std::optional<flux::FluxAdapter> castText(kube::ObjectText text) {
  if (!text) return std::nullopt;
  if (auto record = flux::quickFluxRecord(text)) return flux::FluxAdapter(std::move(record));
  // An oddity: the tree decoder says what it is and reads what it can.
  json object = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return castObject(object, std::move(text));
}

TreeInformer::TreeInformer(const util::ContextPtr& ctx, std::shared_ptr<kube::Client> client, flux::FluxTypes types,
                           std::shared_ptr<ObjEventQueue> events, InformerOptions options)
    : ctx_(util::Context::withCancel(ctx)),
      writeCtx_(util::Context::withCancel(util::Context::background())),
      client_(std::move(client)),
      types_(std::move(types)),
      options_(std::move(options)),
      map_(graph::ObjectMap::New()),
      objEvents_(std::move(events)),
      runIdentifier_(util::RandomString(6)) {
  writer_ = std::make_unique<AnnotationWriter>(
      writeCtx_, [this](const std::string& name, const Annotations& a) { AnnotateObject(name, a); });
  map_->SetWatchedNamespace(options_.defaultNamespace);
}

TreeInformer::~TreeInformer() {
  ctx_->cancel();
  writeCtx_->cancel();
  if (eventTask_.joinable()) eventTask_.join();
  caches_.reset();
  writer_.reset();
}

util::Result<std::shared_ptr<TreeInformer>> TreeInformer::NewInformer(const util::ContextPtr& ctx,
                                                                      const kube::Config& config,
                                                                      std::shared_ptr<ObjEventQueue> events,
                                                                      InformerOptions options) {
  auto client = kube::Client::create(config);
  if (!client) return util::fail(util::errorf("failed to create client: {}", client.error()));
  if (auto st = CheckFluxCRDs(ctx, **client, options.retryBase); !st) return util::fail(st.error());
  auto types = ServedFluxTypes(ctx, **client, options.retryBase);
  if (!types) return util::fail(types.error());

  auto informer = std::make_shared<TreeInformer>(ctx, *client, std::move(*types), std::move(events), options);
  TreeInformer& self = *informer;
  self.caches_ = std::make_unique<kube::WatchCacheSet>(*client, options.defaultNamespace, options.watch);
  self.eventTask_ = std::thread([&self] { self.eventHandler(); });
  for (flux::FluxKind served : self.types_.servedKinds()) {
    std::string_view kind = flux::fluxResourceType(served).kindName;
    self.caches_->cacheFor(self.types_.resource(served))
        .addHandlers(kube::WatchHandlers{
            [&self, kind](const kube::CachedObject& o) { self.enqueue(kind, o.key(), o.text(), false); },
            [&self, kind](const kube::CachedObject&, const kube::CachedObject& o) {
              self.enqueue(kind, o.key(), o.text(), false);
            },
            [&self, kind](const kube::DeletedObject& d) { self.enqueue(kind, d.key(), d.text(), true); },
        });
  }
  self.caches_->start(self.ctx_);
  auto synced = self.caches_->waitForSync(self.ctx_);
  for (const auto& [gvr, ok] : synced) {
    if (!ok) return util::fail(util::errorf("failed to sync cache for resource {}", gvr.toString()));
  }
  self.waitForListingHandled();
  {
    // Other writers are kept out while every node is re-linked: the event
    // task takes this lock for each event.
    std::lock_guard lock(self.lock_);
    if (auto st = self.map_->ResolveAll(); !st) return util::fail(st.error());
    self.map_->ProcessReadyWithDeps();
    self.initialized_ = true;
  }
  for (const auto& node : *self.map_->Snapshot()) {
    auto object = node->GetObject();
    if (Reconcilable(*node) && !object->Ready()) self.setReconcileStartedAnnotations(*object);
  }
  return informer;
}

void TreeInformer::enqueue(std::string_view kind, std::string_view key, kube::ObjectText text, bool isDelete) {
  // A change that finds nothing waiting is handled at once, here: changes
  // that trickle in one at a time then cost no wake-up of the event task.
  // None of the object's earlier changes can still be pending, then or later
  // (this thread is the only one that brings them): the queue is looked at
  // first, and the event task counts a change as in flight before it takes
  // it from the queue.
  if (initialized_ && eventQueue_.size() == 0 && inFlight_ == 0) {
    handleText(std::move(text), isDelete);
    return;
  }
  // Otherwise the watch thread only queues the text, which the cache keeps
  // anyway: the event task decodes it, so that a large listing is read by two
  // threads, and a change superseded while queued is never decoded. The
  // queue's key names the object by the resource it came from.
  std::string queueKey;
  queueKey.reserve(kind.size() + 1 + key.size());
  queueKey.append(kind).append("/").append(key);
  eventQueue_.push(queueKey, informerEvent{std::move(text), isDelete});
}

void TreeInformer::waitForListingHandled() {
  informerEvent marker;
  marker.endOfListing = true;
  // Its key cannot be an object's: qualified names hold two slashes.
  eventQueue_.push("", std::move(marker));
  (void)listingHandled_.receive(*ctx_);
}

void TreeInformer::eventHandler() {
  while (util::select({&eventQueue_, ctx_.get()}) == 0) {
    ++inFlight_;
    if (auto event = eventQueue_.tryReceive()) {
      if (event->endOfListing) {
        listingHandled_.trySend(true);
      } else {
        handleText(std::move(event->text), event->deleted);
      }
    }
    --inFlight_;
  }
}

void TreeInformer::handleText(kube::ObjectText text, bool isDelete) {
  auto adapter = castText(std::move(text));
  if (!adapter) return;  // none of the Flux kinds
  auto object = flux::NewFluxObject(std::move(*adapter), options_.defaultNamespace);
  std::lock_guard lock(lock_);
  handleEvent(object, isDelete);
}

void TreeInformer::FinishMarks(util::Duration grace, util::Duration limit) {
  {
    std::lock_guard lock(lock_);
    stopped_ = true;  // no new decision, so the writers can run dry
  }
  writer_->drain(grace, limit);
  writeCtx_->cancel();
}

void TreeInformer::handleEvent(const flux::FluxObjectPtr& object, bool isDelete) {
  if (stopped_) return;
  if (isDelete) {
    // Removing keeps every verdict current, re-evaluating only what depended
    // on the object.
    (void)map_->Remove(*object);
    dispatchEvent(object, true);
    return;
  }
  // The status is computed before the object takes its place in the graph:
  // the driver reads an object's status from the graph, possibly while this
  // runs, and must never find one not computed yet (it would log an empty
  // status, not ready, and no later change might correct it). The graph
  // changes only under this lock, so the object held now is the one replaced.
  // Storing recomputes the status itself if dependencies turn out missing.
  const graph::TreeNodePtr held = map_->Get(object->QualifiedName());
  object->computeStatus(held ? held->GetObject().get() : nullptr);
  graph::StoreResult stored = map_->Store(object, initialized_);
  if (stored.error) {
    util::logSafe("Failed to store object {}: {}", object->QualifiedName(), *stored.error);
  }
  const flux::FluxObject* previous = stored.previous.get();
  if (!initialized_) return;

  // Storing has brought the verdicts of this object and of what depends on
  // it up to date.
  bool ready = object->Ready();
  if (ready) writer_->withdrawUntilReady(object->QualifiedName());
  if (stored.node && Reconcilable(*stored.node) && !ready) setReconcileStartedAnnotations(*object);
  if (ready && (previous == nullptr || !previous->Ready())) {
    setReconcileCompletedAnnotations(*object);
    if (stored.node) NotifyReconcilableDependents(*stored.node);
  }
  if (previous == nullptr || previous->Ready() != ready || previous->Status() != object->Status() ||
      previous->GetLastHandledReconcileAt() != object->GetLastHandledReconcileAt()) {
    dispatchEvent(object, false);
  }
}

void TreeInformer::dispatchEvent(const flux::FluxObjectPtr& object, bool isDelete) {
  objEvents_->push(object->QualifiedName(), ObjEvent{object, isDelete});
}

void TreeInformer::NotifyReconcilableDependents(const graph::TreeNode& node) {
  for (const auto& dependent : map_->Dependents(node)) {
    if (Reconcilable(*dependent)) setReconcileStartedAnnotations(*dependent->GetObject());
  }
}

bool TreeInformer::inTargetTree(const flux::FluxObject& object) const {
  const std::string& target = options_.target;
  if (target.empty() || object.QualifiedName() == target) return true;
  // The tree's membership is kept by the graph until links change: no walk
  // per mark.
  auto node = map_->Get(object.QualifiedName());
  return node && map_->InTreeOf(target, *node);
}

void TreeInformer::setReconcileStartedAnnotations(const flux::FluxObject& object) {
  // A targeted run writes nothing outside the target's tree: in a shared
  // cluster that may be another team's, and a forced reconcile upgrades a
  // failed Helm release.
  if (!inTargetTree(object)) return;
  auto now = util::formatLocalTimestamp(std::chrono::system_clock::now());
  auto annotations = startedAnnotations(object, runIdentifier_, options_.reconcileDependents, now);
  if (annotations) writer_->enqueue(object.QualifiedName(), *annotations, WriteLife::UntilReady);
}

void TreeInformer::setReconcileCompletedAnnotations(const flux::FluxObject& object) {
  if (!inTargetTree(object)) return;
  auto now = util::formatLocalTimestamp(std::chrono::system_clock::now());
  auto annotations = completedAnnotations(object, runIdentifier_, now);
  if (annotations) writer_->enqueue(object.QualifiedName(), *annotations);
}

void TreeInformer::RequestReconcile(const flux::FluxObject& object) {
  auto now = util::formatLocalTimestamp(std::chrono::system_clock::now());
  writer_->enqueue(object.QualifiedName(), Annotations{{std::string(flux::kRequestedAtAnnotation), now}});
}

void TreeInformer::AnnotateObject(const std::string& qualifiedName, const Annotations& annotations) {
  kube::GroupVersionResource resource;
  std::string ns;
  auto attempt = [&]() -> util::Status {
    auto node = map_->Get(qualifiedName);
    if (!node) return util::fail(util::errorf("object {} not found in map", qualifiedName));
    auto object = node->GetObject();
    resource = types_.resource(object->GetFluxKind());
    ns = object->GetNamespace();
    json modified = object->DeepCopyObject();
    json base = modified;
    json& metadata = modified["metadata"];
    if (!metadata.is_object()) metadata = json::object();
    auto existing = metadata.find("annotations");
    if (existing != metadata.end() && existing->is_object()) {
      Annotations merged;
      for (const auto& [k, v] : existing->items()) {
        if (v.is_string()) merged[k] = v.get<std::string>();
      }
      for (const auto& [k, v] : annotations) merged[k] = v;
      cleanOldReconcileAnnotations(merged);
      json out = json::object();
      for (const auto& [k, v] : existing->items()) {
        if (!v.is_string()) out[k] = v;  // keep what is not text as it was
      }
      for (const auto& [k, v] : merged) out[k] = v;
      *existing = std::move(out);
    } else {
      metadata["annotations"] = annotations;
    }
    json patch = kube::createMergePatch(base, modified);
    auto r = client_->patch(writeCtx_, resource, ns, object->GetName(), patch.dump());
    if (!r) return util::fail(r.error());
    return {};
  };
  // Conflicts are retried as the write contract says; so are failures to
  // reach the server (a kept-alive connection closed under the request): the
  // patch sets the same values again, so repeating it is harmless.
  auto retriable = [](const util::Error& e) {
    return util::isConflict(e) || util::isKind(e, util::ErrorKind::Unavailable);
  };
  auto outcome = kube::retryWithBackoff(writeCtx_, std::chrono::milliseconds(10), 4, retriable, attempt);
  if (outcome) return;
  if (util::isKind(outcome.error(), util::ErrorKind::Forbidden)) {
    // Every later write would be refused the same way: one warning, and the
    // watch goes on without writing.
    if (writer_->stopWrites()) {
      util::logLine(forbiddenWriteWarning(resource.resource + "." + resource.group, util::neutralise(ns)));
    }
    return;
  }
  util::logSafe("Failed to annotate object {}: {}", qualifiedName, outcome.error());
}

}  // namespace quarnctl::informer
