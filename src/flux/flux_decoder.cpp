#include "flux/flux_decoder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "flux/flux_fields.h"
#include "util/json_reader.h"

namespace quarnctl::flux {

namespace {

using util::JsonKind;

// The table as a tree of member names: one node per object on a field's path.
struct Node {
  std::vector<std::pair<std::string_view, size_t>> children;  // member name, node
  const FluxField* field = nullptr;                           // set on a leaf
  KindSet kinds;                                              // the kinds that read something here or below
  std::vector<const FluxField*> below;                        // the fields here or below
};

const std::vector<Node>& fieldTree() {
  static const std::vector<Node> tree = [] {
    std::vector<Node> nodes(1);
    for (const FluxField& f : fluxFields()) {
      size_t at = 0;
      nodes[0].kinds |= f.kinds;
      nodes[0].below.push_back(&f);
      for (std::string_view name : f.path) {
        if (name.empty()) break;
        auto& children = nodes[at].children;
        auto it = std::find_if(children.begin(), children.end(), [&](const auto& c) { return c.first == name; });
        size_t next = it != children.end() ? it->second : nodes.size();
        if (it == children.end()) {
          children.emplace_back(name, next);
          nodes.emplace_back();
        }
        at = next;
        nodes[at].kinds |= f.kinds;
        nodes[at].below.push_back(&f);
      }
      nodes[at].field = &f;
    }
    return nodes;
  }();
  return tree;
}

// Unbounded: the decoder recurses only along the table's paths, and what
// is passed over is skipped without recursion.
constexpr size_t kMaxDepth = std::numeric_limits<size_t>::max();

constexpr std::array<std::string_view, 3> kReferenceMembers{"kind", "name", "namespace"};
constexpr std::array<std::string_view, 6> kConditionMembers{
    "type", "status", "observedGeneration", "lastTransitionTime", "reason", "message"};

// Where the pass stands, for the paths of problems: a member, an entry of a
// list, a key of a string map.
struct Step {
  enum class Kind { Member, Index, Key };
  Kind kind;
  // Member: a name from the table; Key: the key as the record keeps it.
  std::string_view name;
  size_t index = 0;
};

class Pass {
 public:
  Pass(std::string_view text, std::string& texts, std::optional<FluxKind> kind)
      : r_(text, kMaxDepth), texts_(texts), kind_(kind), kindGiven_(kind.has_value()) {
    steps_.reserve(8);
  }

  // False when the text is not JSON.
  bool run(FluxRecord& rec) {
    JsonKind k = r_.peek();
    if (r_.failed()) return false;
    if (k == JsonKind::Object) {
      if (!object(fieldTree()[0], rec)) return false;
    } else {
      if (k != JsonKind::Null) problem("an object", k, "object");
      if (!r_.skip()) return false;
    }
    return r_.finish();
  }

  // The object named its kind only after fields that depend on it, or more
  // than once: the pass is to be run again with the kind it named last.
  bool kindCameLate() const { return kindCameLate_; }
  // The bytes of escaped strings, which the record's buffer must hold.
  size_t escapedBytes() const { return escapedBytes_; }
  // Whether some did not fit the buffer: the pass is to be run again with
  // room for escapedBytes().
  bool shortOfRoom() const { return short_; }
  const std::vector<std::pair<std::string, std::string>>& problems() const { return problems_; }

 private:
  // Whether fields of `kinds` are read from the object at hand.
  bool reads(KindSet kinds) {
    if (kinds.isAll()) return true;
    if (!kind_) {
      kindCameLate_ = true;
      return false;
    }
    kindDecided_ = true;
    return kinds.contains(*kind_);
  }

