/* The Schema_* family: schema objects, component data and updates, command
 * payloads, bundles and JSON conversion. Compiles as C99 and as C++. */
#ifndef WORKER_SDK_SCHEMA_H
#define WORKER_SDK_SCHEMA_H

#include "worker_sdk/common.h"

WORKER_EXTERN_C_BEGIN

/* A JSON text produced by the Schema_Json_Dump* functions. */
typedef struct Schema_Json Schema_Json;

/* The handle's NUL-terminated text, valid until the handle is destroyed. */
WORKER_API const char* Schema_Json_GetJsonString(const Schema_Json* json);
/* Frees the text and the handle; NULL is ignored. */
WORKER_API void Schema_Json_Destroy(Schema_Json* json);

WORKER_EXTERN_C_END

#endif /* WORKER_SDK_SCHEMA_H */
