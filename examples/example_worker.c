/* A small worker program over the public C interface. It
 *   - installs a counting allocator hook and prints the version,
 *   - builds a schema object, serializes it and prints the bytes in hex,
 *   - applies a component update to component data and prints the data
 *     before, what the update changes, and the data after, as JSON,
 *   - given "day", lives a worker's day against the test runtime
 *     (tests/support/test_runtime.h) and its login services, one line per
 *     step and per op, and fails when the day differs from the runtime's
 *     script:
 *       example_worker day receptionist TYPE HOST LOGIN_PORT
 *       example_worker day locator TYPE HOST LOGIN_PORT
 *       example_worker day queue TYPE HOST LOGIN_PORT
 *       example_worker day test TYPE RUNTIME_DETAILS_FILE
 *     (locator: development tokens, the deployment list, then the locator's
 *     login; queue: the locator's queue for deployment "day", then its login)
 *     TYPE: modular-tcp, modular-tcp-tls, modular-kcp, modular-kcp-dtls,
 *     tcp, raknet, kcp or kcp-dtls;
 *   - and checks that every allocation was returned with its size. */
/* nanosleep and the POSIX threads' mutex under -std=c99. */
#define _POSIX_C_SOURCE 200112L
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "worker_sdk/schema.h"
#include "worker_sdk/worker.h"

/* The program around the day (left out with EXAMPLE_WORKER_DAY_ONLY). */
#ifndef EXAMPLE_WORKER_DAY_ONLY
typedef struct AllocationCounter {
  /* Blocks handed out through the hook and not yet given back; without a day, main exits with 1
     unless this is 0 at the end. */
  size_t live_blocks;
  /* Sum of the sizes of live blocks: it grows by the size asked for and shrinks by the size the
     library passes back on each free, so it returns to 0 only when every free reports the same
     size its allocation asked for. */
  size_t live_bytes;
  /* Only ever grows: every allocation through the hook, zero-size ones included, for the closing
     report. */
  size_t total_blocks;
} AllocationCounter;

/* The library allocates on its own threads too. */
static pthread_mutex_t counter_mutex = PTHREAD_MUTEX_INITIALIZER;

/* Allocation hook given to Worker_Alpha_SetAllocator in main; `state` is the AllocationCounter
   passed there. The counters change under counter_mutex because library threads may allocate at
   the same time as the main thread. */
static void* CountingAllocate(size_t size, void* state) {
  AllocationCounter* counter = (AllocationCounter*)state;
  pthread_mutex_lock(&counter_mutex);
  counter->live_blocks++;
  counter->live_bytes += size;
  counter->total_blocks++;
  pthread_mutex_unlock(&counter_mutex);
  /* A zero-size request still gets a distinct block (malloc of 1 byte), so there is always
     something for free to take; it adds 0 to live_bytes but 1 to live_blocks. */
  return malloc(size ? size : 1);
}

/* Deallocation hook: `size` is what the library says the block had. A NULL pointer returns before
   the lock and changes no counter. */
static void CountingDeallocate(void* pointer, size_t size, void* state) {
  AllocationCounter* counter = (AllocationCounter*)state;
  if (pointer == NULL) return;
  pthread_mutex_lock(&counter_mutex);
  counter->live_blocks--;
  counter->live_bytes -= size;
  pthread_mutex_unlock(&counter_mutex);
  free(pointer);
}

/* Reads live_blocks under the same mutex the hooks take, so a read never overlaps a library
   thread's update. */
static size_t LiveBlocks(AllocationCounter* counter) {
  size_t live;
  pthread_mutex_lock(&counter_mutex);
  live = counter->live_blocks;
  pthread_mutex_unlock(&counter_mutex);
  return live;
}

/* Field numbers of the example's "Position" component. */
enum {
  /* Numbers within one object: kEventMoved shares the value 1 with kFieldName but lives in an
     update's events object, not in the fields object. */
  kFieldName = 1,     /* string */
  kFieldX = 2,        /* double */
  kFieldY = 3,        /* double */
  kFieldTags = 4,     /* list of strings */
  kFieldVisits = 5,   /* int64 */
  kEventMoved = 1,    /* event with a uint32 "step" in field 1 */
};

/* Turns a field number back into its JSON key for the "clears" list of PrintUpdateJson; any number
   not listed prints as "?". */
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

/* Two lowercase hex digits per byte with no separator, then a newline; a length of 0 prints only
   the newline. */
static void PrintHex(const uint8_t* bytes, uint32_t length) {
  uint32_t i;
  for (i = 0; i < length; ++i) printf("%02x", bytes[i]);
  printf("\n");
}

/* Only the quote and the backslash get a backslash before them; every other byte is written as it
   is. */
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
  /* Starts empty and becomes "," after the first member printed, so commas fall only between
     members, whichever of them are present. */
  const char* separator = "";
  uint32_t i;
  printf("{");
  /* A count above 0 decides whether the member appears at all; absent fields are left out rather
     than printed as null. */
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
  /* For component data an empty tags list still prints as []. An update's fields hold tags only
     when the update sets them, so with whole_component 0 an unset list is left out; clearing it
     shows under "clears" instead. */
  if (whole_component || Schema_GetBytesCount(fields, kFieldTags) > 0) {
    printf("%s\"tags\":[", separator);
    /* The count is read again on each pass and each tag is fetched by index i. */
    for (i = 0; i < Schema_GetBytesCount(fields, kFieldTags); ++i) {
      if (i > 0) printf(",");
      PrintJsonString(Schema_IndexBytes(fields, kFieldTags, i),
                      Schema_IndexBytesLength(fields, kFieldTags, i));
    }
    printf("]");
    separator = ",";
  }
  /* The last member, so the separator is not updated after it. */
  if (Schema_GetInt64Count(fields, kFieldVisits) > 0) {
    printf("%s\"visits\":%" PRId64, separator, Schema_GetInt64(fields, kFieldVisits));
  }
  printf("}");
}

/* What the update changes: the fields it sets, the fields it clears (by
 * name) and the events it carries. */
