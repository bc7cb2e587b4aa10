/*
 * Runs the checks of one analysed file and collects every finding in one Diagnostics before
 * formatting them into a Result. ValidateAll checks top-level enums, then each type, then each
 * component. ValidateType descends into nested enums and types before checking the type's own
 * fields and recursion. One RecursionGraph is shared by the whole pass, so the strongly connected
 * components of the followed-field graph are computed once per type however many types are asked
 * about. CheckRecursion first asks the graph whether a type lies on a cycle. Only then does it run
 * a budgeted path search, confined to the type's component, with a breadth-first fallback that
 * still yields one chain.
 */
#include "schema_lang/validation.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "schema_lang/analyse_definitions.h"
#include "schema_lang/describe.h"

namespace schema {
namespace {

// Components whose qualified name starts with this prefix may also use IDs 50 to 99.
constexpr std::string_view kWellKnownPrefix = "solvenmark.";

std::string MaxIdText() { return std::to_string(kMaxSchemaId); }

// The type a field leads to in the recursion search: lists and options lead
// nowhere, a map through its key type, others through their value type.
const TypeDefinition* FollowedType(const FieldDefinition& field) {
  if (field.is_list || field.is_option) return nullptr;
  return field.is_map ? field.key_type.type_definition : field.value_type.type_definition;
}

}  // namespace

// Strongly connected components of the graph of followed fields, found by
// Tarjan's algorithm (without recursion) from each type asked about; each
// type is visited once however many types are asked about.
class RecursionGraph {
 public:
  // Whether `from` can be reached again from `to` (both in one cycle).
  bool SameCycle(const TypeDefinition* from, const TypeDefinition* to) {
    // Each strongly connected component gets its own number, so equal numbers mean each type
    // reaches the other. A type on no cycle is alone in its component, so this is true for x and
    // x. Callers check OnCycle first. References into an unordered_map stay valid when the second
    // lookup inserts.
    return Info(from).component == Info(to).component;
  }
  // Whether the type lies on a cycle at all.
  bool OnCycle(const TypeDefinition* type) {
    const NodeInfo& info = Info(type);
    return info.cyclic;
  }

 private:
  // index is the discovery order starting at 1; low is the smallest index reachable through types
  // still on the stack; component 0 means not yet assigned; done marks an assigned component;
  // cyclic marks a self-loop or a component of several types.
  struct NodeInfo {
    std::uint32_t index = 0;
    std::uint32_t low = 0;
    std::uint32_t component = 0;
    bool on_stack = false;
    bool done = false;
    bool cyclic = false;
  };
  // Stands in for a recursive call: next_field is where the scan of this type's fields resumes.
  struct Frame {
    const TypeDefinition* type;
    std::size_t next_field;
  };

  // When Visit returns, every type it entered has been assigned a component, so later queries
  // about those types are plain lookups.
  const NodeInfo& Info(const TypeDefinition* type) {
    auto found = nodes_.find(type);
    if (found == nodes_.end() || !found->second.done) Visit(type);
    return nodes_[type];
  }

  NodeInfo& Enter(const TypeDefinition* type) {
    NodeInfo& info = nodes_[type];
    // The counter is incremented first, so 0 is never a valid index.
    info.index = info.low = ++counter_;
    info.on_stack = true;
    members_.push_back(type);
    return info;
  }

  void Visit(const TypeDefinition* root) {
    std::vector<Frame> frames{Frame{root, 0}};
    Enter(root);
    while (!frames.empty()) {
      Frame& frame = frames.back();
      const TypeDefinition* type = frame.type;
      if (frame.next_field < type->fields.size()) {
        // The field index advances before any push_back, because pushing can reallocate frames and
        // invalidate `frame`; each branch therefore ends in continue and re-reads frames.back().
        const TypeDefinition* next = FollowedType(type->fields[frame.next_field++]);
        if (next == nullptr) continue;
        // A component with one member counts as cyclic only through this self-loop flag.
        if (next == type) nodes_[type].cyclic = true;
        auto found = nodes_.find(next);
        if (found == nodes_.end()) {
          Enter(next);
          frames.push_back(Frame{next, 0});
        } else if (found->second.on_stack) {
          NodeInfo& info = nodes_[type];
          info.low = std::min(info.low, found->second.index);
        }
        continue;
      }
      // All fields of the type have been scanned: pop its frame and pass its low up to the parent,
      // as a recursive return would.
      NodeInfo& info = nodes_[type];
      frames.pop_back();
      if (!frames.empty()) {
        NodeInfo& parent = nodes_[frames.back().type];
        parent.low = std::min(parent.low, info.low);
      }
      if (info.low != info.index) continue;
      const std::uint32_t component = ++components_;
      // The component is the type and everything pushed after it. For example, with members_ = [A,
      // B, C], where A is the root and B and C have low 1, first is 0, the component is {A, B, C},
      // and several is true.
      std::size_t first = members_.size() - 1;
      while (members_[first] != type) --first;
      const bool several = members_.size() - first > 1;
      for (std::size_t i = first; i < members_.size(); ++i) {
        NodeInfo& member = nodes_[members_[i]];
        member.on_stack = false;
        member.done = true;
        member.component = component;
        member.cyclic = member.cyclic || several;
      }
      members_.resize(first);
    }
  }

