#include "kube/list_decoder.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quarnctl::kube {

using nlohmann::json;
using util::fail;

namespace {

// Large enough that a helper thread is worth starting; small lists are
// parsed on the caller's thread.
constexpr size_t kBatchBytes = 512 * 1024;
constexpr size_t kMaxHelpers = 2;

util::Result<std::vector<json>> parseBatch(const std::vector<std::string>& texts) {
  std::vector<json> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto j = json::parse(t, nullptr, false);
    if (j.is_discarded()) return fail("invalid JSON in a list item from the server");
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

ListDecoder::ListDecoder() = default;

ListDecoder::~ListDecoder() {
  for (auto& f : inflight_) f.wait();
}

void ListDecoder::item(std::string_view text) {
  batch_.emplace_back(text);
  batchBytes_ += text.size();
  if (batchBytes_ >= kBatchBytes) submit();
}

void ListDecoder::submit() {
  if (batch_.empty()) return;
  if (inflight_.size() >= kMaxHelpers) {
    // Wait for the oldest batch so that results stay in list order.
    (void)collect(inflight_.front());
    inflight_.pop_front();
  }
  inflight_.push_back(std::async(std::launch::async, [b = std::move(batch_)] { return parseBatch(b); }));
  batch_.clear();
  batchBytes_ = 0;
}

util::Status ListDecoder::collect(std::future<Parsed>& parsed) {
  auto items = parsed.get();
  if (!items) {
    if (!error_) error_ = items.error();
    return fail(items.error());
  }
  for (auto& j : *items) result_.items.push_back(std::move(j));
  return {};
}

util::Status ListDecoder::feed(std::string_view chunk) {
  // Bytes are scanned once for structure only (strings, nesting); the
  // envelope is copied aside and each item is handed to the JSON parser whole.
  size_t itemStart = inItem_ ? 0 : std::string_view::npos;
  std::string_view data = chunk;
  if (inItem_) {
    // Continue the unfinished item: scan only the new bytes but parse from
    // the start of the item.
    partial_.append(chunk);
    data = partial_;
    itemStart = 0;
  }
  size_t i = inItem_ ? partial_.size() - chunk.size() : 0;
  for (; i < data.size(); ++i) {
    char c = data[i];
    if (inString_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
        keyOpen_ = false;
      } else if (keyOpen_) {
        key_ += c;
      }
      if (!inItems_) envelope_ += c;
      continue;
    }
    switch (c) {
      case '"':
        inString_ = true;
        if (depth_ == 1 && expectKey_) {
          keyOpen_ = true;
          key_.clear();
        }
        break;
      case '{':
      case '[':
        ++depth_;
        if (depth_ == 1) expectKey_ = true;
        if (depth_ == 2 && c == '[' && key_ == "items" && !expectKey_) {
          envelope_ += "[]";
          inItems_ = true;
          continue;
        }
        if (inItems_ && depth_ == 3 && c == '{') {
          inItem_ = true;
          itemStart = i;
        }
        break;
      case '}':
      case ']':
        if (inItems_ && depth_ == 3 && c == '}' && inItem_) {
          item(data.substr(itemStart, i - itemStart + 1));
          inItem_ = false;
          itemStart = std::string_view::npos;
        }
        --depth_;
        if (inItems_ && depth_ == 1) {
          inItems_ = false;
          continue;
        }
        break;
      case ':':
        if (depth_ == 1) expectKey_ = false;
        break;
      case ',':
        if (depth_ == 1) expectKey_ = true;
        break;
      default:
        break;
    }
    if (!inItems_) envelope_ += c;
  }
  if (inItem_) {
    // Keep the unfinished item for the next chunk.
    std::string rest(data.substr(itemStart));
    partial_ = std::move(rest);
  } else {
    partial_.clear();
  }
  return {};
}

util::Result<ListResult> ListDecoder::finish() {
  if (depth_ != 0 || inString_ || inItem_) return fail("the list response from the server ended early");
  while (!inflight_.empty()) {
    (void)collect(inflight_.front());
    inflight_.pop_front();
  }
  if (error_) return fail(*error_);
  // The tail (or a small list) on this thread.
  auto tail = parseBatch(batch_);
  if (!tail) return fail(tail.error());
  for (auto& j : *tail) result_.items.push_back(std::move(j));
  batch_.clear();
  auto env = json::parse(envelope_, nullptr, false);
  if (env.is_discarded() || !env.is_object()) return fail("invalid JSON list in the server's response");
  std::string apiVersion = env.value("apiVersion", "");
  std::string kind = env.value("kind", "");
  if (kind.ends_with("List")) kind.resize(kind.size() - 4);
  if (auto m = env.find("metadata"); m != env.end() && m->is_object()) {
    result_.resourceVersion = m->value("resourceVersion", "");
    result_.continueToken = m->value("continue", "");
  }
  for (auto& item : result_.items) {
    if (!item.is_object()) continue;
    // Servers leave these out of list items; callers rely on them.
    if (auto it = item.find("apiVersion"); it == item.end() || *it == "") item["apiVersion"] = apiVersion;
    if (auto it = item.find("kind"); it == item.end() || *it == "") item["kind"] = kind;
  }
  return std::move(result_);
}

}  // namespace quarnctl::kube
