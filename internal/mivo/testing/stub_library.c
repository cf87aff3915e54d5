/* A stand-in for libmivo_v1.so that the binding's tests load. Built several
 * times from this one source: a chosen export hidden by a version script, a
 * different interface version, and canned results that the test sets through
 * stub_set_result. Every mivo_string_free is counted. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "mivo_v1.h"
#include "stub_library.h"

#ifndef STUB_ABI
/* The build can define this beforehand, which is how one source yields libraries reporting
   different interface versions. */
#define STUB_ABI 1
#endif

/* This one status answers the text getters, the handle calls and mivo_shutdown. mivo_start ignores
   it, and mivo_start_with_transport answers from g_start_status instead, so a test can let the
   start succeed and later calls fail. */
static int32_t g_status;
/* Only the pointer is kept, so the caller's string must stay valid for as long as calls may read
   it. */
static const char* g_text;
static int g_frees;
static int g_calls;

void stub_set_result(int32_t status, const char* text) {
  g_status = status;
  g_text = text;
}
int stub_free_count(void) { return g_frees; }
int stub_call_count(void) { return g_calls; }

/* Shared by the exports that return text. On a status other than MIVO_OK, *out is left untouched.
   On success the caller receives a fresh heap copy to release with mivo_string_free, or NULL when
   no text was set. */
static int32_t give(char** out) {
  ++g_calls;
  if (g_status != MIVO_OK) return g_status;
  if (g_text == NULL) {
    *out = NULL;
  } else {
    /* The extra byte carries the terminator: "abc" gives n = 4, and the memcpy below copies the
       closing zero too. */
    size_t n = strlen(g_text) + 1;
    *out = malloc(n);
    if (*out == NULL) return MIVO_INTERNAL;
    memcpy(*out, g_text, n);
  }
  return MIVO_OK;
}

uint32_t mivo_abi_version(void) { return STUB_ABI; }
int32_t mivo_sdk_version(char** out) { return give(out); }
int32_t mivo_installer_token_from_file(const char* installerPath, char** out) {
  (void)installerPath;
  return give(out);
}
void mivo_string_free(char* text) {
  /* Counted before the free, so a call with NULL counts as well. */
  ++g_frees;
  free(text);
}
static int32_t g_start_status;
static stub_record g_record;
static uint32_t g_kinds[STUB_MAX_KINDS];
static int g_kind_count;
static int g_has_request;
/* The request and its texts live in static storage because the worker reads them after stub_script
   has returned and the caller's own may be gone. */
static cTransportRequest g_request;
static char g_request_texts[3][STUB_TEXT_MAX];
static uint8_t g_request_body[STUB_BODY_MAX];
static uint64_t g_headers_capacity, g_body_capacity;
static stub_sent g_sent;
static pthread_t g_worker;
static int g_worker_running;
/* Handles count up from 1 across both start functions: the first successful start gives 1, the
   next 2. */
static mivo_handle g_next_handle = 1;

void stub_set_start_status(int32_t status) { g_start_status = status; }
const stub_record* stub_recorded(void) { return &g_record; }

/* NULL and "" both end up as an empty string here, so callers that must tell them apart note the
   NULL separately. */
static void copy_text(char* dst, const char* src) {
  if (src == NULL) {
    dst[0] = 0;
    return;
  }
  strncpy(dst, src, STUB_TEXT_MAX - 1);
  /* strncpy writes no terminator when the source fills the length it is given, so the last byte is
     set by hand. A text of 2000 characters is cut to 1023. */
  dst[STUB_TEXT_MAX - 1] = 0;
}

