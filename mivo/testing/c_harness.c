/* The C harness of libmivo_v1.so: loads the library the way a host does
 * (dlopen by absolute path, dlsym of every export), checks what it exports, and
 * drives the C interface through its frame checks, its transport callback and
 * its shutdown, with a scripted send callback standing in for the host's HTTP.
 * It also runs itself as a host that returns from main with live handles.
 * Plain C11; usage: mivo_c_harness /absolute/path/libmivo_v1.so */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "mivo_v1.h"

static int g_failures = 0;
#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++g_failures;                                                      \
    }                                                                    \
  } while (0)
#define CHECK_STATUS(got, want)                                                          \
  do {                                                                                   \
    int32_t got_ = (got);                                                                \
    if (got_ != (want)) {                                                                \
      fprintf(stderr, "%s:%d: %s gave %d, want %d\n", __FILE__, __LINE__, #got, (int)got_, (int)(want)); \
      ++g_failures;                                                                      \
    }                                                                                    \
  } while (0)

/* ---- the library's exports ---- */
typedef struct Api {
  uint32_t (*abi_version)(void);
  int32_t (*sdk_version)(char**);
  int32_t (*installer_token_from_file)(const char*, char**);
  void (*string_free)(char*);
  int32_t (*start)(const cOptions*, mivo_handle*);
  int32_t (*start_with_transport)(const cOptions*, const cTransport*, mivo_handle*);
  int32_t (*shutdown)(mivo_handle, uint32_t);
  int32_t (*app_foreground)(mivo_handle);
  int32_t (*app_background)(mivo_handle);
  int32_t (*request_delivery)(mivo_handle);
  int32_t (*clear_customer_user_id)(mivo_handle);
  int32_t (*set_customer_user_id)(mivo_handle, const char*);
  int32_t (*track)(mivo_handle, const char*, const char*);
  int32_t (*mark_activity)(mivo_handle, const char*, const char*);
  int32_t (*handle_incoming_link)(mivo_handle, const char*);
  int32_t (*handle_incoming_link_and_wait)(mivo_handle, const char*, uint32_t);
  int32_t (*redeem_referral_code)(mivo_handle, const char*);
  int32_t (*redeem_referral_code_and_wait)(mivo_handle, const char*, uint32_t);
  int32_t (*claim_installer_token)(mivo_handle, const char*, uint32_t);
  int32_t (*claim_installer_token_and_wait)(mivo_handle, const char*, uint32_t, uint32_t);
  int32_t (*continue_without_referral_code)(mivo_handle);
  int32_t (*continue_without_referral_code_and_wait)(mivo_handle, uint32_t);
  int32_t (*reset_local_state)(mivo_handle);
  int32_t (*reset_local_state_and_wait)(mivo_handle, uint32_t);
  int32_t (*acknowledge_safe_route)(mivo_handle, const char*);
  int32_t (*get_startup_state)(mivo_handle, char**);
  int32_t (*get_attribution_touch)(mivo_handle, char**);
  int32_t (*get_safe_routes)(mivo_handle, char**);
  int32_t (*get_referral_status)(mivo_handle, char**);
  int32_t (*get_share_assets)(mivo_handle, const char*, char**);
  int32_t (*privacy_support_code)(mivo_handle, char**);
  int32_t (*diagnostic_snapshot)(mivo_handle, char**);
} Api;

static Api api;

static const char* const kExportNames[32] = {
    "mivo_abi_version", "mivo_sdk_version", "mivo_installer_token_from_file", "mivo_string_free", "mivo_start",
    "mivo_start_with_transport", "mivo_shutdown", "mivo_app_foreground", "mivo_app_background",
    "mivo_request_delivery", "mivo_clear_customer_user_id", "mivo_set_customer_user_id", "mivo_track",
    "mivo_mark_activity", "mivo_handle_incoming_link", "mivo_handle_incoming_link_and_wait",
    "mivo_redeem_referral_code", "mivo_redeem_referral_code_and_wait", "mivo_claim_installer_token",
    "mivo_claim_installer_token_and_wait", "mivo_continue_without_referral_code",
    "mivo_continue_without_referral_code_and_wait", "mivo_reset_local_state", "mivo_reset_local_state_and_wait",
    "mivo_acknowledge_safe_route", "mivo_get_startup_state", "mivo_get_attribution_touch", "mivo_get_safe_routes",
    "mivo_get_referral_status", "mivo_get_share_assets", "mivo_privacy_support_code", "mivo_diagnostic_snapshot"};

static int load_api(void* lib) {
  void** slots = (void**)&api;
  for (int i = 0; i < 32; ++i) {
    void* symbol = dlsym(lib, kExportNames[i]);
    if (symbol == NULL) {
      fprintf(stderr, "missing export %s\n", kExportNames[i]);
      return 0;
    }
    memcpy(&slots[i], &symbol, sizeof symbol);
  }
  return 1;
}

/* ---- the scripted host ---- */
enum { BLOCK_NONE = 0, BLOCK_UNTIL_RELEASED = 1, CHECK_REENTRANCY = 2 };

typedef struct Host {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  /* script */
  int32_t result;
  uint32_t status;
  uint64_t headers_size;
  uint64_t body_size;
  const char* body_text; /* written into the response body when not NULL */
  int mode;
  int released;
  mivo_handle handle; /* for the reentrancy checks inside send */
  int handle_known;
  /* record */
  int sends;
  int changes;
  int first_request_ok;
} Host;

static Host host = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0, 0, NULL, 0, 0, 0, 0, 0, 0, 0};

