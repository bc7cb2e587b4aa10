#pragma once
// What the handlers of one received message work with; built by the
// message pipeline under its lock.

#include "logging/logger.h"
#include "logging/user_log_queue.h"
#include "worker/connection_shared_state.h"
#include "worker/network_layer.h"
#include "worker/op_list.h"

namespace message_pipeline {

struct DispatchContext {
  UserLogQueue& log_queue;
  logging::Logger& logger;
  ConnectionSharedState& shared;
  OpListData& ops;
  NetworkLayer& network;
  bool dynamic_components;
};

}  // namespace message_pipeline