static void PrintUpdateJson(Schema_ComponentUpdate* update) {
  /* Each event is a nested object added at field kEventMoved of this events object. */
  Schema_Object* events = Schema_GetComponentUpdateEvents(update);
  uint32_t i;
  printf("{\"sets\":");
  /* 0: lists the update does not set stay out of "sets". For UpdateExample's update this prints
     {"x":4.5}. */
  PrintPositionJson(Schema_GetComponentUpdateFields(update), 0);
  printf(",\"clears\":[");
  /* Cleared fields are a separate list of field numbers, each printed by name; for UpdateExample
     the result is ["tags"]. */
  for (i = 0; i < Schema_GetComponentUpdateClearedFieldCount(update); ++i) {
    const uint32_t field = Schema_IndexComponentUpdateClearedField(update, i);
    printf("%s\"%s\"", i > 0 ? "," : "", FieldName(field));
  }
  printf("],\"events\":[");
  /* One JSON entry per object at kEventMoved, its step read from field 1 of that object;
     UpdateExample's single event prints {"moved":{"step":7}}. */
  for (i = 0; i < Schema_GetObjectCount(events, kEventMoved); ++i) {
    Schema_Object* event = Schema_IndexObject(events, kEventMoved, i);
    printf("%s{\"moved\":{\"step\":%u}}", i > 0 ? "," : "",
           (unsigned)Schema_GetUint32(event, 1));
  }
  printf("]}");
}

/* Builds a generic object with a name, x, visits and a nested object at field 6 holding the uint32
   300, serializes it into a buffer of exactly the length the object reports, and prints it as hex.
   Returns 0 on success and 1 on failure, which main adds to its failures. */
static int SerializeExample(void) {
  /* sizeof(kName) - 1 leaves out the terminating NUL, so 8 bytes are stored. */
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
  /* Field 6 appears in neither the enum nor FieldName; it is used only here, to put a nested
     object into the serialized bytes. */
  nested = Schema_AddObject(object, 6);
  Schema_AddUint32(nested, 1, 300);

  /* The length is asked for first, the buffer is taken from the object at that size, and
     serialization fills exactly that many bytes. */
  length = Schema_GetWriteBufferLength(object);
  buffer = Schema_AllocateBuffer(object, length);
  ok = Schema_SerializeToBuffer(object, buffer, length);
  if (ok) {
    printf("serialized object (%u bytes): ", (unsigned)length);
    PrintHex(buffer, length);
  } else {
    /* On failure the object's own error text is printed instead of the bytes. */
    printf("serialize failed: %s\n", Schema_GetError(object));
  }
  /* object and nested were both obtained from data, and this is the only destroy call for any of
     them; the buffer is not freed separately here either. */
  Schema_DestroyGenericData(data);
  return ok ? 0 : 1;
}

/* Builds Position data (name spawn, x 1, y 2, tags [visible], visits 3) and an update that sets x
   to 4.5, clears tags and carries one moved event with step 7. With %g the before line is
   {"name":"spawn","x":1,"y":2,"tags":["visible"],"visits":3}. Returns 1 when applying the update
   fails. */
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
  /* Clearing is listed apart from setting: adding no tags to the update's fields would simply
     leave the list out, which does not clear it. */
  Schema_AddComponentUpdateClearedField(update, kFieldTags);
  moved = Schema_AddObject(Schema_GetComponentUpdateEvents(update), kEventMoved);
  Schema_AddUint32(moved, 1, 7);

  printf("component data before the update: ");
  PrintPositionJson(Schema_GetComponentDataFields(data), 1);
  printf("\nthe update changes:               ");
  PrintUpdateJson(update);
  /* The result is kept, but the data is printed after the update either way. */
  ok = Schema_ApplyComponentUpdateToData(update, data);
  printf("\ncomponent data after the update:  ");
  PrintPositionJson(Schema_GetComponentDataFields(data), 1);
  printf("\n");

  Schema_DestroyComponentUpdate(update);
  Schema_DestroyComponentData(data);
  return ok ? 0 : 1;
}

/* Splits milliseconds into seconds and nanoseconds: 1500 gives 1 s and 500000000 ns; ms % 1000
   keeps tv_nsec below one second. An interrupted sleep is not resumed. */
static void SleepMs(int ms) {
  struct timespec pause;
  pause.tv_sec = ms / 1000;
  pause.tv_nsec = (long)(ms % 1000) * 1000000L;
  nanosleep(&pause, NULL);
}

/* The live blocks once they reach `target` or stop changing: the detached
 * threads of the asynchronous calls end by themselves, soon after they
 * handed over their results (at most 2 s of waiting). */
static size_t SettledLiveBlocks(AllocationCounter* counter, size_t target) {
  /* The starting value also counts as the first observation for the quiet period. */
  size_t last = LiveBlocks(counter);
  int quiet_ms = 0;
  int waited_ms = 0;
  /* Stops on the first of three things: the count equals target, it has not moved for 200 ms (20
     polls in a row), or 2000 ms have passed in all. */
  while (last != target && quiet_ms < 200 && waited_ms < 2000) {
    size_t now;
    SleepMs(10);
    waited_ms += 10;
    now = LiveBlocks(counter);
    /* Any change restarts the quiet period; e.g. counts 50, 48, 48 give quiet_ms 0, then 10. */
    quiet_ms = now == last ? quiet_ms + 10 : 0;
    last = now;
  }
  /* The last count seen, which may still differ from target when the wait ran out. */
  return last;
}
#endif /* EXAMPLE_WORKER_DAY_ONLY */

/* ------------------------------------------------------------------------
 * A worker's day against the test runtime. A C++ test lives it too, in one
 * process with the runtime, over the in-process link and through a lossy
 * relay (tests/day/day_whole_test.cc): it builds this file with
 * EXAMPLE_WORKER_DAY_ONLY, which leaves out the program around the day. */

void ExampleWorker_DayParameters(Worker_ConnectionParameters* parameters,
                                 uint8_t connection_type, uint8_t secure);
/* The day's interface: the caller fills parameters with ExampleWorker_DayParameters, makes the
   connection, calls this, then destroys the connection. */
int ExampleWorker_LiveTheDay(Worker_Connection* connection);

/* The test runtime's ids. */
enum {
  /* 1 is the worker's own entity and 2 the runtime's; 1000 is the component the script uses and
     900 the request id of the runtime's command to the worker. */
  kWorkerEntity = 1,
  kRuntimeEntity = 2,
  kDayComponent = 1000,
  kRuntimeRequest = 900
};

/* The state of one day: a cursor over the connection's op lists and a running count of mismatches. */
typedef struct Day {
  Worker_Connection* connection;
  /* Owned by the day: destroyed when the next list is fetched and at the end of
     ExampleWorker_LiveTheDay. */
  Worker_OpList* list; /* the list being read, NULL before the first */
  uint32_t next;       /* its next op */
  /* Mismatches against the script; once nonzero, ExampleWorker_LiveTheDay starts no further phase. */
  int failures;
} Day;

