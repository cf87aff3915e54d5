// The service manager's numbers as Windows defines them: result codes, service
// states, controls, start types and access rights. Callers above the platform
// layer test results by these codes (1060 "does not exist", 1056 "already
// running", 4312 "no access list"), so the stand-in keeps them exactly.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace norvale::platform::scm {

// Result codes.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDisabled = 1058;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceCannotAcceptControl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;
inline constexpr std::uint32_t kErrorProcessAborted = 1067;
inline constexpr std::uint32_t kErrorServiceDependencyFail = 1068;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kErrorServiceExists = 1073;
inline constexpr std::uint32_t kErrorServiceDependencyDeleted = 1075;
inline constexpr std::uint32_t kErrorRpcServerUnavailable = 1722;
inline constexpr std::uint32_t kErrorObjectNotFound = 4312;

// The platform error of `code`, with the system's text for it.
Error ScmError(std::uint32_t code);
// The system's text of `code`.
std::string ScmErrorText(std::uint32_t code);

// Service states.
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateStartPending = 2;
inline constexpr std::uint32_t kStateStopPending = 3;
inline constexpr std::uint32_t kStateRunning = 4;

// Controls and the bits that accept them.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlPowerEvent = 13;
inline constexpr std::uint32_t kAcceptStop = 0x01;
inline constexpr std::uint32_t kAcceptShutdown = 0x04;
inline constexpr std::uint32_t kAcceptPowerEvent = 0x40;

// Power event types carried with kControlPowerEvent.
inline constexpr std::uint32_t kPowerSuspend = 4;
inline constexpr std::uint32_t kPowerStatusChange = 10;
inline constexpr std::uint32_t kPowerResumeAutomatic = 18;

// Service type, start types, error control.
inline constexpr std::uint32_t kServiceOwnProcess = 0x10;
inline constexpr std::uint32_t kStartAuto = 2;
inline constexpr std::uint32_t kStartDemand = 3;
inline constexpr std::uint32_t kStartDisabled = 4;
inline constexpr std::uint32_t kErrorControlNormal = 1;
// "Leave unchanged" in a configuration change.
inline constexpr std::uint32_t kNoChange = 0xFFFFFFFF;

// Access rights on a service.
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceEnumerateDependents = 0x0008;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kServicePauseContinue = 0x0040;
inline constexpr std::uint32_t kServiceInterrogate = 0x0080;
inline constexpr std::uint32_t kServiceUserDefinedControl = 0x0100;
inline constexpr std::uint32_t kDelete = 0x10000;
inline constexpr std::uint32_t kReadControl = 0x20000;
inline constexpr std::uint32_t kWriteDac = 0x40000;
inline constexpr std::uint32_t kWriteOwner = 0x80000;
inline constexpr std::uint32_t kServiceAllAccess = 0xF01FF;
// What interactive users may do with a new service: read its configuration,
// status and access list, and interrogate it.
inline constexpr std::uint32_t kServiceQueryAccess =
    kServiceQueryConfig | kServiceQueryStatus | kServiceEnumerateDependents | kServiceInterrogate | kReadControl;

// Access rights on the manager itself.
inline constexpr std::uint32_t kManagerConnect = 0x0001;
inline constexpr std::uint32_t kManagerCreateService = 0x0002;
inline constexpr std::uint32_t kManagerEnumerateService = 0x0004;
inline constexpr std::uint32_t kManagerQueryLockStatus = 0x0010;
inline constexpr std::uint32_t kManagerAllAccess = 0xF003F;
// What a caller that is not an administrator is granted on the manager.
inline constexpr std::uint32_t kManagerUserAccess = kManagerConnect | kManagerEnumerateService | kManagerQueryLockStatus | kReadControl;

// Failure action types.
inline constexpr std::uint32_t kActionNone = 0;
inline constexpr std::uint32_t kActionRestart = 1;

// The built-in entry that stands for the base filtering engine: always running.
inline constexpr const char* kBuiltInBfe = "BFE";

}  // namespace norvale::platform::scm
