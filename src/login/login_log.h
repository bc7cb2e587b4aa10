#pragma once
// The log lines of the login flows, all in category "(Login)". Each function
// holds the logger only for the call and writes one record.

#include <cstdint>
#include <memory>
#include <string_view>

#include "grpc/typed_channel.h"
#include "logging/logger.h"

namespace login {

using LoginError = ngrpc::LoginError;

// Traffic bits added to "(Login)": outgoing dumps carry "(Net)" and "-->",
// incoming ones "(Net)" and "<--" (the locator's dumps carry only the arrow).
inline constexpr logging::Categories kReceptionistRequestBits =
    logging::Category::kNet | logging::Category::kSend;
inline constexpr logging::Categories kReceptionistResponseBits =
    logging::Category::kNet | logging::Category::kReceive;
inline constexpr logging::Categories kLocatorRequestBits{logging::Category::kSend};
inline constexpr logging::Categories kLocatorResponseBits{logging::Category::kReceive};

// The error's message at Error, escaped as peer text (it may quote a
// service's status message); returns the error unchanged, so a flow logs and
// returns in one step.
LoginError LogLoginError(LoginError error, const std::shared_ptr<logging::Logger>& logger);
// Progress of the receptionist flow: "(Login)" and "(NetStatus)" at Info.
void LogLoginNetStatus(std::string_view text, const std::shared_ptr<logging::Logger>& logger);
// Receptionist request and response dumps at Info.
void LogLoginTraffic(logging::Categories bits, std::string_view text,
                     const std::shared_ptr<logging::Logger>& logger);
// Locator request and response dumps at Debug.
void LogLoginDebug(logging::Categories bits, std::string_view text,
                   const std::shared_ptr<logging::Logger>& logger);
// Progress of the locator flows at Info.
void LogLoginInfo(std::string_view text, const std::shared_ptr<logging::Logger>& logger);

}  // namespace login
