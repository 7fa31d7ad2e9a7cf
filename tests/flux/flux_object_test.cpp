/*
 * Builds Flux objects from JSON, runs them through status computation and compares the resulting
 * text and readiness, then exercises names, reconcile annotations, durations and a concurrent
 * reader. Objects start from baseObject(), are changed by a merge patch or by key, and become Flux
 * objects through makeObject(). A new object is unready with an empty text until its status is
 * computed, so a previous version must be computed before it is passed to computeStatus(). The
 * last test shares one object between a writing thread and a reading thread.
 */
#include "flux/flux_object.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "flux/objects.h"

namespace quarnctl::flux {
namespace {

using namespace std::chrono_literals;
using testing::json;
using testing::makeObject;

// Generation 5, observed and ready for it, no reconcile request pending.
json baseObject() {
  return {{"apiVersion", "kustomize.toolkit.fluxcd.io/v1"},
          {"kind", "Kustomization"},
          {"metadata", {{"name", "apps"}, {"namespace", "flux-system"}, {"generation", 5}}},
          {"spec", {{"sourceRef", {{"kind", "GitRepository"}, {"name", "repo"}}}}},
          {"status",
           {{"observedGeneration", 5},
            {"conditions", json::array({{{"type", "Ready"},
                                         {"status", "True"},
                                         {"observedGeneration", 5},
                                         {"reason", "ReconciliationSucceeded"},
                                         {"message", "Applied revision"}}})}}}};
}

// The default generation 5 equals metadata.generation in baseObject(), so the condition counts as
// current. Rows pass 4 to get a condition that lags behind, and 6 to match a patched generation.
json readyCondition(const char* status, const char* reason, const char* message, int generation = 5) {
  return {{"type", "Ready"},
          {"status", status},
          {"observedGeneration", generation},
          {"reason", reason},
          {"message", message}};
}

// Carries no observedGeneration. With status "True" it still outranks a current Ready condition,
// and with "False" it has no effect.
json stalledCondition(const char* status) {
  return {
      {"type", "Stalled"}, {"status", status}, {"reason", "BuildFailed"}, {"message", "kustomization path not found"}};
}

// Selects what computeStatus() gets as the previous version: nothing, an unchanged baseObject(),
// or one whose Ready condition is False.
enum class Previous { None, Ready, NotReady };

struct StatusCase {
  const char* name;
  // A merge patch merges objects key by key, replaces arrays whole and removes keys set to null. A
  // row that patches conditions must therefore list each condition it wants, and {"conditions",
  // nullptr} drops them all.
  json patch;  // JSON merge patch over baseObject()
  // Expected in the status text in this order, joined by a comma and a space.
  std::vector<std::string> missing;
  Previous previous;
  const char* status;
  bool ready;
};

// Rows that satisfy several rules at once pin the order. Missing dependencies beat Stalled, the
// static oci repository beats both Stalled and a lagging generation, and Stalled beats Ready.
// After those come the generation check, the reconcile request, the generation of the Ready
// condition, and last the condition's own text. A Ready condition that is False shows its own text
// even when the generation is ahead or a request is unhandled.
TEST(ComputeStatus, RulesInOrder) {
  // The same condition has three outcomes below. A ready previous version keeps its verdict, a
  // missing or unready one lets "Progressing - Reconciliation in progress" show, and an unhandled
  // reconcile request ("b" against handled "a") shows that text even though the previous version
  // was ready.
  const json progressing = json::array({readyCondition("False", "Progressing", "Reconciliation in progress")});
  const std::vector<StatusCase> cases = {
      {"ready condition true", json::object(), {}, Previous::None, "ReconciliationSucceeded - Applied revision", true},
      {"missing dependencies win over everything",
       {{"status", {{"conditions", json::array({stalledCondition("True")})}}}},
       {"Kustomization/flux-system/a", "GitRepository/flux-system/repo"},
       Previous::Ready,
       "Not Ready - Missing dependencies: Kustomization/flux-system/a, GitRepository/flux-system/repo",
       false},
      {"static oci helm repository, whatever its conditions",
       {{"kind", "HelmRepository"},
        {"spec", {{"type", "oci"}}},
        {"status", {{"observedGeneration", 1}, {"conditions", json::array({stalledCondition("True")})}}}},
       {},
       Previous::None,
       "Static object - Ready",
       true},
      {"stalled wins over ready",
       {{"status", {{"conditions", json::array({readyCondition("True", "Ok", "fine"), stalledCondition("True")})}}}},
       {},
       Previous::Ready,
       "Stalled - BuildFailed: kustomization path not found",
       false},
      {"stalled false is ignored",
       {{"status", {{"conditions", json::array({stalledCondition("False"), readyCondition("True", "Ok", "fine")})}}}},
       {},
       Previous::None,
       "Ok - fine",
       true},
      {"generation ahead, ready true",
       {{"metadata", {{"generation", 6}}}},
       {},
       Previous::Ready,
       "Updated - ObservedGeneration is 5 whereas Generation is 6",
       false},
      {"generation ahead, no ready condition",
       {{"metadata", {{"generation", 6}}}, {"status", {{"conditions", nullptr}}}},
       {},
       Previous::None,
       "Updated - ObservedGeneration is 5 whereas Generation is 6",
       false},
      {"generation ahead, ready false",
       {{"metadata", {{"generation", 6}}},
        {"status", {{"conditions", json::array({readyCondition("False", "BuildFailed", "no path", 6)})}}}},
       {},
       Previous::Ready,
       "BuildFailed - no path",
       false},
      {"unhandled reconcile request, never handled before",
       {{"metadata", {{"annotations", {{"reconcile.fluxcd.io/requestedAt", "2026-12-15T11:00:00"}}}}}},
       {},
       Previous::Ready,
       "Updated - lastHandledReconcileAt is  whereas reconcileRequestedAt is 2026-12-15T11:00:00",
       false},
      {"unhandled reconcile request, ready false",
       {{"metadata", {{"annotations", {{"reconcile.fluxcd.io/requestedAt", "b"}}}}},
        {"status", {{"lastHandledReconcileAt", "a"}, {"conditions", progressing}}}},
       {},
       Previous::Ready,
       "Progressing - Reconciliation in progress",
       false},
      {"handled reconcile request goes on to later rules",
       {{"metadata", {{"annotations", {{"reconcile.fluxcd.io/requestedAt", "b"}}}}},
        {"status", {{"lastHandledReconcileAt", "b"}}}},
       {},
       Previous::None,
       "ReconciliationSucceeded - Applied revision",
       true},
      {"ready condition behind, suspended",
       {{"spec", {{"suspend", true}}},
        {"status", {{"conditions", json::array({readyCondition("True", "Ok", "fine", 4)})}}}},
       {},
       Previous::Ready,
       "Suspended - Ready.ObservedGeneration is 4 whereas Generation is 5",
       false},
      {"ready condition behind",
       {{"status", {{"conditions", json::array({readyCondition("True", "Ok", "fine", 4)})}}}},
       {},
       Previous::Ready,
       "Unexpected state: Ok/fine - Ready.ObservedGeneration is 4 whereas Generation is 5",
       false},
      {"ready condition without observedGeneration reads as 0",
       {{"status",
         {{"conditions", json::array({{{"type", "Ready"}, {"status", "True"}, {"reason", "Ok"}, {"message", "m"}}})}}}},
       {},
       Previous::None,
       "Unexpected state: Ok/m - Ready.ObservedGeneration is 0 whereas Generation is 5",
       false},
      {"progressing keeps a ready previous version",
       {{"status", {{"conditions", progressing}}}},
       {},
       Previous::Ready,
       "ReconciliationSucceeded - Applied revision",
       true},
      {"dependency not ready keeps a ready previous version",
       {{"status", {{"conditions", json::array({readyCondition("False", "DependencyNotReady", "waiting")})}}}},
       {},
       Previous::Ready,
       "ReconciliationSucceeded - Applied revision",
       true},
      {"progressing without previous version",
       {{"status", {{"conditions", progressing}}}},
       {},
       Previous::None,
       "Progressing - Reconciliation in progress",
       false},
      {"progressing after a not ready version",
       {{"status", {{"conditions", progressing}}}},
       {},
       Previous::NotReady,
       "Progressing - Reconciliation in progress",
       false},
      {"ready false",
       {{"status", {{"conditions", json::array({readyCondition("False", "HealthCheckFailed", "timeout")})}}}},
       {},
       Previous::Ready,
       "HealthCheckFailed - timeout",
       false},
      {"ready unknown",
       {{"status", {{"conditions", json::array({readyCondition("Unknown", "Waiting", "x")})}}}},
       {},
       Previous::None,
       "Waiting - x",
       false},
      {"first ready condition counts",
       {{"status",
         {{"conditions",
           json::array({readyCondition("False", "A", "first"), readyCondition("True", "B", "second")})}}}},
       {},
       Previous::None,
       "A - first",
       false},
      {"no conditions at all",
       {{"status", {{"conditions", nullptr}}}},
       {},
       Previous::None,
       "Unknown - Failed to compute object status",
       false},
  };
  for (const auto& c : cases) {
    // A new copy for each row, because merge_patch() changes it in place.
    json object = baseObject();
    object.merge_patch(c.patch);
    FluxObjectPtr obj = makeObject(object);
    // Stays empty for Previous::None, so computeStatus() below is told there is no previous
    // version.
    FluxObjectPtr previous;
    if (c.previous != Previous::None) {
      json prev = baseObject();
      // Gives the previous version the verdict "Failed - x", which must not carry over into a
      // progressing object.
      if (c.previous == Previous::NotReady)
        prev.merge_patch({{"status", {{"conditions", json::array({readyCondition("False", "Failed", "x")})}}}});
      previous = makeObject(prev);
      // Without this call the previous version would still be unready with an empty text, and the
      // rows that expect its verdict to be kept would fail.
      previous->computeStatus(nullptr);
    }
    // Goes before the computation, because setting the list can recompute the status by itself.
    // The verdict checked below then comes from the call that names the previous version.
    obj->SetMissingDependencies(c.missing);
    obj->computeStatus(previous.get());
    // EXPECT rather than ASSERT, so one failing row does not hide the rest, and the row name tells
    // which one it was.
    EXPECT_EQ(obj->Status(), c.status) << c.name;
    EXPECT_EQ(obj->Ready(), c.ready) << c.name;
  }
}

TEST(ComputeStatus, LongAndNonAsciiTextsPassUnchanged) {
  // In UTF-8 this seed is 46 bytes. Doubling it 13 times gives 376,832 bytes, the first size that
  // is not below 200,000, and repeating the whole seed never splits a multibyte character.
  std::string message = "Rückmeldung: 部署に失敗しました \u2028 ";
  while (message.size() < 200000) message += message;
  json object = baseObject();
  // Passing a C string loses nothing here, since the message holds no null character.
  object["status"]["conditions"] = json::array({readyCondition("False", "HealthCheckFailed", message.c_str())});
  FluxObjectPtr obj = makeObject(object);
  obj->computeStatus(nullptr);
  EXPECT_EQ(obj->Status(), "HealthCheckFailed - " + message);
}

// The display name leaves out the namespace only when it equals the default namespace. With the
// default "flux-system" the object is "Kustomization/apps", while with "apps" or an empty default
// the name stays fully qualified.
TEST(FluxObject, StartsUnreadyWithEmptyStatusAndNames) {
  FluxObjectPtr obj = makeObject(baseObject(), "flux-system");
  EXPECT_FALSE(obj->Ready());
  EXPECT_EQ(obj->Status(), "");
  EXPECT_EQ(obj->QualifiedName(), "Kustomization/flux-system/apps");
  EXPECT_EQ(obj->DisplayName(), "Kustomization/apps");
  EXPECT_EQ(makeObject(baseObject(), "apps")->DisplayName(), "Kustomization/flux-system/apps");
  EXPECT_EQ(makeObject(baseObject(), "")->DisplayName(), "Kustomization/flux-system/apps");
}

// A progressing version whose ready predecessor's verdict carried over.
FluxObjectPtr progressingAfterReady() {
  json object = baseObject();
  object["status"]["conditions"] = json::array({readyCondition("False", "Progressing", "again")});
  FluxObjectPtr previous = makeObject(baseObject());
  // The verdict has to exist before it can be carried over to the object computed below.
  previous->computeStatus(nullptr);
  FluxObjectPtr obj = makeObject(object);
  obj->computeStatus(previous.get());
  return obj;
}

// There is no computeStatus() call in this test: SetMissingDependencies() has to bring text and
// readiness up to date by itself.
TEST(FluxObject, MissingDependenciesDriveTheStatus) {
  FluxObjectPtr obj = progressingAfterReady();
  // The steps below prove a change only if the object starts out ready, so the test stops here
  // otherwise.
  ASSERT_TRUE(obj->Ready());

  obj->SetMissingDependencies({"Kustomization/flux-system/a"});
  EXPECT_EQ(obj->Status(), "Not Ready - Missing dependencies: Kustomization/flux-system/a");
  EXPECT_FALSE(obj->Ready());
  // The argument is the whole new list and not an addition, which is why the first name is given
  // again.
  obj->SetMissingDependencies({"Kustomization/flux-system/a", "Kustomization/flux-system/b"});
  EXPECT_EQ(obj->Status(),
            "Not Ready - Missing dependencies: Kustomization/flux-system/a, Kustomization/flux-system/b");
  EXPECT_TRUE(obj->HasMissingDependencies());

  // Back to none: the object is its own previous version, and its previous
  // verdict was not ready, so the progressing condition now shows.
  obj->SetMissingDependencies({});
  EXPECT_EQ(obj->Status(), "Progressing - again");
  EXPECT_FALSE(obj->Ready());
  EXPECT_FALSE(obj->HasMissingDependencies());
}

// The object is both the source and the target of the verdict. Its old verdict must be read before
// the new one replaces it, or the carried-over readiness would be lost and "Progressing - again"
// would show.
TEST(FluxObject, ComputingAgainstItselfKeepsACarriedOverVerdict) {
  FluxObjectPtr obj = progressingAfterReady();
  obj->computeStatus(obj.get());
  EXPECT_EQ(obj->GetVerdict().status, "ReconciliationSucceeded - Applied revision");
  EXPECT_TRUE(obj->GetVerdict().ready);
}

// A request counts as handled when it is absent, empty, or exactly equal to the handled value. The
// comparison is case-sensitive, so "T1" is not handled by "t1".
TEST(FluxObject, ReconcileRequestHandling) {
  struct Case {
    const char* requested;  // nullptr: no annotation
    const char* handled;
    bool want;
  };
  for (const Case c : {Case{nullptr, "", true}, Case{"", "x", true}, Case{"t1", "t1", true}, Case{"t1", "t0", false},
                       Case{"t1", "", false}, Case{"T1", "t1", false}}) {
    json object = baseObject();
    // Skipped for nullptr, so that case has no annotations member at all, which differs from an
    // annotation with an empty value.
    if (c.requested) object["metadata"]["annotations"] = {{"reconcile.fluxcd.io/requestedAt", c.requested}};
    object["status"]["lastHandledReconcileAt"] = c.handled;
    FluxObjectPtr obj = makeObject(object);
    EXPECT_EQ(obj->HasHandledReconcileAnnotation(), c.want) << (c.requested ? c.requested : "none");
    // An absent annotation reads as an empty string, so callers can't tell it from an empty one by
    // value.
    EXPECT_EQ(obj->GetAnnotationValue("reconcile.fluxcd.io/requestedAt"), c.requested ? c.requested : "");
  }
  EXPECT_EQ(makeObject(baseObject())->GetAnnotationValue("absent"), "");
}

// The current duration times out a unit; the latest one is what reports
// show: up to the completion mark, or to now while there is none.
TEST(FluxObject, ReconcileDurationsFollowTheLatestStart) {
  // Cut to whole seconds, so that the durations compared below come out exact after a time has
  // gone through its text form.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Gives the local time text for a moment that long before now. A negative argument lies in the
  // future.
  auto at = [&](std::chrono::seconds ago) { return util::formatLocalTimestamp(now - ago); };
  json object = baseObject();
  object["metadata"]["annotations"] = {
      {"quarnctl/reconcileStartedAt.3.abc123", at(10min)},
      {"quarnctl/reconcileStartedAt.2.abc123", at(1h)},
      {"quarnctl/reconcileCompletedAt.2.abc123", at(50min)},
      {"quarnctl/reconcileStartedAt.9.zzzzzz", "not a date"},
      {"quarnctl/readyMessage", "hello"},
  };
  // Run 3 started 10 minutes ago and has no completion mark, so both durations are 10 minutes. Run
  // 2 is older and completed, and the undated start numbered 9 is passed over despite its higher
  // number.
  EXPECT_EQ(makeObject(object)->CurrentReconcileDuration(now), util::Duration(10min));
  EXPECT_EQ(makeObject(object)->LatestReconcileDuration(now), util::Duration(10min));

  // Run 3 now spans from 10 to 4 minutes ago. Nothing is running any more, so the current duration
  // is zero, while the latest one is 10 - 4 = 6 minutes.
  object["metadata"]["annotations"]["quarnctl/reconcileCompletedAt.3.abc123"] = at(4min);
  EXPECT_EQ(makeObject(object)->CurrentReconcileDuration(now), util::Duration::zero());
  EXPECT_EQ(makeObject(object)->LatestReconcileDuration(now), util::Duration(6min));

  // An empty completion mark still ends the current run, but it gives no time to measure up to, so
  // the latest duration is zero too.
  object["metadata"]["annotations"]["quarnctl/reconcileCompletedAt.3.abc123"] = "";
  EXPECT_EQ(makeObject(object)->CurrentReconcileDuration(now), util::Duration::zero());
  EXPECT_EQ(makeObject(object)->LatestReconcileDuration(now), util::Duration::zero());

  // A start recorded in the future gives a negative duration.
  object["metadata"]["annotations"] = {{"quarnctl/reconcileStartedAt.4.abc123", at(-30s)}};
  EXPECT_EQ(makeObject(object)->CurrentReconcileDuration(now), util::Duration(-30s));

  // A start written with a trailing Z is expected to give zero, just like an object without
  // annotations.
  object["metadata"]["annotations"] = {{"quarnctl/reconcileStartedAt.4.abc123", "2026-12-15T10:00:00Z"}};
  EXPECT_EQ(makeObject(object)->CurrentReconcileDuration(now), util::Duration::zero());
  EXPECT_EQ(makeObject(baseObject())->CurrentReconcileDuration(now), util::Duration::zero());
  EXPECT_EQ(makeObject(baseObject())->LatestReconcileDuration(now), util::Duration::zero());
}

// The prefix includes the slash, which keeps "quarnctlx/other" out, and "5m" is dropped because it
// is no date. The three remaining dates run against the alphabetical order of their keys, so the
// expected order can only come from sorting by date.
TEST(SortableAnnotations, CollectsDatedKeysWithThePrefixEarliestFirst) {
  StringMap annotations = {
      {"quarnctl/reconcileStartedAt.1.a", "2026-12-15T10:00:02"},
      {"quarnctl/reconcileCompletedAt.1.a", "2026-12-15T10:00:03"},
      {"quarnctl/reconcileStartedAt.2.a", "2026-12-15T10:00:01"},
      {"quarnctl/unitTimeout", "5m"},
      {"quarnctlx/other", "2026-12-15T10:00:00"},
      {"other/key", "2026-12-15T10:00:00"},
  };
  // Sorting is a separate step, and the parser is an argument, so the caller chooses how the date
  // texts are read.
  sortableAnnotations list = collectDatedAnnotations(annotations, "quarnctl/", &util::parseUTCTimestamp);
  sortByDate(list);
  std::vector<std::string> keys;
  for (const auto& a : list) keys.push_back(a.name);
  EXPECT_EQ(keys, (std::vector<std::string>{"quarnctl/reconcileStartedAt.2.a", "quarnctl/reconcileStartedAt.1.a",
                                            "quarnctl/reconcileCompletedAt.1.a"}));
}

// Readers on other threads must never see the readiness of one verdict with
// the text of another while the status is being recomputed.
TEST(FluxObject, ReadersSeeConsistentVerdicts) {
  FluxObjectPtr obj = makeObject(baseObject());
  obj->computeStatus(nullptr);
  // Reference text for the reader. The loop below produces just two verdicts, this one and an
  // unready one naming the missing repository.
  const Verdict readyVerdict = obj->GetVerdict();
  // The flag and the counter are atomic because both threads use them.
  std::atomic<bool> stop = false;
  std::atomic<int> torn = 0;
  std::thread reader([&] {
    while (!stop) {
      // Takes text and readiness in one call. Separate calls to Ready() and Status() could fall on
      // either side of a recomputation and differ without any fault in the object.
      Verdict v = obj->GetVerdict();
      // A consistent verdict is either ready with the reference text or unready with another text.
      // Any other pairing mixes two verdicts.
      if (v.ready != (v.status == readyVerdict.status)) ++torn;
    }
  });
  // Even rounds set a missing dependency and odd rounds clear it, so the verdict flips each round
  // and the reader has many chances to catch a mixed one.
  for (int i = 0; i < 20000; ++i) {
    obj->SetMissingDependencies(i % 2 == 0 ? std::vector<std::string>{"GitRepository/x/repo"}
                                           : std::vector<std::string>{});
    obj->computeStatus(nullptr);
  }
  // Must come before join(), since the reader loops until it sees the flag.
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace quarnctl::flux
