// Manifest signatures and file digests through the crypto service (OpenSSL): both byte orders
// of key and signature, what is refused, and the paths on which the service or memory fails.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/vendor/RecoveryCryptoProtocol.h"
#include "tests/recovery/AcquireFixture.h"

namespace zk::recovery::testing {
namespace {

// Runs signature and digest checks through the recovery probe and compares the exact status of
// each outcome. A test adds the crypto service in the state it wants, starts the probe, and then
// feeds it tables of good and altered input derived from one signed manifest. The signature tests
// also compare the pool balance around each call, so a reversed copy that is not freed fails the
// case even when the status is right.
const Bytes kManifest = TextBytes("agent_version=12\n0123abcd efi/boot/bootx64.efi 42\n");

Bytes Reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

class Verification : public AcquireFixture {
 protected:
  // The key goes over as a bare pointer without a length, so the callee relies on the caller to
  // supply a full modulus. The signature does carry its size, which lets the tests pass short and
  // empty ones.
  EFI_STATUS Verify(const Bytes& manifest, const Bytes& signature, const Bytes& key) {
    return Probe().VerifyManifestSignature(manifest.data(), manifest.size(), signature.data(), signature.size(),
                                           key.data());
  }
};

TEST_F(Verification, EveryByteOrderOfKeyAndSignatureIsAccepted) {
  AddService("recovery-crypto");
  Start();
  const TestSigner& signer = TestSigner::Get();
  const Bytes signature = signer.Sign(kManifest);
  struct Case {
    const char* name;
    Bytes key;
    Bytes signature;
    // The counts fix the order of the search: both as given, both reversed, only the signature
    // reversed, only the key reversed. A reversed signature with a plain key therefore fails twice
    // and is accepted on call 3.
    size_t verifyCalls;  // the first accepted combination ends the search
  } cases[] = {
      {"both as the service expects", signer.modulus, signature, 1},
      {"both reversed", Reversed(signer.modulus), Reversed(signature), 2},
      {"signature reversed", signer.modulus, Reversed(signature), 3},
      {"key reversed", Reversed(signer.modulus), signature, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The trace keeps the calls of earlier cases, so only the difference belongs to this one.
    const size_t before = CallsOf("recovery-crypto", "Verify").size();
    const int64_t pool = PoolBalance();
    EXPECT_EQ(Verify(kManifest, c.signature, c.key), EFI_SUCCESS);
    EXPECT_EQ(CallsOf("recovery-crypto", "Verify").size() - before, c.verifyCalls);
    EXPECT_EQ(PoolBalance(), pool);
  }
}

TEST_F(Verification, WhatIsRefused) {
  AddService("recovery-crypto");
  Start();
  const TestSigner& signer = TestSigner::Get();
  const Bytes signature = signer.Sign(kManifest);
  Bytes crlf = TextBytes("agent_version=12\r\n0123abcd efi/boot/bootx64.efi 42\r\n");
  Bytes flippedManifest = kManifest;
  // Flipping a single bit keeps the length the same, so the refusal can only come from the
  // content.
  flippedManifest[20] ^= 1;
  Bytes flippedSignature = signature;
  flippedSignature[100] ^= 0x80;
  Bytes otherKey = signer.modulus;
  otherKey[128] ^= 1;
  struct Case {
    const char* name;
    Bytes manifest;
    Bytes signature;
    Bytes key;
  } cases[] = {
      {"signed over other line endings", kManifest, signer.Sign(crlf), signer.modulus},
      {"one manifest byte changed", flippedManifest, signature, signer.modulus},
      {"one signature byte changed", kManifest, flippedSignature, signer.modulus},
      {"a signature cut short", kManifest, Bytes(signature.begin(), signature.end() - 1), signer.modulus},
      {"another key", kManifest, signature, otherKey},
      {"an empty signature", kManifest, Bytes{}, signer.modulus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t pool = PoolBalance();
    EXPECT_EQ(Verify(c.manifest, c.signature, c.key), ErrBadManifestSignature);
    EXPECT_EQ(PoolBalance(), pool);
  }
  // A null key gives the same status as a wrong one, not a parameter error.
  EXPECT_EQ(Probe().VerifyManifestSignature(kManifest.data(), kManifest.size(), signature.data(), signature.size(),
                                            nullptr),
            ErrBadManifestSignature);
}

TEST_F(Verification, NoServiceNoVerifyOrNoMemoryIsABadSignature) {
  const TestSigner& signer = TestSigner::Get();
  // The signature is reversed so that the first combination cannot succeed and the search has to
  // go on to reversed copies.
  const Bytes reversedSignature = Reversed(signer.Sign(kManifest));
  struct Case {
    const char* name;
    const char* crypto;  // nullptr: no crypto service
    // Which allocation after arming fails; 0 lets all succeed. The key is copied first and the
    // signature second. Failing either refuses a signature that would otherwise be accepted, so
    // lack of memory never counts as success.
    uint64_t failAllocation;
  } cases[] = {
      {"no crypto service", nullptr, 0},
      {"no Verify operation", "{missing: [Verify]}", 0},
      {"Verify fails", "{status: {Verify: EFI_DEVICE_ERROR}}", 0},
      {"no memory for the reversed key", "{}", 1},
      {"no memory for the reversed signature", "{}", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case boots again with its own service, so the one from the previous case has to go
    // first.
    RemoveService("recovery-crypto");
    if (c.crypto != nullptr) {
      AddService("recovery-crypto", c.crypto);
    }
    Start();
    const int64_t pool = PoolBalance();
    // Armed only after Start, so that allocations made while booting do not use up the count.
    machine.FailAllocation(c.failAllocation);
    EXPECT_EQ(Verify(kManifest, reversedSignature, signer.modulus), ErrBadManifestSignature);
    machine.FailAllocation(0);
    EXPECT_EQ(PoolBalance(), pool);
  }
}

TEST_F(Verification, FileDigests) {
  AddService("recovery-crypto");
  Start();
  const Bytes data = TextBytes("the file");
  const Bytes digest = zkemu::Sha256(data.data(), data.size());
  Bytes otherDigest = digest;
  // Index 31 is the last byte of a SHA-256 digest, so a comparison that stopped early would miss
  // this change.
  otherDigest[31] ^= 1;
  // Empty data is still hashed: a null pointer with size 0 matches this digest and no other.
  const Bytes emptyDigest = zkemu::Sha256(nullptr, 0);
  struct Case {
    const char* name;
    const Bytes* data;
    const Bytes* digest;
    EFI_STATUS status;
  } cases[] = {
      {"matching", &data, &digest, EFI_SUCCESS},
      {"one digest bit off", &data, &otherDigest, EFI_SECURITY_VIOLATION},
      {"empty data", nullptr, &emptyDigest, EFI_SUCCESS},
      {"empty data against a file's digest", nullptr, &digest, EFI_SECURITY_VIOLATION},
      {"no digest", &data, nullptr, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Probe().CheckFileDigest(c.data != nullptr ? c.data->data() : nullptr,
                                      c.data != nullptr ? c.data->size() : 0,
                                      c.digest != nullptr ? c.digest->data() : nullptr),
              c.status);
  }
}

TEST_F(Verification, AHashingErrorIsPassedOn) {
  AddService("recovery-crypto", "{status: {Hash: EFI_DEVICE_ERROR}}");
  Start();
  // The service error must come back as it is; EFI_SECURITY_VIOLATION would wrongly report a
  // mismatch when no digest was computed.
  const Bytes digest(32, 0);
  EXPECT_EQ(Probe().CheckFileDigest("x", 1, digest.data()), EFI_DEVICE_ERROR);
}

}  // namespace
}  // namespace zk::recovery::testing
