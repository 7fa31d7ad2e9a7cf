// The real quarnctl binary watching the test cluster in log mode.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/eventually.h"
#include "support/flux_fixtures.h"
#include "util/local_time.h"

using namespace quarnctl::testing;
using namespace std::chrono_literals;

namespace {

// Group and version of a resource. Tests pass it with kind, namespace and name whenever they read,
// patch, remove or ready an object in the cluster, so it has to agree with what the fixtures
// create.
const std::string kKs = "kustomize.toolkit.fluxcd.io/v1";
const std::string kGit = "source.toolkit.fluxcd.io/v1";
const std::string kHr = "helm.toolkit.fluxcd.io/v2";

// Status, reason and message of a Ready condition. "Unknown" is neither ready nor failed, so a run
// has to go on waiting for such an object. The log prints reason and message joined by " - ", and
// many expected lines below spell out that text, so changing it here breaks them.
const ConditionSpec kProgressing{"Unknown", "Progressing", "Reconciliation in progress"};

// Names in the initial listing are filled with spaces to 50 bytes:
// "GitRepository/flux-system/repo" has 30, so 20 are added. The size test comes first because 50 -
// s.size() is unsigned and would wrap to a huge count for a longer name, which is returned
// unchanged instead.
std::string pad50(const std::string& s) { return s + std::string(s.size() < 50 ? 50 - s.size() : 0, ' '); }

// A repository, infra depending on it, apps depending on infra.
void addChain(ClusterFixture& f, ConditionSpec infra = {}, ConditionSpec apps = {}) {
  // The repository takes no condition and is ready in each test that uses the chain. A defaulted
  // ConditionSpec means ready as well, so addChain(f) is finished from the start, while
  // addChain(f, {}, kProgressing) leaves only apps to wait for.
  f.add(gitRepository("flux-system", "repo"));
  f.add(kustomization("flux-system", "infra", {}, infra));
  f.add(kustomization("flux-system", "apps", {"infra"}, apps));
}

// An object without annotations gives an empty list, since value() falls back to an empty object;
// "metadata" itself must be there. The annotations go into a named local because items() only
// refers to the json it is called on, and a temporary would be gone before the loop ran.
std::vector<std::string> annotationKeys(const json& object) {
  std::vector<std::string> keys;
  json annotations = object["metadata"].value("annotations", json::object());
  for (const auto& [k, v] : annotations.items()) {
    keys.push_back(k);
  }
  return keys;
}

// Tests match a prefix because the key of a mark ends in a part that differs from run to run, as
// in "quarnctl/reconcileStartedAt.1." followed by six more characters. A whole namespace of keys
// can be ruled out the same way, with "quarnctl/" or "reconcile.fluxcd.io/".
bool hasKeyWithPrefix(const json& object, const std::string& prefix) {
  for (const auto& k : annotationKeys(object)) {
    if (k.starts_with(prefix)) return true;
  }
  return false;
}

// Works on its own copy and sets only spec.suspend. The Ready condition stays as the caller gave
// it, so an object can be suspended and progressing at once.
json suspended(json object) {
  object["spec"]["suspend"] = true;
  return object;
}

// Adds each comparison as 0 or 1 over the cluster's request record. Refused requests are in that
// record too, which the test with the restricted user relies on when it counts its forbidden
// patches.
size_t countRequests(const ClusterFixture& f, const std::string& method) {
  size_t n = 0;
  for (const auto& r : f.cluster->requests()) n += r.method == method;
  return n;
}

// Keeps the order of the log and returns an empty vector when nothing matches, so a test can
// compare the whole result and fail on a missing, additional or reordered line alike.
std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

}  // namespace

TEST(WatchLog, AllReadyAtStartPrintsEveryObjectAndFinishes) {
  ClusterFixture f;
  addChain(f);
  auto r = runProcess(f.quarnctl({"watch", "--log"}));
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = logMessages(r.err);
  // Dependencies come before what depends on them: repo, infra, apps. The whole log is compared,
  // so a waiting block or a repeated line would fail the test too.
  std::vector<std::string> want{
      pad50("GitRepository/flux-system/repo") + " Succeeded - Applied revision: main@sha1:1234",
      pad50("Kustomization/flux-system/infra") + " ReconciliationSucceeded - Applied revision: main@sha1:1234",
      pad50("Kustomization/flux-system/apps") + " ReconciliationSucceeded - Applied revision: main@sha1:1234",
      "All Done: all resources are ready!"};
  EXPECT_EQ(lines, want);
  // Log mode writes to standard error. Standard output carries the summary of a run that ended
  // with objects not ready, so it stays empty here.
  EXPECT_EQ(r.out, "");
}

// Each case compares the complete log. A ready target has no listing line of its own: its
// dependency is listed and the closing line names the target. With -n the listing drops the
// namespace, yet the closing line keeps the full Kind/namespace/name, also when the target was
// typed as "KS/infra".
TEST(WatchLog, TargetsAtStart) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"missing target",
       {"Kustomization/flux-system/nope"},
       1,
       {"Flux object Kustomization/flux-system/nope not found in this cluster"}},
      {"ready target",
       {"Kustomization/flux-system/infra"},
       0,
       {pad50("GitRepository/flux-system/repo") + " Succeeded - Applied revision: main@sha1:1234",
        "All Done: resource Kustomization/flux-system/infra is ready!"}},
      {"namespace option shortens names",
       {"-n", "flux-system", "Kustomization/flux-system/infra"},
       0,
       {pad50("GitRepository/repo") + " Succeeded - Applied revision: main@sha1:1234",
        "All Done: resource Kustomization/flux-system/infra is ready!"}},
      {"short kind and the namespace from the option",
       {"-n", "flux-system", "KS/infra"},
       0,
       {pad50("GitRepository/repo") + " Succeeded - Applied revision: main@sha1:1234",
        "All Done: resource Kustomization/flux-system/infra is ready!"}},
  };
  // One cluster serves all the cases because the whole chain is ready: the runs find nothing to
  // wait for and leave nothing behind that the next case could notice.
  ClusterFixture f;
  addChain(f);
  for (const auto& c : cases) {
    std::vector<std::string> args{"watch", "--log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runProcess(f.quarnctl(args));
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(logMessages(r.err), c.lines) << c.name;
  }
}