/* One line for an op, as the day prints and compares it. */
static void DescribeOp(const Worker_Op* op, char* line, size_t size) {
  /* These formats are what Expect compares against the literal lines in Morning through Evening
     and the lines built with snprintf, so changing a format means changing those strings too.
     snprintf cuts the line at `size`; unknown types print as "op N". */
  switch (op->op_type) {
    case WORKER_OP_TYPE_DISCONNECT:
      snprintf(line, size, "Disconnect %u %s", (unsigned)op->op.disconnect.connection_status_code,
               op->op.disconnect.reason);
      break;
    case WORKER_OP_TYPE_FLAG_UPDATE:
      /* A NULL value means the flag was deleted. */
      snprintf(line, size, "FlagUpdate %s=%s", op->op.flag_update.name,
               op->op.flag_update.value ? op->op.flag_update.value : "(deleted)");
      break;
    case WORKER_OP_TYPE_LOG_MESSAGE:
      snprintf(line, size, "LogMessage %u %s", (unsigned)op->op.log_message.level,
               op->op.log_message.message);
      break;
    case WORKER_OP_TYPE_METRICS:
      snprintf(line, size, "Metrics %u gauges", (unsigned)op->op.metrics.metrics.gauge_metric_count);
      break;
    case WORKER_OP_TYPE_CRITICAL_SECTION:
      snprintf(line, size, "CriticalSection %u",
               (unsigned)op->op.critical_section.in_critical_section);
      break;
    case WORKER_OP_TYPE_ADD_ENTITY:
      snprintf(line, size, "AddEntity %" PRId64, op->op.add_entity.entity_id);
      break;
    case WORKER_OP_TYPE_REMOVE_ENTITY:
      snprintf(line, size, "RemoveEntity %" PRId64, op->op.remove_entity.entity_id);
      break;
    case WORKER_OP_TYPE_RESERVE_ENTITY_IDS_RESPONSE:
      snprintf(line, size, "ReserveEntityIdsResponse %" PRId64 " %u first %" PRId64 " count %u",
               op->op.reserve_entity_ids_response.request_id,
               (unsigned)op->op.reserve_entity_ids_response.status_code,
               op->op.reserve_entity_ids_response.first_entity_id,
               (unsigned)op->op.reserve_entity_ids_response.number_of_entity_ids);
      break;
    case WORKER_OP_TYPE_CREATE_ENTITY_RESPONSE:
      snprintf(line, size, "CreateEntityResponse %" PRId64 " %u entity %" PRId64,
               op->op.create_entity_response.request_id,
               (unsigned)op->op.create_entity_response.status_code,
               op->op.create_entity_response.entity_id);
      break;
    case WORKER_OP_TYPE_DELETE_ENTITY_RESPONSE:
      snprintf(line, size, "DeleteEntityResponse %" PRId64 " %u entity %" PRId64,
               op->op.delete_entity_response.request_id,
               (unsigned)op->op.delete_entity_response.status_code,
               op->op.delete_entity_response.entity_id);
      break;
    case WORKER_OP_TYPE_ENTITY_QUERY_RESPONSE:
      snprintf(line, size, "EntityQueryResponse %" PRId64 " %u count %u",
               op->op.entity_query_response.request_id,
               (unsigned)op->op.entity_query_response.status_code,
               (unsigned)op->op.entity_query_response.result_count);
      break;
    case WORKER_OP_TYPE_ADD_COMPONENT:
      snprintf(line, size, "AddComponent %" PRId64 " %u", op->op.add_component.entity_id,
               (unsigned)op->op.add_component.data.component_id);
      break;
    case WORKER_OP_TYPE_REMOVE_COMPONENT:
      snprintf(line, size, "RemoveComponent %" PRId64 " %u", op->op.remove_component.entity_id,
               (unsigned)op->op.remove_component.component_id);
      break;
    case WORKER_OP_TYPE_AUTHORITY_CHANGE:
      snprintf(line, size, "AuthorityChange %" PRId64 " %u %u", op->op.authority_change.entity_id,
               (unsigned)op->op.authority_change.component_id,
               (unsigned)op->op.authority_change.authority);
      break;
    case WORKER_OP_TYPE_COMPONENT_UPDATE:
      snprintf(line, size, "ComponentUpdate %" PRId64 " %u", op->op.component_update.entity_id,
               (unsigned)op->op.component_update.update.component_id);
      break;
    case WORKER_OP_TYPE_COMMAND_REQUEST:
      snprintf(line, size, "CommandRequest %" PRId64 " %" PRId64 " %u",
               op->op.command_request.request_id, op->op.command_request.entity_id,
               (unsigned)op->op.command_request.request.component_id);
      break;
    case WORKER_OP_TYPE_COMMAND_RESPONSE:
      snprintf(line, size, "CommandResponse %" PRId64 " %u", op->op.command_response.request_id,
               (unsigned)op->op.command_response.status_code);
      break;
    default:
      snprintf(line, size, "op %u", (unsigned)op->op_type);
      break;
  }
}

/* The next op of the day, printed; metrics and log messages below warnings
 * are printed and passed over. NULL when none came within 20 s. */
static const Worker_Op* NextOp(Day* day) {
  /* Counts fetches rather than clock time: each empty or fully passed-over list adds 100, so the
     20 s limit is 200 fetches, each waiting up to 100 ms. */
  int waited_ms = 0;
  char line[512];
  for (;;) {
    /* Ops left in the current list are used before anything new is fetched; `next` moves past each
       op as it is taken. */
    while (day->list != NULL && day->next < day->list->op_count) {
      const Worker_Op* op = &day->list->ops[day->next++];
      DescribeOp(op, line, sizeof line);
      printf("  op   %s\n", line);
      /* Metrics and log messages below level 3 are printed but never returned, so the script does
         not depend on how many of them arrive. */
      if (op->op_type == WORKER_OP_TYPE_METRICS) continue;
      if (op->op_type == WORKER_OP_TYPE_LOG_MESSAGE && op->op.log_message.level < 3) continue;
      return op;
    }
    if (waited_ms >= 20000) return NULL;
    /* Ends the previous list before fetching the next one: an op returned earlier points into that
       list, so a caller must be done with it before calling NextOp again. */
    Worker_OpList_Destroy(day->list);
    day->list = Worker_Connection_GetOpList(day->connection, 100);
    day->next = 0;
    waited_ms += 100;
  }
}

/* Takes the next op and compares its line with the script's. */
static const Worker_Op* Expect(Day* day, const char* expected) {
  /* The actual op was already printed by NextOp as "op ...", so on a mismatch only the script's
     line is added below it. */
  char line[512];
  const Worker_Op* op = NextOp(day);
  if (op == NULL) {
    printf("  the runtime's script says %s next, but no op came\n", expected);
    day->failures++;
    return NULL;
  }
  DescribeOp(op, line, sizeof line);
  /* Whole-line comparison: request ids, status codes and entity ids must all match. */
  if (strcmp(line, expected) != 0) {
    printf("  the runtime's script says: %s\n", expected);
    day->failures++;
    /* NULL on a mismatch as well as on no op; callers use it to skip answering a command that did
       not arrive as scripted. */
    return NULL;
  }
  return op;
}