static void host_reset(int32_t result, uint32_t status, uint64_t headers_size, uint64_t body_size, int mode) {
  pthread_mutex_lock(&host.lock);
  host.result = result;
  host.status = status;
  host.headers_size = headers_size;
  host.body_size = body_size;
  host.body_text = NULL;
  host.mode = mode;
  host.released = 0;
  host.handle_known = 0;
  host.sends = 0;
  host.changes = 0;
  host.first_request_ok = -1;
  pthread_mutex_unlock(&host.lock);
}

/* Waits until pred() holds; gives up after 30 s so a broken library fails
 * instead of hanging. */
static int wait_for(int (*pred)(void)) {
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 30;
  pthread_mutex_lock(&host.lock);
  int ok = 1;
  while (!pred()) {
    if (pthread_cond_timedwait(&host.changed, &host.lock, &deadline) == ETIMEDOUT) {
      ok = pred();
      break;
    }
  }
  pthread_mutex_unlock(&host.lock);
  return ok;
}
static int one_send(void) { return host.sends >= 1; }
static int one_change(void) { return host.changes >= 1; }

static int all_zero(const uint8_t* p, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    if (p[i] != 0) return 0;
  }
  return 1;
}

static void* other_thread_reads_state(void* arg) {
  mivo_handle h = *(mivo_handle*)arg;
  char* text = NULL;
  int32_t* status = malloc(sizeof *status);
  *status = api.get_startup_state(h, &text);
  api.string_free(text);
  return status;
}

static void reentrant_calls_inside_send(mivo_handle h) {
  char* text = NULL;
  cOptions options;
  memset(&options, 0, sizeof options);
  mivo_handle other = 0;
  CHECK_STATUS(api.get_startup_state(h, &text), MIVO_REENTRANT);
  CHECK_STATUS(api.app_foreground(h), MIVO_REENTRANT);
  CHECK_STATUS(api.redeem_referral_code(h, "ABCDEFGH"), MIVO_REENTRANT);
  CHECK_STATUS(api.start(&options, &other), MIVO_REENTRANT);
  CHECK_STATUS(api.shutdown(h, 0), MIVO_REENTRANT);
  pthread_t thread;
  void* result = NULL;
  pthread_create(&thread, NULL, other_thread_reads_state, &h);
  pthread_join(thread, &result);
  CHECK(result != NULL && *(int32_t*)result == MIVO_OK);
  free(result);
}

static int32_t host_send(void* user_data, const cTransportRequest* request, cTransportResponse* response) {
  (void)user_data;
  pthread_mutex_lock(&host.lock);
  if (host.sends == 0) {
    host.first_request_ok =
        request->structSize == 56 && strcmp(request->method, "POST") == 0 &&
        strcmp(request->url, "https://api.example.test/v1/installations/bootstrap") == 0 &&
        strcmp(request->headers, "Content-Type: application/json\r\n") == 0 && request->timeoutMS == 120000 &&
        request->connectTimeoutMS == 10000 && request->readWriteTimeoutMS == 20000 && request->body != NULL &&
        request->bodySize > 0 && response->structSize == 64 && response->status == 0 &&
        response->headersCapacity == 65536 && response->bodyCapacity == 1048576 && response->headersSize == 0 &&
        response->bodySize == 0 && all_zero(response->headers, 65536) && all_zero(response->body, 1048576);
  }
  ++host.sends;
  pthread_cond_broadcast(&host.changed);
  while ((host.mode == BLOCK_UNTIL_RELEASED && !host.released) || (host.mode == CHECK_REENTRANCY && !host.handle_known)) {
    pthread_cond_wait(&host.changed, &host.lock);
  }
  const int32_t result = host.result;
  const int mode = host.mode;
  const mivo_handle h = host.handle;
  response->status = host.status;
  response->headersSize = host.headers_size;
  response->bodySize = host.body_size;
  if (host.body_text != NULL) {
    const size_t n = strlen(host.body_text);
    memcpy(response->body, host.body_text, n);
    response->bodySize = n;
  }
  pthread_mutex_unlock(&host.lock);
  if (mode == CHECK_REENTRANCY) reentrant_calls_inside_send(h);
  uint64_t fill = host.headers_size < 65536 ? host.headers_size : 65536;
  memset(response->headers, 'a', fill);
  return result;
}

