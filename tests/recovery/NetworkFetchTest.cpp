// The network back-end through the download service (libcurl) against real servers on
// loopback: whole files over http, https and ftp with progress, and each kind of failure with
// the service's status and text, option 4 put back and nothing handed out.
#include <gtest/gtest.h>

#include <cstring>

#include "emulator/download/DownloadStatus.h"
#include "platform/vendor/RecoveryDownloadProtocol.h"
#include "recovery/acquire/FetchBackends.h"
#include "tests/recovery/AcquireFixture.h"
#include "tests/recovery/LoopbackServers.h"

namespace zk::recovery::testing {
namespace {

using zk::testing::FaultyServer;
using zk::testing::LoopbackServers;
using Fault = FaultyServer::Fault;

struct ProgressCall {
  UINT64 total;
  UINT64 done;
};
// Global because RecordProgress is passed as a plain function pointer and has no context argument
// to carry a fixture. Fetch clears it first, so after a fetch it holds that fetch's reports alone,
// in the order they arrived.
std::vector<ProgressCall> gProgress;
VOID EFIAPI RecordProgress(UINT64 total, UINT64 done) { gProgress.push_back({total, done}); }

// Widens byte by byte without decoding, so it is right for ASCII text only, such as the URLs and
// port numbers used here.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class NetworkFetchTest : public AcquireFixture {
 protected:
  void SetUp() override {
    servers_ = LoopbackServers::Get();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use servers_
    // without checking it for null.
    ASSERT_NE(servers_, nullptr) << LoopbackServers::Error();
  }

  // Boots the probe with the download service trusting the test certificate (unless told not
  // to) and option 4 holding 7 beforehand.
  void StartWith(const std::string& extra = "", bool trust = true) {
    // The extra text lands after the closing brace of the options, so a non-empty value has to
    // begin with a comma. The 7 differs from every expected size the tests pass to Fetch, so a
    // size left behind by a fetch would show up.
    AddService("recovery-download", "{" + (trust ? "ca-file: '" + servers_->CaFile().string() + "', " : "") +
                                        "stall-timeout-ms: 5000, options: {expected-size: 7}" + extra + "}");
    Start();
  }

  RecoveryDownloadProtocol* Download() {
    void* interface = nullptr;
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_EQ(BS()->LocateProtocol(&gRecoveryDownloadProtocolGuid, nullptr, &interface), EFI_SUCCESS);
    return static_cast<RecoveryDownloadProtocol*>(interface);
  }
  UINT64 ExpectedSizeOption() {
    UINT64 value = 0;
    EXPECT_EQ(Download()->GetOption(Download(), DOWNLOAD_OPTION_EXPECTED_SIZE, &value), EFI_SUCCESS);
    return value;
  }

  // Keeps the status, a copy of the bytes and whether a buffer came back, so a test can tell an
  // empty file from a buffer of length zero after the buffer itself is freed.
  struct Fetched {
    EFI_STATUS status;
    std::vector<uint8_t> data;
    bool handedOut;
  };
  // Runs one download through the back-end and takes ownership of what it hands out. The size goes
  // in as the expected length and comes back as the length to copy: the case near the end of the
  // failure test passes 100000 and gets 50000.
  Fetched Fetch(const std::string& url, UINT64 expected) {
    gProgress.clear();
    const std::u16string wide = Wide(url);
    void* buffer = nullptr;
    UINT64 size = expected;
    // Members in a braced initializer are evaluated left to right, so the back-end has already run
    // when buffer is compared with null. Evaluated the other way round, handedOut would always be
    // false.
    Fetched out{Probe().Backend(kSourceNetwork, wide.c_str(), &buffer, &size, &expected, RecordProgress), {},
                buffer != nullptr};
    // Depends on the pointer and not on the status, so a buffer wrongly handed out on failure is
    // freed too and is still reported through handedOut.
    if (buffer != nullptr) {
      out.data.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
      Probe().FreePool(buffer);
    }
    return out;
  }