/* Takes `count` ops whose lines must be the expected ones in any order (the
 * library delivers some groups in the order of its own maps). */
static void ExpectInAnyOrder(Day* day, const char* const* expected, int count) {
  /* Marks expected lines already matched, so two equal expected lines need two ops. The fixed size
     of 8 bounds count; callers pass 2 and 4. */
  int seen[8] = {0};
  int i;
  int j;
  char line[512];
  /* Exactly `count` ops are taken; an op that matches nothing still uses up one of them. */
  for (i = 0; i < count; ++i) {
    const Worker_Op* op = NextOp(day);
    int matched = 0;
    if (op == NULL) {
      printf("  the runtime's script says %s next, but no op came\n", expected[i]);
      day->failures++;
      /* With no op, the rest are not waited for; the failure is counted once. */
      return;
    }
    DescribeOp(op, line, sizeof line);
    /* Takes the first unmatched expected line equal to this op's line. */
    for (j = 0; j < count && !matched; ++j) {
      if (!seen[j] && strcmp(line, expected[j]) == 0) seen[j] = matched = 1;
    }
    if (!matched) {
      printf("  the runtime's script has no such op here\n");
      day->failures++;
    }
  }
}

/* Prints the header line of a step; the ops that follow are printed indented under it. */
static void Step(const char* text) { printf("step %s\n", text); }

/* Callback for Worker_Connection_GetWorkerFlag: user_data is the flag's name, passed from Morning
   as a constant string cast to void*. */
static void PrintFlag(void* user_data, const char* value) {
  printf("  flag %s = %s\n", (const char*)user_data, value != NULL ? value : "(not set)");
}

/* The connection, its configuration and the runtime's first batch. */
static void Morning(Day* day) {
  /* The two flag updates may come in either order, hence ExpectInAnyOrder. */
  static const char* const kFlags[] = {"FlagUpdate a=1", "FlagUpdate b=2"};
  const Worker_WorkerAttributes* attributes = Worker_Connection_GetWorkerAttributes(day->connection);
  uint32_t i;
  printf("  worker id %s\n", Worker_Connection_GetWorkerId(day->connection));
  for (i = 0; i < attributes->attribute_count; ++i) {
    printf("  attribute %s\n", attributes->attributes[i]);
  }
  /* The cast only drops const; PrintFlag reads the name and never writes it. */
  Worker_Connection_GetWorkerFlag(day->connection, "a", (void*)"a", &PrintFlag);
  Worker_Connection_GetWorkerFlag(day->connection, "b", (void*)"b", &PrintFlag);
  Step("the worker's flags, then the runtime's first batch and authority over 1000");
  /* The runtime's first batch in script order: the flags, a critical section holding entity 1 and
     its four components, then an update to 1000 and authority over it. */
  ExpectInAnyOrder(day, kFlags, 2);
  Expect(day, "CriticalSection 1");
  Expect(day, "AddEntity 1");
  Expect(day, "AddComponent 1 50");
  Expect(day, "AddComponent 1 54");
  Expect(day, "AddComponent 1 55");
  Expect(day, "AddComponent 1 1000");
  Expect(day, "CriticalSection 0");
  Expect(day, "ComponentUpdate 1 1000");
  Expect(day, "AuthorityChange 1 1000 1");
}

/* Zeroes the whole request so that only component_id, command_index and the schema request carry
   values; the command's argument goes into field 1 of the request object. */
static Worker_CommandRequest CommandRequest(int32_t value) {
  Worker_CommandRequest request;
  memset(&request, 0, sizeof request);
  request.component_id = kDayComponent;
  request.command_index = 1;
  request.schema_request = Schema_CreateCommandRequest();
  Schema_AddInt32(Schema_GetCommandRequestObject(request.schema_request), 1, value);
  return request;
}

/* Same layout as CommandRequest, with the value in field 1 of the response object. */
static Worker_CommandResponse CommandResponse(int32_t value) {
  Worker_CommandResponse response;
  memset(&response, 0, sizeof response);
  response.component_id = kDayComponent;
  response.command_index = 1;
  response.schema_response = Schema_CreateCommandResponse();
  Schema_AddInt32(Schema_GetCommandResponseObject(response.schema_response), 1, value);
  return response;
}

/* An update, commands both ways and one that never leaves the process. */
static void Commands(Day* day) {
  /* Aggregate initialization sets the first member to 1 and zeroes the rest; the first is the
     loopback option for the update and the short-circuit option for the command. */
  static const Worker_SendUpdateOptions kLoopback = {1};
  static const Worker_SendCommandOptions kShortCircuit = {1};
  Worker_ComponentUpdate update;
  Worker_CommandRequest request;
  Worker_CommandResponse response;
  Worker_RequestId id;
  char line[128];

  Step("send a component update to 1000, and see its echo");
  memset(&update, 0, sizeof update);
  update.component_id = kDayComponent;
  update.schema_update = Schema_CreateComponentUpdate();
  Schema_AddInt32(Schema_GetComponentUpdateFields(update.schema_update), 1, 8);
  /* A nonzero result counts as a failure, but the echo is still expected next. */
  if (Worker_Connection_SendComponentUpdate(day->connection, kWorkerEntity, &update, &kLoopback) != 0) {
    day->failures++;
  }
  Expect(day, "ComponentUpdate 1 1000");

  Step("a command to the runtime's entity 2, then the runtime's own command to us");
  request = CommandRequest(5);
  /* The returned id is needed to build the expected response line, since the library chooses it. */
  id = Worker_Connection_SendCommandRequest(day->connection, kRuntimeEntity, &request, NULL, NULL);
  /* Status code 1 in the line is what the script expects for the command's answer. */
  snprintf(line, sizeof line, "CommandResponse %" PRId64 " 1", id);
  Expect(day, line);
  /* The runtime's own request arrives with id 900, for entity 1 and component 1000. */
  snprintf(line, sizeof line, "CommandRequest %d 1 1000", kRuntimeRequest);
  /* The answer is sent only if the request arrived as scripted; otherwise the failure is already
     counted. */
  if (Expect(day, line) != NULL) {
    response = CommandResponse(43);
    /* Answered under id 900, the id the runtime gave its request. */
    Worker_Connection_SendCommandResponse(day->connection, kRuntimeRequest, &response);
  }

  Step("a command to our own component, answered inside the process");
  request = CommandRequest(6);
  id = Worker_Connection_SendCommandRequest(day->connection, kWorkerEntity, &request, NULL,
                                            &kShortCircuit);
  /* 1 << 32 is 4294967296; short-circuited ids must be at least that, apart from the ids of
     requests sent to the runtime. */
  if (id < ((Worker_RequestId)1 << 32)) {
    printf("  a short-circuited request id is 2^32 or more, not %" PRId64 "\n", id);
    day->failures++;
  }
  snprintf(line, sizeof line, "CommandRequest %" PRId64 " 1 1000", id);
  if (Expect(day, line) != NULL) {
    response = CommandResponse(44);
    /* Answered with the same id, so the response should come back to this process as a
       CommandResponse. */
    Worker_Connection_SendCommandResponse(day->connection, id, &response);
  }
  snprintf(line, sizeof line, "CommandResponse %" PRId64 " 1", id);
  Expect(day, line);
}