  std::unordered_map<const TypeDefinition*, NodeInfo> nodes_;
  std::vector<const TypeDefinition*> members_;
  std::uint32_t counter_ = 0;
  std::uint32_t components_ = 0;
};

namespace {

// A path of the chain search as a tree of steps: each node names its parent.
struct PathNode {
  // A root is recognised by naming itself as its parent.
  std::uint32_t parent;  // index of the previous step; the root's is itself
  RecursionStep step;
};

// Follows parent links from `last` back to the root, after putting the closing step first, then
// reverses the result. For example, with root A at 0, B at 1 reached by field f, and closing field
// g, the steps are collected as [A via g, B via f, A] and come out as [A, B via f, A via g].
std::vector<RecursionStep> ChainOf(const std::vector<PathNode>& nodes, std::uint32_t last,
                                   const TypeDefinition* target, const FieldDefinition* field) {
  std::vector<RecursionStep> chain{RecursionStep{target, field}};
  for (std::uint32_t at = last;; at = nodes[at].parent) {
    chain.push_back(nodes[at].step);
    if (nodes[at].parent == at) break;
  }
  return std::vector<RecursionStep>(chain.rbegin(), chain.rend());
}

// The first chain in the search order: breadth first over types, fields in
// declaration order (the first shortest chain, as the path search would
// find it first).
std::vector<RecursionStep> ShortestChain(const TypeDefinition& target, RecursionGraph& graph) {
  // The visited set enqueues each type once, so the search is linear in the component's size. The
  // first field that reaches the target closes a shortest chain.
  std::vector<PathNode> nodes{PathNode{0, RecursionStep{&target, nullptr}}};
  std::unordered_set<const TypeDefinition*> visited{&target};
  for (std::uint32_t at = 0; at < nodes.size(); ++at) {
    const TypeDefinition* type = nodes[at].step.type;
    for (const FieldDefinition& field : type->fields) {
      const TypeDefinition* next = FollowedType(field);
      // Types outside the target's component cannot lead back to it.
      if (next == nullptr || !graph.SameCycle(next, &target)) continue;
      if (next == &target) return ChainOf(nodes, at, &target, &field);
      if (visited.insert(next).second) {
        nodes.push_back(PathNode{at, RecursionStep{next, &field}});
      }
    }
  }
  return {};
}

// Walks the step's ancestors, so each path visits a type at most once and the search cannot loop.
bool OnPath(const std::vector<PathNode>& nodes, std::uint32_t at, const TypeDefinition* type) {
  for (;; at = nodes[at].parent) {
    if (nodes[at].step.type == type) return true;
    if (nodes[at].parent == at) return false;
  }
}

}  // namespace

std::string UserComponentIdRangeText() {
  return "User-defined component IDs must be between 100 and 18999, or 20000 and " + MaxIdText() +
         ", inclusive.";
}

// Step 0 is the starting type, which has no field, so the text begins at step 1.
std::string RecursionPathText(const std::vector<RecursionStep>& chain) {
  std::string text;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (i != 1) text.append(" -> ");
    text.append(DescribeField(*chain[i].field))
        .append(" (")
        .append(PositionText(chain[i].field->position))
        .append(")");
  }
  return text;
}

void CheckRecursion(const TypeDefinition& type, Diagnostics& diagnostics) {
  RecursionGraph graph;
  CheckRecursion(type, diagnostics, graph);
}

