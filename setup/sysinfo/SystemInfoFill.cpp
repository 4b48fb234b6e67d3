#include "setup/sysinfo/SystemInfoFill.h"

#include "platform/lib/Globals.h"

namespace zk::setup {

// The values themselves are gathered by the System Information pages' own code; until then the
// notification only retires itself, so that it runs once as armed.
void EFIAPI FillSystemInformation(EFI_EVENT event, void*) { gBS->CloseEvent(event); }

}  // namespace zk::setup
