# a machine with none of the drivers' variables

load fs0:\RecoveryAgentDxe.efi
load fs0:\SetupFormsDxe.efi