/* Queries, reserved ids, an entity created and deleted. */
static void Entities(Day* day) {
  Worker_EntityQueryRecord query;
  Worker_ComponentData component;
  Worker_RequestId id;
  /* Stays 0 if no reserve response arrives, which the check below counts as a failure. */
  Worker_EntityId first = 0;
  const Worker_Op* op;
  char line[128];

  Step("count the entities with component 1000, then take a snapshot of entity 2");
  memset(&query, 0, sizeof query);
  query.constraint.constraint_type = WORKER_CONSTRAINT_TYPE_COMPONENT;
  query.constraint.constraint.component_constraint.component_id = kDayComponent;
  /* COUNT result: the script expects 2 entities with component 1000. */
  query.result_type = WORKER_RESULT_TYPE_COUNT;
  id = Worker_Connection_SendEntityQueryRequest(day->connection, &query, NULL);
  snprintf(line, sizeof line, "EntityQueryResponse %" PRId64 " 1 count 2", id);
  Expect(day, line);
  memset(&query, 0, sizeof query);
  query.constraint.constraint_type = WORKER_CONSTRAINT_TYPE_ENTITY_ID;
  query.constraint.constraint.entity_id_constraint.entity_id = kRuntimeEntity;
  query.result_type = WORKER_RESULT_TYPE_SNAPSHOT;
  id = Worker_Connection_SendEntityQueryRequest(day->connection, &query, NULL);
  snprintf(line, sizeof line, "EntityQueryResponse %" PRId64 " 1 count 1", id);
  op = Expect(day, line);
  /* results is checked for NULL before the first result is read; the component ids of that entity
     are printed on one line. */
  if (op != NULL && op->op.entity_query_response.results != NULL) {
    const Worker_Entity* entity = &op->op.entity_query_response.results[0];
    uint32_t i;
    printf("  entity %" PRId64 " has", entity->entity_id);
    for (i = 0; i < entity->component_count; ++i) {
      printf(" %u", (unsigned)entity->components[i].component_id);
    }
    printf("\n");
  }

  Step("reserve 5 entity ids");
  id = Worker_Connection_SendReserveEntityIdsRequest(day->connection, 5, NULL);
  /* NextOp rather than Expect: the first reserved id is known only once the response arrives, and
     the expected line is built from it afterwards. */
  op = NextOp(day);
  if (op != NULL && op->op_type == WORKER_OP_TYPE_RESERVE_ENTITY_IDS_RESPONSE) {
    first = op->op.reserve_entity_ids_response.first_entity_id;
  }
  snprintf(line, sizeof line, "ReserveEntityIdsResponse %" PRId64 " 1 first %" PRId64 " count 5",
           id, first);
  /* first <= 0 also catches a wrong op type, since first is then still 0; the other parts are read
     only when op is not NULL. */
  if (op == NULL || first <= 0 || op->op.reserve_entity_ids_response.request_id != id ||
      op->op.reserve_entity_ids_response.status_code != 1 ||
      op->op.reserve_entity_ids_response.number_of_entity_ids != 5) {
    printf("  the runtime's script says: %s\n", line);
    day->failures++;
  }

  Step("create an entity at the first reserved id, then delete it");
  memset(&component, 0, sizeof component);
  component.component_id = kDayComponent;
  component.schema_data = Schema_CreateComponentData();
  Schema_AddInt32(Schema_GetComponentDataFields(component.schema_data), 1, 1);
  /* One component, created at the first reserved id; the response is expected to name that same
     id. */
  id = Worker_Connection_SendCreateEntityRequest(day->connection, 1, &component, &first, NULL);
  snprintf(line, sizeof line, "CreateEntityResponse %" PRId64 " 1 entity %" PRId64, id, first);
  Expect(day, line);
  id = Worker_Connection_SendDeleteEntityRequest(day->connection, first, NULL);
  snprintf(line, sizeof line, "DeleteEntityResponse %" PRId64 " 1 entity %" PRId64, id, first);
  Expect(day, line);
}

/* Interest, a log message, metrics; then the runtime ends the day. */
static void Evening(Day* day) {
  /* The four components leave in any order, then RemoveEntity comes last. */
  static const char* const kRemoved[] = {"RemoveComponent 1 50", "RemoveComponent 1 54",
                                         "RemoveComponent 1 55", "RemoveComponent 1 1000"};
  static const Worker_ComponentInterestEntry kInterest[] = {{kDayComponent, 1}};
  /* Static so that the pointers stored in log and metrics point at storage that stays valid for
     the whole program. */
  static const Worker_EntityId kEntity = kWorkerEntity;
  static const double kLoad = 0.5;
  static const Worker_GaugeMetric kGauge = {"example_steps_done", 12.0};
  /* Not zeroed; all four members are set below. */
  Worker_LogMessageRecord log;
  Worker_Metrics metrics;

  Step("interest in 1000, a log message and the worker's metrics");
  /* One interest entry, for component 1000 on entity 1. */
  Worker_Connection_SendComponentInterest(day->connection, kWorkerEntity, kInterest, 1);
  log.level = WORKER_LOG_LEVEL_INFO;
  log.logger_name = "example";
  log.message = "the worker's day goes well";
  log.entity_id = &kEntity;
  Worker_Connection_SendLogMessage(day->connection, &log);
  /* Zeroed first so that only load and the one gauge are set. */
  memset(&metrics, 0, sizeof metrics);
  metrics.load = &kLoad;
  metrics.gauge_metric_count = 1;
  metrics.gauge_metrics = &kGauge;
  Worker_Connection_SendMetrics(day->connection, &metrics);

  Step("flag b changes, and authority over 1000 is about to go");
  /* Authority 2 announces the loss; it changes to 0 only after the acknowledgement below. */
  Expect(day, "FlagUpdate b=3");
  Expect(day, "AuthorityChange 1 1000 2");
  Step("acknowledge; authority goes and entity 1 leaves");
  /* Sent after AuthorityChange 1 1000 2, as the script expects; only then do authority 0, the last
     update and the removals follow. */
  Worker_Connection_SendAuthorityLossImminentAcknowledgement(day->connection, kWorkerEntity,
                                                             kDayComponent);
  Expect(day, "AuthorityChange 1 1000 0");
  Expect(day, "ComponentUpdate 1 1000");
  ExpectInAnyOrder(day, kRemoved, 4);
  Expect(day, "RemoveEntity 1");
}