static void reentrant_calls_inside_on_change(void) {
  char* text = (char*)&host; /* any non-NULL value; must stay untouched */
  char* before = text;
  mivo_handle h = 424242; /* the guard comes before the handle */
  CHECK_STATUS(api.get_startup_state(h, &text), MIVO_REENTRANT);
  CHECK_STATUS(api.get_startup_state(h, NULL), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.app_foreground(h), MIVO_REENTRANT);
  CHECK_STATUS(api.set_customer_user_id(h, NULL), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.set_customer_user_id(h, "\xff"), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.track(h, "event", "{bad"), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.claim_installer_token(h, "short", 1), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.get_share_assets(h, "\xff", &text), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.installer_token_from_file("/nonexistent/installer.exe", &text), MIVO_NOT_FOUND);
  CHECK_STATUS(api.shutdown(h, 0), MIVO_REENTRANT);
  CHECK(text == before);
}

static int32_t host_on_change(void* user_data, uint32_t kind) {
  (void)user_data;
  CHECK(kind == MIVO_CHANGE_STARTUP_STATE);
  int first = 0;
  pthread_mutex_lock(&host.lock);
  first = host.changes == 0;
  pthread_mutex_unlock(&host.lock);
  if (first) reentrant_calls_inside_on_change();
  pthread_mutex_lock(&host.lock);
  ++host.changes;
  pthread_cond_broadcast(&host.changed);
  pthread_mutex_unlock(&host.lock);
  return 12345; /* ignored */
}

/* ---- helpers ---- */
static char g_root[256];
static int g_dir_counter = 0;

static void new_dir(char* out, size_t size) {
  if (size < sizeof g_root + 16) abort();
  snprintf(out, size, "%.255s/d%d", g_root, g_dir_counter++);
}

static cOptions base_options(const char* dir) {
  cOptions o;
  memset(&o, 0, sizeof o);
  o.structSize = sizeof(cOptions);
  o.environment = 1;
  o.keyScope = 1;
  o.serverOrigin = "https://api.example.test";
  o.appKey = "pk_test_harness";
  o.appID = "com.norvale.harness";
  o.appVersion = "1.0.0";
  o.dataDir = dir;
  o.onChange = host_on_change;
  return o;
}

static const cTransport kTransport = {sizeof(cTransport), 0, NULL, host_send};

static int start_in(const char* dir, mivo_handle* h) {
  cOptions o = base_options(dir);
  return api.start_with_transport(&o, &kTransport, h);
}

static void last_error_code(mivo_handle h, char* out, size_t size) {
  char* text = NULL;
  out[0] = '\0';
  if (api.get_startup_state(h, &text) != MIVO_OK) return;
  const char* key = "\"last_error_code\":";
  const char* at = strstr(text, key);
  if (at != NULL) {
    at += strlen(key);
    size_t n = 0;
    if (*at == '"') {
      ++at;
      while (at[n] != '"' && at[n] != '\0' && n + 1 < size) ++n;
    } else {
      while (at[n] != '}' && at[n] != '\0' && n + 1 < size) ++n;
    }
    memcpy(out, at, n);
    out[n] = '\0';
  }
  api.string_free(text);
}

/* ---- the checks ---- */
static void check_exports(const char* path) {
  char command[512];
  snprintf(command, sizeof command, "nm -D --defined-only '%s'", path);
  FILE* nm = popen(command, "r");
  CHECK(nm != NULL);
  if (nm == NULL) return;
  char line[512];
  int count = 0;
  while (fgets(line, sizeof line, nm) != NULL) {
    char address[64], type[8], name[256];
    if (sscanf(line, "%63s %7s %255s", address, type, name) != 3) continue;
    int known = 0;
    for (int i = 0; i < 32; ++i) known |= strcmp(name, kExportNames[i]) == 0;
    if (!known) fprintf(stderr, "unexpected export %s\n", name);
    CHECK(known);
    ++count;
  }
  pclose(nm);
  CHECK(count == 32);

  snprintf(command, sizeof command, "readelf -d '%s'", path);
  FILE* readelf = popen(command, "r");
  CHECK(readelf != NULL);
  if (readelf == NULL) return;
  int nodelete = 0;
  while (fgets(line, sizeof line, readelf) != NULL) nodelete |= strstr(line, "NODELETE") != NULL;
  pclose(readelf);
  CHECK(nodelete);
}

static void check_versions(void) {
  CHECK(api.abi_version() == 1);
  char* version = NULL;
  CHECK_STATUS(api.sdk_version(&version), MIVO_OK);
  CHECK(version != NULL && strcmp(version, "1.4.0") == 0);
  api.string_free(version);
  CHECK_STATUS(api.sdk_version(NULL), MIVO_INVALID_ARGUMENT);
}

