// Run: sh scripts/fuzz.sh deployment_list_fuzz 300
//
// The input is a locator's answer to a deployment listing
// (ListDeploymentsForProjectResponse), turned into the C records that the
// list future hands to the caller. Either the list holds one record per
// deployment, in answer order, whose texts are whole copies of the answer's
// (null-terminated, embedded zeros kept) and whose counts are the answer's,
// or it is the failure record: no deployments and the listing error, and
// then a part of the answer did not read back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "schema/pbio_message.h"
#include "worker/locator.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckText(const char* copy, std::string_view text) {
  Check(copy != nullptr);
  Check(text.empty() || std::memcmp(copy, text.data(), text.size()) == 0);
  Check(copy[text.size()] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto response = CreateOwnedPbioMessage<login::proto::ListDeploymentsForProjectResponse>();
  if (!PbioParseMessage(response.Root(), PbioByteSpan(data, size))) return 0;
  Worker_DeploymentListFuture future;
  locator::FillDeploymentList(response.Root(), future);
  const Worker_DeploymentList& list = future.list;

  if (list.error != nullptr) {
    Check(list.deployment_count == 0 && list.deployments == nullptr);
    Check(std::string_view(list.error).starts_with(locator::kListingFailed));
    Check(PbioGetErrorString(response.Root()).has_value());
    return 0;
  }
  const std::uint32_t count = response.Root().deployments_size();
  Check(list.deployment_count == count);
  Check((count == 0) == (list.deployments == nullptr));
  for (std::uint32_t i = 0; i < count; ++i) {
    const login::proto::Deployment entry = response.Root().deployments(i);
    const Worker_Deployment& out = list.deployments[i];
    const auto [has_id, id] = entry.deployment_id();
    if (has_id) {
      CheckText(out.deployment_name, id.name());
    } else {
      Check(out.deployment_name == nullptr);
    }
    CheckText(out.assembly_name, entry.assembly_name());
    CheckText(out.description, entry.description());
    Check(out.users_logged == static_cast<std::uint32_t>(entry.users_logged()));
    Check(out.users_capacity == static_cast<std::uint32_t>(entry.users_capacity()));
  }
  Check(!PbioGetErrorString(response.Root()).has_value());
  return 0;
}
