/*
 * Runs one blocking libcurl transfer, streams its body into a BodySink and turns the outcome into
 * one EFI status with a reason. Transfer sets up the handle and a TransferState that both
 * callbacks share: OnBody takes the pieces, OnProgress watches for silence. A callback can stop
 * libcurl only through its return value, so it first stores the real reason with Refuse, and
 * Transfer looks at that reason before it looks at the CURLcode. The size is settled once, in
 * ReserveOnce, before the first piece is stored.
 */
#include "emulator/download/CurlTransfer.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "emulator/download/DownloadStatus.h"
#include "platform/uefi/Status.h"

namespace zkemu {
namespace {

using Clock = std::chrono::steady_clock;

// Lives on Transfer's stack and reaches both callbacks as their context pointer, so nothing may
// keep it after Transfer returns.
struct TransferState {
  const TransferSettings* settings = nullptr;
  BodySink* sink = nullptr;
  const std::function<void(uint64_t, uint64_t)>* progress = nullptr;
  CURL* curl = nullptr;
  bool reserved = false;
  uint64_t declared = 0;  // 0 = unknown
  EFI_STATUS refusal = EFI_SUCCESS;
  std::string refusalDetail;
  // Starts when the state is built, so connecting and waiting for the first byte count towards the
  // stall timeout too.
  Clock::time_point lastData = Clock::now();
};

// The first refusal wins, so a later one cannot hide the original cause. EFI_SUCCESS stands for no
// refusal yet.
void Refuse(TransferState& s, EFI_STATUS status, std::string detail) {
  if (s.refusal == EFI_SUCCESS) {
    s.refusal = status;
    s.refusalDetail = std::move(detail);
  }
}

// The size is known at the first piece of the body: the server's declaration (HTTP
// Content-Length, FTP SIZE) or the expected size.
bool ReserveOnce(TransferState& s) {
  if (s.reserved) {
    return true;
  }
  // Set before the checks, so the work happens at most once even when it fails; a caller that gets
  // false must end the transfer.
  s.reserved = true;
  curl_off_t length = -1;
  // libcurl reports -1 for an unknown length, which leaves declared at 0. A declared length of 0
  // is handled the same way.
  if (curl_easy_getinfo(s.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    s.declared = static_cast<uint64_t>(length);
  }
  const uint64_t expected = s.settings->expectedSize;
  // The expected size is an upper bound, as the declared size is for a local source.
  if (expected != 0 && s.declared > expected) {
    Refuse(s, kDownloadSizeMismatch,
           "declared " + std::to_string(s.declared) + " bytes, at most " + std::to_string(expected) + " expected");
    return false;
  }
  if (s.declared != 0 && !s.sink->Reserve(s.declared)) {
    Refuse(s, EFI_OUT_OF_RESOURCES, "no pool for " + std::to_string(s.declared) + " bytes");
    return false;
  }
  return true;
}

size_t OnBody(char* data, size_t one, size_t count, void* context) {
  auto& s = *static_cast<TransferState*>(context);
  const size_t size = one * count;
  s.lastData = Clock::now();
  if (!ReserveOnce(s)) {
    // Taking fewer bytes than offered makes libcurl stop with a write error.
    return 0;
  }
  // A body larger than declared or expected is cut off here, never kept whole.
  uint64_t limit = s.declared;
  if (s.settings->expectedSize != 0 && (limit == 0 || s.settings->expectedSize < limit)) {
    limit = s.settings->expectedSize;
  }
  // The limit is the smaller nonzero value of declared and expected size, and 0 means no limit.
  // With a limit of 1000, 900 bytes stored and 200 arriving, 1100 exceeds 1000 and the whole piece
  // is dropped.
  if (limit != 0 && s.sink->Size() + size > limit) {
    Refuse(s, limit == s.settings->expectedSize ? kDownloadSizeMismatch : kDownloadTransferFailed,
           "more than the " + std::to_string(limit) + " bytes " +
               (limit == s.settings->expectedSize ? "expected" : "declared"));
    return 0;
  }
  if (!s.sink->Append(reinterpret_cast<const uint8_t*>(data), size)) {
    Refuse(s, EFI_OUT_OF_RESOURCES, "no pool for the body");
    return 0;
  }
  (*s.progress)(s.declared != 0 ? s.declared : s.settings->expectedSize, s.sink->Size());
  return size;
}

// Progress goes with the data; this only watches for a transfer that stopped.
int OnProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& s = *static_cast<TransferState*>(context);
  // libcurl calls this while the connection is idle as well, so a silent server is noticed without
  // any data arriving.
  if (Clock::now() - s.lastData > std::chrono::milliseconds(s.settings->stallTimeoutMs)) {
    Refuse(s, kDownloadTimeout, "no data for " + std::to_string(s.settings->stallTimeoutMs) + " ms");
    // A nonzero return makes libcurl abort the transfer.
    return 1;
  }
  return 0;
}

// The response code matters only for CURLE_HTTP_RETURNED_ERROR, which CURLOPT_FAILONERROR raises
// for codes of 400 and above: 404 is not found, 401 and 403 are access denied, and 500, for
// example, is a general HTTP error.
EFI_STATUS MapCurlError(CURLcode code, long response) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return kDownloadConnectionRefused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kDownloadNameNotResolved;
    case CURLE_REMOTE_FILE_NOT_FOUND:
      return kDownloadNotFound;
    case CURLE_HTTP_RETURNED_ERROR:
      if (response == 404) {
        return kDownloadNotFound;
      }
      return response == 401 || response == 403 ? kDownloadAccessDenied : kDownloadHttpError;
    case CURLE_LOGIN_DENIED:
    case CURLE_REMOTE_ACCESS_DENIED:
      return kDownloadAccessDenied;
    case CURLE_OPERATION_TIMEDOUT:
      return kDownloadTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return kDownloadTlsFailure;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return kDownloadBadUrl;
    case CURLE_OUT_OF_MEMORY:
      return EFI_OUT_OF_RESOURCES;
    default:
      return kDownloadTransferFailed;
  }
}

