// The upload messages under the package name this code uses for them
// (`measurementpb`); the generated types live in the schema's own package,
// msdk.measurement.
#pragma once

#include "measurement-sdk/sdk/measurementpb/measurement.pb.h"

namespace norvale::msdk::measurementpb {

using Batch = ::msdk::measurement::Batch;
using Bundle = ::msdk::measurement::Bundle;
using Field89 = ::msdk::measurement::Field89;
using Event = ::msdk::measurement::Event;
using Param = ::msdk::measurement::Param;
using UserProperty = ::msdk::measurement::UserProperty;

}  // namespace norvale::msdk::measurementpb