static void check_handles(void) {
  char a[300], b[300], c[300];
  new_dir(a, sizeof a);
  new_dir(b, sizeof b);
  new_dir(c, sizeof c);
  host_reset(MIVO_SEND_TOO_LARGE, 413, 0, 0, BLOCK_NONE);
  mivo_handle h1 = 0, h2 = 0, h3 = 0;
  CHECK_STATUS(start_in(a, &h1), MIVO_OK);
  CHECK(h1 == 1);
  CHECK_STATUS(start_in(b, &h2), MIVO_OK);
  CHECK(h2 == 2);
  char* kept = NULL;
  CHECK_STATUS(api.get_startup_state(h1, &kept), MIVO_OK);
  CHECK_STATUS(api.shutdown(h1, 5000), MIVO_OK);
  char* text = (char*)&host;
  CHECK_STATUS(api.get_startup_state(h1, &text), MIVO_SHUTDOWN);
  CHECK_STATUS(api.get_startup_state(0, &text), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.get_startup_state(99, &text), MIVO_INVALID_ARGUMENT);
  CHECK(text == (char*)&host);
  CHECK_STATUS(start_in(c, &h3), MIVO_OK);
  CHECK(h3 == 3);
  CHECK_STATUS(api.shutdown(h1, 0), MIVO_SHUTDOWN);
  CHECK(kept != NULL && strstr(kept, "\"schema_version\":1,") == kept + 1);
  api.string_free(kept); /* freeable after shutdown */
  api.string_free(NULL);
  char foreign[8] = "foreign";
  api.string_free(foreign);
  char* twice = NULL;
  CHECK_STATUS(api.sdk_version(&twice), MIVO_OK);
  api.string_free(twice);
  api.string_free(twice);
  CHECK_STATUS(api.shutdown(h2, 5000), MIVO_OK);
  CHECK_STATUS(api.shutdown(h3, 5000), MIVO_OK);
}

typedef struct StartCase {
  const char* name;
  cOptions options;
  int32_t want;
} StartCase;

