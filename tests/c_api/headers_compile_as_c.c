/* The public headers compile as C99; the functions link from the library. */
#include "worker_sdk/ngrpc.h"
#include "worker_sdk/schema.h"
#include "worker_sdk/worker.h"

#include <stdio.h>
#include <string.h>

int main(void) {
  /* Each failed check returns its own code from 1 to 5, so the exit status names the failing step;
     0 with "ok" printed means all checks passed. */
  if (Worker_ApiVersion() != 0x0E0601u) return 1;
  if (strcmp(Worker_ApiVersionStr(), "14.6.1") != 0) return 2;
  Schema_Json_Destroy(NULL);
  {
    /* Positional brace initializers bind by declared field order, so reordering the fields of
       these structs changes what each value lands in without breaking compilation. */
    const Ngrpc_RootCertificates roots = {0, NULL};
    const Ngrpc_ChannelParameters channel = {1000, 1, &roots};
    const Ngrpc_MetadataEntry entry = {"key", "value"};
    const Ngrpc_CallParameters call = {0, 1, &entry};
    Ngrpc_Message message = {NULL, 0};
    Ngrpc_Status status = {0, ""};
    (void)channel;
    (void)call;
    (void)message;
    (void)status;
    if (strcmp(Ngrpc_StatusCodeToString(100), "NGRPC_CLIENT_ERROR") != 0) return 3;
    if (strlen(Ngrpc_GetSolvenmarkRootCertificate()) != 1520) return 4;
    Ngrpc_Destroy(NULL);
    Worker_ConnectionParameters parameters;
    Worker_LocatorParameters locator;
    /* Zeroing both whole structs leaves every pointer member NULL, which the check below relies
       on. */
    memset(&parameters, 0, sizeof parameters);
    memset(&locator, 0, sizeof locator);
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
    parameters.network.kcp.update_interval_millis = 10;
    locator.credentials_type = WORKER_LOCATOR_PLAYER_IDENTITY_CREDENTIALS;
    if (parameters.network.modular_kcp.flow_control != NULL || locator.logsinks != NULL) return 5;
  }
  puts("ok");
  return 0;
}