  LoopbackServers* servers_ = nullptr;
};

TEST_F(NetworkFetchTest, WholeFilesOverHttpHttpsAndFtpWithProgress) {
  StartWith();
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"http", servers_->HttpUrl("image/big.bin")},
      {"https", servers_->HttpsUrl("image/big.bin")},
      {"ftp", servers_->FtpUrl("image/big.bin")},
      {"ftp with a user and password", servers_->FtpUserUrl("image/big.bin", LoopbackServers::kFtpPassword)},
  };
  const std::vector<uint8_t> expected = servers_->Content("image/big.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the fetch. Fetch frees the buffer it receives, so an equal balance afterwards
    // means the back-end kept no pool memory of its own.
    const int64_t pool = PoolBalance();
    const Fetched f = Fetch(c.url, expected.size());
    ASSERT_EQ(f.status, EFI_SUCCESS);
    EXPECT_TRUE(f.data == expected) << "the whole file, byte for byte";
    // Fatal, since back() on an empty vector below would be undefined.
    ASSERT_GE(gProgress.size(), 2u) << "progress while data arrives";
    EXPECT_EQ(gProgress.back().done, expected.size());
    EXPECT_EQ(gProgress.back().total, expected.size()) << "the last report marks the end";
    EXPECT_EQ(ExpectedSizeOption(), 7u) << "option 4 is put back";
    EXPECT_EQ(PoolBalance(), pool);
  }
  // An empty file: no buffer, size 0, success, and the end reported.
  const Fetched empty = Fetch(servers_->HttpUrl("image/empty.bin"), 0);
  EXPECT_EQ(empty.status, EFI_SUCCESS);
  EXPECT_FALSE(empty.handedOut);
  ASSERT_FALSE(gProgress.empty());
  EXPECT_EQ(gProgress.back().done, gProgress.back().total);
  // A body smaller than the declared size is the caller's to judge by its digest.
  EXPECT_EQ(Fetch(servers_->HttpUrl("image/small.txt"), 4096).status, EFI_SUCCESS);
}

TEST_F(NetworkFetchTest, FailuresCarryTheServicesStatusAndText) {
  // The body is 100000 bytes, and most faulty-server cases expect exactly that, so the size cannot
  // be what fails them. The case without a declared length expects 1000 so that the size is the
  // cause.
  FaultyServer faulty(std::string(100000, 'F'));
  const std::string faultyUrl = "http://127.0.0.1:" + std::to_string(faulty.Port()) + "/image/file.bin";
  const std::string closedUrl = "http://127.0.0.1:" + std::to_string(zk::testing::FreeLoopbackPort()) + "/x";
  struct Case {
    const char* name;
    std::string url;
    UINT64 expected;
    std::vector<Fault> script;
    EFI_STATUS status;
  } cases[] = {
      {"404 from nginx", servers_->HttpUrl("image/missing.bin"), 10, {}, zkemu::kDownloadNotFound},
      {"404 from the faulty server", faultyUrl, 100000, {Fault::NotFound}, zkemu::kDownloadNotFound},
      {"500", faultyUrl, 100000, {Fault::ServerError}, zkemu::kDownloadHttpError},
      {"connection closed mid-body", faultyUrl, 100000, {Fault::CloseMidBody}, zkemu::kDownloadTransferFailed},
      {"a body larger than expected, no length declared", faultyUrl, 1000, {Fault::NoLength},
       zkemu::kDownloadSizeMismatch},
      {"a declared length larger than expected", servers_->HttpUrl("image/big.bin"), 1000, {},
       zkemu::kDownloadSizeMismatch},
      {"a stalled transfer", faultyUrl, 100000, {Fault::Stall}, zkemu::kDownloadTimeout},
      {"nothing listening", closedUrl, 10, {}, zkemu::kDownloadConnectionRefused},
      {"ftp: no such file", servers_->FtpUrl("image/missing.bin"), 10, {}, zkemu::kDownloadNotFound},
      {"ftp: a wrong password", servers_->FtpUserUrl("image/small.txt", "wrong-pw"), 10, {},
       zkemu::kDownloadAccessDenied},
      {"an unsupported scheme", "file:///etc/passwd", 10, {}, zkemu::kDownloadBadUrl},
  };
  StartWith();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the fetch, as the script decides how the faulty server answers it.
    faulty.Script(c.script);
    const int64_t pool = PoolBalance();
    const Fetched f = Fetch(c.url, c.expected);
    EXPECT_EQ(f.status, c.status);
    EXPECT_FALSE(f.handedOut) << "no buffer on failure";
    EXPECT_EQ(ExpectedSizeOption(), 7u) << "option 4 is put back after a failure";
    EXPECT_EQ(PoolBalance(), pool);
    CHAR16* text = nullptr;
    // Asks for the text of the status the table expects, so the text is checked even if the fetch
    // returned another one. Fatal, because the pointer is read next.
    ASSERT_EQ(Download()->GetStatusText(c.status, &text), EFI_SUCCESS);
    EXPECT_GT(std::char_traits<char16_t>::length(reinterpret_cast<char16_t*>(text)), 10u);
    // The caller owns the text. It is allocated after the balance check and freed before the next
    // case takes its baseline, so it disturbs neither.
    BS()->FreePool(text);
  }
  // More bytes than the server declared: only the declared ones are taken (the file's digest
  // then refuses it).
  faulty.Script({Fault::MoreThanDeclared});
  const Fetched more = Fetch(faultyUrl, 100000);
  EXPECT_EQ(more.status, EFI_SUCCESS);
  EXPECT_EQ(more.data.size(), 50000u);
  // Runs after all the fetches, so the trace includes the ftp case whose URL carried this
  // password.
  for (const zkemu::TraceEvent& e : Events(zkemu::TraceKind::Call)) {
    for (const auto& [key, value] : e.fields) {
      EXPECT_EQ(value.find("wrong-pw"), std::string::npos) << "the password shows in " << e.summary;
    }
  }
}