static void check_start_refusals(void) {
  char dir[300], plain[300];
  new_dir(dir, sizeof dir);
  new_dir(plain, sizeof plain);
  host_reset(MIVO_SEND_TOO_LARGE, 413, 0, 0, BLOCK_NONE);
  StartCase cases[40];
  int n = 0;
#define CASE(label, field_assignment, status)   \
  do {                                          \
    cases[n].name = label;                      \
    cases[n].options = base_options(dir);       \
    { cOptions* o = &cases[n].options; field_assignment; } \
    cases[n].want = status;                     \
    ++n;                                        \
  } while (0)
  CASE("structSize 96", o->structSize = 96, MIVO_INVALID_ARGUMENT);
  CASE("structSize 80", o->structSize = 80, MIVO_INVALID_ARGUMENT);
  CASE("flags 2", o->flags = 2, MIVO_INVALID_ARGUMENT);
  CASE("loopback in staging", (o->flags = 1, o->environment = 2), MIVO_INVALID_ARGUMENT);
  CASE("loopback in production", (o->flags = 1, o->environment = 3), MIVO_INVALID_ARGUMENT);
  CASE("environment 0", o->environment = 0, MIVO_INVALID_ARGUMENT);
  CASE("environment 4", o->environment = 4, MIVO_INVALID_ARGUMENT);
  CASE("key scope 0", o->keyScope = 0, MIVO_INVALID_ARGUMENT);
  CASE("key scope 3", o->keyScope = 3, MIVO_INVALID_ARGUMENT);
  CASE("origin NULL", o->serverOrigin = NULL, MIVO_INVALID_ARGUMENT);
  CASE("app key NULL", o->appKey = NULL, MIVO_INVALID_ARGUMENT);
  CASE("app ID NULL", o->appID = NULL, MIVO_INVALID_ARGUMENT);
  CASE("app version NULL", o->appVersion = NULL, MIVO_INVALID_ARGUMENT);
  CASE("data dir NULL", o->dataDir = NULL, MIVO_INVALID_ARGUMENT);
  CASE("origin not UTF-8", o->serverOrigin = "https://\xff.example", MIVO_INVALID_ARGUMENT);
  CASE("evidence not UTF-8", o->startupEvidenceJSON = "{\"schema_version\":1,\"referral_code\":\"\xff\"}", MIVO_INVALID_ARGUMENT);
  CASE("customer ID not UTF-8", o->initialCustomerUserID = "\xc3", MIVO_INVALID_ARGUMENT);
  CASE("evidence not JSON", o->startupEvidenceJSON = "{", MIVO_INVALID_ARGUMENT);
  CASE("evidence schema 2", o->startupEvidenceJSON = "{\"schema_version\":2}", MIVO_INVALID_ARGUMENT);
  CASE("evidence bad code", o->startupEvidenceJSON = "{\"schema_version\":1,\"referral_code\":\"ABCDEFGI\"}", MIVO_INVALID_ARGUMENT);
  CASE("evidence hyphen source", o->startupEvidenceJSON = "{\"schema_version\":1,\"installer_token\":{\"token\":\"abcdefghijabcdefghijabcdefghijabcdefghij123\",\"source\":\"launch-argument\"}}", MIVO_INVALID_ARGUMENT);
  CASE("evidence bad link", o->startupEvidenceJSON = "{\"schema_version\":1,\"incoming_link\":\"https://a.example/x/ABCDEFGH\"}", MIVO_INVALID_ARGUMENT);
  CASE("evidence bad overrides", o->startupEvidenceJSON = "{\"schema_version\":1,\"paid_evidence_overrides\":5}", MIVO_INVALID_ARGUMENT);
  CASE("empty customer ID", o->initialCustomerUserID = "", MIVO_INVALID_ARGUMENT);
  CASE("origin with path", o->serverOrigin = "https://api.example.test/v1", MIVO_INVALID_ARGUMENT);
  CASE("plain http without flag", o->serverOrigin = "http://127.0.0.1:8080", MIVO_INVALID_ARGUMENT);
  CASE("app key blank", o->appKey = " ", MIVO_INVALID_ARGUMENT);
  CASE("app ID without dot", o->appID = "harness", MIVO_INVALID_ARGUMENT);
  CASE("empty app version", o->appVersion = "", MIVO_INVALID_ARGUMENT);
  CASE("relative data dir", o->dataDir = "relative/dir", MIVO_INVALID_ARGUMENT);
  CASE("dot-dot data dir", o->dataDir = "/tmp/../tmp/x", MIVO_INVALID_ARGUMENT);
  CASE("data dir is a file", o->dataDir = "/etc/hostname", MIVO_UNSAFE_DATA_DIRECTORY);
#undef CASE
  for (int i = 0; i < n; ++i) {
    mivo_handle h = 777;
    int32_t status = api.start_with_transport(&cases[i].options, &kTransport, &h);
    if (status != cases[i].want) {
      fprintf(stderr, "start case '%s' gave %d, want %d\n", cases[i].name, (int)status, (int)cases[i].want);
      ++g_failures;
      if (status == MIVO_OK) api.shutdown(h, 5000);
    }
    CHECK(status == MIVO_OK || h == 777);
  }

  cOptions o = base_options(dir);
  mivo_handle h = 0;
  CHECK_STATUS(api.start_with_transport(NULL, &kTransport, &h), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.start_with_transport(&o, &kTransport, NULL), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.start_with_transport(&o, NULL, &h), MIVO_INVALID_ARGUMENT);
  cTransport small = kTransport;
  small.structSize = 16;
  CHECK_STATUS(api.start_with_transport(&o, &small, &h), MIVO_INVALID_ARGUMENT);
  cTransport no_send = kTransport;
  no_send.send = NULL;
  CHECK_STATUS(api.start_with_transport(&o, &no_send, &h), MIVO_INVALID_ARGUMENT);

  /* Accepted evidence, plain HTTP to loopback in development, and the library's own transport. */
  o.startupEvidenceJSON =
      "{\"schema_version\":1,\"referral_code\":\" abcdef\xef\xac\x86 \",\"installer_token\":{\"token\":"
      "\"abcdefghijabcdefghijabcdefghijabcdefghij123\",\"source\":\"launch_argument\"},"
      "\"incoming_link\":\"HTTPS://a.example/r/ABCDEFGH\"}";
  o.flags = 1;
  o.serverOrigin = "http://127.0.0.1:8080";
  CHECK_STATUS(api.start(&o, &h), MIVO_OK);
  /* The same folder twice: the instance lock. */
  mivo_handle second = 0;
  CHECK_STATUS(api.start(&o, &second), MIVO_LOCKED);
  CHECK_STATUS(api.shutdown(h, 5000), MIVO_OK);

  /* A symbolic link and a folder others can write. */
  char link[300];
  snprintf(link, sizeof link, "%s/link", g_root);
  CHECK(symlink(dir, link) == 0);
  cOptions linked = base_options(link);
  CHECK_STATUS(api.start_with_transport(&linked, &kTransport, &h), MIVO_UNSAFE_DATA_DIRECTORY);
  /* A folder others can write is refused in machine scope (its access list
     grants another principal); user scope checks only the path itself. */
  CHECK(mkdir(plain, 0700) == 0 && chmod(plain, 0777) == 0);
  cOptions open_dir = base_options(plain);
  open_dir.keyScope = 2;
  CHECK_STATUS(api.start_with_transport(&open_dir, &kTransport, &h), MIVO_UNSAFE_DATA_DIRECTORY);
}

