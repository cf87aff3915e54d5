/* A stand-in for libmivo_v1.so that the binding's tests load. Built several
 * times from this one source: a chosen export hidden by a version script, a
 * different interface version, and canned results that the test sets through
 * stub_set_result. Every mivo_string_free is counted. */
#include <stdlib.h>
#include <string.h>

#include "mivo_v1.h"

#ifndef STUB_ABI
#define STUB_ABI 1
#endif

static int32_t g_status;
static const char* g_text;
static int g_frees;
static int g_calls;

void stub_set_result(int32_t status, const char* text) {
  g_status = status;
  g_text = text;
}
int stub_free_count(void) { return g_frees; }
int stub_call_count(void) { return g_calls; }

static int32_t give(char** out) {
  ++g_calls;
  if (g_status != MIVO_OK) return g_status;
  if (g_text == NULL) {
    *out = NULL;
  } else {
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
  ++g_frees;
  free(text);
}
int32_t mivo_start(const cOptions* options, mivo_handle* outHandle) {
  (void)options;
  *outHandle = 1;
  return MIVO_OK;
}
int32_t mivo_start_with_transport(const cOptions* options, const cTransport* transport, mivo_handle* outHandle) {
  (void)transport;
  return mivo_start(options, outHandle);
}
int32_t mivo_shutdown(mivo_handle handle, uint32_t timeoutMS) {
  (void)handle;
  (void)timeoutMS;
  return g_status;
}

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
  return mivo_claim_installer_token(handle, token, source);
}
int32_t mivo_get_share_assets(mivo_handle handle, const char* campaignID, char** out) {
  (void)handle;
  (void)campaignID;
  return give(out);
}