TEST_F(NetworkFetchTest, AnUntrustedCertificateIsATlsFailure) {
  StartWith("", /*trust=*/false);
  EXPECT_EQ(Fetch(servers_->HttpsUrl("image/small.txt"), 100).status, zkemu::kDownloadTlsFailure);
  EXPECT_EQ(ExpectedSizeOption(), 7u);
}

// Describes the service itself instead of using StartWith, which would give option 4 a value and
// hide the unset case.
TEST_F(NetworkFetchTest, OptionsKeepWhatIsSetAndAnUnsetOptionIsNotFound) {
  AddService("recovery-download", "{options: {addressing-mode: 1, static-address: '192.168.1.10'}}");
  Start();
  RecoveryDownloadProtocol* d = Download();
  UINT64 size = 0;
  EXPECT_EQ(d->GetOption(d, DOWNLOAD_OPTION_EXPECTED_SIZE, &size), EFI_NOT_FOUND);
  // Numeric options are written straight into the caller's variable, so its width has to match the
  // option: one byte here, eight for the expected size.
  UINT8 mode = 0;
  EXPECT_EQ(d->GetOption(d, DOWNLOAD_OPTION_ADDRESSING_MODE, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode, 1);
  // String options come back as a pointer to a pool buffer that the caller frees.
  CHAR8* address = nullptr;
  ASSERT_EQ(d->GetOption(d, DOWNLOAD_OPTION_STATIC_ADDRESS, &address), EFI_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<char*>(address), "192.168.1.10");
  BS()->FreePool(address);
  const char dns[] = "10.0.0.1,10.0.0.2";
  EXPECT_EQ(d->SetOption(d, DOWNLOAD_OPTION_DNS_SERVERS, dns), EFI_SUCCESS);
  CHAR8* back = nullptr;
  ASSERT_EQ(d->GetOption(d, DOWNLOAD_OPTION_DNS_SERVERS, &back), EFI_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<char*>(back), dns);
  BS()->FreePool(back);
  // An unknown option number gives a different status from a known option that has no value.
  EXPECT_EQ(d->SetOption(d, 99, dns), EFI_UNSUPPORTED);
  // A failed download through the back-end without an earlier option 4 leaves it at 0.
  const std::u16string url = u"http://127.0.0.1:" + Wide(std::to_string(zk::testing::FreeLoopbackPort())) + u"/x";
  void* buffer = nullptr;
  UINT64 expected = 5;
  UINT64 in = 5;
  EXPECT_NE(Probe().Backend(kSourceNetwork, url.c_str(), &buffer, &in, &expected, nullptr), EFI_SUCCESS);
  // The same query gave EFI_NOT_FOUND earlier in this test. After the fetch the option exists and
  // holds 0, not the 5 that was passed as the expected size.
  EXPECT_EQ(d->GetOption(d, DOWNLOAD_OPTION_EXPECTED_SIZE, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);
}

}  // namespace
}  // namespace zk::recovery::testing
