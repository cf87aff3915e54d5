/* What the stand-in library records of a start and lets a test script: the
 * start's options field by field (texts copied, since they are borrowed for the
 * call), and the change kinds and requests it then hands to the host's
 * callbacks from a thread of its own. */
#ifndef NORVALE_MIVO_STUB_LIBRARY_H
#define NORVALE_MIVO_STUB_LIBRARY_H

#include <stdint.h>

#include "mivo_v1.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { STUB_TEXTS = 7, STUB_TEXT_MAX = 1024, STUB_MAX_KINDS = 16, STUB_BODY_MAX = 4096 };

typedef struct stub_record {
  uint32_t structSize, flags, environment, keyScope;
  int text_null[STUB_TEXTS];             /* serverOrigin ... initialCustomerUserID */
  char text[STUB_TEXTS][STUB_TEXT_MAX];
  mivo_on_change onChange;
  void* changeUserData;
  uint32_t transportSize;
  void* transportUserData;
  mivo_send send;
} stub_record;

typedef struct stub_sent {
  int32_t result;
  cTransportResponse response; /* headers and body point into the arrays below */
  uint8_t headers[STUB_BODY_MAX];
  uint8_t body[STUB_BODY_MAX];
} stub_sent;

typedef void (*stub_set_start_status_fn)(int32_t status);
typedef const stub_record* (*stub_recorded_fn)(void);
typedef void (*stub_script_fn)(const uint32_t* kinds, int count, const cTransportRequest* request,
                               uint64_t headers_capacity, uint64_t body_capacity);
typedef const stub_sent* (*stub_wait_script_fn)(void);
typedef int32_t (*stub_send_again_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
