/* The Ngrpc_* family: a minimal gRPC client. Compiles as C99 and as C++. */
#ifndef WORKER_SDK_NGRPC_H
#define WORKER_SDK_NGRPC_H

#include "worker_sdk/common.h"

WORKER_EXTERN_C_BEGIN

WORKER_EXTERN_C_END

#endif /* WORKER_SDK_NGRPC_H */
