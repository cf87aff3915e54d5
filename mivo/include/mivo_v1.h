/* The C interface of the mivo_v1 library: 32 exported functions, their status
 * codes, the change kinds and the four records the host fills or reads. Plain
 * C11 that also compiles as C++; only fixed-width types cross the boundary, and
 * every record's layout is part of the interface (asserted below).
 *
 * Threads: every export may be called from any thread, concurrently, also on
 * the same handle; the library serialises what needs it. A host may return
 * from main (or call exit) while a handle is still live: the library's worker
 * is left running until the process ends and nothing is torn down under it.
 *
 * The host's duties:
 * - Callbacks (onChange, send) never throw a C++ exception and never longjmp
 *   out of the library.
 * - onChange returns promptly and never waits on a thread that may be inside
 *   mivo_shutdown: shutdown waits for a running onChange to return.
 * - A transport's userData lives as long as the process: after a mivo_shutdown
 *   that returned 6 (timeout), a send already under way may still finish.
 * - Calls into the library from inside onChange or send, on the callback's
 *   thread, are refused with 13 (reentrant); other threads are served normally.
 * - Every result text is freed with mivo_string_free, also after shutdown.
 */
#ifndef MIVO_V1_H
#define MIVO_V1_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes returned by every export but mivo_abi_version and mivo_string_free. */
enum {
  MIVO_OK = 0,
  MIVO_INVALID_ARGUMENT = 1,
  MIVO_NOT_READY = 2,
  MIVO_MODULE_DISABLED = 3,
  MIVO_LOCKED = 4,
  MIVO_QUEUE_FULL = 5,
  MIVO_TIMEOUT = 6,
  MIVO_SHUTDOWN = 7,
  MIVO_STORAGE = 8,
  MIVO_KEY = 9,
  MIVO_NEWER_SCHEMA = 10,
  MIVO_NETWORK = 11,
  MIVO_SERVER = 12,
  MIVO_REENTRANT = 13,
  MIVO_INTERNAL = 14,
  MIVO_UNSAFE_DATA_DIRECTORY = 15,
  MIVO_NOT_FOUND = 16
};

/* ChangeKind: which published view changed, as onChange reports it. */
enum {
  MIVO_CHANGE_STARTUP_STATE = 1,
  MIVO_CHANGE_REFERRAL_STATUS = 2,
  MIVO_CHANGE_SAFE_ROUTES = 4,
  MIVO_CHANGE_ATTRIBUTION_TOUCH = 5
};

/* cOptions.flags bit 0: plain HTTP to 127.0.0.1 or [::1] (development only). */
#define MIVO_FLAG_ALLOW_INSECURE_LOOPBACK 1u

/* Results of cTransport.send. */
enum {
  MIVO_SEND_COMPLETE = 0,
  MIVO_SEND_FAILED = 1,
  MIVO_SEND_TIMED_OUT = 2,
  MIVO_SEND_TOO_LARGE = 3
};

/* Installer hand-off sources of the claim exports. */
enum {
  MIVO_SOURCE_INSTALLER_FILENAME = 1,
  MIVO_SOURCE_MARK_OF_THE_WEB = 2,
  MIVO_SOURCE_LAUNCH_ARGUMENT = 3,
  MIVO_SOURCE_SIGNATURE_TAG = 4
};

/* A started runtime; 0 is never a handle. */
typedef uintptr_t mivo_handle;

/* Called on the library's worker thread; the result is ignored. */
typedef int32_t (*mivo_on_change)(void* userData, uint32_t kind);

/* Start options, 88 bytes. Texts are NUL-terminated UTF-8, borrowed for the call. */
typedef struct cOptions {
  uint32_t structSize;                /* 0: exactly sizeof(cOptions) = 88 */
  uint32_t flags;                     /* 4: 0 or MIVO_FLAG_ALLOW_INSECURE_LOOPBACK */
  uint32_t environment;               /* 8: 1 development, 2 staging, 3 production */
  uint32_t keyScope;                  /* 12: 1 user, 2 machine */
  const char* serverOrigin;           /* 16 */
  const char* appKey;                 /* 24 */
  const char* appID;                  /* 32 */
  const char* appVersion;             /* 40 */
  const char* dataDir;                /* 48 */
  const char* startupEvidenceJSON;    /* 56: optional */
  const char* initialCustomerUserID;  /* 64: optional */
  mivo_on_change onChange;            /* 72: optional */
  void* userData;                     /* 80: handed back to onChange */
} cOptions;