static void check_argument_order(void) {
  char dir[300];
  new_dir(dir, sizeof dir);
  host_reset(MIVO_SEND_TOO_LARGE, 413, 0, 0, BLOCK_NONE);
  mivo_handle live = 0;
  CHECK_STATUS(start_in(dir, &live), MIVO_OK);
  const mivo_handle unknown = 5000;
  const char* token = "abcdefghijabcdefghijabcdefghijabcdefghij123";
  char* sentinel = (char*)&host;
  char* out = sentinel;
  /* Bad arguments win over an unknown handle. */
  CHECK_STATUS(api.set_customer_user_id(unknown, NULL), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.track(unknown, "e", "[1]"), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.track(unknown, "e", "{\"a\":{}}"), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.mark_activity(unknown, NULL, NULL), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.handle_incoming_link(unknown, NULL), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.handle_incoming_link_and_wait(unknown, "\xff", 10), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.redeem_referral_code(unknown, NULL), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.redeem_referral_code_and_wait(unknown, NULL, 10), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.claim_installer_token(unknown, "abcdefghijabcdefghijabcdefghijabcdefghij12", 1), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.claim_installer_token(unknown, token, 0), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.claim_installer_token_and_wait(unknown, token, 5, 10), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.acknowledge_safe_route(unknown, NULL), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.get_share_assets(unknown, "\xff", &out), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.get_share_assets(unknown, NULL, NULL), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.installer_token_from_file(NULL, &out), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.installer_token_from_file("/x", NULL), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.installer_token_from_file("/x", &out), MIVO_NOT_FOUND);
  int32_t (*views[])(mivo_handle, char**) = {api.get_startup_state, api.get_attribution_touch, api.get_safe_routes,
                                            api.get_referral_status, api.privacy_support_code, api.diagnostic_snapshot};
  for (size_t i = 0; i < sizeof views / sizeof views[0]; ++i) {
    CHECK_STATUS(views[i](unknown, NULL), MIVO_INVALID_ARGUMENT);
    CHECK_STATUS(views[i](unknown, &out), MIVO_INVALID_ARGUMENT);
  }
  CHECK(out == sentinel);
  /* Before bootstrap the gated calls are not ready; the ungated ones answer. */
  int32_t (*gated_views[])(mivo_handle, char**) = {api.get_attribution_touch, api.get_safe_routes,
                                                  api.get_referral_status};
  for (size_t i = 0; i < sizeof gated_views / sizeof gated_views[0]; ++i)
    CHECK_STATUS(gated_views[i](live, &out), MIVO_NOT_READY);
  CHECK(out == sentinel);
  int32_t (*open_views[])(mivo_handle, char**) = {api.privacy_support_code, api.diagnostic_snapshot};
  for (size_t i = 0; i < sizeof open_views / sizeof open_views[0]; ++i) {
    out = sentinel;
    CHECK_STATUS(open_views[i](live, &out), MIVO_OK);
    CHECK(out != sentinel && out != NULL);
    if (out != sentinel) api.string_free(out);
  }
  out = sentinel;
  int32_t (*open_ops[])(mivo_handle) = {api.app_foreground, api.app_background, api.request_delivery,
                                        api.clear_customer_user_id};
  for (size_t i = 0; i < sizeof open_ops / sizeof open_ops[0]; ++i) {
    CHECK_STATUS(open_ops[i](live), MIVO_OK);
    CHECK_STATUS(open_ops[i](unknown), MIVO_INVALID_ARGUMENT);
  }
  CHECK_STATUS(api.set_customer_user_id(live, "customer-1"), MIVO_OK);
  CHECK_STATUS(api.continue_without_referral_code(live), MIVO_NOT_READY);
  CHECK_STATUS(api.continue_without_referral_code(unknown), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.track(live, "e", NULL), MIVO_NOT_READY);
  CHECK_STATUS(api.track(live, "e", "{\"a\":1,\"b\":\"x\",\"c\":null}"), MIVO_NOT_READY);
  CHECK_STATUS(api.mark_activity(live, "e", NULL), MIVO_NOT_READY);
  CHECK_STATUS(api.redeem_referral_code(live, " abcdefgh "), MIVO_NOT_READY);
  CHECK_STATUS(api.redeem_referral_code(live, "ABCDEFGI"), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.handle_incoming_link(live, "https://r.example.test/r/ABCDEFGH"), MIVO_NOT_READY);
  CHECK_STATUS(api.handle_incoming_link(live, "https://r.example.test/x"), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.acknowledge_safe_route(live, "rte_0"), MIVO_INVALID_ARGUMENT);
  CHECK_STATUS(api.claim_installer_token_and_wait(live, token, 4, 10), MIVO_NOT_READY);
  CHECK_STATUS(api.continue_without_referral_code_and_wait(live, 10), MIVO_NOT_READY);
  CHECK_STATUS(api.get_share_assets(live, NULL, &out), MIVO_NOT_READY);
  CHECK(out == sentinel);
  CHECK_STATUS(api.get_startup_state(live, &out), MIVO_OK);
  CHECK(out != sentinel);
  api.string_free(out);
  CHECK_STATUS(api.shutdown(live, 5000), MIVO_OK);
}

