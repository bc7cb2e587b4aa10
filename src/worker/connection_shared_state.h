#pragma once
// The state of a connection that its pipeline threads, its send functions
// and the caller's accessors share.
//
// The vtable map is built on the connect thread and only read afterwards.
// The worker id and attributes are written only before the connection is
// handed to the caller (the initial configuration), so their readers take no
// lock. The flag map is guarded by its own mutex. The pending local-echo op
// list has no lock: the calls that echo ops locally and the op-list request
// must not overlap on one connection (the caller's obligation).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/allocator.h"
#include "logging/user_log_queue.h"
#include "worker/component_vtable.h"
#include "worker/network_layer.h"
#include "worker/op_list.h"
#include "worker/request_map.h"
#include "worker_sdk/worker.h"

// The worker's authority over one component of one entity (8 bits in an op).
enum class AuthorityState : std::uint32_t {
  kNotAuthoritative = 0,
  kAuthoritative = 1,
  kLossImminent = 2,
};

struct ConnectionSharedState {
  // Shared with every op list handed to the worker: their payloads free user
  // handles through these vtables, and a list may outlive its connection.
  std::shared_ptr<ComponentVtableMap> vtable_owner = usl::MakeShared<ComponentVtableMap>();
  ComponentVtableMap& vtables = *vtable_owner;
  // The worker's requests awaiting an answer, and the requests delivered to
  // it awaiting its answer.
  message_pipeline::RequestMap outgoing_requests;
  message_pipeline::RequestMap incoming_requests;
  OpListDataPtr local_echoes = OpListData::Create();

  usl::string worker_id;
  WorkerAttributeList attributes;
  std::vector<const char*, usl::allocator<const char*>> attribute_texts;
  Worker_WorkerAttributes attribute_view{0, nullptr};

  std::mutex flag_mutex;
  WorkerFlagMap flags;  // guarded by flag_mutex

  // Entity id to component id to the worker's authority; an entry exists
  // while the entity has the component. Guarded by authority_mutex.
  using ComponentAuthority =
      std::unordered_map<std::uint32_t, AuthorityState, ComponentIdHash, std::equal_to<std::uint32_t>,
                         usl::allocator<std::pair<const std::uint32_t, AuthorityState>>>;
  std::mutex authority_mutex;
  std::unordered_map<std::int64_t, ComponentAuthority, std::hash<std::int64_t>,
                     std::equal_to<std::int64_t>,
                     usl::allocator<std::pair<const std::int64_t, ComponentAuthority>>>
      authority;

  // The entry's state, or NotAuthoritative without one (none is created).
  AuthorityState GetAuthority(std::int64_t entity_id, std::uint32_t component_id) {
    std::lock_guard<std::mutex> lock(authority_mutex);
    const auto entity = authority.find(entity_id);
    if (entity == authority.end()) return AuthorityState::kNotAuthoritative;
    const auto component = entity->second.find(component_id);
    return component == entity->second.end() ? AuthorityState::kNotAuthoritative : component->second;
  }

  // The component ids already reported as unknown. Guarded by unknown_mutex.
  std::mutex unknown_mutex;
  std::unordered_set<std::uint32_t, ComponentIdHash, std::equal_to<std::uint32_t>,
                     usl::allocator<std::uint32_t>>
      unknown_components;

  // The component's vtable, else the default one; else null, reporting the
  // id (level 4) the first time only.
  const Worker_ComponentVtable* FindVtable(std::uint32_t component_id, UserLogQueue& log_queue) {
    if (const Worker_ComponentVtable* vtable = vtables.FindOrDefault(component_id)) return vtable;
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(unknown_mutex);
      first = unknown_components.insert(component_id).second;
    }
    if (first) {
      log_queue.Log(WORKER_LOG_LEVEL_ERROR,
                    "Encountered unknown component ID " + std::to_string(component_id) +
                        ". This will be reported once only for each component ID.");
    }
    return nullptr;
  }

  // Replaces the attribute list and rebuilds its C view.
  void SetAttributes(WorkerAttributeList list) {
    attributes = std::move(list);
    attribute_texts.clear();
    for (const usl::string& attribute : attributes) attribute_texts.push_back(attribute.c_str());
    attribute_view.attribute_count = static_cast<std::uint32_t>(attribute_texts.size());
    attribute_view.attributes = attribute_texts.empty() ? nullptr : attribute_texts.data();
  }
};
