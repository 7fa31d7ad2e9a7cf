// Every field of a Flux record, described once: where it sits in the object,
// which kinds have it, and where the record keeps it. The decoder reads this
// table and nothing else, so a new field is one line here and one member of
// the record.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "flux/flux_adapters.h"

namespace quarnctl::flux {

// A set of kinds, one bit per FluxKind.
class KindSet {
 public:
  constexpr KindSet() = default;
  constexpr KindSet(std::initializer_list<FluxKind> kinds) {
    for (FluxKind k : kinds) bits_ |= bit(k);
  }
  static constexpr KindSet all() {
    KindSet s;
    s.bits_ = bit(FluxKind::ExternalArtifact) * 2 - 1;
    return s;
  }
  constexpr bool contains(FluxKind k) const { return (bits_ & bit(k)) != 0; }
  constexpr bool isAll() const { return bits_ == all().bits_; }
  constexpr KindSet& operator|=(KindSet other) {
    bits_ |= other.bits_;
    return *this;
  }

 private:
  static constexpr std::uint16_t bit(FluxKind k) { return static_cast<std::uint16_t>(1u << static_cast<unsigned>(k)); }
  std::uint16_t bits_ = 0;
};

// Where the record keeps a field, by the JSON type it reads: a string viewed
// (kept in the record's buffer when escaped) or owned, an integer (the
// program's rule: integral and within int64), a boolean, a string map, a
// list of references (kind, name, namespace; null entries kept empty) or of
// conditions.
using FieldTarget =
    std::variant<std::string_view& (*)(FluxRecord&), std::string& (*)(FluxRecord&), std::int64_t& (*)(FluxRecord&),
                 bool& (*)(FluxRecord&), StringMapView& (*)(FluxRecord&),
                 std::vector<NamespacedReference>& (*)(FluxRecord&), std::vector<Condition>& (*)(FluxRecord&)>;

struct FluxField {
  // Member names from the object down; unused places are empty.
  std::array<std::string_view, 5> path;
  KindSet kinds;
  FieldTarget target;
};

std::span<const FluxField> fluxFields();

// "spec.dependsOn", "status.artifact.metadata[org.opencontainers.image.revision]":
// a name with a dot in it is written in brackets.
void appendPathStep(std::string& path, std::string_view name);

}  // namespace quarnctl::flux