/* Kinds, then one request, handed to the host after the next start. */
void stub_script(const uint32_t* kinds, int count, const cTransportRequest* request, uint64_t headers_capacity,
                 uint64_t body_capacity) {
  /* Kinds beyond the array are dropped: a count of 20 keeps the first 16. */
  g_kind_count = count > STUB_MAX_KINDS ? STUB_MAX_KINDS : count;
  if (g_kind_count > 0) memcpy(g_kinds, kinds, sizeof(uint32_t) * (size_t)g_kind_count);
  g_has_request = request != NULL;
  if (request != NULL) {
    /* The struct copy brings over the plain numbers and, for now, the caller's pointers. The lines
       below then point the texts at the static copies. */
    g_request = *request;
    const char* texts[3] = {request->method, request->url, request->headers};
    for (int i = 0; i < 3; ++i) copy_text(g_request_texts[i], texts[i]);
    /* A NULL text stays NULL instead of becoming "", so the host's handling of a missing field can
       be tested. */
    g_request.method = request->method ? g_request_texts[0] : NULL;
    g_request.url = request->url ? g_request_texts[1] : NULL;
    g_request.headers = request->headers ? g_request_texts[2] : NULL;
    if (request->body != NULL && request->bodySize <= STUB_BODY_MAX) {
      memcpy(g_request_body, request->body, (size_t)request->bodySize);
      g_request.body = g_request_body;
    }
  }
  /* send_once offers arrays of STUB_BODY_MAX bytes, so a larger capacity would invite the host to
     write past them: 5000 becomes 4096. Smaller values pass unchanged, which lets a test provoke
     an answer that does not fit. */
  g_headers_capacity = headers_capacity > STUB_BODY_MAX ? STUB_BODY_MAX : headers_capacity;
  g_body_capacity = body_capacity > STUB_BODY_MAX ? STUB_BODY_MAX : body_capacity;
}

/* Calls the host's send with the callback and user data of the last recorded start, so a start
   with a transport must come first. The outcome stays in g_sent until the next send overwrites it. */
static int32_t send_once(void) {
  /* Clearing first keeps an earlier answer's bytes, sizes and status from passing for this one's. */
  memset(&g_sent, 0, sizeof g_sent);
  g_sent.response.structSize = sizeof(cTransportResponse);
  g_sent.response.headers = g_sent.headers;
  g_sent.response.headersCapacity = g_headers_capacity;
  g_sent.response.body = g_sent.body;
  g_sent.response.bodyCapacity = g_body_capacity;
  g_sent.result = g_record.send(g_record.transportUserData, &g_request, &g_sent.response);
  return g_sent.result;
}

/* Runs on its own thread: the change kinds in their scripted order, then the request, if there is
   one. */
static void* worker(void* arg) {
  (void)arg;
  for (int i = 0; i < g_kind_count; ++i) {
    if (g_record.onChange != NULL) g_record.onChange(g_record.changeUserData, g_kinds[i]);
  }
  if (g_has_request) send_once();
  return NULL;
}

/* Waits for the scripted calls of the last start; what the send answered. */
const stub_sent* stub_wait_script(void) {
  if (g_worker_running) {
    /* The join makes the worker's writes to g_sent visible to the caller. A thread may be joined
       only once, so the flag is cleared, and a repeated call just returns the same record. */
    pthread_join(g_worker, NULL);
    g_worker_running = 0;
  }
  return &g_sent;
}

/* The scripted request once more, on the caller's thread, with the userData of
 * the last start (as a library worker that outlived its runtime would). */
int32_t stub_send_again(void) { return send_once(); }

int32_t mivo_start(const cOptions* options, mivo_handle* outHandle) {
  (void)options;
  *outHandle = g_next_handle++;
  return MIVO_OK;
}
/* The options and transport are recorded before the scripted status is looked at, so a test can
   inspect what was passed even to a start that fails. Each call wipes the previous record. */
int32_t mivo_start_with_transport(const cOptions* options, const cTransport* transport, mivo_handle* outHandle) {
  memset(&g_record, 0, sizeof g_record);
  g_record.structSize = options->structSize;
  g_record.flags = options->flags;
  g_record.environment = options->environment;
  g_record.keyScope = options->keyScope;
  const char* texts[STUB_TEXTS] = {options->serverOrigin, options->appKey,
                                   options->appID,        options->appVersion,
                                   options->dataDir,      options->startupEvidenceJSON,
                                   options->initialCustomerUserID};
  for (int i = 0; i < STUB_TEXTS; ++i) {
    /* Kept beside the copy because copy_text turns NULL into an empty string. */
    g_record.text_null[i] = texts[i] == NULL;
    copy_text(g_record.text[i], texts[i]);
  }
  g_record.onChange = options->onChange;
  g_record.changeUserData = options->userData;
  g_record.transportSize = transport->structSize;
  g_record.transportUserData = transport->userData;
  g_record.send = transport->send;
  if (g_start_status != MIVO_OK) return g_start_status;
  /* The script is not used up: later starts replay it until stub_script sets another. */
  if (g_kind_count > 0 || g_has_request) {
    /* The thread starts before outHandle is written, so the host must be ready for callbacks while
       its start call is still running. */
    if (pthread_create(&g_worker, NULL, worker, NULL) != 0) return MIVO_INTERNAL;
    g_worker_running = 1;
  }
  return mivo_start(options, outHandle);
}
int32_t mivo_shutdown(mivo_handle handle, uint32_t timeoutMS) {
  (void)handle;
  (void)timeoutMS;
  /* Unlike the handle calls below, a shutdown does not raise the call count. */
  return g_status;
}

