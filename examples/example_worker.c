/* A small worker program over the public C interface. It grows with the
 * library; today it
 *   - installs a counting allocator hook and prints the version,
 *   - builds a schema object, serializes it and prints the bytes in hex,
 *   - applies a component update to component data and prints the data
 *     before, what the update changes, and the data after, as JSON,
 *   - and checks that every allocation was returned with its size. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include "worker_sdk/schema.h"
#include "worker_sdk/worker.h"

typedef struct AllocationCounter {
  size_t live_blocks;
  size_t live_bytes;
  size_t total_blocks;
} AllocationCounter;

static void* CountingAllocate(size_t size, void* state) {
  AllocationCounter* counter = (AllocationCounter*)state;
  counter->live_blocks++;
  counter->live_bytes += size;
  counter->total_blocks++;
  return malloc(size ? size : 1);
}

static void CountingDeallocate(void* pointer, size_t size, void* state) {
  AllocationCounter* counter = (AllocationCounter*)state;
  if (pointer == NULL) return;
  counter->live_blocks--;
  counter->live_bytes -= size;
  free(pointer);
}

/* Field numbers of the example's "Position" component. */
enum {
  kFieldName = 1,     /* string */
  kFieldX = 2,        /* double */
  kFieldY = 3,        /* double */
  kFieldTags = 4,     /* list of strings */
  kFieldVisits = 5,   /* int64 */
  kEventMoved = 1,    /* event with a uint32 "step" in field 1 */
};

static const char* FieldName(uint32_t field) {
  switch (field) {
    case kFieldName: return "name";
    case kFieldX: return "x";
    case kFieldY: return "y";
    case kFieldTags: return "tags";
    case kFieldVisits: return "visits";
    default: return "?";
  }
}

static void PrintHex(const uint8_t* bytes, uint32_t length) {
  uint32_t i;
  for (i = 0; i < length; ++i) printf("%02x", bytes[i]);
  printf("\n");
}

static void PrintJsonString(const uint8_t* bytes, uint32_t length) {
  uint32_t i;
  putchar('"');
  for (i = 0; i < length; ++i) {
    if (bytes[i] == '"' || bytes[i] == '\\') putchar('\\');
    putchar(bytes[i]);
  }
  putchar('"');
}

/* Prints Position fields as one JSON object: every field that is present,
 * and the tags list also when it is empty if the fields are a whole
 * component's (an update only carries the lists it sets). */
static void PrintPositionJson(Schema_Object* fields, int whole_component) {
  const char* separator = "";
  uint32_t i;
  printf("{");
  if (Schema_GetBytesCount(fields, kFieldName) > 0) {
    printf("%s\"name\":", separator);
    PrintJsonString(Schema_GetBytes(fields, kFieldName), Schema_GetBytesLength(fields, kFieldName));
    separator = ",";
  }
  if (Schema_GetDoubleCount(fields, kFieldX) > 0) {
    printf("%s\"x\":%g", separator, Schema_GetDouble(fields, kFieldX));
    separator = ",";
  }
  if (Schema_GetDoubleCount(fields, kFieldY) > 0) {
    printf("%s\"y\":%g", separator, Schema_GetDouble(fields, kFieldY));
    separator = ",";
  }
  if (whole_component || Schema_GetBytesCount(fields, kFieldTags) > 0) {
    printf("%s\"tags\":[", separator);
    for (i = 0; i < Schema_GetBytesCount(fields, kFieldTags); ++i) {
      if (i > 0) printf(",");
      PrintJsonString(Schema_IndexBytes(fields, kFieldTags, i),
                      Schema_IndexBytesLength(fields, kFieldTags, i));
    }
    printf("]");
    separator = ",";
  }
  if (Schema_GetInt64Count(fields, kFieldVisits) > 0) {
    printf("%s\"visits\":%" PRId64, separator, Schema_GetInt64(fields, kFieldVisits));
  }
  printf("}");
}

/* What the update changes: the fields it sets, the fields it clears (by
 * name) and the events it carries. */