// libcurl's global setup is not thread-safe in every build, so call_once keeps two first transfers
// from racing.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

TransferResult Transfer(const std::string& url, const TransferSettings& settings, BodySink& sink,
                        const std::function<void(uint64_t total, uint64_t done)>& progress) {
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    return {EFI_OUT_OF_RESOURCES, "libcurl could not start a transfer"};
  }
  TransferState state{};
  state.settings = &settings;
  state.sink = &sink;
  state.progress = &progress;
  state.curl = curl.get();
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
  // Redirects stay on the same kind of connection: https never falls back to http.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, url.rfind("https:", 0) == 0 ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Keeps libcurl from using signals for its timeouts, which do not mix with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, settings.connectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, settings.caFile.c_str());
  }
  curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  // Without this, libcurl leaves OnProgress uncalled and a stall would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &state);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);

  const CURLcode code = curl_easy_perform(c);
  long response = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response);
  // Comes before the check of code: after a refusal, code says only that a callback stopped the
  // transfer.
  if (state.refusal != EFI_SUCCESS) {
    return {state.refusal, state.refusalDetail};
  }
  if (code != CURLE_OK) {
    // The error buffer can stay empty, and then the general text for the code is used.
    std::string detail = error[0] != 0 ? error : curl_easy_strerror(code);
    if (response != 0) {
      detail += " (response " + std::to_string(response) + ")";
    }
    return {MapCurlError(code, response), detail};
  }
  // An empty body reaches no write callback.
  if (!ReserveOnce(state)) {
    return {state.refusal, state.refusalDetail};
  }
  if (state.declared != 0 && sink.Size() != state.declared) {
    return {kDownloadTransferFailed, std::to_string(sink.Size()) + " of " + std::to_string(state.declared) + " bytes"};
  }
  return {EFI_SUCCESS, ""};
}

}  // namespace zkemu