void CheckRecursion(const TypeDefinition& type, Diagnostics& diagnostics, RecursionGraph& graph) {
  // Types on no cycle cost one graph lookup and nothing else.
  if (!graph.OnCycle(&type)) return;

  // The path search, confined to the cycle's members and to a budget.
  std::vector<std::vector<RecursionStep>> chains;
  // Unlike ShortestChain, this search has no visited set: each node is a distinct simple path.
  // Paths can multiply quickly, so the budget counts the fields examined.
  std::vector<PathNode> nodes{PathNode{0, RecursionStep{&type, nullptr}}};
  std::size_t examined = 0;
  bool complete = true;
  // Breadth-first order yields chains by length, with ties in declaration order.
  for (std::uint32_t at = 0; at < nodes.size() && chains.size() < kMaxRecursionChains; ++at) {
    const TypeDefinition* current = nodes[at].step.type;
    for (const FieldDefinition& field : current->fields) {
      const TypeDefinition* next = FollowedType(field);
      if (next == nullptr || !graph.SameCycle(next, &type)) continue;
      if (++examined > kRecursionSearchBudget) {
        complete = false;
        break;
      }
      if (next == &type) {
        chains.push_back(ChainOf(nodes, at, &type, &field));
        if (chains.size() == kMaxRecursionChains) break;
      } else if (!OnPath(nodes, at, next)) {
        nodes.push_back(PathNode{at, RecursionStep{next, &field}});
      }
    }
    if (!complete) break;
  }
  // When the budget runs out before any chain is found, the breadth-first search still supplies
  // the shortest one.
  if (chains.empty()) chains.push_back(ShortestChain(type, graph));

  const std::string prefix = DescribeDefinition(type) + " contains itself recursively via ";
  for (const std::vector<RecursionStep>& chain : chains) {
    if (chain.empty()) continue;
    AddError(diagnostics, type.position,
             prefix + RecursionPathText(chain) +
                 ". Introduce an 'option', 'list', or 'map' field to break the chain.");
  }
}

void ValidateEnum(const EnumDefinition& enumeration, Diagnostics& diagnostics) {
  if (enumeration.values.empty()) {
    AddError(diagnostics, enumeration.position,
             "No values defined in " + DescribeDefinition(enumeration) +
                 ". Enumerations must define at least one value.");
  }
}

void ValidateFields(const std::vector<FieldDefinition>& fields, Diagnostics& diagnostics) {
  // Widened to 64 bits so that id plus size cannot wrap. For example, id 536870900 with size 20
  // gives 536870920, which exceeds 536870912 because the last generated ID would be 536870919.
  const std::uint64_t max_id = kMaxSchemaId;
  for (const FieldDefinition& field : fields) {
    // The texts below are made only for a diagnostic.
    auto array = [&field] {
      const std::string owner = field.owner_type != nullptr
                                    ? DescribeDefinition(*field.owner_type)
                                    : field.owner_component != nullptr
                                          ? DescribeDefinition(*field.owner_component)
                                          : std::string();
      return "'" + field.name + "' in " + owner;
    };
    auto subject = [&field, &array] {
      return field.is_field_array ? "field array " + array() : "field " + DescribeField(field);
    };
    if (field.is_field_array) {
      if (field.field_array_size == 0) {
        AddError(diagnostics, field.position,
                 "Field array " + array() + " should have a non-zero size.");
      } else if (field.field_array_size > kMaxFieldArraySize) {
        AddError(diagnostics, field.position,
                 "Field array size " + std::to_string(field.field_array_size) + " for " + array() +
                     " is greater than the maximum allowed field array size (" +
                     std::to_string(kMaxFieldArraySize) + ").");
      }
      // At most one ID error is reported per field, with zero checked before range and overflow.
      if (field.id == 0) {
        AddError(diagnostics, field.position, "Invalid start field ID 0 for " + subject() + ".");
      } else if (field.id > max_id) {
        AddError(diagnostics, field.position,
                 "Start field ID " + std::to_string(field.id) + " for field array " + array() +
                     " is greater than the maximum allowed ID (" + MaxIdText() + ").");
      } else if (std::uint64_t{field.id} + field.field_array_size > max_id + 1) {
        AddError(diagnostics, field.position,
                 "Field IDs for fields generated by field array " + array() +
                     " will exceed the maximum allowed ID (" + MaxIdText() + ").");
      }
    } else {
      if (field.id == 0) {
        AddError(diagnostics, field.position, "Invalid field ID 0 for " + DescribeField(field) + ".");
      } else if (field.id > max_id) {
        AddError(diagnostics, field.position,
                 "Field ID " + std::to_string(field.id) +
                     " is greater than the maximum allowed ID (" + MaxIdText() + ").");
      }
    }
    // The check covers an enumeration with no values as well as one whose first value is not 0.
    if (field.is_map && field.value_type.enum_definition != nullptr) {
      const EnumDefinition& values = *field.value_type.enum_definition;
      if (values.values.empty() || values.values.front().value != 0) {
        AddError(diagnostics, field.value_type.position,
                 "Map " + subject() + " has enumeration value type '" +
                     DescribeTypeReference(field.value_type) +
                     "' which does not define 0 as its first value. Enumerations used in map "
                     "values must define 0 as their first value.");
      }
    }
    // A field that is neither an option, a list nor a map is singular and cannot be transient.
    if (field.is_transient && !field.is_option && !field.is_list && !field.is_map) {
      AddError(diagnostics, field.position,
               "'transient' modifier is only permitted for non-singular fields.");
    }
  }
}