/* One HTTP request as the library hands it to send, 56 bytes; valid during the call. */
typedef struct cTransportRequest {
  uint32_t structSize;          /* 0: 56 */
  uint32_t timeoutMS;           /* 4: whole exchange */
  uint32_t connectTimeoutMS;    /* 8 */
  uint32_t readWriteTimeoutMS;  /* 12: each read or write */
  const char* method;           /* 16: "GET" or "POST" */
  const char* url;              /* 24 */
  const char* headers;          /* 32: "Name: value\r\n" lines; "" when none */
  const uint8_t* body;          /* 40: NULL when empty */
  uint64_t bodySize;            /* 48 */
} cTransportRequest;

/* The response buffers the library prepares and the host fills, 64 bytes. */
typedef struct cTransportResponse {
  uint32_t structSize;        /* 0: 64 */
  uint32_t status;            /* 4: HTTP status, set by the host */
  uint32_t interfaceIndex;    /* 8: 0 when unknown */
  uint32_t reserved;          /* 12: padding */
  uint8_t* headers;           /* 16: zero-filled buffer for "Name: value\r\n" lines */
  uint64_t headersCapacity;   /* 24: 65,536 */
  uint64_t headersSize;       /* 32: bytes written by the host */
  uint8_t* body;              /* 40: zero-filled buffer */
  uint64_t bodyCapacity;      /* 48: 1,048,576 */
  uint64_t bodySize;          /* 56: bytes written by the host */
} cTransportResponse;

typedef int32_t (*mivo_send)(void* userData, const cTransportRequest* request,
                             cTransportResponse* response);

/* The host's HTTP transport, 24 bytes, read once by mivo_start_with_transport. */
typedef struct cTransport {
  uint32_t structSize;  /* 0: 24 */
  uint32_t reserved;    /* 4: padding */
  void* userData;       /* 8: first argument of send */
  mivo_send send;       /* 16: required */
} cTransport;

#if defined(__cplusplus)
#define MIVO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define MIVO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

MIVO_STATIC_ASSERT(sizeof(cOptions) == 88, "cOptions is 88 bytes");
MIVO_STATIC_ASSERT(offsetof(cOptions, structSize) == 0, "cOptions.structSize");
MIVO_STATIC_ASSERT(offsetof(cOptions, flags) == 4, "cOptions.flags");
MIVO_STATIC_ASSERT(offsetof(cOptions, environment) == 8, "cOptions.environment");
MIVO_STATIC_ASSERT(offsetof(cOptions, keyScope) == 12, "cOptions.keyScope");
MIVO_STATIC_ASSERT(offsetof(cOptions, serverOrigin) == 16, "cOptions.serverOrigin");
MIVO_STATIC_ASSERT(offsetof(cOptions, appKey) == 24, "cOptions.appKey");
MIVO_STATIC_ASSERT(offsetof(cOptions, appID) == 32, "cOptions.appID");
MIVO_STATIC_ASSERT(offsetof(cOptions, appVersion) == 40, "cOptions.appVersion");
MIVO_STATIC_ASSERT(offsetof(cOptions, dataDir) == 48, "cOptions.dataDir");
MIVO_STATIC_ASSERT(offsetof(cOptions, startupEvidenceJSON) == 56, "cOptions.startupEvidenceJSON");
MIVO_STATIC_ASSERT(offsetof(cOptions, initialCustomerUserID) == 64, "cOptions.initialCustomerUserID");
MIVO_STATIC_ASSERT(offsetof(cOptions, onChange) == 72, "cOptions.onChange");
MIVO_STATIC_ASSERT(offsetof(cOptions, userData) == 80, "cOptions.userData");

MIVO_STATIC_ASSERT(sizeof(cTransport) == 24, "cTransport is 24 bytes");
MIVO_STATIC_ASSERT(offsetof(cTransport, structSize) == 0, "cTransport.structSize");
MIVO_STATIC_ASSERT(offsetof(cTransport, userData) == 8, "cTransport.userData");
MIVO_STATIC_ASSERT(offsetof(cTransport, send) == 16, "cTransport.send");

MIVO_STATIC_ASSERT(sizeof(cTransportRequest) == 56, "cTransportRequest is 56 bytes");
MIVO_STATIC_ASSERT(offsetof(cTransportRequest, structSize) == 0, "cTransportRequest.structSize");
MIVO_STATIC_ASSERT(offsetof(cTransportRequest, timeoutMS) == 4, "cTransportRequest.timeoutMS");
MIVO_STATIC_ASSERT(offsetof(cTransportRequest, connectTimeoutMS) == 8, "cTransportRequest.connectTimeoutMS");
MIVO_STATIC_ASSERT(offsetof(cTransportRequest, readWriteTimeoutMS) == 12, "cTransportRequest.readWriteTimeoutMS");
MIVO_STATIC_ASSERT(offsetof(cTransportRequest, method) == 16, "cTransportRequest.method");
MIVO_STATIC_ASSERT(offsetof(cTransportRequest, url) == 24, "cTransportRequest.url");
MIVO_STATIC_ASSERT(offsetof(cTransportRequest, headers) == 32, "cTransportRequest.headers");
MIVO_STATIC_ASSERT(offsetof(cTransportRequest, body) == 40, "cTransportRequest.body");
MIVO_STATIC_ASSERT(offsetof(cTransportRequest, bodySize) == 48, "cTransportRequest.bodySize");

