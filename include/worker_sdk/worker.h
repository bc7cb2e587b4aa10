/* The Worker_* family: version, allocator hook and (later) connections,
 * op lists and snapshots. Compiles as C99 and as C++. */
#ifndef WORKER_SDK_WORKER_H
#define WORKER_SDK_WORKER_H

#include "worker_sdk/common.h"

WORKER_EXTERN_C_BEGIN

/* The library version as (major << 16 | minor << 8 | patch). */
WORKER_API uint32_t Worker_ApiVersion(void);
/* The library version as static NUL-terminated text; never freed. */
WORKER_API const char* Worker_ApiVersionStr(void);

/* Allocator hook. Every allocation the library makes for its own objects goes
 * through these functions. The deallocate function is told the size that was
 * requested for the block, and is also called with (NULL, 0). Both must be
 * thread-safe. Install the hook before any other use of the library and keep
 * it while any object of the library exists. */
typedef void* Worker_AllocateFunction(size_t size, void* state);
typedef void Worker_DeallocateFunction(void* pointer, size_t size, void* state);
WORKER_API void Worker_Alpha_SetAllocator(Worker_AllocateFunction* allocate,
                                          Worker_DeallocateFunction* deallocate,
                                          void* state);

WORKER_EXTERN_C_END

#endif /* WORKER_SDK_WORKER_H */