typedef struct TransportRow {
  const char* name;
  int32_t result;
  uint32_t status;
  uint64_t headers_size;
  uint64_t body_size;
  const char* want;
  const char* body_text; /* NULL: body_size bytes as the library handed them over */
} TransportRow;

static void check_transport_rows(void) {
  const TransportRow rows[] = {
      {"result 1", MIVO_SEND_FAILED, 0, 0, 0, "network_error"},
      {"result 7", 7, 0, 0, 0, "network_error"},
      {"result 2", MIVO_SEND_TIMED_OUT, 0, 0, 0, "network_timeout"},
      {"too large 503", MIVO_SEND_TOO_LARGE, 503, 0, 0, "bootstrap_retrying"},
      {"too large 413", MIVO_SEND_TOO_LARGE, 413, 0, 0, "bootstrap_rejected"},
      {"too large 0", MIVO_SEND_TOO_LARGE, 0, 0, 0, "network_error"},
      {"status 99", MIVO_SEND_COMPLETE, 99, 0, 0, "network_error"},
      {"headers 65536", MIVO_SEND_COMPLETE, 503, 65536, 0, "bootstrap_retrying"},
      {"headers 65537", MIVO_SEND_COMPLETE, 503, 65537, 0, "network_error"},
      {"body 1048576", MIVO_SEND_COMPLETE, 503, 0, 1048576, "bootstrap_retrying"},
      {"body 1048577", MIVO_SEND_COMPLETE, 503, 0, 1048577, "network_error"},
      {"status 200", MIVO_SEND_COMPLETE, 200, 0, 0, "bootstrap_invalid_response"},
      /* Refused answers whose error body names a failure word. */
      {"503 naming a word", MIVO_SEND_COMPLETE, 503, 0, 0, "bootstrap_retrying", "{\"error\":\"maintenance\"}"},
      {"413 naming a word", MIVO_SEND_COMPLETE, 413, 0, 0, "bootstrap_rejected", "{\"error\":\"payload_too_large\"}"},
      {"401 clock skew", MIVO_SEND_COMPLETE, 401, 0, 0, "bootstrap_retrying", "{\"error\":\"clock_skew\"}"},
      {"401 other word", MIVO_SEND_COMPLETE, 401, 0, 0, "bootstrap_rejected", "{\"error\":\"unauthorized\"}"},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    char dir[300];
    new_dir(dir, sizeof dir);
    host_reset(rows[i].result, rows[i].status, rows[i].headers_size, rows[i].body_size, BLOCK_NONE);
    pthread_mutex_lock(&host.lock);
    host.body_text = rows[i].body_text;
    pthread_mutex_unlock(&host.lock);
    mivo_handle h = 0;
    CHECK_STATUS(start_in(dir, &h), MIVO_OK);
    CHECK(wait_for(one_change));
    char code[128];
    last_error_code(h, code, sizeof code);
    if (strcmp(code, rows[i].want) != 0) {
      fprintf(stderr, "transport row '%s' gave '%s', want '%s'\n", rows[i].name, code, rows[i].want);
      ++g_failures;
    }
    pthread_mutex_lock(&host.lock);
    CHECK(host.first_request_ok == 1);
    pthread_mutex_unlock(&host.lock);
    CHECK_STATUS(api.shutdown(h, 5000), MIVO_OK); /* an idle runtime stops at once */
  }
}

static void check_reentrancy_inside_send(void) {
  char dir[300];
  new_dir(dir, sizeof dir);
  host_reset(MIVO_SEND_TOO_LARGE, 413, 0, 0, CHECK_REENTRANCY);
  mivo_handle h = 0;
  CHECK_STATUS(start_in(dir, &h), MIVO_OK);
  pthread_mutex_lock(&host.lock);
  host.handle = h;
  host.handle_known = 1;
  pthread_cond_broadcast(&host.changed);
  pthread_mutex_unlock(&host.lock);
  CHECK(wait_for(one_change));
  CHECK_STATUS(api.shutdown(h, 5000), MIVO_OK);
}