  bool object(const Node& node, FluxRecord& rec) {
    const auto& tree = fieldTree();
    r_.beginObject();
    std::uint64_t seen = 0;
    for (std::string_view key; r_.nextMember(key);) {
      size_t i = 0;
      while (i < node.children.size() && node.children[i].first != key) ++i;
      if (i == node.children.size()) {
        if (!r_.skip()) return false;
        continue;
      }
      const Node& child = tree[node.children[i].second];
      if (!reads(child.kinds)) {
        if (!r_.skip()) return false;
        continue;
      }
      steps_.push_back(Step{Step::Kind::Member, node.children[i].first});
      // Given again: what the first one said does not count.
      if (seen & (std::uint64_t(1) << i)) forget(child.below, rec);
      seen |= std::uint64_t(1) << i;
      bool ok = child.field != nullptr ? field(*child.field, rec) : inner(child, rec);
      steps_.pop_back();
      if (!ok) return false;
      if (child.field != nullptr && &node == &tree[0] && child.field->path[0] == "kind") kindNamed(rec.kind);
    }
    return !r_.failed();
  }

  bool inner(const Node& node, FluxRecord& rec) {
    JsonKind k = r_.peek();
    if (k == JsonKind::Object) return object(node, rec);
    if (k != JsonKind::Null) problem("an object", k);
    return r_.skip();
  }

  void kindNamed(std::string_view name) {
    if (kindGiven_) return;
    auto named = parseFluxKind(name);
    if (kindDecided_ && named != kind_) kindCameLate_ = true;
    kind_ = named;
  }

  void forget(const std::vector<const FluxField*>& fields, FluxRecord& rec) {
    for (const FluxField* f : fields) {
      std::visit([&](auto target) { target(rec) = {}; }, f->target);
    }
    forgetProblems();
  }

  bool field(const FluxField& f, FluxRecord& rec) {
    return std::visit([&](auto target) { return read(target(rec)); }, f.target);
  }

  // A string (null reads as absent), viewing the text or the record's buffer.
  bool read(std::string_view& out) {
    out = {};
    JsonKind k = r_.peek();
    if (k != JsonKind::String) return mismatch("a string", k);
    std::string_view value;
    if (!r_.readString(value)) return false;
    keep(value, out);
    return true;
  }

  bool read(std::string& out) {
    out.clear();
    JsonKind k = r_.peek();
    if (k != JsonKind::String) return mismatch("a string", k);
    std::string_view value;
    if (!r_.readString(value)) return false;
    out.assign(value);
    return true;
  }

  bool read(std::int64_t& out) {
    out = 0;
    JsonKind k = r_.peek();
    if (k != JsonKind::Number) return mismatch("an integer", k);
    std::string_view number;
    if (!r_.readNumber(number)) return false;
    if (auto value = util::jsonInt64(number)) {
      out = *value;
    } else {
      problem("an integer", k);
    }
    return true;
  }

  bool read(bool& out) {
    out = false;
    JsonKind k = r_.peek();
    if (k != JsonKind::Bool) return mismatch("a boolean", k);
    return r_.readBool(out);
  }

  // Kept sorted by key, as the view needs; of a key given twice the last
  // value counts, and null values are left out.
  bool read(StringMapView& out) {
    out = {};
    JsonKind k = r_.peek();
    if (k != JsonKind::Object) return mismatch("an object", k);
    struct Entry {
      std::string_view key, value;
      JsonKind kind;
    };
    std::vector<Entry> entries;
    r_.beginObject();
    for (std::string_view key; r_.nextMember(key);) {
      Entry& e = entries.emplace_back();
      keep(key, e.key);
      e.kind = r_.peek();
      if (e.kind == JsonKind::String) {
        std::string_view value;
        if (!r_.readString(value)) return false;
        keep(value, e.value);
      } else if (!r_.skip()) {
        return false;
      }
    }
    if (r_.failed()) return false;
    // Short of room, the escaped keys view nothing yet: the next pass reads them.
    if (short_) return true;
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    std::vector<StringMapView::value_type> kept;
    kept.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      if (i + 1 < entries.size() && entries[i + 1].key == e.key) continue;
      if (e.kind == JsonKind::String) {
        kept.emplace_back(e.key, e.value);
      } else if (e.kind != JsonKind::Null) {
        steps_.push_back(Step{Step::Kind::Key, e.key});
        problem("a string", e.kind);
        steps_.pop_back();
      }
    }
    out = StringMapView(std::move(kept));
    return true;
  }

