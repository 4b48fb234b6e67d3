// The platform library routines that call services, run in the platform probe module
// (tests/probes/PlatformProbe.h) booted afresh for every test.
#pragma once

#include "tests/probes/PlatformProbe.h"
#include "tests/probes/ProbeFixture.h"

namespace zk::testing {

class PlatformProbeTest : public ProbeFixture<PlatformProbeProtocol> {
 protected:
  PlatformProbeTest() : ProbeFixture("PlatformProbe", gPlatformProbeProtocolGuid) {}
};

}  // namespace zk::testing