static void check_shutdown_while_blocked(uint32_t timeout_ms) {
  char dir[300];
  new_dir(dir, sizeof dir);
  host_reset(MIVO_SEND_FAILED, 0, 0, 0, BLOCK_UNTIL_RELEASED);
  mivo_handle h = 0;
  CHECK_STATUS(start_in(dir, &h), MIVO_OK);
  CHECK(wait_for(one_send));
  CHECK_STATUS(api.shutdown(h, timeout_ms), MIVO_TIMEOUT);
  mivo_handle again = 0;
  CHECK_STATUS(start_in(dir, &again), MIVO_LOCKED);
  pthread_mutex_lock(&host.lock);
  host.released = 1;
  host.mode = BLOCK_NONE;
  pthread_cond_broadcast(&host.changed);
  pthread_mutex_unlock(&host.lock);
  /* Bounded poll for the let-go worker to end and free the folder. */
  int32_t status = MIVO_LOCKED;
  for (int i = 0; i < 3000 && status == MIVO_LOCKED; ++i) {
    status = start_in(dir, &again);
    if (status == MIVO_LOCKED) {
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, NULL);
    }
  }
  CHECK_STATUS(status, MIVO_OK);
  CHECK(wait_for(one_change)); /* the new runtime's first pass */
  pthread_mutex_lock(&host.lock);
  CHECK(host.sends == 2);   /* the released one and the new runtime's first */
  CHECK(host.changes == 1); /* none from the runtime that was let go */
  pthread_mutex_unlock(&host.lock);
  CHECK_STATUS(api.shutdown(again, 5000), MIVO_OK);
}

static const char kExitWithLiveHandles[] = "--exit-with-live-handles";

/* The host side of check_exit_with_live_handles, in its own process: one
 * runtime whose worker waits out a retry, another whose worker is inside the
 * host's send, and main returns without shutting either down. */
static int exit_with_live_handles(void* lib, const char* folder) {
  snprintf(g_root, sizeof g_root, "%.200s/exit", folder);
  if (mkdir(g_root, 0700) != 0) return 2;
  if (!load_api(lib)) return 2;
  char idle_dir[300];
  char sending_dir[300];
  new_dir(idle_dir, sizeof idle_dir);
  new_dir(sending_dir, sizeof sending_dir);
  host_reset(MIVO_SEND_COMPLETE, 503, 0, 0, BLOCK_NONE);
  mivo_handle idle = 0;
  CHECK_STATUS(start_in(idle_dir, &idle), MIVO_OK);
  CHECK(wait_for(one_change));
  host_reset(MIVO_SEND_FAILED, 0, 0, 0, BLOCK_UNTIL_RELEASED);
  mivo_handle sending = 0;
  CHECK_STATUS(start_in(sending_dir, &sending), MIVO_OK);
  CHECK(wait_for(one_send));
  char* text = NULL;
  CHECK_STATUS(api.get_startup_state(idle, &text), MIVO_OK);
  api.string_free(text);
  return g_failures == 0 ? 0 : 1;
}

/* A host that returns from main with live handles ends cleanly: exit status 0,
 * no signal, no sanitizer report. */
static void check_exit_with_live_handles(const char* self, const char* library) {
  fflush(NULL);
  const pid_t child = fork();
  if (child < 0) {
    CHECK(child >= 0);
    return;
  }
  if (child == 0) {
    char* const args[] = {(char*)self, (char*)library, (char*)kExitWithLiveHandles, g_root, NULL};
    execv("/proc/self/exe", args);
    _exit(127);
  }
  int status = 0;
  CHECK(waitpid(child, &status, 0) == child);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "host returning from main with live handles: %s %d\n", WIFEXITED(status) ? "exit" : "signal",
            WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    ++g_failures;
  }
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[2], kExitWithLiveHandles) == 0) {
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) return 2;
    return exit_with_live_handles(lib, argv[3]);
  }
  if (argc != 2 || argv[1][0] != '/') {
    fprintf(stderr, "usage: %s /absolute/path/libmivo_v1.so\n", argv[0]);
    return 2;
  }
  const char* tmp = getenv("TMPDIR");
  snprintf(g_root, sizeof g_root, "%s/mivo-harness-XXXXXX", tmp != NULL ? tmp : "/tmp");
  if (mkdtemp(g_root) == NULL) return 2;
  /* A start creates the installation's keys: the machine's key folder lives
     under the platform root and the user's under XDG_DATA_HOME, both kept
     inside this run's folder. */
  char platform_root[300];
  char data_home[300];
  snprintf(platform_root, sizeof platform_root, "%s/platform", g_root);
  snprintf(data_home, sizeof data_home, "%s/data-home", g_root);
  if (mkdir(platform_root, 0700) != 0 || mkdir(data_home, 0700) != 0) return 2;
  if (setenv("NORVALE_PLATFORM_ROOT", platform_root, 1) != 0 || setenv("XDG_DATA_HOME", data_home, 1) != 0) return 2;

  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  if (!load_api(lib)) return 1;

  check_exports(argv[1]);
  check_versions();
  check_handles();
  check_start_refusals();
  check_argument_order();
  check_transport_rows();
  check_reentrancy_inside_send();
  check_shutdown_while_blocked(100);
  check_shutdown_while_blocked(0);
  check_exit_with_live_handles(argv[0], argv[1]);

  CHECK(dlclose(lib) == 0);
  void* still = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
  CHECK(still != NULL);
  if (still != NULL) dlclose(still);

  char command[300];
  snprintf(command, sizeof command, "rm -rf '%s'", g_root);
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", g_root);
  if (g_failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", g_failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
