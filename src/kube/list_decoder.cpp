/*
 * Turns a list response, fed in chunks of any size, into items and list metadata. feed() tracks
 * strings and nesting byte by byte, copies the list around its items into envelope_ and passes the
 * text of each completed item to item(), which rejects it, hands it to the sink or parses it into
 * result_. The scan state lives in members, so a chunk may end anywhere, even inside an escape.
 * finish() comes once, after the last chunk, and moves the result out, so one decoder serves one
 * response.
 */
#include "kube/list_decoder.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_fields.h"

namespace quarnctl::kube {

using nlohmann::json;
using util::fail;

namespace {

// The kind of a list's items: "KustomizationList" holds Kustomizations.
std::string itemKindOf(std::string listKind) {
  if (listKind.ends_with("List")) listKind.resize(listKind.size() - 4);
  return listKind;
}

// Levels above an item: the list object and its "items" array.
constexpr size_t kItemDepth = 3;

}  // namespace

ListDecoder::ListDecoder(size_t maxBodyBytes, size_t maxDepth, size_t maxItemBytes)
    : maxBodyBytes_(maxBodyBytes), maxDepth_(maxDepth), maxItemBytes_(maxItemBytes) {}
ListDecoder::~ListDecoder() = default;

// A rejected item is still a success for the caller, so the list goes on without it. The flags
// belong to the item that just closed and are cleared here, or they would reject the next one too.
util::Status ListDecoder::item(std::string_view text) {
  size_t index = itemIndex_++;
  if (itemTooLarge_ || text.size() > maxItemBytes_) {
    itemTooLarge_ = itemTooDeep_ = false;
    result_.rejectedItems.emplace_back(
        fmt::format("item {} of the list is larger than the limit of {} bytes", index, maxItemBytes_));
    return {};
  }
  if (itemTooDeep_) {
    itemTooDeep_ = false;
    result_.rejectedItems.emplace_back(
        fmt::format("item {} of the list is nested deeper than {} levels", index, maxDepth_));
    return {};
  }
  if (sink_) {
    auto use = sink_(ListItem{text, apiVersion_ ? std::string_view(*apiVersion_) : std::string_view(),
                              itemKind_ ? std::string_view(*itemKind_) : std::string_view(), apiVersion_ && itemKind_});
    if (!use) return fail(use.error());
    // The text points into the chunk or partial_, neither of which outlasts this feed(), so a held
    // item needs its own copy.
    if (*use == ListItemUse::HoldBack) heldBack_.emplace_back(text);
    return {};
  }
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("invalid JSON in a list item from the server");
  result_.items.push_back(std::move(j));
  return {};
}

// Call this before the chunk that opens "items": the type fields are read early only if a sink is
// set by then, and items closed before that have gone into result_.
void ListDecoder::streamItemsTo(ListItemSink sink) { sink_ = std::move(sink); }

void ListDecoder::readTypeFields() {
  // What came before "items" is an object once closed.
  auto head = json::parse(envelope_ + "}", nullptr, false);
  if (head.is_discarded()) return;
  apiVersion_ = util::optionalStringAt(head, {"apiVersion"});
  // A list whose kind follows its items leaves itemKind_ unset here, and item() then tells the
  // sink that the type is not known yet.
  if (auto kind = util::optionalStringAt(head, {"kind"})) itemKind_ = itemKindOf(std::move(*kind));
}

namespace {

bool lacks(const json& item, const char* field) {
  auto it = item.find(field);
  // A null or other non-string value counts as given and is left alone.
  return it == item.end() || *it == "";
}

void fillTypeFields(json& item, std::string_view apiVersion, std::string_view kind) {
  if (!item.is_object()) return;
  // Servers leave these out of list items; callers rely on them.
  if (lacks(item, "apiVersion")) item["apiVersion"] = apiVersion;
  if (lacks(item, "kind")) item["kind"] = kind;
}

}  // namespace

std::string withListType(std::string_view item, std::string_view apiVersion, std::string_view kind) {
  auto j = json::parse(item, nullptr, false);
  fillTypeFields(j, apiVersion, kind);
  // Invalid UTF-8 is replaced rather than allowed to abort the print.
  std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace);
  text.shrink_to_fit();
  return text;
}