void ValidateType(const TypeDefinition& type, Diagnostics& diagnostics) {
  RecursionGraph graph;
  ValidateType(type, diagnostics, graph);
}

void ValidateType(const TypeDefinition& type, Diagnostics& diagnostics, RecursionGraph& graph) {
  for (const EnumDefinition& enumeration : type.enums) ValidateEnum(enumeration, diagnostics);
  // Nested types are reported before the enclosing type's own fields and recursion chains, and
  // they share the same graph.
  for (const TypeDefinition& nested : type.types) ValidateType(nested, diagnostics, graph);
  ValidateFields(type.fields, diagnostics);
  CheckRecursion(type, diagnostics, graph);
}

void ValidateComponent(const ComponentDefinition& component, Diagnostics& diagnostics) {
  const std::string description = DescribeDefinition(component);
  // The prefix comparison is guarded by a length check, so a shorter name is not well known.
  const bool well_known = component.qualified_name.size() >= kWellKnownPrefix.size() &&
                          component.qualified_name.compare(0, kWellKnownPrefix.size(),
                                                           kWellKnownPrefix) == 0;
  const std::uint32_t id = component.id;
  // The order of the checks matters. IDs 19000 to 19999 are rejected even for well-known names.
  // Only well-known names can reach the id < 50 branch. For example, well-known 60 passes,
  // well-known 30 gets the well-known message, and a user-defined 30 gets the user range message.
  if ((id < 100 && !well_known) || (id >= 19000 && id <= 19999)) {
    AddError(diagnostics, component.position,
             "Invalid component ID for " + description + ". " + UserComponentIdRangeText());
  } else if (id < 50) {
    AddError(diagnostics, component.position,
             "Invalid component ID for " + description +
                 ". Well-known component IDs must be between 50 and 99, inclusive.");
  } else if (id > kMaxSchemaId) {
    AddError(diagnostics, component.position,
             "Component ID " + std::to_string(id) + " is greater than the maximum allowed ID (" +
                 MaxIdText() + "). " + UserComponentIdRangeText());
  }
  ValidateFields(component.fields, diagnostics);
  for (const EventDefinition& event : component.events) {
    // An event type without a type definition is reported as primitive.
    if (event.type.type_definition == nullptr) {
      AddError(diagnostics, event.position,
               "Type of " + DescribeDefinition(event) + " in " + description +
                   " should be a non-primitive type.");
    }
  }
  for (const CommandDefinition& command : component.commands) {
    if (command.request_type.type_definition == nullptr) {
      AddError(diagnostics, command.position,
               "Request type of " + DescribeDefinition(command) + " in " + description +
                   " should be a non-primitive type.");
    }
    if (command.response_type.type_definition == nullptr) {
      AddError(diagnostics, command.position,
               "Response type of " + DescribeDefinition(command) + " in " + description +
                   " should be a non-primitive type.");
    }
  }
}

Result<> ValidateAll(const ResolvedFile& file) {
  Diagnostics diagnostics;
  for (const EnumDefinition& enumeration : file.enums) ValidateEnum(enumeration, diagnostics);
  // Components are checked without the graph; only types use it.
  RecursionGraph graph;
  for (const TypeDefinition& type : file.types) ValidateType(type, diagnostics, graph);
  for (const ComponentDefinition& component : file.components) {
    ValidateComponent(component, diagnostics);
  }
  return FormatDiagnostics(diagnostics);
}

}  // namespace schema