/* The functions these macros define ignore their arguments, count one call and return the canned
   status. The variants differ only in their parameter lists, which must match the real interface. */
#define HANDLE_ONLY(name)                 \
  int32_t name(mivo_handle handle) {      \
    (void)handle;                         \
    ++g_calls;                            \
    return g_status;                      \
  }
#define HANDLE_TEXT(name)                                  \
  int32_t name(mivo_handle handle, const char* text) {     \
    (void)handle;                                          \
    (void)text;                                            \
    ++g_calls;                                             \
    return g_status;                                       \
  }
#define HANDLE_WAIT(name)                                  \
  int32_t name(mivo_handle handle, uint32_t timeoutMS) {   \
    (void)handle;                                          \
    (void)timeoutMS;                                       \
    ++g_calls;                                             \
    return g_status;                                       \
  }
#define HANDLE_TEXT_WAIT(name)                                               \
  int32_t name(mivo_handle handle, const char* text, uint32_t timeoutMS) {   \
    (void)handle;                                                            \
    (void)text;                                                              \
    (void)timeoutMS;                                                         \
    ++g_calls;                                                               \
    return g_status;                                                         \
  }
/* There is no increment here because give already counts the call. */
#define HANDLE_OUT(name)                              \
  int32_t name(mivo_handle handle, char** out) {      \
    (void)handle;                                     \
    return give(out);                                 \
  }

HANDLE_ONLY(mivo_app_foreground)
HANDLE_ONLY(mivo_app_background)
HANDLE_ONLY(mivo_request_delivery)
HANDLE_ONLY(mivo_clear_customer_user_id)
HANDLE_TEXT(mivo_set_customer_user_id)
HANDLE_TEXT(mivo_handle_incoming_link)
HANDLE_TEXT_WAIT(mivo_handle_incoming_link_and_wait)
HANDLE_TEXT(mivo_redeem_referral_code)
HANDLE_TEXT_WAIT(mivo_redeem_referral_code_and_wait)
HANDLE_ONLY(mivo_continue_without_referral_code)
HANDLE_WAIT(mivo_continue_without_referral_code_and_wait)
HANDLE_ONLY(mivo_reset_local_state)
HANDLE_WAIT(mivo_reset_local_state_and_wait)
HANDLE_TEXT(mivo_acknowledge_safe_route)
HANDLE_OUT(mivo_get_startup_state)
HANDLE_OUT(mivo_get_attribution_touch)
HANDLE_OUT(mivo_get_safe_routes)
HANDLE_OUT(mivo_get_referral_status)
HANDLE_OUT(mivo_privacy_support_code)
HANDLE_OUT(mivo_diagnostic_snapshot)

int32_t mivo_track(mivo_handle handle, const char* name, const char* propertiesJSON) {
  (void)handle;
  (void)name;
  (void)propertiesJSON;
  ++g_calls;
  return g_status;
}
int32_t mivo_mark_activity(mivo_handle handle, const char* name, const char* propertiesJSON) {
  /* Forwarding leaves the counting to mivo_track, so one call still counts once. */
  return mivo_track(handle, name, propertiesJSON);
}
int32_t mivo_claim_installer_token(mivo_handle handle, const char* token, uint32_t source) {
  (void)handle;
  (void)token;
  (void)source;
  ++g_calls;
  return g_status;
}
int32_t mivo_claim_installer_token_and_wait(mivo_handle handle, const char* token, uint32_t source,
                                            uint32_t timeoutMS) {
  (void)timeoutMS;
  /* The claim without the wait does the counting, so this adds one call, not two. */
  return mivo_claim_installer_token(handle, token, source);
}
int32_t mivo_get_share_assets(mivo_handle handle, const char* campaignID, char** out) {
  (void)handle;
  (void)campaignID;
  return give(out);
}
