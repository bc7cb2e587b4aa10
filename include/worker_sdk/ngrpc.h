/* The Ngrpc_* family: a minimal gRPC client for unary calls. Compiles as C99
 * and as C++.
 *
 * A caller creates a channel to one host and port (plain TCP, or TLS with the
 * root certificates it supplies), makes calls on method paths, sends one
 * request message per call, receives one response, finishes the call to learn
 * its status, and destroys calls and the channel. Message bodies are opaque
 * bytes. Everything runs on the caller's thread; a channel and its calls are
 * used by one thread at a time. Arguments are not checked: every handle passed
 * must be live, and only Ngrpc_Destroy accepts NULL. */
#ifndef WORKER_SDK_NGRPC_H
#define WORKER_SDK_NGRPC_H

#include "worker_sdk/common.h"

WORKER_EXTERN_C_BEGIN

/* The gRPC status codes 0 to 16, and 100 for misuse of a call detected by the
 * client (a second request on one call, a reserved metadata name). */
typedef int32_t Ngrpc_StatusCode;

typedef struct Ngrpc_Channel Ngrpc_Channel;
typedef struct Ngrpc_Call Ngrpc_Call;

/* PEM texts of the certificates trusted as roots; copied by Ngrpc_Create. */
typedef struct Ngrpc_RootCertificates {
  uint32_t certificate_count;
  const char* const* certificates;
} Ngrpc_RootCertificates;

typedef struct Ngrpc_ChannelParameters {
  /* Limit of resolution, connection and handshake together; 0: no limit
   * (clamped to 7 days like every duration). */
  uint64_t connect_timeout_millis;
  /* Non-zero: TLS 1.2 or 1.3 with root_certificates, which must be non-NULL. */
  uint8_t use_tls;
  const Ngrpc_RootCertificates* root_certificates;
} Ngrpc_ChannelParameters;

typedef struct Ngrpc_MetadataEntry {
  const char* key;
  const char* value;
} Ngrpc_MetadataEntry;

typedef struct Ngrpc_CallParameters {
  /* The call's deadline counted from Ngrpc_MakeCall; 0: none. */
  uint64_t timeout_millis;
  uint32_t metadata_count;
  /* metadata_count entries, sent in ascending key order (equal keys in the
   * order given); not read when the count is 0. */
  const Ngrpc_MetadataEntry* metadata;
} Ngrpc_CallParameters;

/* message is never NULL; it belongs to the object the status was read from. */
typedef struct Ngrpc_Status {
  Ngrpc_StatusCode code;
  const char* message;
} Ngrpc_Status;

typedef struct Ngrpc_Message {
  const uint8_t* data;
  uint32_t size;
} Ngrpc_Message;

/* Connects (blocking) and returns a channel, never NULL; Ngrpc_GetStatus
 * tells whether the connection succeeded. */
WORKER_API Ngrpc_Channel* Ngrpc_Create(const char* host, uint16_t port,
                                       const Ngrpc_ChannelParameters* parameters);
/* The creation status; its message lives until Ngrpc_Destroy. */
WORKER_API Ngrpc_Status Ngrpc_GetStatus(const Ngrpc_Channel* channel);
/* Reserves a call on method (e.g. "/package.Service/Method") and starts its
 * deadline; sends nothing. Only on a channel whose status code is 0. */
WORKER_API Ngrpc_Call* Ngrpc_MakeCall(Ngrpc_Channel* channel, const char* method,
                                      const Ngrpc_CallParameters* parameters);
/* Sends the one request of the call; 1 when it went out, 0 when the call
 * failed (Ngrpc_FinishCall says why). */
WORKER_API uint8_t Ngrpc_Send(Ngrpc_Call* call, const uint8_t* data, uint32_t size);
/* Waits for the call to finish. On status 0 returns the response (data
 * non-NULL, size possibly 0), valid until the next Ngrpc_Receive,
 * Ngrpc_FinishCall or Ngrpc_DestroyCall on the call or Ngrpc_Destroy of its
 * channel; otherwise, and on every later call, data NULL and size 0. */
WORKER_API Ngrpc_Message Ngrpc_Receive(Ngrpc_Call* call);
/* The call's final status, cancelling it locally (1, "client terminated call
 * early") if it has not finished. The message lives until the next
 * Ngrpc_FinishCall or Ngrpc_DestroyCall on the call. */
WORKER_API Ngrpc_Status Ngrpc_FinishCall(Ngrpc_Call* call);
/* Removes the call from its channel; nothing is sent to the server. */
WORKER_API void Ngrpc_DestroyCall(Ngrpc_Call* call);
/* Destroys the channel's remaining calls, then the channel. NULL is ignored. */
WORKER_API void Ngrpc_Destroy(Ngrpc_Channel* channel);
/* The status code's name, or "(UNKNOWN NGRPC STATUS CODE)"; static text. */
WORKER_API const char* Ngrpc_StatusCodeToString(Ngrpc_StatusCode code);
/* The built-in root certificate as static PEM text, for
 * Ngrpc_RootCertificates; never freed by the caller. */
WORKER_API const char* Ngrpc_GetSolvenmarkRootCertificate(void);

WORKER_EXTERN_C_END

#endif /* WORKER_SDK_NGRPC_H */
