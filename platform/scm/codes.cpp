/*
 * Turns a result code into an error that carries both the number and a readable text. The client
 * uses it for nonzero codes in replies and for failures it finds itself, such as a timeout or an
 * absent manager.
 */
#include "platform/scm/codes.h"

#include <fmt/format.h>

namespace norvale::platform::scm {

// Accepts any number: a code without a case, such as 1234, gives "Windows error 1234". A constant
// added to codes.h therefore needs its own case here, or it silently gets that general text.
std::string ScmErrorText(std::uint32_t code) {
  switch (code) {
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorInvalidServiceControl: return "The requested control is not valid for this service.";
    case kErrorServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case kErrorServiceAlreadyRunning: return "An instance of the service is already running.";
    case kErrorServiceDisabled:
      return "The service cannot be started, either because it is disabled or because it has no enabled devices "
             "associated with it.";
    case kErrorServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case kErrorServiceCannotAcceptControl: return "The service cannot accept control messages at this time.";
    case kErrorServiceNotActive: return "The service has not been started.";
    case kErrorServiceSpecificError: return "The service has returned a service-specific error code.";
    case kErrorProcessAborted: return "The process terminated unexpectedly.";
    case kErrorServiceDependencyFail: return "The dependency service or group failed to start.";
    case kErrorServiceMarkedForDelete: return "The specified service has been marked for deletion.";
    case kErrorServiceExists: return "The specified service already exists.";
    case kErrorServiceDependencyDeleted:
      return "The dependency service does not exist or has been marked for deletion.";
    case kErrorRpcServerUnavailable: return "The RPC server is unavailable.";
    case kErrorObjectNotFound: return "The object identifier does not represent a valid object.";
    default: return fmt::format("Windows error {}", code);
  }
}

// The code is passed on beside the text because callers test results by number; 5, for instance,
// becomes code 5 with "Access is denied."
Error ScmError(std::uint32_t code) { return Error::Platform(code, ScmErrorText(code)); }

}  // namespace norvale::platform::scm
