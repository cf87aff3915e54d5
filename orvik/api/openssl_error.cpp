// See openssl_error.h.
#include "orvik/api/openssl_error.h"

#include <openssl/err.h>

#include <string>

namespace norvale::orvik::api {

Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(what));
  const char* reason = ERR_reason_error_string(code);
  std::string text(what);
  text += ": ";
  if (reason) {
    text += reason;
  } else {
    text += "OpenSSL error ";
    text += std::to_string(ERR_GET_REASON(code));
  }
  return Error::New(std::move(text));
}

void ClearOpenSslErrors() { ERR_clear_error(); }

}  // namespace norvale::orvik::api