util::Status ListDecoder::feed(std::string_view chunk) {
  // Bytes of rejected items count as well, so dropping them does not extend the body limit.
  received_ += chunk.size();
  if (received_ > maxBodyBytes_) {
    return fail(fmt::format("the list response from the server is larger than the limit of {} bytes", maxBodyBytes_));
  }
  // Bytes are scanned once for structure only (strings, nesting); the
  // envelope is copied aside and each item is handed to the JSON parser whole.
  size_t itemStart = inItem_ ? 0 : std::string_view::npos;
  std::string_view data = chunk;
  if (inItem_ && !itemTooLarge_) {
    // Continue the unfinished item: scan only the new bytes but parse from
    // the start of the item.
    partial_.append(chunk);
    data = partial_;
    itemStart = 0;
  }
  // Only new bytes are scanned, since old ones have already changed depth_ and the string state:
  // 100 kept bytes and a chunk of 40 start at 140 - 40 = 100. With no kept item, data is the chunk
  // and i is 0.
  size_t i = data.size() - chunk.size();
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
        // Only keys of the list object itself are collected, so neither an "items" deeper down nor
        // a string value can pass for the list's array.
        if (depth_ == 1 && expectKey_) {
          keyOpen_ = true;
          key_.clear();
        }
        break;
      case '{':
      case '[':
        ++depth_;
        if (inItem_) {
          // The item's own brace is at depth 3, so taking off 2 makes it level 1; with a limit of
          // 1000 the flag is set at depth 1003. The item is only marked here, while excess depth
          // outside an item fails the list.
          if (static_cast<size_t>(depth_) - (kItemDepth - 1) > maxDepth_) itemTooDeep_ = true;
        } else if (static_cast<size_t>(depth_) > maxDepth_) {
          return fail(fmt::format("the list response from the server is nested deeper than {} levels", maxDepth_));
        }
        if (depth_ == 1) expectKey_ = true;
        if (depth_ == 2 && c == '[' && key_ == "items" && !expectKey_) {
          // Both brackets are written at once, so the continue here and the one at the closing
          // bracket skip the copy at the end of the loop.
          envelope_ += "[]";
          inItems_ = true;
          if (sink_) readTypeFields();
          continue;
        }
        if (inItems_ && depth_ == static_cast<int>(kItemDepth) && c == '{') {
          inItem_ = true;
          itemStart = i;
        }
        break;
      case '}':
      case ']':
        if (inItems_ && depth_ == static_cast<int>(kItemDepth) && c == '}' && inItem_) {
          if (auto s = item(data.substr(itemStart, i - itemStart + 1)); !s) return s;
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
      default: break;
    }
    if (!inItems_) envelope_ += c;
  }
  // Once marked, the item's later chunks are scanned directly instead of joining partial_, and its
  // closing brace makes item() report it.
  if (inItem_ && (itemTooLarge_ || data.size() - itemStart > maxItemBytes_)) {
    // Too large already: scan the rest of it without keeping it.
    itemTooLarge_ = true;
    partial_.clear();
  } else if (inItem_) {
    // Keep the unfinished item for the next chunk.
    std::string rest(data.substr(itemStart));
    // data may be a view of partial_ itself, so the tail is copied out before partial_ is
    // replaced.
    partial_ = std::move(rest);
  } else {
    partial_.clear();
  }
  return {};
}

util::Result<ListResult> ListDecoder::finish() {
  if (depth_ != 0 || inString_ || inItem_) return fail("the list response from the server ended early");

  auto env = json::parse(envelope_, nullptr, false);
  if (env.is_discarded() || !env.is_object()) return fail("invalid JSON list in the server's response");
  auto apiVersion = util::checkedStringAt(env, {"apiVersion"});
  auto kind = util::checkedStringAt(env, {"kind"});
  auto resourceVersion = util::checkedStringAt(env, {"metadata", "resourceVersion"});
  auto continueToken = util::checkedStringAt(env, {"metadata", "continue"});
  for (const auto* field : {&apiVersion, &kind, &resourceVersion, &continueToken}) {
    if (!*field) return fail(fmt::format("invalid list in the server's response: {}", field->error().message()));
  }
  apiVersion_ = apiVersion->value_or("");
  itemKind_ = itemKindOf(kind->value_or(""));
  result_.resourceVersion = resourceVersion->value_or("");
  result_.continueToken = continueToken->value_or("");
  for (auto& item : result_.items) fillTypeFields(item, *apiVersion_, *itemKind_);
  // Held items reach the sink after those it took at once, now with the final type fields. There
  // is no further round: only an error in the sink's answer matters here.
  for (const auto& text : heldBack_) {
    auto use = sink_(ListItem{text, *apiVersion_, *itemKind_, true});
    if (!use) return fail(use.error());
  }
  heldBack_.clear();
  return std::move(result_);
}

}  // namespace quarnctl::kube
