/*
 * Every login log call goes through one writer that adds the Login category to the caller's bits
 * and sets the level. Only the error path escapes its text.
 */
#include "login/login_log.h"

#include "logging/escape.h"

namespace login {

namespace {

void Write(logging::Categories categories, logging::Level level, std::string_view text,
           const std::shared_ptr<logging::Logger>& logger) {
  // A null logger drops the record, so a flow may run without logging.
  if (logger) logger->Log(categories | logging::Category::kLogin, level, text);
}

}  // namespace

LoginError LogLoginError(LoginError error, const std::shared_ptr<logging::Logger>& logger) {
  // Messages may quote a service's status text.
  Write(logging::Categories{}, logging::Level::kError, logging::EscapePeerText(error.message),
        logger);
  return error;
}

void LogLoginNetStatus(std::string_view text, const std::shared_ptr<logging::Logger>& logger) {
  Write(logging::Category::kNetStatus, logging::Level::kInfo, text, logger);
}

void LogLoginTraffic(logging::Categories bits, std::string_view text,
                     const std::shared_ptr<logging::Logger>& logger) {
  Write(bits, logging::Level::kInfo, text, logger);
}

void LogLoginDebug(logging::Categories bits, std::string_view text,
                   const std::shared_ptr<logging::Logger>& logger) {
  Write(bits, logging::Level::kDebug, text, logger);
}

void LogLoginInfo(std::string_view text, const std::shared_ptr<logging::Logger>& logger) {
  // Empty categories: the locator's progress lines carry only the Login bit.
  Write(logging::Categories{}, logging::Level::kInfo, text, logger);
}

}  // namespace login
