/*
 * Feeds hand-built HTTP responses and JSON text to the error mapping, the list decoder and the
 * query builder, and compares what comes back. The error tests mostly go through response() to
 * errorFromResponse() and pin down which source decides the result: a usable Status body supplies
 * message, kind and code, and otherwise the HTTP status does. The tests share no state, so their
 * order does not matter.
 */
#include "kube/errors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kube/client.h"
#include "kube/transport.h"

namespace quarnctl::kube {
namespace {

Response response(int status, std::string body, std::string contentType = "application/json") {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("content-type", contentType);
  return r;
}

TEST(Errors, StatusBodiesKeepMessageKindAndCode) {
  struct Case {
    int code;
    std::string reason;
    util::ErrorKind kind;
  };
  // A 410 can carry the reason Expired or Gone, and both must give the same kind so that callers
  // need a single check.
  std::vector<Case> cases = {
      {404, "NotFound", util::ErrorKind::NotFound},
      {409, "Conflict", util::ErrorKind::Conflict},
      {410, "Expired", util::ErrorKind::Gone},
      {410, "Gone", util::ErrorKind::Gone},
      {403, "Forbidden", util::ErrorKind::Forbidden},
      {401, "Unauthorized", util::ErrorKind::Unauthorized},
      {429, "TooManyRequests", util::ErrorKind::TooManyRequests},
      {500, "InternalError", util::ErrorKind::ServerError},
      {422, "Invalid", util::ErrorKind::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    nlohmann::json status = {{"kind", "Status"},    {"apiVersion", "v1"},
                             {"status", "Failure"}, {"message", "the message for " + c.reason},
                             {"reason", c.reason},  {"code", c.code}};
    util::Error e = errorFromResponse(response(c.code, status.dump()));
    EXPECT_EQ(e.message(), "the message for " + c.reason);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.code(), c.code);
    // Recognisable through wrapping.
    util::Error wrapped = util::errorf("failed to get Kustomization x: {}", e);
    // errorf gets the error itself as an argument, not just its text, which is how kind and code
    // can outlive the added prefix.
    EXPECT_TRUE(util::isKind(wrapped, c.kind));
    EXPECT_EQ(wrapped.code(), c.code);
  }
  // 409 covers two failures, so the code alone cannot decide. The reason has to win, or creating
  // an object that exists would pass for an update conflict.
  util::Error exists = errorFromResponse(response(
      409, R"({"kind":"Status","message":"kustomizations \"x\" already exists","reason":"AlreadyExists","code":409})"));
  EXPECT_TRUE(isAlreadyExists(exists));
  EXPECT_FALSE(util::isConflict(exists));
}

TEST(Errors, StatusFieldsOfAnotherTypeAreIgnoredNotFatal) {
  // Fields of the wrong type must leave the HTTP status 503 in charge. The large code is
  // 4294967296 + 401, so cutting it to 32 bits would yield 401 and a false Unauthorized.
  for (std::string body :
       {R"({"kind":5,"message":"m"})", R"({"kind":"Status","code":"404","reason":7,"message":["m"]})",
        R"({"kind":"Status","code":4294967697,"message":"big"})", R"({"kind":["Status"]})"}) {
    SCOPED_TRACE(body);
    util::Error e = errorFromResponse(response(503, body));
    EXPECT_EQ(e.code(), 503);
    EXPECT_EQ(e.kind(), util::ErrorKind::Unavailable);
  }
}

TEST(Errors, ResponsesWithoutStatusReadLikeKubectl) {
  EXPECT_EQ(errorFromResponse(response(404, "404 page not found", "text/plain")).message(),
            "the server could not find the requested resource");
  EXPECT_TRUE(util::isNotFound(errorFromResponse(response(404, "", "text/plain"))));
  EXPECT_EQ(errorFromResponse(response(503, "", "text/plain")).kind(), util::ErrorKind::Unavailable);
  EXPECT_EQ(errorFromResponse(response(418, "", "text/plain")).message(),
            "the server responded with the status code 418 but did not return more information");
  // The status passed in is 500, yet the result is Gone: code and reason in the body outrank it.
  EXPECT_TRUE(
      util::isGone(errorFromStatusJSON(R"({"kind":"Status","code":410,"reason":"Expired","message":"too old"})", 500)));
}

TEST(DecodeList, SetsKindAndVersionOnItemsAndReadsListMetadata) {
  // The first item lacks both type fields and takes the list's apiVersion and its kind without the
  // List suffix; the second already has a kind and must keep it.
  auto list = decodeList(R"({"apiVersion":"kustomize.toolkit.fluxcd.io/v1","kind":"KustomizationList",
    "metadata":{"resourceVersion":"42","continue":"tok"},
    "items":[{"metadata":{"name":"a"}},{"apiVersion":"x/v9","kind":"Other","metadata":{"name":"b"}}]})");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->resourceVersion, "42");
  EXPECT_EQ(list->continueToken, "tok");
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[0]["apiVersion"], "kustomize.toolkit.fluxcd.io/v1");
  EXPECT_EQ(list->items[0]["kind"], "Kustomization");
  EXPECT_EQ(list->items[1]["kind"], "Other");
  EXPECT_FALSE(decodeList("{not json").has_value());
}

TEST(ListQuery, EscapesSelectorsAndPaging) {
  ListOptions o;
  // A raw + in a query is often read as a space, so the token's + has to become %2B, and spaces
  // become %20 rather than +.
  o.labelSelector = "app.kubernetes.io/part-of=flux,tier in (a b)";
  o.limit = 500;
  o.continueToken = "abc+/=";
  EXPECT_EQ(
      listQuery(o),
      "labelSelector=app.kubernetes.io%2Fpart-of%3Dflux%2Ctier%20in%20%28a%20b%29&limit=500&continue=abc%2B%2F%3D");
}

}  // namespace
}  // namespace quarnctl::kube