TEST(WatchLog, TargetBecomingReadyIsMarkedAndEndsTheRun) {
  ClusterFixture f;
  addChain(f, kProgressing, kProgressing);
  f.add(kustomization("flux-system", "unrelated", {}, kProgressing));
  // Both infra and apps are progressing, so the target can only be reached by way of infra. The
  // run has to follow infra first although only apps was asked for.
  Process p(f.quarnctl({"watch", "--log", "Kustomization/flux-system/apps"}));
  // infra is being worked on: it gets its started mark; apps waits for it.
  ASSERT_TRUE(eventually([&] {
    return hasKeyWithPrefix(f.get(kKs, "Kustomization", "flux-system", "infra"), "quarnctl/reconcileStartedAt.1.");
  })) << p.errSoFar();
  // Checked while infra is still progressing. Once infra is ready, apps is being worked on and
  // gets a started mark of its own, so this check cannot move further down.
  EXPECT_FALSE(hasKeyWithPrefix(f.get(kKs, "Kustomization", "flux-system", "apps"), "quarnctl/"));
  // An object outside the target's tree changes: no line.
  f.setReady(kKs, "Kustomization", "flux-system", "unrelated");
  f.setReady(kKs, "Kustomization", "flux-system", "infra");
  // Two marks have to show up before apps may become ready: the completed mark on infra and the
  // started mark on apps. Without this wait apps could be ready before the run had seen it as the
  // object being worked on.
  ASSERT_TRUE(eventually([&] {
    auto apps = f.get(kKs, "Kustomization", "flux-system", "apps");
    auto infra = f.get(kKs, "Kustomization", "flux-system", "infra");
    return hasKeyWithPrefix(apps, "quarnctl/reconcileStartedAt.1.") &&
           hasKeyWithPrefix(infra, "quarnctl/reconcileCompletedAt.1.");
  })) << p.errSoFar();
  f.setReady(kKs, "Kustomization", "flux-system", "apps");
  auto r = p.wait(30s);
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = logMessages(r.err);
  EXPECT_TRUE(hasLine(lines,
                      "Kustomization/flux-system/infra state changed: ReconciliationSucceeded "
                      "- Applied revision: main@sha1:1234"))
      << r.err;
  EXPECT_EQ(lines.back(), "All Done: resource Kustomization/flux-system/apps is ready!");
  // Searches the raw text rather than whole log messages, so the name of the outside object would
  // also be caught inside a waiting block or as part of a longer line.
  EXPECT_EQ(r.err.find("unrelated"), std::string::npos) << r.err;
  EXPECT_TRUE(hasLine(lines, " ╭╴Waiting for the following resources to progress:")) << r.err;
  EXPECT_TRUE(hasLine(lines, " │  Kustomization/flux-system/apps  Progressing - Reconciliation in progress")) << r.err;

  // Without --reconcile nothing asks Flux to reconcile.
  for (const auto& name : {"infra", "apps"}) {
    // The program's own marks are written even without --reconcile, so the annotations are not
    // expected to be empty. What must be absent is a key under another prefix, such as
    // "reconcile.fluxcd.io/requestedAt".
    auto keys = annotationKeys(f.get(kKs, "Kustomization", "flux-system", name));
    for (const auto& k : keys) EXPECT_TRUE(k.starts_with("quarnctl/")) << k;
  }
}

// The run waits for one object only; when it is deleted nothing is left to
// wait for, although no other object changes.
TEST(WatchLog, DeletingTheLastObjectWaitedForEndsTheRun) {
  ClusterFixture f;
  f.add(gitRepository("flux-system", "repo"));
  f.add(kustomization("flux-system", "done", {}));
  f.add(kustomization("flux-system", "stuck", {}, kProgressing));
  Process p(f.quarnctl({"watch", "--log"}));
  // The run must have listed stuck before it is removed. If it were deleted earlier, the first
  // listing would simply lack it and there would be no deletion to report.
  ASSERT_TRUE(p.waitForErr("Kustomization/flux-system/stuck", 30s)) << p.errSoFar();
  ASSERT_TRUE(f.cluster->remove(kKs, "Kustomization", "flux-system", "stuck").has_value());
  auto r = p.wait(30s);
  // Comes before the status check so that a run which hangs after the deletion is reported as a
  // hang, not as a wrong exit status.
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(hasLine(logMessages(r.err), "Kustomization/flux-system/stuck has been deleted")) << r.err;
}

// "Show current resource status and exit": no waiting for an event, which a
// quiet cluster may never send, whatever is not ready.
TEST(WatchLog, OnceEndsAfterTheInitialPass) {
  {
    ClusterFixture f;
    addChain(f, kProgressing, kProgressing);
    // apps is the target but is not listed, because it waits for infra, and infra is the object
    // being worked on. The exit status is 0 with both still progressing, and no "All Done" line
    // follows. The 20 seconds turn a run that waits for an event into a test failure.
    auto r = runProcess(f.quarnctl({"watch", "--log", "--once", "Kustomization/flux-system/apps"}), {}, 20s);
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(logMessages(r.err),
              (std::vector<std::string>{
                  pad50("GitRepository/flux-system/repo") + " Succeeded - Applied revision: main@sha1:1234",
                  pad50("Kustomization/flux-system/infra") + " Progressing - Reconciliation in progress"}));
  }
  {
    ClusterFixture f;
    // The same without a target and with a suspended object next to one that is progressing:
    // neither kind may keep the run from ending after its first pass.
    f.add(gitRepository("flux-system", "repo"));
    f.add(suspended(kustomization("flux-system", "paused", {}, kProgressing)));
    f.add(kustomization("flux-system", "stuck", {}, kProgressing));
    auto r = runProcess(f.quarnctl({"watch", "--log", "--once"}), {}, 20s);
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(linesStartingWith(logMessages(r.err), "Kustomization/flux-system/stuck").empty()) << r.err;
  }
}

