// The Worker_Snapshot* functions: argument checks and handle conversion over
// the stream objects.

#include "snapshot/snapshot_stream.h"
#include "worker_sdk/worker.h"

using snapshot::SnapshotInputStream;
using snapshot::SnapshotOutputStream;

namespace {

// Stream handles are the stream objects themselves, cast in both directions; Create's release()
// and these casts must agree on the pointer.
SnapshotInputStream* Input(Worker_SnapshotInputStream* stream) {
  return reinterpret_cast<SnapshotInputStream*>(stream);
}
SnapshotOutputStream* Output(Worker_SnapshotOutputStream* stream) {
  return reinterpret_cast<SnapshotOutputStream*>(stream);
}

// A missing record reads as one of no vtables and no valid type.
Worker_SnapshotParameters ParametersOrNone(const Worker_SnapshotParameters* parameters) {
  // The caller's struct is returned by value, so the stream never keeps the caller's pointer.
  if (parameters != nullptr) return *parameters;
  Worker_SnapshotParameters none{};
  none.snapshot_type = 0xFF;
  return none;
}

}  // namespace

// A null filename becomes an empty string, so Create never sees a null pointer. release() passes
// ownership to the caller until Destroy takes it back.
WORKER_API Worker_SnapshotInputStream* Worker_SnapshotInputStream_Create(
    const char* filename, const Worker_SnapshotParameters* parameters) {
  return reinterpret_cast<Worker_SnapshotInputStream*>(
      SnapshotInputStream::Create(filename != nullptr ? filename : "", ParametersOrNone(parameters))
          .release());
}

WORKER_API void Worker_SnapshotInputStream_Destroy(Worker_SnapshotInputStream* input_stream) {
  // The UniquePtr takes ownership of the stream and frees it when the function returns.
  usl::UniquePtr<SnapshotInputStream> owned(Input(input_stream));
}

WORKER_API Worker_SnapshotState Worker_SnapshotInputStream_GetState(
    Worker_SnapshotInputStream* input_stream) {
  return Input(input_stream)->GetState();
}

WORKER_API uint8_t Worker_SnapshotInputStream_HasNext(Worker_SnapshotInputStream* input_stream) {
  // The bool becomes 0 or 1 for the C return type.
  return Input(input_stream)->HasNext() ? 1 : 0;
}

WORKER_API const Worker_Entity* Worker_SnapshotInputStream_ReadEntity(
    Worker_SnapshotInputStream* input_stream) {
  return Input(input_stream)->ReadEntity();
}

WORKER_API Worker_SnapshotOutputStream* Worker_SnapshotOutputStream_Create(
    const char* filename, const Worker_SnapshotParameters* parameters) {
  return reinterpret_cast<Worker_SnapshotOutputStream*>(
      SnapshotOutputStream::Create(filename != nullptr ? filename : "",
                                   ParametersOrNone(parameters))
          .release());
}

WORKER_API void Worker_SnapshotOutputStream_Destroy(Worker_SnapshotOutputStream* output_stream) {
  // A null handle does nothing. Otherwise ownership goes to SnapshotOutputStream::Destroy instead
  // of being freed here, unlike the input stream.
  if (output_stream == nullptr) return;
  SnapshotOutputStream::Destroy(usl::UniquePtr<SnapshotOutputStream>(Output(output_stream)));
}

WORKER_API const char* Worker_SnapshotOutputStream_GetLastWarning(
    Worker_SnapshotOutputStream* output_stream) {
  return Output(output_stream)->GetLastWarning();
}

WORKER_API Worker_SnapshotState Worker_SnapshotOutputStream_GetState(
    Worker_SnapshotOutputStream* output_stream) {
  return Output(output_stream)->GetState();
}

WORKER_API void Worker_SnapshotOutputStream_WriteEntity(Worker_SnapshotOutputStream* output_stream,
                                                        const Worker_Entity* entity) {
  if (entity == nullptr) return;
  // A null entity is ignored. Otherwise the entity is passed on by reference.
  Output(output_stream)->WriteEntity(*entity);
}