static void PrintUpdateJson(Schema_ComponentUpdate* update) {
  Schema_Object* events = Schema_GetComponentUpdateEvents(update);
  uint32_t i;
  printf("{\"sets\":");
  PrintPositionJson(Schema_GetComponentUpdateFields(update), 0);
  printf(",\"clears\":[");
  for (i = 0; i < Schema_GetComponentUpdateClearedFieldCount(update); ++i) {
    const uint32_t field = Schema_IndexComponentUpdateClearedField(update, i);
    printf("%s\"%s\"", i > 0 ? "," : "", FieldName(field));
  }
  printf("],\"events\":[");
  for (i = 0; i < Schema_GetObjectCount(events, kEventMoved); ++i) {
    Schema_Object* event = Schema_IndexObject(events, kEventMoved, i);
    printf("%s{\"moved\":{\"step\":%u}}", i > 0 ? "," : "",
           (unsigned)Schema_GetUint32(event, 1));
  }
  printf("]}");
}

static int SerializeExample(void) {
  static const uint8_t kName[] = "worker-1";
  Schema_GenericData* data = Schema_CreateGenericData();
  Schema_Object* object = Schema_GetGenericDataObject(data);
  Schema_Object* nested;
  uint32_t length;
  uint8_t* buffer;
  int ok;

  Schema_AddBytes(object, kFieldName, kName, sizeof(kName) - 1);
  Schema_AddDouble(object, kFieldX, 1.5);
  Schema_AddInt64(object, kFieldVisits, -2);
  nested = Schema_AddObject(object, 6);
  Schema_AddUint32(nested, 1, 300);

  length = Schema_GetWriteBufferLength(object);
  buffer = Schema_AllocateBuffer(object, length);
  ok = Schema_SerializeToBuffer(object, buffer, length);
  if (ok) {
    printf("serialized object (%u bytes): ", (unsigned)length);
    PrintHex(buffer, length);
  } else {
    printf("serialize failed: %s\n", Schema_GetError(object));
  }
  Schema_DestroyGenericData(data);
  return ok ? 0 : 1;
}

static int UpdateExample(void) {
  static const uint8_t kName[] = "spawn";
  static const uint8_t kTag[] = "visible";
  Schema_ComponentData* data = Schema_CreateComponentData();
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_Object* fields = Schema_GetComponentDataFields(data);
  Schema_Object* update_fields = Schema_GetComponentUpdateFields(update);
  Schema_Object* moved;
  int ok;

  Schema_AddBytes(fields, kFieldName, kName, sizeof(kName) - 1);
  Schema_AddDouble(fields, kFieldX, 1.0);
  Schema_AddDouble(fields, kFieldY, 2.0);
  Schema_AddBytes(fields, kFieldTags, kTag, sizeof(kTag) - 1);
  Schema_AddInt64(fields, kFieldVisits, 3);

  /* Move to x = 4.5, forget the tags, and say so with one event. */
  Schema_AddDouble(update_fields, kFieldX, 4.5);
  Schema_AddComponentUpdateClearedField(update, kFieldTags);
  moved = Schema_AddObject(Schema_GetComponentUpdateEvents(update), kEventMoved);
  Schema_AddUint32(moved, 1, 7);

  printf("component data before the update: ");
  PrintPositionJson(Schema_GetComponentDataFields(data), 1);
  printf("\nthe update changes:               ");
  PrintUpdateJson(update);
  ok = Schema_ApplyComponentUpdateToData(update, data);
  printf("\ncomponent data after the update:  ");
  PrintPositionJson(Schema_GetComponentDataFields(data), 1);
  printf("\n");

  Schema_DestroyComponentUpdate(update);
  Schema_DestroyComponentData(data);
  return ok ? 0 : 1;
}

int main(void) {
  static AllocationCounter counter;
  uint32_t version;
  int failures = 0;

  Worker_Alpha_SetAllocator(&CountingAllocate, &CountingDeallocate, &counter);

  version = Worker_ApiVersion();
  printf("worker SDK %s (0x%06x: %u.%u.%u)\n", Worker_ApiVersionStr(), (unsigned)version,
         (unsigned)(version >> 16), (unsigned)((version >> 8) & 0xff), (unsigned)(version & 0xff));

  failures += SerializeExample();
  failures += UpdateExample();

  printf("allocations through the hook: %zu, still live: %zu blocks, %zu bytes\n",
         counter.total_blocks, counter.live_blocks, counter.live_bytes);
  return failures == 0 && counter.live_blocks == 0 ? 0 : 1;
}
