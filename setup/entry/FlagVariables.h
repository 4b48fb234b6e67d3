// The volatile flag variables the forms read through hidden questions to hide or grey out
// questions, written once at start. Their SetVariable results are ignored: a missing flag
// only shows the default page.
#pragma once

namespace zk::setup {

// SetupMiscMemFlags, SetupMemFlags (byte 3: the storage controller is in RAID mode) and
// SecurityMemFlags (byte 7: unattended mode; byte 9: 1).
void WriteMemoryFlags();

// MudAndSysIdsDisplay, RestoreApplyDisplay, PwDisplay and SecurePlatformManagementDisplay:
// created as zero bytes when absent; another driver's value stays.
void CreateDisplayFlags();

}  // namespace zk::setup