  // dependsOn: a null entry is a dependency without a name.
  bool read(std::vector<NamespacedReference>& out) {
    out.clear();
    return list([&](JsonKind k) {
      if (k == JsonKind::Null) {
        out.emplace_back();
        return r_.readNull();
      }
      if (k != JsonKind::Object) return mismatch("an object", k);
      NamespacedReference& ref = out.emplace_back();
      return members(kReferenceMembers, [&](size_t m) { return read(m == 0 ? ref.kind : m == 1 ? ref.name : ref.ns); });
    });
  }

  // Conditions: null entries are passed over.
  bool read(std::vector<Condition>& out) {
    out.clear();
    return list([&](JsonKind k) {
      if (k != JsonKind::Object) return mismatch("an object", k);
      Condition& c = out.emplace_back();
      return members(kConditionMembers, [&](size_t m) {
        switch (m) {
          case 0: return read(c.type);
          case 1: return read(c.status);
          case 2: return read(c.observedGeneration);
          case 3: return read(c.lastTransitionTime);
          case 4: return read(c.reason);
          default: return read(c.message);
        }
      });
    });
  }

  // A list (null reads as absent), each entry handed to `entry` with its kind.
  template <class Entry>
  bool list(Entry&& entry) {
    JsonKind k = r_.peek();
    if (k != JsonKind::Array) return mismatch("a list", k);
    r_.beginArray();
    for (size_t i = 0; r_.nextEntry(); ++i) {
      steps_.push_back(Step{Step::Kind::Index, {}, i});
      bool ok = entry(r_.peek());
      steps_.pop_back();
      if (!ok) return false;
    }
    return !r_.failed();
  }

  // The members of an entry named in `names`, each handed to `member` by its
  // index there; others are passed over.
  template <size_t N, class Member>
  bool members(const std::array<std::string_view, N>& names, Member&& member) {
    r_.beginObject();
    std::uint32_t seen = 0;
    for (std::string_view key; r_.nextMember(key);) {
      size_t i = static_cast<size_t>(std::find(names.begin(), names.end(), key) - names.begin());
      if (i == N) {
        if (!r_.skip()) return false;
        continue;
      }
      steps_.push_back(Step{Step::Kind::Member, names[i]});
      if (seen & (1u << i)) forgetProblems();
      seen |= 1u << i;
      bool ok = member(i);
      steps_.pop_back();
      if (!ok) return false;
    }
    return !r_.failed();
  }

  // A value of kind `got` where `expected` was wanted: null reads as absent,
  // anything else is noted; passed over either way.
  bool mismatch(std::string_view expected, JsonKind got) {
    if (got != JsonKind::Null) problem(expected, got);
    return r_.skip();
  }

  void problem(std::string_view expected, JsonKind got, std::string path = "") {
    if (path.empty()) path = currentPath();
    auto message = util::typeMismatch(path, expected, got);
    problems_.emplace_back(std::move(path), std::move(message));
  }

  // The problems noted at or below where the pass stands, which a member
  // given again makes void.
  void forgetProblems() {
    if (problems_.empty()) return;
    std::string here = currentPath();
    std::erase_if(problems_, [&](const auto& p) {
      const std::string& path = p.first;
      return path.starts_with(here) &&
             (path.size() == here.size() || path[here.size()] == '.' || path[here.size()] == '[');
    });
  }

  std::string currentPath() const {
    std::string path;
    for (const Step& s : steps_) {
      switch (s.kind) {
        case Step::Kind::Member: appendPathStep(path, s.name); break;
        case Step::Kind::Index: path += fmt::format("[{}]", s.index); break;
        case Step::Kind::Key: path += fmt::format("[{}]", s.name); break;
      }
    }
    return path;
  }

