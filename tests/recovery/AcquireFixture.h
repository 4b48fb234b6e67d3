// Boots the recovery acquisition probe (tests/probes) on an emulated machine and calls the
// driver's verification, fetch and retrieval operations through it after the boot; what they
// do shows in the trace, on the screen and on the machine's volumes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/core/RsaKeys.h"
#include "emulator/testing/BootFixture.h"
#include "platform/uefi/Status.h"
#include "tests/probes/RecoveryAcquireProbe.h"
#include "tests/recovery/StartFixture.h"
#include "tests/recovery/VolumeTestSupport.h"

namespace zk::recovery::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes TextBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One RSA-2048 key pair for the whole test program: its modulus as the driver's signing key,
// and signatures made with its private half.
struct TestSigner {
  std::string privatePem;
  std::string publicPem;
  Bytes modulus;

  static const TestSigner& Get() {
    static const TestSigner signer = [] {
      TestSigner s;
      std::string error;
      if (!zkemu::GenerateRsaKeyPair(&s.privatePem, &s.publicPem, &error)) {
        ADD_FAILURE() << error;
        return s;
      }
      s.modulus = *zkemu::ReadRsaModulus(TextBytes(s.publicPem), &error);
      return s;
    }();
    return signer;
  }
  Bytes Sign(const Bytes& data) const {
    std::string error;
    auto signature = zkemu::SignRsaSha256(TextBytes(privatePem), data, &error);
    EXPECT_TRUE(signature.has_value()) << error;
    return signature.value_or(Bytes{});
  }
};

class AcquireFixture : public zkemu::testing::BootFixture, protected zktest::VolumeAccess {
 protected:
  EFI_BOOT_SERVICES* Services() override { return BS(); }

  // Boots the probe alone with the services the test added.
  RecoveryAcquireProbeProtocol& Start() {
    plan.drivers = {"RecoveryAcquireProbe"};
    plan.signalReadyToBoot = false;
    Boot();
    void* interface = nullptr;
    EXPECT_EQ(BS()->LocateProtocol(&gRecoveryAcquireProbeProtocolGuid, nullptr, &interface), EFI_SUCCESS);
    probe_ = static_cast<RecoveryAcquireProbeProtocol*>(interface);
    return *probe_;
  }
  RecoveryAcquireProbeProtocol& Probe() { return *probe_; }

  // Boots the probe and runs work inside the boot, at TPL_APPLICATION as the recovery sequence
  // runs (lowered from the End-of-DXE notification, as the dispatcher lowers it), while the
  // machine's devices and file systems are live.
  void BootAndRun(const std::function<void()>& work) {
    plan.drivers = {"RecoveryAcquireProbe"};
    plan.signalEndOfDxe = true;
    plan.signalReadyToBoot = false;
    auto& hook = AddService<DuringBoot>("during-boot", std::make_unique<DuringBoot>());
    hook.work = [this, work] {
      void* interface = nullptr;
      ASSERT_EQ(BS()->LocateProtocol(&gRecoveryAcquireProbeProtocolGuid, nullptr, &interface), EFI_SUCCESS);
      probe_ = static_cast<RecoveryAcquireProbeProtocol*>(interface);
      const EFI_TPL callback = BS()->RaiseTPL(TPL_HIGH_LEVEL);
      BS()->RestoreTPL(TPL_APPLICATION);
      work();
      BS()->RaiseTPL(callback);
    };
    Boot();
    RemoveService("during-boot");
  }

  // Calls of one operation of a stand-in.
  std::vector<zkemu::TraceEvent> CallsOf(const std::string& service, const std::string& operation) const {
    std::vector<zkemu::TraceEvent> out;
    for (const zkemu::TraceEvent& e : Calls(service)) {
      auto it = e.fields.find("operation");
      if (it != e.fields.end() && it->second == operation) {
        out.push_back(e);
      }
    }
    return out;
  }

 private:
  RecoveryAcquireProbeProtocol* probe_ = nullptr;
};

}  // namespace zk::recovery::testing