TEST(WatchLog, WaitingBlockOnlyWhenTheWaitingSetChangesByName) {
  ClusterFixture f;
  f.add(gitRepository("flux-system", "repo"));
  f.add(kustomization("flux-system", "a", {}, kProgressing));
  f.add(kustomization("flux-system", "b", {}, kProgressing));
  Process p(f.quarnctl({"watch", "--log"}));
  ASSERT_TRUE(p.waitForErr("Kustomization/flux-system/b")) << p.errSoFar();
  // Status text changes only: one waiting block for the first event, none for
  // the second.
  f.setReady(kKs, "Kustomization", "flux-system", "a", {"False", "ReconciliationFailed", "first failure"});
  // Each failure must reach the log before the next change is made. Two quick changes to the same
  // object could otherwise be seen as one, and the first message would never appear.
  ASSERT_TRUE(p.waitForErr("first failure"));
  f.setReady(kKs, "Kustomization", "flux-system", "a", {"False", "ReconciliationFailed", "second failure"});
  ASSERT_TRUE(p.waitForErr("second failure"));
  // One change at a time: the loop reads the graph as it is when it takes an
  // event, so a later change already applied would end the run early.
  f.setReady(kKs, "Kustomization", "flux-system", "a");
  // Counts the closing line of a block, not its heading, so a counted block is complete. The
  // search resumes one byte after each hit. The first block came with the first failure, the
  // second comes when a leaves the set {a, b}; only then may b become ready.
  ASSERT_TRUE(eventually([&] {
    std::string err = p.errSoFar();
    size_t closed = 0;
    for (auto at = err.find(" ╰╴╴╴┄"); at != std::string::npos; at = err.find(" ╰╴╴╴┄", at + 1)) ++closed;
    return closed == 2;
  })) << p.errSoFar();
  f.setReady(kKs, "Kustomization", "flux-system", "b");
  auto r = p.wait(30s);
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = logMessages(r.err);
  size_t blocks = 0;
  // Here the headings are counted, over the finished log. Between the first and the second failure
  // the set stayed {a, b}, so a block printed for the changed text alone would make this three.
  for (const auto& l : lines) blocks += l == " ╭╴Waiting for the following resources to progress:";
  EXPECT_EQ(blocks, 2u) << r.err;  // {a, b}, then {b}
  EXPECT_TRUE(hasLine(lines, " │  Kustomization/flux-system/b  Progressing - Reconciliation in progress")) << r.err;
  // The event that makes the last object ready ends the run without a line.
  EXPECT_EQ(lines.back(),
            "Kustomization/flux-system/b state changed: ReconciliationSucceeded - "
            "Applied revision: main@sha1:1234");
}

// The release carries the same failure in each case; only the options differ. The first case shows
// that a default condition matches its message. The second is reported "with reason", so the given
// condition was the one that matched. In the third the defaults would have matched again, so
// reaching the two second deadline shows that a condition given by the user switches them off.
TEST(WatchLog, ExitConditions) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    ConditionSpec ready;
    int status;
    std::string line;
  } cases[] = {
      {"default condition",
       {},
       {"False", "InstallFailed", "install retries exhausted"},
       3,
       "Exit condition matched for unit HelmRelease/apps/web with message: install retries exhausted"},
      {"user condition replaces the defaults",
       {"--exit-condition", "reason=\"InstallFailed\""},
       {"False", "InstallFailed", "install retries exhausted"},
       3,
       "Exit condition matched for unit HelmRelease/apps/web with reason: InstallFailed"},
      {"no match",
       {"--exit-condition", "message=nothing like it", "--timeout", "2s"},
       {"False", "InstallFailed", "install retries exhausted"},
       2,
       "Command timeout exceeded"},
  };
  for (const auto& c : cases) {
    ClusterFixture f;
    // The repository and the chart are ready, so the release is the object being worked on. Its
    // chart is named after namespace and release: "apps-web" for web in apps.
    f.add(helmRepository("apps", "charts"));
    f.add(helmChart("apps", "apps-web"));
    f.add(helmRelease("apps", "web", c.ready));
    std::vector<std::string> args{"watch", "--log", "--skip-inventory"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runProcess(f.quarnctl(args));
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    auto lines = logMessages(r.err);
    EXPECT_TRUE(hasLine(lines, c.line)) << c.name << "\n" << r.err;
    // Only a match, status 3, has the empty line and this summary heading. The timeout case ends
    // with status 2 and its own closing line.
    if (c.status == 3) {
      // The match text is followed by an empty line.
      EXPECT_NE(r.err.find(c.line + "\n\n"), std::string::npos) << r.err;
      EXPECT_NE(r.out.find("Following resources were not ready when exit condition matched:"), std::string::npos)
          << r.out;
    }
  }
}

