/* Shared definitions of the worker SDK's C interface. */
#ifndef WORKER_SDK_COMMON_H
#define WORKER_SDK_COMMON_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define WORKER_API __attribute__((visibility("default")))
#else
#define WORKER_API
#endif

#ifdef __cplusplus
#define WORKER_EXTERN_C_BEGIN extern "C" {
#define WORKER_EXTERN_C_END }
#else
#define WORKER_EXTERN_C_BEGIN
#define WORKER_EXTERN_C_END
#endif

#endif /* WORKER_SDK_COMMON_H */
