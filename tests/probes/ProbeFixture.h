// Driver library routines that call services, run on an emulated machine in a probe module
// (tests/probes/) that is loaded afresh for every test, so no driver state outlives one. The
// machine's own pool accounting, double-free check and allocation failures judge them; pool a
// test leaves allocated is a leak.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "emulator/testing/BootFixture.h"

namespace zk::testing {

template <typename Protocol>
class ProbeFixture : public zkemu::testing::BootFixture {
 protected:
  ProbeFixture(const std::string& module, const EFI_GUID& protocol) : protocolGuid_(protocol) {
    plan.drivers = {module};
    plan.signalEndOfDxe = false;
    plan.signalReadyToBoot = false;
    plan.endServices = false;  // The probe's calls run on this boot.
  }

  // Boots the module with the services the test's constructor configured.
  void SetUp() override {
    const zkemu::BootOutcome& outcome = Boot();
    ASSERT_EQ(outcome.entryStatus.size(), 1u);
    ASSERT_EQ(outcome.entryStatus.front().second, EFI_SUCCESS);
    void* interface = nullptr;
    ASSERT_EQ(BS()->LocateProtocol(&protocolGuid_, nullptr, &interface), EFI_SUCCESS);
    probe_ = static_cast<Protocol*>(interface);
    bootBalance_ = PoolBalance();
  }

  void TearDown() override {
    EXPECT_EQ(PoolBalance(), bootBalance_) << "pool left allocated";
    EndServices();
    BootFixture::TearDown();
  }

  // The routines of the copy this test booted.
  Protocol& Probe() { return *probe_; }
  // Bytes of pool held now beyond what the boot left.
  int64_t HeldPool() const { return PoolBalance() - bootBalance_; }

  // A pool result of the probe, given back to the machine when it goes.
  struct PoolFree {
    EFI_BOOT_SERVICES* bs;
    void operator()(void* p) const { EXPECT_EQ(bs->FreePool(p), EFI_SUCCESS); }
  };
  template <typename T>
  using Owned = std::unique_ptr<T, PoolFree>;
  template <typename T>
  Owned<T> Own(T* p) {
    return Owned<T>(p, PoolFree{BS()});
  }

  // A new handle of this boot that carries only a marker protocol (no device path).
  EFI_HANDLE NewHandle() {
    static constexpr EFI_GUID kMarkerProtocol = {
        0x9DD2F6B3, 0x3F12, 0x4507, {0x98, 0x63, 0x90, 0xE9, 0xF8, 0x77, 0xA5, 0xEE}};
    static int marker = 0;
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(BS()->InstallProtocolInterface(&handle, &kMarkerProtocol, EFI_NATIVE_INTERFACE, &marker), EFI_SUCCESS);
    return handle;
  }

 private:
  EFI_GUID protocolGuid_;
  Protocol* probe_ = nullptr;
  int64_t bootBalance_ = 0;
};

}  // namespace zk::testing