MIVO_STATIC_ASSERT(sizeof(cTransportResponse) == 64, "cTransportResponse is 64 bytes");
MIVO_STATIC_ASSERT(offsetof(cTransportResponse, structSize) == 0, "cTransportResponse.structSize");
MIVO_STATIC_ASSERT(offsetof(cTransportResponse, status) == 4, "cTransportResponse.status");
MIVO_STATIC_ASSERT(offsetof(cTransportResponse, interfaceIndex) == 8, "cTransportResponse.interfaceIndex");
MIVO_STATIC_ASSERT(offsetof(cTransportResponse, headers) == 16, "cTransportResponse.headers");
MIVO_STATIC_ASSERT(offsetof(cTransportResponse, headersCapacity) == 24, "cTransportResponse.headersCapacity");
MIVO_STATIC_ASSERT(offsetof(cTransportResponse, headersSize) == 32, "cTransportResponse.headersSize");
MIVO_STATIC_ASSERT(offsetof(cTransportResponse, body) == 40, "cTransportResponse.body");
MIVO_STATIC_ASSERT(offsetof(cTransportResponse, bodyCapacity) == 48, "cTransportResponse.bodyCapacity");
MIVO_STATIC_ASSERT(offsetof(cTransportResponse, bodySize) == 56, "cTransportResponse.bodySize");

/* Exports without a handle. */
uint32_t mivo_abi_version(void);
int32_t mivo_sdk_version(char** out);
int32_t mivo_installer_token_from_file(const char* installerPath, char** out);
void mivo_string_free(char* text);
int32_t mivo_start(const cOptions* options, mivo_handle* outHandle);
int32_t mivo_start_with_transport(const cOptions* options, const cTransport* transport,
                                  mivo_handle* outHandle);
int32_t mivo_shutdown(mivo_handle handle, uint32_t timeoutMS);

/* Exports on a handle. */
int32_t mivo_app_foreground(mivo_handle handle);
int32_t mivo_app_background(mivo_handle handle);
int32_t mivo_request_delivery(mivo_handle handle);
int32_t mivo_clear_customer_user_id(mivo_handle handle);
int32_t mivo_set_customer_user_id(mivo_handle handle, const char* customerUserID);
int32_t mivo_track(mivo_handle handle, const char* name, const char* propertiesJSON);
int32_t mivo_mark_activity(mivo_handle handle, const char* name, const char* propertiesJSON);
int32_t mivo_handle_incoming_link(mivo_handle handle, const char* link);
int32_t mivo_handle_incoming_link_and_wait(mivo_handle handle, const char* link, uint32_t timeoutMS);
int32_t mivo_redeem_referral_code(mivo_handle handle, const char* code);
int32_t mivo_redeem_referral_code_and_wait(mivo_handle handle, const char* code, uint32_t timeoutMS);
int32_t mivo_claim_installer_token(mivo_handle handle, const char* token, uint32_t source);
int32_t mivo_claim_installer_token_and_wait(mivo_handle handle, const char* token, uint32_t source,
                                            uint32_t timeoutMS);
int32_t mivo_continue_without_referral_code(mivo_handle handle);
int32_t mivo_continue_without_referral_code_and_wait(mivo_handle handle, uint32_t timeoutMS);
int32_t mivo_reset_local_state(mivo_handle handle);
int32_t mivo_reset_local_state_and_wait(mivo_handle handle, uint32_t timeoutMS);
int32_t mivo_acknowledge_safe_route(mivo_handle handle, const char* deliveryID);
int32_t mivo_get_startup_state(mivo_handle handle, char** out);
int32_t mivo_get_attribution_touch(mivo_handle handle, char** out);
int32_t mivo_get_safe_routes(mivo_handle handle, char** out);
int32_t mivo_get_referral_status(mivo_handle handle, char** out);
int32_t mivo_get_share_assets(mivo_handle handle, const char* campaignID, char** out);
int32_t mivo_privacy_support_code(mivo_handle handle, char** out);
int32_t mivo_diagnostic_snapshot(mivo_handle handle, char** out);

#ifdef __cplusplus
}
#endif

#endif /* MIVO_V1_H */