/* The day's connection parameters over a connection type (and security
 * type, for the links that have one). */
void ExampleWorker_DayParameters(Worker_ConnectionParameters* parameters,
                                 uint8_t connection_type, uint8_t secure) {
  /* Static, so the parameters may point at it after this returns; zero-initialized, so every
     callback in it is NULL. */
  static Worker_ComponentVtable default_vtable; /* payloads stay schema objects */
  *parameters = Worker_DefaultConnectionParameters();
  parameters->worker_type = "example";
  parameters->network.connection_type = connection_type;
  /* `secure` is written to each link's security_type, whichever connection_type was chosen. */
  parameters->network.modular_tcp.security_type = secure;
  parameters->network.modular_kcp.security_type = secure;
  parameters->network.kcp.security_type = secure;
  /* 20000 ms for the connection attempt. */
  parameters->network.connection_timeout_millis = 20000;
  /* Only the metrics the day sends reach the runtime. */
  parameters->built_in_metrics_report_period_millis = 0;
  parameters->default_component_vtable = &default_vtable;
}

/* The day over a connection made with those parameters, from its status to
 * the flush; the number of steps that differed from the runtime's script.
 * The caller destroys the connection. */
int ExampleWorker_LiveTheDay(Worker_Connection* connection) {
  Day day;
  /* Zeroing leaves list NULL, next 0 and failures 0. */
  memset(&day, 0, sizeof day);
  day.connection = connection;
  /* A failed connection ends the day with 1 without reading any op; the caller still destroys the
     connection. */
  if (Worker_Connection_GetConnectionStatusCode(connection) !=
      WORKER_CONNECTION_STATUS_CODE_SUCCESS) {
    printf("  not connected: %u %s\n", (unsigned)Worker_Connection_GetConnectionStatusCode(connection),
           Worker_Connection_GetConnectionStatusDetailString(connection));
    return 1;
  }
  Morning(&day);
  /* Each phase runs only when none before it failed, since later steps rely on the state the
     earlier ones set up. */
  if (day.failures == 0) Commands(&day);
  if (day.failures == 0) Entities(&day);
  if (day.failures == 0) Evening(&day);
  Step("flush, and end the day");
  /* Flushes before the last op list is destroyed and the count returned. */
  Worker_Connection_Alpha_Flush(connection);
  Worker_OpList_Destroy(day.list);
  return day.failures;
}

/* Logging in and connecting, and the program. */
#ifndef EXAMPLE_WORKER_DAY_ONLY
/* A text value of the runtime's details file (one JSON line): the JSON string
 * of `key` with its escapes undone, or the digits of a number. */
static int DetailsValue(const char* details, const char* key, char* out, size_t size) {
  /* The pattern holds "\"key\":", so a key can be at most about 60 characters; "token" gives
     "\"token\":". */
  char pattern[64];
  const char* at;
  size_t n = 0;
  snprintf(pattern, sizeof pattern, "\"%s\":", key);
  /* The first occurrence anywhere in the text is taken. */
  at = strstr(details, pattern);
  if (at == NULL) return 0;
  at += strlen(pattern);
  /* Unquoted value: only leading digits are copied, e.g. "modular_port":7777 gives "7777"; with no
     digit right after the colon it returns 0. */
  if (*at != '"') {
    while (*at >= '0' && *at <= '9' && n + 1 < size) out[n++] = *at++;
    out[n] = '\0';
    return n > 0;
  }
  /* Quoted value: copied up to the closing quote, the end of the text or a full `out`; a longer
     value is cut at size - 1 and still returns 1. */
  for (++at; *at != '\0' && *at != '"' && n + 1 < size; ++at) {
    if (*at == '\\' && at[1] == 'n') {
      out[n++] = '\n';
      ++at;
    } else if (*at == '\\' && at[1] != '\0') {
      out[n++] = *++at;
    } else {
      out[n++] = *at;
    }
  }
  out[n] = '\0';
  /* 1 even for an empty string. */
  return 1;
}

typedef struct LinkType {
  const char* name;
  uint8_t connection_type;
  uint8_t secure;
  /* The key of this link's port in the runtime's details file; read only in "test" mode. */
  const char* port_key; /* of the runtime's details */
} LinkType;

/* Searched by name in DayExample; secure 1 turns on the link's security type. */
static const LinkType kLinkTypes[] = {
    {"modular-tcp", WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP, 0, "modular_port"},
    {"modular-tcp-tls", WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP, 1, "modular_port"},
    {"modular-kcp", WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP, 0, "modular_port"},
    {"modular-kcp-dtls", WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP, 1, "modular_port"},
    {"tcp", WORKER_NETWORK_CONNECTION_TYPE_TCP, 0, "legacy_tcp_port"},
    {"raknet", WORKER_NETWORK_CONNECTION_TYPE_RAKNET, 0, "legacy_raknet_port"},
    {"kcp", WORKER_NETWORK_CONNECTION_TYPE_KCP, 0, "legacy_kcp_insecure_port"},
    {"kcp-dtls", WORKER_NETWORK_CONNECTION_TYPE_KCP, 1, "legacy_kcp_port"},
};

/* user_data is a 256-byte buffer; it stays empty when no token came, which makes LocatorConnect
   stop. */
static void TakeIdentityToken(void* user_data,
                              const Worker_Alpha_PlayerIdentityTokenResponse* response) {
  char* token = (char*)user_data;
  if (response->player_identity_token == NULL) {
    printf("  no player identity token: %u %s\n", (unsigned)response->status.code,
           response->status.detail);
    return;
  }
  printf("  player identity token %s\n", response->player_identity_token);
  /* Copies at most 255 characters and a terminator into the buffer. */
  snprintf(token, 256, "%s", response->player_identity_token);
}

/* Keeps the login token of deployment "day". */
static void TakeLoginToken(void* user_data, const Worker_Alpha_LoginTokensResponse* response) {
  char* token = (char*)user_data;
  uint32_t i;
  if (response->login_token_count == 0) {
    printf("  no login tokens: %u %s\n", (unsigned)response->status.code, response->status.detail);
  }
  for (i = 0; i < response->login_token_count; ++i) {
    const Worker_Alpha_LoginTokenDetails* details = &response->login_tokens[i];
    printf("  login token for deployment %s\n", details->text_2);
    /* With several entries for "day", the last one's text_4 is kept. */
    if (strcmp(details->text_2, "day") == 0) snprintf(token, 256, "%s", details->text_4);
  }
}