  // A string just read: unescaped, it is a view of the text already; escaped,
  // it is copied to the record's buffer, which never grows beyond the room
  // made for it (so the views into it stay valid).
  void keep(std::string_view value, std::string_view& out) {
    if (!r_.lastStringEscaped()) {
      out = value;
      return;
    }
    escapedBytes_ += value.size();
    if (texts_.capacity() - texts_.size() < value.size()) {
      short_ = true;
      out = {};
      return;
    }
    size_t at = texts_.size();
    texts_ += value;
    out = std::string_view(texts_).substr(at, value.size());
  }

  util::JsonReader r_;
  std::string& texts_;
  std::optional<FluxKind> kind_;
  const bool kindGiven_;
  bool kindDecided_ = false;
  bool kindCameLate_ = false;
  std::vector<Step> steps_;
  std::vector<std::pair<std::string, std::string>> problems_;
  size_t escapedBytes_ = 0;
  bool short_ = false;
};

// Compact JSON text of the object without metadata.managedFields, which is
// large, never read, and would double the memory held per object. Invalid
// UTF-8 is replaced rather than allowed to abort the dump.
std::string jsonText(const nlohmann::json& object) {
  const nlohmann::json* metadata = nullptr;
  if (object.is_object()) {
    auto it = object.find("metadata");
    if (it != object.end() && it->is_object() && it->contains("managedFields")) metadata = &*it;
  }
  std::string text;
  if (metadata == nullptr) {
    text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    nlohmann::json copy = object;
    copy["metadata"].erase("managedFields");
    text = copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // The dump grows its buffer by doubling; the record keeps it for its
  // whole life, so give the slack back.
  text.shrink_to_fit();
  return text;
}

}  // namespace

std::optional<DecodedAdapter> decodeFluxText(std::shared_ptr<const std::string> text, std::optional<FluxKind> kind) {
  if (!text) return std::nullopt;
  // Escaped strings are rare: the first pass makes no room for them, and
  // when it meets some, the next one runs with exactly the room they need.
  // A kind named late costs a pass too; three passes settle both.
  size_t room = 0;
  for (int pass = 0; pass < 3; ++pass) {
    auto record = std::make_shared<FluxRecord>();
    record->texts.reserve(room);
    Pass reading(*text, record->texts, kind);
    if (!reading.run(*record)) return std::nullopt;
    if (!kind) {
      kind = parseFluxKind(record->kind);
      if (!kind) return std::nullopt;
      if (reading.kindCameLate()) continue;
    }
    if (reading.shortOfRoom()) {
      room = reading.escapedBytes();
      continue;
    }
    record->fluxKind = *kind;
    record->json = std::move(text);
    DecodedAdapter out{FluxAdapter(record), std::nullopt};
    if (!reading.problems().empty()) {
      std::string joined;
      for (const auto& [path, message] : reading.problems()) {
        if (!joined.empty()) joined += "; ";
        joined += message;
      }
      out.error = util::errorf("cannot decode {} {}/{}: {}", fluxResourceType(*kind).kindName, record->ns, record->name,
                               joined);
    }
    return out;
  }
  return std::nullopt;
}

DecodedAdapter decodeFluxAdapter(FluxKind kind, const nlohmann::json& object, std::shared_ptr<const std::string> text) {
  if (!text) text = std::make_shared<const std::string>(jsonText(object));
  if (auto decoded = decodeFluxText(text, kind)) return std::move(*decoded);
  // Only a text that is not the object's own could get here.
  auto record = std::make_shared<FluxRecord>();
  record->fluxKind = kind;
  record->json = std::move(text);
  return DecodedAdapter{FluxAdapter(std::move(record)),
                        util::errorf("cannot decode {}: not JSON", fluxResourceType(kind).kindName)};
}

}  // namespace quarnctl::flux
