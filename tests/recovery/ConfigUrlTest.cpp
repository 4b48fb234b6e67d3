// Composing the download URL: schemes, credentials and their percent-encoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recovery/core/UrlCompose.h"

namespace zk::recovery {
namespace {

struct Composed {
  EFI_STATUS status;
  std::string url;
};

Composed Compose(const char* url, const char* user, const char* password) {
  std::vector<CHAR8> buffer(ComposedUrlCapacity(url, user, password), 'Z');
  const EFI_STATUS status = ComposeUrlText(url, user, password, buffer.data(), buffer.size());
  return {status, buffer.data()};
}

TEST(ConfigUrl, ComposedUrls) {
  struct Case {
    const char* url;
    const char* user;
    const char* password;
    EFI_STATUS status;
    const char* expected;
  } cases[] = {
      {"https://images.example/os/", "u", "pw", EFI_SUCCESS, "https://u:pw@images.example/os/"},
      {"https://images.example/os/", "u", "", EFI_SUCCESS, "https://u:@images.example/os/"},
      {"http://images.example/", "", "secret", EFI_SUCCESS, "http://images.example/"},
      {"ftp://files.example/r", "admin", "x", EFI_SUCCESS, "ftp://admin:x@files.example/r"},
      {"https://", "", "", EFI_SUCCESS, "https://"},
      {"HTTPS://images.example/", "u", "p", EFI_UNSUPPORTED, ""},
      {" https://images.example/", "u", "p", EFI_UNSUPPORTED, ""},
      {"file://images.example/", "", "", EFI_UNSUPPORTED, ""},
      {"", "", "", EFI_UNSUPPORTED, ""},
      // Credentials never move the request: reserved characters are escaped.
      {"https://images.example/os/", "u", "p@host.example/", EFI_SUCCESS,
       "https://u:p%40host.example%2F@images.example/os/"},
      {"http://a.example/", "dom\\user:x", "a b%c", EFI_SUCCESS, "http://dom%5Cuser%3Ax:a%20b%25c@a.example/"},
      {"http://a.example/", "Az09-._~", "\xE9\x7F", EFI_SUCCESS, "http://Az09-._~:%E9%7F@a.example/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " / " + c.user + " / " + c.password);
    const Composed result = Compose(c.url, c.user, c.password);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.url, c.expected);
  }
}

TEST(ConfigUrl, CapacityIsExactForFullyEscapedCredentials) {
  const char* url = "https://h/";
  const char* user = "@@";
  const char* password = "//";
  const UINTN capacity = ComposedUrlCapacity(url, user, password);
  std::vector<CHAR8> buffer(capacity);
  ASSERT_EQ(ComposeUrlText(url, user, password, buffer.data(), buffer.size()), EFI_SUCCESS);
  EXPECT_EQ(std::string(buffer.data()), "https://%40%40:%2F%2F@h/");
  EXPECT_LE(std::string(buffer.data()).size() + 1, capacity);
  // The part that fitted holds credentials: none of it may stay behind.
  std::vector<CHAR8> small(20, 'Z');
  EXPECT_EQ(ComposeUrlText(url, user, password, small.data(), small.size()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, std::vector<CHAR8>(20, '\0'));
  EXPECT_EQ(ComposeUrlText(nullptr, user, password, buffer.data(), buffer.size()), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace zk::recovery