/* user_data is an int set to 1 when a deployment named "day" is listed; an error is printed, but
   any entries are still listed. */
static void PrintDeployments(void* user_data, const Worker_DeploymentList* list) {
  int* found = (int*)user_data;
  uint32_t i;
  if (list->error != NULL) printf("  no deployment list: %s\n", list->error);
  for (i = 0; i < list->deployment_count; ++i) {
    const Worker_Deployment* deployment = &list->deployments[i];
    printf("  deployment %s (%s): %u of %u users\n",
           deployment->deployment_name != NULL ? deployment->deployment_name : "(unnamed)",
           deployment->description, (unsigned)deployment->users_logged,
           (unsigned)deployment->users_capacity);
    if (deployment->deployment_name != NULL && strcmp(deployment->deployment_name, "day") == 0) {
      *found = 1;
    }
  }
}

/* The queue positions the locator reported, in order. */
typedef struct QueuePositions {
  /* Room for 8 reports; later ones are printed but not kept. */
  uint32_t positions[8];
  int count;
} QueuePositions;

/* Records each position; returns 0 after an error and 1 otherwise. */
static uint8_t PrintQueueStatus(void* user_data, const Worker_QueueStatus* status) {
  QueuePositions* queue = (QueuePositions*)user_data;
  if (status->error != NULL) {
    printf("  queueing failed: %s\n", status->error);
    return 0;
  }
  printf("  queue position %u\n", (unsigned)status->queue_position);
  if (queue->count < 8) queue->positions[queue->count++] = status->queue_position;
  return 1;
}

/* Development tokens, the deployment list, then the locator's login: NULL
 * future when a step before the connect failed. */
static Worker_ConnectionFuture* LocatorConnect(const char* host, uint16_t port,
                                               Worker_ConnectionParameters* parameters) {
  /* Static: the locator parameters point into these buffers, and they stay valid after
     LocatorConnect returns. */
  static char identity_token[256];
  static char login_token[256];
  Worker_Alpha_PlayerIdentityTokenRequest identity;
  Worker_Alpha_LoginTokensRequest tokens;
  Worker_Alpha_PlayerIdentityTokenResponseFuture* identity_future;
  Worker_Alpha_LoginTokensResponseFuture* tokens_future;
  Worker_LocatorParameters locator_parameters;
  Worker_Locator* locator;
  Worker_DeploymentListFuture* list;
  Worker_ConnectionFuture* future;
  int found = 0;

  Step("a development player identity token for player-7");
  /* Cleared on each call, so a token from the first day cannot pass the checks on the second. */
  identity_token[0] = login_token[0] = '\0';
  memset(&identity, 0, sizeof identity);
  identity.text_1 = "development-auth-token";
  identity.text_2 = "player-7";
  identity.text_4 = "example";
  identity.use_insecure_connection = 1;
  identity_future = Worker_Alpha_CreateDevelopmentPlayerIdentityTokenAsync(host, port, &identity);
  Worker_Alpha_PlayerIdentityTokenResponseFuture_Get(identity_future, NULL, identity_token,
                                                     &TakeIdentityToken);
  Worker_Alpha_PlayerIdentityTokenResponseFuture_Destroy(identity_future);
  /* Still empty means the callback kept no token, so the login is not tried. */
  if (identity_token[0] == '\0') return NULL;

  Step("development login tokens for the player");
  memset(&tokens, 0, sizeof tokens);
  tokens.text_1 = identity_token;
  tokens.text_3 = parameters->worker_type;
  tokens.use_insecure_connection = 1;
  tokens_future = Worker_Alpha_CreateDevelopmentLoginTokensAsync(host, port, &tokens);
  Worker_Alpha_LoginTokensResponseFuture_Get(tokens_future, NULL, login_token, &TakeLoginToken);
  Worker_Alpha_LoginTokensResponseFuture_Destroy(tokens_future);
  if (login_token[0] == '\0') return NULL;

  Step("the project's deployments, listed with the login token");
  memset(&locator_parameters, 0, sizeof locator_parameters);
  locator_parameters.project_name = "day-project";
  locator_parameters.credentials_type = WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS;
  locator_parameters.login_token.token = login_token;
  locator_parameters.use_insecure_connection = 1;
  locator = Worker_Locator_Create(host, port, &locator_parameters);
  list = Worker_Locator_GetDeploymentListAsync(locator);
  /* found is passed as user_data and set by PrintDeployments. */
  Worker_DeploymentListFuture_Get(list, NULL, &found, &PrintDeployments);
  Worker_DeploymentListFuture_Destroy(list);
  Worker_Locator_Destroy(locator);
  if (!found) {
    printf("  deployment day is not listed\n");
    return NULL;
  }

  Step("log in through the locator as the player and connect");
  /* Reuses the same parameters with the credentials switched; project name and insecure connection
     carry over from the listing. */
  locator_parameters.credentials_type = WORKER_LOCATOR_PLAYER_IDENTITY_CREDENTIALS;
  locator_parameters.player_identity.player_identity_token = identity_token;
  locator_parameters.player_identity.login_token = login_token;
  locator = Worker_Locator_Create(host, port, &locator_parameters);
  future = Worker_Locator_ConnectAsync(locator, parameters);
  /* The future keeps what it needs of the locator. */
  Worker_Locator_Destroy(locator);
  return future;
}

/* The connection, or NULL when the arguments do not fit, a step before the connect failed, or the
   queue's positions differ from the locator's script; argv is shifted, so argv[1] is the mode,
   argv[2] TYPE, argv[3] host or file and argv[4] the port. */