// A condition message is cluster text: its control characters reach neither
// the log nor the end-of-run summary as such, and its line feed cannot forge a
// log line of its own.
TEST(WatchLog, ClusterTextIsNeutralisedInLogAndSummary) {
  ClusterFixture f;
  // Holds a screen clear, a window title sequence ended by BEL, the two bytes of the control
  // character U+009B, and a line feed before a copy of the success line. The literal is split
  // after \x9b because a hex escape takes in as many hex digits as follow, and "31" would become
  // part of it.
  const std::string hostile =
      "fail\x1b[2J\x1b]0;owned\x07\xc2\x9b"
      "31m\nAll Done: all resources are ready!";
  f.add(kustomization("flux-system", "apps", {}, {"False", "BuildFailed", hostile}));
  f.add(gitRepository("flux-system", "repo"));
  // A deadline that even a sanitized build meets with the first listing in.
  auto r = runProcess(f.quarnctl({"watch", "--log", "--skip-inventory", "--timeout", "8s"}));
  EXPECT_EQ(r.status, 2) << r.err;
  // Summary and log are built from the same condition message, so both streams are searched. A
  // line feed cannot be searched for this way, as both streams have line ends of their own; the
  // check for a forged success line covers it.
  for (const std::string* stream : {&r.out, &r.err}) {
    EXPECT_EQ(stream->find('\x1b'), std::string::npos) << *stream;
    EXPECT_EQ(stream->find('\x07'), std::string::npos) << *stream;
    EXPECT_EQ(stream->find("\xc2\x9b"), std::string::npos) << *stream;
  }
  EXPECT_FALSE(hasLine(logMessages(r.err), "All Done: all resources are ready!")) << r.err;
  EXPECT_NE(r.err.find("fail\\x1b[2J\\x1b]0;owned\\x07\\u009b31m\\x0aAll Done"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("    * Kustomization/flux-system/apps: BuildFailed - fail\\x1b[2J"), std::string::npos) << r.out;

  // A server's error text ends the run in the last line, "Error: ...": its
  // line feeds cannot start a line of their own there either.
  quarnctl::testcluster::FailureRule refusal;
  // More refusals than the program makes attempts, which is four for the resource definitions.
  // With fewer than four a retry would get through and the error text would never be printed.
  refusal.count = 10;
  refusal.pathContains = "customresourcedefinitions";
  // The part after the line feed has the shape of a complete log line, timestamp included, so
  // printed as it stands it could not be told from a real success line.
  refusal.message = "boom\n2026/01/01 00:00:00.000000 All Done: all resources are ready!";
  f.cluster->failRequests(refusal);
  auto refused = runProcess(f.quarnctl({"watch", "--log"}));
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_FALSE(hasLine(logMessages(refused.err), "All Done: all resources are ready!")) << refused.err;
  // The leading line feed matters: the timestamp text itself is expected in the error, and only
  // its appearance at the start of a line is wrong. The next check finds it escaped, in the middle
  // of the line.
  EXPECT_EQ(refused.err.find("\n2026/01/01"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("boom\\x0a2026/01/01"), std::string::npos) << refused.err;
}

TEST(WatchLog, MalformedExitConditionStopsBeforeAnyClusterAccess) {
  ClusterFixture f;
  // The key is matched by case, so "Reason=x" is refused although it has the key=value form; "foo"
  // below lacks the "=" and gets the other message. Without -o json both go to standard output.
  auto r = runProcess(f.quarnctl({"watch", "--exit-condition", "Reason=x"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Error parsing exit conditions: exit condition must start with 'reason=' or "
            "'message=': Reason=x\n");
  // The cluster is running and its kubeconfig is good, so an empty request record means the
  // options were checked first, not that a connection failed.
  EXPECT_TRUE(f.cluster->requests().empty());
  auto bad = runProcess(f.quarnctl({"watch", "--exit-condition", "foo"}));
  EXPECT_EQ(bad.out, "Error parsing exit conditions: exit condition must be in 'key=value' format: foo\n");
}

TEST(WatchJson, MalformedExitConditionGoesToStandardErrorLeavingTheStreamEmpty) {
  ClusterFixture f;
  // With -o json standard output belongs to the JSON lines and a parser would stumble over an
  // error text in it, so the message that log and spinner mode print there moves to standard
  // error.
  auto r = runProcess(f.quarnctl({"watch", "-o", "json", "--exit-condition", "foo"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error parsing exit conditions: exit condition must be in 'key=value' format: foo\n");
}

TEST(WatchLog, TimeoutWhileTheClusterIsStillBeingReadIsATimeout) {
  ClusterFixture f;
  addChain(f);
  // The Kustomizations take longer to come than the command may run.
  f.cluster->setLatency(5s, "/kustomizations");
  // The deadline of 1 second falls inside the 5 second answer, before the first listing is
  // complete. Cutting the listing short is what ends the run, yet it must show as the timeout with
  // status 2 and not as a failed sync with status 1.
  auto r = runProcess(f.quarnctl({"watch", "--log", "--timeout", "1s"}));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(hasLine(logMessages(r.err), "Command timeout exceeded")) << r.err;
  EXPECT_EQ(r.err.find("failed to sync cache"), std::string::npos) << r.err;
}

TEST(WatchLog, DurationOptionsAreCheckedByTheCommandBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the whole first line
  } cases[] = {
      {{"--timeout", "10"},
       "Error: --timeout: missing unit in duration \"10\" (use a unit such as s, m or h, e.g. 10s)"},
      {{"--unit-timeout", "1x"}, "Error: --unit-timeout: unknown unit \"x\""},
      {{"--timeout", "-5s"}, "Error: --timeout: negative duration \"-5s\""},
      {{"--unit-timeout", "-1m"}, "Error: --unit-timeout: negative duration \"-1m\""},
  };
  // Shared by all cases and inspected after the loop, so a single request from any of the four
  // runs fails the test.
  ClusterFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args{"watch", "--log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runProcess(f.quarnctl(args));
    EXPECT_EQ(r.status, 1);
    // Only the start is compared, so the program may print more after the message. The option's
    // name has to be in it, since --timeout and --unit-timeout share the same duration errors.
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    EXPECT_EQ(r.err.find("Usage"), std::string::npos);
  }
  EXPECT_TRUE(f.cluster->requests().empty());
}

TEST(WatchLog, UnitTimeoutAndItsAnnotationOverride) {
  ClusterFixture f;
  f.add(gitRepository("flux-system", "repo"));
  f.add(kustomization("flux-system", "slow", {}, kProgressing));
  // slow never becomes ready, so it passes the limit of 1 second. A unit timeout ends the run with
  // status 1, unlike --timeout, which ends it with status 2.
  auto r = runProcess(f.quarnctl({"watch", "--log", "--unit-timeout", "1s"}));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(hasLine(logMessages(r.err),
                      "Unit timeout exceeded: unit Kustomization/flux-system/slow did not became "
                      "ready after 1s"))
      << r.err;
  // A non-zero unit timeout asks Flux to reconcile.
  EXPECT_TRUE(hasKeyWithPrefix(f.get(kKs, "Kustomization", "flux-system", "slow"), "reconcile.fluxcd.io/requestedAt"));

  // The annotation on the object wins over the option: with "1h" on slow, the --unit-timeout of 1
  // second no longer applies to it. The second run therefore lasts until its --timeout of 3
  // seconds and ends with status 2, which tells the two limits apart.
  ASSERT_TRUE(f.cluster->patch(kKs, "Kustomization", "flux-system", "slow",
                               {{"metadata", {{"annotations", {{"quarnctl/unitTimeout", "1h"}}}}}}));
  auto overridden =
      runProcess(f.quarnctl({"watch", "--log", "--unit-timeout", "1s", "--timeout", "3s", "--skip-inventory"}));
  EXPECT_EQ(overridden.status, 2) << overridden.err;
  EXPECT_TRUE(hasLine(logMessages(overridden.err), "Command timeout exceeded"));
  EXPECT_NE(overridden.out.find("Timed-out waiting for the following resources to be ready:\n"
                                "    * Kustomization/flux-system/slow: "),
            std::string::npos)
      << overridden.out;
}

// SIGTERM, as CI runners and container runtimes send it, ends the run as an
// interrupt does, and the report is still saved.
// A run aimed at one object's tree writes nothing outside it (a reconcile
// request, or a forced upgrade of a failed Helm release, may touch another
// team's objects in a shared cluster) and is not timed out by objects
// outside it.
TEST(WatchLog, ATargetedRunNeitherWritesNorTimesOutOutsideItsTree) {
  ClusterFixture f;
  addChain(f, kProgressing, kProgressing);
  f.add(kustomization("flux-system", "other", {}, kProgressing));
  // A failed upgrade is the state in which a reconcile also writes "reconcile.fluxcd.io/forceAt",
  // so this release would show the most intrusive write if the run left its tree.
  f.add(helmRelease("team-b", "checkout", {"False", "UpgradeFailed", "upgrade failed"}));
  // infra and apps may take their time; the objects outside may not.
  for (const char* name : {"infra", "apps"}) {
    // With an hour for infra and apps, the unit timeout of 1 second can only be exceeded by the
    // objects outside the tree. If those counted, the run would end with status 1 after about a
    // second instead of with status 2 at the 4 second deadline.
    ASSERT_TRUE(f.cluster->patch(kKs, "Kustomization", "flux-system", name,
                                 {{"metadata", {{"annotations", {{"quarnctl/unitTimeout", "1h"}}}}}}));
  }
  auto r = runProcess(f.quarnctl({"watch", "--log", "--unit-timeout", "1s", "--timeout", "4s", "--skip-inventory",
                                  "Kustomization/flux-system/apps"}));
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(hasLine(logMessages(r.err), "Command timeout exceeded")) << r.err;
  // The object being worked on in the tree is asked to reconcile.
  EXPECT_TRUE(hasKeyWithPrefix(f.get(kKs, "Kustomization", "flux-system", "infra"), "reconcile.fluxcd.io/requestedAt"));
  // Checks both sorts of writes on both outside objects: requests to Flux and the program's own
  // started and completed marks. The check on infra just above shows that this run did write where
  // it was allowed to.
  for (const auto& object :
       {f.get(kKs, "Kustomization", "flux-system", "other"), f.get(kHr, "HelmRelease", "team-b", "checkout")}) {
    EXPECT_FALSE(hasKeyWithPrefix(object, "reconcile.fluxcd.io/")) << object.dump();
    EXPECT_FALSE(hasKeyWithPrefix(object, "quarnctl/reconcile")) << object.dump();
  }
}

TEST(WatchLog, InterruptEndsWithStatusOne) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    ClusterFixture f;
    // infra stays progressing, so the run cannot finish by itself before the signal arrives.
    addChain(f, kProgressing);
    std::string report = f.dir.file("report.html");
    Process p(f.quarnctl({"watch", "--log", "--save", report}));
    // The signal is sent once infra is in the log, when the run has read the cluster and is
    // waiting. Sent earlier, it could hit the process while it is still starting.
    ASSERT_TRUE(p.waitForErr("Kustomization/flux-system/infra")) << p.errSoFar();
    p.signal(signal);
    auto r = p.wait(30s);
    EXPECT_EQ(r.status, 1) << r.err;
    // The interrupt line has to be the last one, so nothing may be logged after it, not even while
    // the report is being saved.
    EXPECT_EQ(logMessages(r.err).back(), "Command was interrupted");
    EXPECT_EQ(r.out, "");  // no summary after an interrupt
    EXPECT_TRUE(std::filesystem::exists(report));
  }
}

TEST(WatchLog, MissingFluxDefinitionsFailAfterFourAttempts) {
  {
    quarnctl::testcluster::Options o;
    // The definitions are absent from a cluster that answers normally, so the error names the
    // missing definition and not a failed request.
    o.fluxCRDs = false;
    ClusterFixture f(o);
    auto r = runProcess(f.quarnctl({"watch", "--log"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: flux CRD kustomizations.kustomize.toolkit.fluxcd.io not declared in API\n");
  }
  {
    ClusterFixture f;
    addChain(f);
    // Exactly four failures: a fifth attempt would succeed and the run would end with status 0.
    // The count below then confirms that the program did not give up sooner.
    f.cluster->failRequests(4, 500, "customresourcedefinitions");
    auto r = runProcess(f.quarnctl({"watch", "--log"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    size_t attempts = 0;
    for (const auto& req : f.cluster->requests()) {
      attempts += req.path.find("customresourcedefinitions") != std::string::npos;
    }
    EXPECT_EQ(attempts, 4u);
  }
  {
    ClusterFixture f;
    addChain(f);
    // The other side of the same limit: three failures leave the fourth attempt to succeed, and
    // the run goes on as if nothing had happened.
    f.cluster->failRequests(3, 503, "customresourcedefinitions");
    auto r = runProcess(f.quarnctl({"watch", "--log"}));
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST(WatchLog, ReconcileAnnotationsArePatchedExactly) {
  ClusterFixture f;
  f.add(helmRepository("apps", "charts"));
  f.add(helmChart("apps", "apps-web"));
  f.add(helmChart("apps", "apps-api"));
  f.add(helmRelease("apps", "web", {"False", "UpgradeFailed", "upgrade failed"}));
  f.add(helmRelease("apps", "api", kProgressing));
  // Ten old marks on api: the new one makes eleven and the oldest goes.
  json old = json::object();
  // Numbers 0 to 9 with seconds 00 to 09, so mark 0 is the oldest by its number and by its time.
  for (int i = 0; i < 10; ++i) {
    old[fmt::format("quarnctl/reconcileStartedAt.{}.old", i)] = fmt::format("2026-01-01T00:00:{:02d}", i);
  }
  // Shares the prefix of the marks but is not one. Clearing out old marks must leave it alone.
  old["quarnctl/readyMessage"] = "kept";
  ASSERT_TRUE(f.cluster->patch(kHr, "HelmRelease", "apps", "api", {{"metadata", {{"annotations", old}}}}));
  // The loop at the end examines each recorded PATCH, so the record starts empty and holds only
  // what the program sends.
  f.cluster->clearRequests();

  Process p(f.quarnctl({"watch", "--log", "--reconcile"}));
  ASSERT_TRUE(eventually([&] {
    return hasKeyWithPrefix(f.get(kHr, "HelmRelease", "apps", "web"), "quarnctl/reconcileStartedAt.1.") &&
           hasKeyWithPrefix(f.get(kHr, "HelmRelease", "apps", "api"), "quarnctl/reconcileStartedAt.1.");
  })) << p.errSoFar();
  p.signal(SIGINT);
  // Annotations and requests are read only after the process has ended, so no write can arrive
  // between the checks.
  p.wait(30s);

  auto web = f.get(kHr, "HelmRelease", "apps", "web")["metadata"]["annotations"];
  std::string started;
  for (const auto& [k, v] : web.items()) {
    if (k.starts_with("quarnctl/reconcileStartedAt")) started = k;
  }
  // The key is the prefix of 30 characters and a suffix of six, 36 in all. If there is no mark,
  // started is still empty and the test stops here, before web[started] would look up an empty
  // key.
  ASSERT_EQ(started.size(), std::string("quarnctl/reconcileStartedAt.1.").size() + 6) << web.dump();
  std::string value = web[started];
  EXPECT_TRUE(quarnctl::util::parseLocalTimestamp(value)) << value;
  // One timestamp serves the mark, the request and the force, so the strings must be equal. Taking
  // the time separately for each could give different values.
  EXPECT_EQ(web["reconcile.fluxcd.io/requestedAt"], value);
  EXPECT_EQ(web["reconcile.fluxcd.io/forceAt"], value);

  auto api = f.get(kHr, "HelmRelease", "apps", "api")["metadata"]["annotations"];
  // api is progressing, not failed, so it may be asked to reconcile but must not be forced. web,
  // with its failed upgrade, has the key.
  EXPECT_FALSE(api.contains("reconcile.fluxcd.io/forceAt"));
  EXPECT_FALSE(api.contains("quarnctl/reconcileStartedAt.0.old")) << api.dump();
  EXPECT_TRUE(api.contains("quarnctl/reconcileStartedAt.1.old"));
  EXPECT_EQ(api["quarnctl/readyMessage"], "kept");

  for (const auto& req : f.cluster->requests()) {
    if (req.method != "PATCH") continue;
    // A merge patch changes only the keys it names, and a null removes a key. That is why the body
    // may hold nothing besides metadata.annotations: a further field would overwrite what others
    // have written to the object, and old marks have to be named to go away.
    EXPECT_EQ(req.contentType, "application/merge-patch+json");
    auto body = json::parse(req.body);
    EXPECT_EQ(body.size(), 1u) << req.body;  // metadata.annotations only
    EXPECT_EQ(body["metadata"].size(), 1u) << req.body;
    if (req.path.ends_with("/api")) {
      EXPECT_TRUE(body["metadata"]["annotations"]["quarnctl/reconcileStartedAt.0.old"].is_null()) << req.body;
    }
  }
}

TEST(WatchLog, DeletionsAndCyclesDuringTheRun) {
  ClusterFixture f;
  // infra is ready and apps depends on it, so the dependency added to infra below closes a circle.
  // apps and other stay progressing and keep the run alive throughout.
  addChain(f, {}, kProgressing);
  f.add(kustomization("flux-system", "other", {}, kProgressing));
  Process p(f.quarnctl({"watch", "--log"}));
  ASSERT_TRUE(p.waitForErr("Kustomization/flux-system/other")) << p.errSoFar();
  // infra now depends on apps, which depends on infra: refused and logged.
  ASSERT_TRUE(f.cluster->patch(kKs, "Kustomization", "flux-system", "infra",
                               {{"spec", {{"dependsOn", json::array({{{"name", "apps"}}})}}}}));
  ASSERT_TRUE(
      p.waitForErr("Failed to store object Kustomization/flux-system/infra: object "
                   "Kustomization/flux-system/infra can't depend on "
                   "Kustomization/flux-system/apps as it would create a cycle: "
                   "Kustomization/flux-system/apps depends on "
                   "Kustomization/flux-system/infra"))
      << p.errSoFar();
  // Comes after the refused update on purpose: the deletion line shows that the run still handles
  // events once it has rejected an object.
  ASSERT_TRUE(f.cluster->remove(kKs, "Kustomization", "flux-system", "other"));
  ASSERT_TRUE(p.waitForErr("Kustomization/flux-system/other has been deleted")) << p.errSoFar();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(30s).status, 1);
}

TEST(WatchLog, SurvivesServerRestartAndRelistsDeletionsItMissed) {
  ClusterFixture f;
  addChain(f, {}, kProgressing);
  f.add(kustomization("flux-system", "doomed", {}, kProgressing));
  Process p(f.quarnctl({"watch", "--log"}));
  // doomed must be known to the run before the server stops, or its absence from the later listing
  // would mean nothing.
  ASSERT_TRUE(p.waitForErr("Kustomization/flux-system/doomed")) << p.errSoFar();

  // While the watch is down, doomed is deleted and the history expires: the
  // relist finds it gone and must report it as deleted.
  f.cluster->stop();
  ASSERT_TRUE(f.cluster->remove(kKs, "Kustomization", "flux-system", "doomed"));
  // Without this the watch could resume from its old version and receive the deletion as an
  // ordinary event. An expired history forces a new listing, where the deletion shows only by
  // comparison with what the run already knew.
  f.cluster->expireResourceVersions();
  ASSERT_TRUE(f.cluster->restart());
  // A longer wait than usual, as the program first has to notice the lost connection, connect
  // again and list anew.
  ASSERT_TRUE(p.waitForErr("Kustomization/flux-system/doomed has been deleted", 60s)) << p.errSoFar();
  // Also checks that live events arrive after the restart: apps is the last object waited for, and
  // the run can only end if it sees this change.
  f.setReady(kKs, "Kustomization", "flux-system", "apps");
  auto r = p.wait(60s);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(WatchLog, TargetsThatCannotBeWatchedAreRefusedBeforeAnyRequest) {
  // A kubeconfig that does not exist: reading it would be the first step
  // towards a request, so its error must not show.
  struct Case {
    std::vector<std::string> targets;
    std::string err;
  } cases[] = {
      {{"Widget/a/b"},
       "Error: Resource identifier should be provided as Kind/namespace/name or Kind/name, Kind being one of "
       "Kustomization (ks), HelmRelease (hr), GitRepository (gitrepo), HelmRepository (helmrepo), HelmChart (hc), "
       "OCIRepository (ocirepo), Bucket, ExternalArtifact: got \"Widget/a/b\"\n"},
      {{"ks/a/b", "hr/a/b"},
       "Error: watch takes at most one resource identifier (Kind/namespace/name), got 2: ks/a/b hr/a/b\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{quarnctlBinary(), "--kubeconfig", "/nonexistent/kubeconfig", "watch", "--log"};
    args.insert(args.end(), c.targets.begin(), c.targets.end());
    auto r = runProcess(args);
    EXPECT_EQ(r.status, 1);
    // The entire error output is compared, so an additional message about the missing kubeconfig
    // fails the test as well.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

namespace {

// jq -s -r over JSON lines: what a pipeline reading `watch -o json` sees.
std::string jqLines(const TempDir& dir, const std::string& lines, const std::string& filter) {
  // The -s option gathers the lines into one array, which is why the filters use map and .[-1].
  // The stream is a temporary and closes at the end of its statement, so the file is complete
  // before jq opens it. A jq failure is returned as text that matches no expected value, and the
  // failed comparison then shows jq's own message.
  std::string file = dir.file("watch.jsonl");
  std::ofstream(file) << lines;
  auto r = runProcess({"jq", "-s", "-r", filter, file});
  return r.status == 0 ? r.out : "<jq failed: " + r.err + ">";
}

}  // namespace

TEST(WatchJson, OneLinePerObjectAndAResultLine) {
  ClusterFixture f;
  addChain(f, {}, kProgressing);
  auto r = runProcess(f.quarnctl({"watch", "-o", "json", "--timeout", "2s", "--skip-inventory"}));
  ASSERT_EQ(r.status, 2) << r.err;
  // Log lines stay on standard error.
  EXPECT_TRUE(hasLine(logMessages(r.err), "Command timeout exceeded")) << r.err;
  // The status lines keep the order of the dependencies. In the result line, repo and infra make 2
  // ready, apps makes 1 not ready, and 0 are suspended; the elapsed time is at least the 2 seconds
  // of the deadline. The last filter wants a UTC time in whole seconds on each line.
  struct Case {
    const char* filter;
    const char* want;
  } cases[] = {
      {R"jq(map(select(.type == "status")) | .[] | "\(.kind)/\(.namespace)/\(.name) \(.ready) \(.suspended) \(.reason)")jq",
       "GitRepository/flux-system/repo true false Succeeded\n"
       "Kustomization/flux-system/infra true false ReconciliationSucceeded\n"
       "Kustomization/flux-system/apps false false Progressing\n"},
      {R"jq(.[-1] | "\(.type) \(.exitStatus) \(.meaning) \(.ready) \(.notReady) \(.suspended) \(.elapsedSeconds >= 2)")jq",
       "result 2 timeout 2 1 0 true\n"},
      {R"jq(.[-1].notReadyObjects[] | "\(.kind)/\(.namespace)/\(.name): \(.status)")jq",
       "Kustomization/flux-system/apps: Progressing - Reconciliation in progress\n"},
      {R"jq(map(.time | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$")) | all)jq", "true\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(jqLines(f.dir, r.out, c.filter), c.want) << c.filter << "\n" << r.out;
}

// A pipeline reads the last line: it is the result whatever ended the run,
// with the status the process exits on.
TEST(WatchJson, TheLastLineIsTheResultWhateverEndsTheRun) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool slowListing;
    int status;
    std::string meaning;
  } cases[] = {
      {"the deadline passes while the cluster is read", {"--timeout", "1s"}, true, 2, "timeout"},
      {"the cluster cannot be reached", {"--server", "https://127.0.0.1:1"}, false, 1, "failed: could not start"},
      {"the report cannot be written",
       {"--once", "--save", "/nonexistent-dir/report.html"},
       false,
       1,
       "failed: report not saved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterFixture f;
    addChain(f);
    // Only the first case needs this: 5 seconds for the Kustomizations against a deadline of 1
    // second ends the run before any status could be reported, and a result line is still due.
    if (c.slowListing) f.cluster->setLatency(5s, "/kustomizations");
    std::vector<std::string> args{"watch", "-o", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runProcess(f.quarnctl(args), {}, 60s);
    EXPECT_EQ(r.status, c.status) << r.err;
    // c.status is compared with the process and with exitStatus in the last line, so the two
    // cannot drift apart. In the third case --once alone would end with 0; the report that cannot
    // be written turns it into 1.
    EXPECT_EQ(jqLines(f.dir, r.out, R"jq(.[-1] | "\(.type) \(.exitStatus) \(.meaning)")jq"),
              fmt::format("result {} {}\n", c.status, c.meaning))
        << r.out << r.err;
  }
}

// The cluster stays empty. That is no failure, the status is 0, but a mistyped namespace looks
// just the same, so the warning has to name the scope that was searched and come before the
// success line.
TEST(WatchLog, NothingToWatchWarnsBeforeAllDone) {
  ClusterFixture f;
  struct Case {
    std::vector<std::string> args;
    std::string warning;
  } cases[] = {
      {{"-n", "nosuchns"}, "Warning: no Flux object found in namespace \"nosuchns\""},
      {{}, "Warning: no Flux object found in any namespace"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"watch", "--log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runProcess(f.quarnctl(args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(logMessages(r.err), (std::vector<std::string>{c.warning, "All Done: all resources are ready!"}));
  }
}

TEST(WatchLog, NamespaceScopedWatchTakesDependenciesElsewhereAsUnknown) {
  ClusterFixture f;
  f.add(gitRepository("flux-system", "repo"));
  json podinfo = kustomization("apps", "podinfo", {}, {});
  // The source lies outside the watched namespace apps, so the run never sees the repository it
  // refers to.
  podinfo["spec"]["sourceRef"]["namespace"] = "flux-system";
  f.add(podinfo);
  // Its chart lives with its HelmRepository in flux-system.
  json release = helmRelease("apps", "frontend", {});
  release["spec"]["chart"]["spec"]["sourceRef"]["namespace"] = "flux-system";
  f.add(release);
  // Placed in the namespace of the chart's source, not in that of the release, so this dependency
  // is out of sight for a run limited to apps too.
  f.add(helmChart("flux-system", "apps-frontend"));

  auto r = runProcess(f.quarnctl({"-n", "apps", "watch", "--log", "--once"}), {}, 20s);
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Missing dependencies"), std::string::npos) << r.err;
  // This line appears with --once as well when the objects in scope are all ready. The unseen
  // repository and chart must therefore not count as something still waited for.
  EXPECT_EQ(logMessages(r.err).back(), "All Done: all resources are ready!") << r.err;
  // Ready objects are neither marked nor asked to reconcile.
  EXPECT_EQ(countRequests(f, "PATCH"), 0u);
  EXPECT_FALSE(hasKeyWithPrefix(f.get(kKs, "Kustomization", "apps", "podinfo"), "quarnctl/"));
  EXPECT_FALSE(hasKeyWithPrefix(f.get(kHr, "HelmRelease", "apps", "frontend"), "quarnctl/"));
}

TEST(WatchLog, TimeoutSummaryNamesWhatWaitsForAnIgnoredSuspendedDependency) {
  ClusterFixture f;
  f.add(gitRepository("flux-system", "repo"));
  f.add(suspended(kustomization("flux-system", "infra", {}, kProgressing)));
  f.add(kustomization("flux-system", "apps", {"infra"}, kProgressing));
  auto r = runProcess(f.quarnctl({"watch", "--log", "--ignore-suspended", "--timeout", "2s", "--skip-inventory"}));
  EXPECT_EQ(r.status, 2) << r.err;
  // The ignored infra gets no line of its own, but apps cannot proceed without it. The summary
  // gives that as the reason instead of the condition apps reports, which would only say that it
  // is progressing.
  EXPECT_EQ(r.out,
            "Timed-out waiting for the following resources to be ready:\n"
            "    * Kustomization/flux-system/apps: waiting for suspended Kustomization/flux-system/infra\n");
}

TEST(WatchLog, RestrictedUserWatchesWithoutWritingAfterTheFirstForbiddenPatch) {
  ClusterFixture f;
  quarnctl::testcluster::User reader{"reader", "reader-token", {}};
  quarnctl::testcluster::AccessRule reads;
  // Enough to list and watch the Flux types and to read their definitions, but no "patch": the
  // marks and the reconcile requests are the only things this user is refused.
  reads.verbs = {"get", "list", "watch"};
  for (const auto& t : quarnctl::testcluster::fluxTypes()) reads.resources.push_back(t.resource + "." + t.group);
  reads.resources.push_back("customresourcedefinitions.apiextensions.k8s.io");
  reader.rules = {reads};
  f.cluster->addUser(reader);
  quarnctl::testcluster::KubeconfigOptions kubeconfig;
  kubeconfig.token = "reader-token";
  // Replaces the fixture's kubeconfig before the program starts, so the run logs in with the
  // reader's token. The test itself goes on changing objects through the fixture.
  ASSERT_TRUE(f.cluster->writeKubeconfig(f.kubeconfig, kubeconfig));

  f.add(gitRepository("flux-system", "repo"));
  f.add(kustomization("flux-system", "infra", {}, kProgressing));
  f.add(kustomization("flux-system", "apps", {"infra"}, kProgressing));
  Process p(f.quarnctl({"watch", "--log", "--reconcile"}));
  ASSERT_TRUE(p.waitForErr("Warning: no permission to patch")) << p.errSoFar();
  // Taken as soon as the warning is out and compared with the count at the end. It is not fixed at
  // one, as the program may have sent more than one patch by then.
  size_t patchesAtWarning = countRequests(f, "PATCH");
  EXPECT_GE(patchesAtWarning, 1u);
  // infra becoming ready would mark apps and ask Flux to reconcile it.
  f.setReady(kKs, "Kustomization", "flux-system", "infra");
  // The run must have handled infra before apps changes. This is the moment at which it would
  // otherwise mark apps, so it is where a further PATCH would show up.
  ASSERT_TRUE(p.waitForErr("Kustomization/flux-system/infra state changed")) << p.errSoFar();
  f.setReady(kKs, "Kustomization", "flux-system", "apps");
  auto r = p.wait(30s);
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = logMessages(r.err);
  // The result is what it would have been: the last object ready ends the run.
  EXPECT_EQ(lines.back(),
            "Kustomization/flux-system/apps state changed: ReconciliationSucceeded - Applied revision: main@sha1:1234")
      << r.err;
  // Exactly one warning, although both the mark and the request are refused. It names the resource
  // and the namespace, which is what an administrator needs to grant the right.
  EXPECT_EQ(linesStartingWith(lines, "Warning:"),
            std::vector<std::string>{"Warning: no permission to patch kustomizations.kustomize.toolkit.fluxcd.io "
                                     "in namespace \"flux-system\": reconcile marks and reconcile requests are off "
                                     "for the rest of this run"});
  EXPECT_TRUE(linesStartingWith(lines, "Failed to annotate").empty()) << r.err;
  EXPECT_EQ(countRequests(f, "PATCH"), patchesAtWarning);
  for (const auto& req : f.cluster->requests()) {
    if (req.method == "PATCH") {
      EXPECT_EQ(req.status, 403);
    }
  }
}

// A GitHub Actions job that times out: the tree and the changes folded in a
// group, an annotation per object that held the run back, a job summary
// appended to the file the runner names, whose graph is the one `graph -o
// mermaid` draws and whose table lists every object, and the JUnit file.
TEST(WatchLog, GithubActionsJobReportsWhatHeldTheRunBack) {
  ClusterFixture f;
  addChain(f, {"False", "HealthCheckFailed", "Deployment/web not ready"},
           {"False", "DependencyNotReady", "dependency 'flux-system/infra' is not ready"});
  f.add(kustomization("flux-system", "monitoring", {}));
  const std::string summaryPath = f.dir.file("step-summary.md");
  const std::string junitPath = f.dir.file("junit.xml");
  // Written beforehand so that overwriting the file, instead of appending to it, would lose this
  // line and fail the check on the summary's beginning.
  std::ofstream(summaryPath) << "an earlier step\n";
  auto r = runProcess(f.quarnctl({"watch", "--log", "--timeout", "2s", "--junit", junitPath}),
                      {{"GITHUB_ACTIONS", "true"}, {"GITHUB_STEP_SUMMARY", summaryPath}});
  ASSERT_EQ(r.status, 2) << r.err;

  auto lines = logMessages(r.err);
  // Gives the position of a line, or lines.size() when it is absent. No position is larger than
  // that, so a missing group, tree or end line breaks the chain of comparisons below.
  auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  auto group = at("::group::quarnctl watch: all Flux objects");
  auto endGroup = at("::endgroup::");
  auto tree = at(pad50("GitRepository/flux-system/repo") + " Succeeded - Applied revision: main@sha1:1234");
  auto timedOut = at("Command timeout exceeded");
  EXPECT_TRUE(group < tree && tree < endGroup && endGroup < timedOut) << r.err;
  // One annotation for each object not ready and none for repo or monitoring. A workflow command
  // ends at the line feed, so the second line of the message for apps is joined with %0A; it names
  // infra, the object that really holds apps back.
  EXPECT_EQ(linesStartingWith(lines, "::error "),
            (std::vector<std::string>{
                "::error title=Kustomization/flux-system/infra::HealthCheckFailed: Deployment/web not ready",
                "::error title=Kustomization/flux-system/apps::DependencyNotReady: dependency 'flux-system/infra' is "
                "not ready%0Awaits for Kustomization/flux-system/infra: HealthCheckFailed - Deployment/web not ready"}))
      << r.err;

  std::ifstream in(summaryPath);
  std::string summary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(summary.starts_with("an earlier step\n### ⏱️ quarnctl watch: timeout\n")) << summary;
  // Run after the watch against the same cluster, whose dependencies have not changed in between,
  // so its output can be expected word for word inside the fenced block of the summary.
  auto graph = runProcess(f.quarnctl({"graph", "-o", "mermaid"}));
  ASSERT_EQ(graph.status, 0) << graph.err;
  EXPECT_NE(summary.find("```mermaid\n" + graph.out + "```\n"), std::string::npos) << summary << graph.out;
  // Includes the ready objects: the table is the full inventory, unlike the annotations, which
  // name only what is not ready.
  for (const char* name : {"GitRepository/flux-system/repo", "Kustomization/flux-system/infra",
                           "Kustomization/flux-system/apps", "Kustomization/flux-system/monitoring"}) {
    EXPECT_NE(summary.find(std::string(" | ") + name + " | "), std::string::npos) << name << "\n" << summary;
  }

  auto lint = runProcess({"xmllint", "--noout", junitPath});
  EXPECT_EQ(lint.status, 0) << lint.err;
  std::ifstream junit(junitPath);
  std::string xml((std::istreambuf_iterator<char>(junit)), std::istreambuf_iterator<char>());
  // Four objects give four tests, and infra and apps are the two failures. An object that is not
  // ready at the deadline counts as a failure and not as an error. The expected text stops after
  // "skipped", so what follows in the tag is left open.
  EXPECT_NE(
      xml.find(R"(<testsuite name="quarnctl watch: all Flux objects" tests="4" failures="2" errors="0" skipped="0")"),
      std::string::npos)
      << xml;
}
