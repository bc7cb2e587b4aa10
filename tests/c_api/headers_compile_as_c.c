/* The public headers compile as C99; the functions link from the library. */
#include "worker_sdk/ngrpc.h"
#include "worker_sdk/schema.h"
#include "worker_sdk/worker.h"

#include <stdio.h>
#include <string.h>

int main(void) {
  if (Worker_ApiVersion() != 0x0E0601u) return 1;
  if (strcmp(Worker_ApiVersionStr(), "14.6.1") != 0) return 2;
  Schema_Json_Destroy(NULL);
  puts("ok");
  return 0;
}