static Worker_Connection* Connect(int argc, char** argv, const LinkType* link,
                                  Worker_ConnectionParameters* parameters) {
  Worker_ConnectionFuture* future;
  Worker_Connection* connection;
  QueuePositions queue;
  int i;
  memset(&queue, 0, sizeof queue);
  if (strcmp(argv[1], "receptionist") == 0 && argc >= 5) {
    Step("log in through the receptionist and connect");
    /* atoi of a port that is not a number gives 0. */
    future = Worker_ConnectAsync(argv[3], (uint16_t)atoi(argv[4]), "example-worker", parameters);
  } else if (strcmp(argv[1], "locator") == 0 && argc >= 5) {
    future = LocatorConnect(argv[3], (uint16_t)atoi(argv[4]), parameters);
    if (future == NULL) return NULL;
  } else if (strcmp(argv[1], "queue") == 0 && argc >= 5) {
    Worker_LocatorParameters locator_parameters;
    Worker_Locator* locator;
    Step("queue for deployment day, then log in through the locator and connect");
    memset(&locator_parameters, 0, sizeof locator_parameters);
    locator_parameters.project_name = "day-project";
    locator_parameters.credentials_type = WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS;
    locator_parameters.login_token.token = "day-login-token";
    locator_parameters.use_insecure_connection = 1;
    locator = Worker_Locator_Create(argv[3], (uint16_t)atoi(argv[4]), &locator_parameters);
    future = Worker_Locator_ConnectAndQueueAsync(locator, "day", parameters, &queue,
                                                 &PrintQueueStatus);
    Worker_Locator_Destroy(locator);
  } else if (strcmp(argv[1], "test") == 0 && argc >= 4) {
    /* Static, to keep these large buffers off the stack. */
    static char details[16384];
    static char token[256];
    static char certificate[8192];
    static char port[16];
    FILE* file = fopen(argv[3], "r");
    /* A file that cannot be opened leaves details empty, so DetailsValue fails and the day ends
       with 1. */
    size_t length = file != NULL ? fread(details, 1, sizeof details - 1, file) : 0;
    if (file != NULL) fclose(file);
    /* At most sizeof details - 1 bytes were read, so the terminator always fits. */
    details[length] = '\0';
    if (!DetailsValue(details, "token", token, sizeof token) ||
        !DetailsValue(details, "certificate", certificate, sizeof certificate) ||
        !DetailsValue(details, link->port_key, port, sizeof port)) {
      printf("cannot read the runtime's details from %s\n", argv[3]);
      return NULL;
    }
    Step("connect directly, without logging in");
    future = Worker_Test_ConnectDirectAsync("127.0.0.1", (uint16_t)atoi(port), token,
                                            (const uint8_t*)certificate, strlen(certificate),
                                            parameters);
  } else {
    printf("usage: example_worker day receptionist|locator|queue TYPE HOST LOGIN_PORT\n"
           "       example_worker day test TYPE RUNTIME_DETAILS_FILE\n");
    return NULL;
  }
  /* The connection is returned whether or not it succeeded; ExampleWorker_LiveTheDay checks its
     status. */
  connection = Worker_ConnectionFuture_Get(future, NULL);
  Worker_ConnectionFuture_Destroy(future);
  /* Positions 2 then 1; once admitted, the locator reports position 0. */
  for (i = 2; i < queue.count && queue.positions[i] == 0; ++i) {
  }
  /* Needs 2 then 1 and only zeros after: the empty loop above moves i past the zeros from index 2,
     so i < count means a nonzero came later. 2,1,0,0 stops at i = 4 = count and passes; 2,1,3
     stops at i = 2 and fails. */
  if (strcmp(argv[1], "queue") == 0 &&
      (queue.count < 2 || queue.positions[0] != 2 || queue.positions[1] != 1 || i < queue.count)) {
    printf("  the locator's script says queue positions 2 then 1\n");
    /* Destroyed here because the caller gets NULL and has nothing to destroy. */
    Worker_Connection_Destroy(connection);
    return NULL;
  }
  return connection;
}

/* argv[0] must be "day" and argv[2] a name in kLinkTypes; returns the day's failures, or 1 when
   the arguments or the connection fail. */
static int DayExample(int argc, char** argv) {
  Worker_ConnectionParameters parameters;
  Worker_Connection* connection;
  const LinkType* link = NULL;
  int failures;
  size_t i;

  if (argc < 3 || strcmp(argv[0], "day") != 0) {
    printf("usage: example_worker day receptionist|test TYPE ...\n");
    return 1;
  }
  for (i = 0; i < sizeof kLinkTypes / sizeof kLinkTypes[0]; ++i) {
    /* No break: the last matching name wins, though the names in the table are distinct. */
    if (strcmp(argv[2], kLinkTypes[i].name) == 0) link = &kLinkTypes[i];
  }
  if (link == NULL) {
    printf("unknown connection type %s\n", argv[2]);
    return 1;
  }
  ExampleWorker_DayParameters(&parameters, link->connection_type, link->secure);

  printf("the worker's day over %s\n", link->name);
  connection = Connect(argc, argv, link, &parameters);
  if (connection == NULL) return 1;
  failures = ExampleWorker_LiveTheDay(connection);
  /* The connection is destroyed after the day, whatever its outcome. */
  Worker_Connection_Destroy(connection);
  printf(failures == 0 ? "the day went as the runtime's script says\n"
                       : "the day differed from the runtime's script\n");
  return failures;
}

int main(int argc, char** argv) {
  static AllocationCounter counter;
  uint32_t version;
  int failures = 0;

  /* Installed before any other library call, so every allocation the library makes passes through
     the counter. */
  Worker_Alpha_SetAllocator(&CountingAllocate, &CountingDeallocate, &counter);

  version = Worker_ApiVersion();
  /* The version packs major, minor and patch into bytes: 0x0e0102 prints as 14.1.2. */
  printf("worker SDK %s (0x%06x: %u.%u.%u)\n", Worker_ApiVersionStr(), (unsigned)version,
         (unsigned)(version >> 16), (unsigned)((version >> 8) & 0xff), (unsigned)(version & 0xff));

  failures += SerializeExample();
  failures += UpdateExample();
  /* With a day, blocks the library keeps for the whole process stay live, so the check becomes
     that a second day leaves no more than the first. */
  if (argc > 1) {
    /* The first day also fills the tables the library keeps for the whole
     * process (the TLS library's, the registry of loggers, the erasure-code
     * tables): they are made through the hook on first use. A second day
     * must then give back every block it takes. */
    size_t after_first_day;
    failures += DayExample(argc - 1, argv + 1);
    /* (size_t)-1 is never reached, so this waits until the count has stopped changing for 200 ms,
       or 2 s in all. */
    after_first_day = SettledLiveBlocks(&counter, (size_t)-1);
    printf("blocks the library keeps for the process after the first day: %zu\n",
           after_first_day);
    failures += DayExample(argc - 1, argv + 1);
    /* Only growth counts as a failure; fewer blocks than after the first day pass. */
    if (SettledLiveBlocks(&counter, after_first_day) > after_first_day) {
      /* Reads the count again, so the number printed may differ slightly from the settled value
         compared above. */
      printf("the second day left %zu blocks behind\n",
             LiveBlocks(&counter) - after_first_day);
      failures++;
    }
    printf("allocations through the hook: %zu\n", counter.total_blocks);
    return failures == 0 ? 0 : 1;
  }

  printf("allocations through the hook: %zu, still live: %zu blocks, %zu bytes\n",
         counter.total_blocks, LiveBlocks(&counter), counter.live_bytes);
  /* Without a day, every block must have been returned and no example may have failed. */
  return failures == 0 && LiveBlocks(&counter) == 0 ? 0 : 1;
}
#endif /* EXAMPLE_WORKER_DAY_ONLY */
