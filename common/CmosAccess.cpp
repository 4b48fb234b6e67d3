/*
 * Reaches CMOS bytes through an index and data port pair, and follows a write inside the summed
 * range with a sum taken afresh over the stored bytes.
 */
#include "common/CmosAccess.h"

#include "platform/lib/Hardware.h"

namespace zk::common {

UINT8 ReadCmos(UINT8 index) {
  IoWrite8(kCmosIndexPort, index);
  return IoRead8(kCmosDataPort);
}

static void StoreCmos(UINT8 index, UINT8 value) {
  IoWrite8(kCmosIndexPort, index);
  IoWrite8(kCmosDataPort, value);
}

void WriteCmos(UINT8 index, UINT8 value) {
  // Stored first, so that the sum below reads the new value back.
  StoreCmos(index, value);
  if (index < kCmosChecksumFirst || index > kCmosChecksumLast) {
    return;
  }
  UINT16 sum = 0;
  for (UINT8 i = kCmosChecksumFirst; i <= kCmosChecksumLast; ++i) {
    sum = static_cast<UINT16>(sum + ReadCmos(i));
  }
  StoreCmos(kCmosChecksumHigh, static_cast<UINT8>(sum >> 8));
  StoreCmos(kCmosChecksumLow, static_cast<UINT8>(sum));
}

}  // namespace zk::common
