# ZkCpr all on: the platform lacks the recovery-enabled PCD entry
setvar ZkCpr -guid FB3B9ECE-4ABA-4933-B49D-B4D67D892351 -nv -bs -rt =01010101
load fs0:\RecoveryAgentDxe.efi
load fs0:\SetupFormsDxe.efi
