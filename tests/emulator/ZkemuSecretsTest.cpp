// The zkemu command on a machine whose settings and stored variables carry credentials: neither
// the boot (live console, report text and JSON) nor the variable listing of its state directory
// (text and JSON) shows them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// stdout and stderr together, and the exit code.
std::pair<int, std::string> Zkemu(const std::string& args) {
  const std::string out = ::testing::TempDir() + "/zkemu-secrets-" + std::to_string(::getpid());
  const int status = std::system((Env("ZK_BINARY_DIR") + "/zkemu " + args + " >" + out + " 2>&1").c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out)};
}

std::string Hex(const std::string& bytes, const char* separator = "") {
  std::string out;
  char byte[3];
  for (unsigned char c : bytes) {
    std::snprintf(byte, sizeof byte, "%02x", c);
    out += (out.empty() ? "" : separator) + std::string(byte);
  }
  return out;
}

std::string Ucs2(const std::string& latin1) {
  std::string wide;
  for (char c : latin1) {
    wide += c;
    wide += '\0';
  }
  return wide;
}

TEST(ZkemuSecretsTest, BootAndVarsShowNoCredentials) {
  ASSERT_FALSE(Env("ZK_BINARY_DIR").empty());
  const std::string password("p@ss/W\xF6rd:1", 11);
  const std::string user = "admin@corp";
  const std::string url = "https://" + user + ":" + password + "@images.example/os/";
  const std::string dir = ::testing::TempDir() + "/zkemu-secrets-" + std::to_string(::getpid()) + "-state";
  std::filesystem::remove_all(dir);
  const std::string scenario = dir + ".yaml";
  std::ofstream(scenario) << "name: credentials everywhere\n"
                             "variables:\n"
                             "  - {name: OsRecoveryPassword, guid: '{43B9C282-A6F5-4C36-B8DE-C8738F979C65}',"
                             " attributes: [NV, BS, RT], data: {hex: '"
                          << Hex(password + '\0', " ")
                          << "'}}\n"
                             "  - {name: OsRecoveryUsername, guid: '{43B9C282-A6F5-4C36-B8DE-C8738F979C65}',"
                             " attributes: [NV, BS, RT], data: {ascii: '"
                          << user
                          << "'}}\n"
                             "  - {name: OsRecoveryOSImageSrc, guid: '{43B9C282-A6F5-4C36-B8DE-C8738F979C65}',"
                             " attributes: [NV, BS, RT], data: {hex: '"
                          << Hex(url + '\0', " ")
                          << "'}}\n"
                             "  - {name: ZkAdminPassword, guid: vendor, attributes: [NV, BS, RT], data: {hex: '"
                          << Hex(Ucs2(password) + std::string(2, '\0'), " ")
                          << "'}}\n"
                             "services:\n"
                             "  recovery-settings:\n"
                             "    download: {url: 'https://images.example/os/', user: 'admin@corp',"
                             " password: 'p@ss/Wörd:1'}\n";

  std::vector<std::pair<std::string, std::string>> outputs;
  const std::string boot = "boot " + scenario + " --state " + dir;
  const std::string vars = "vars --state " + dir;
  for (const std::string& args : {boot, boot + " --json", vars, vars + " --json"}) {
    const auto [code, text] = Zkemu(args);
    EXPECT_EQ(code, 0) << args << "\n" << text;
    outputs.emplace_back(args, text);
  }
  EXPECT_THAT(outputs[2].second, HasSubstr("OsRecoveryPassword"));
  EXPECT_THAT(outputs[2].second, HasSubstr("ZkAdminPassword"));

  const std::vector<std::string> secrets = {"p@ss/Wörd:1",
                                            password,
                                            "p%40ss%2FW%F6rd%3A1",
                                            user,
                                            "admin%40corp",
                                            Hex(password),
                                            Hex(user),
                                            Hex(Ucs2(password)),
                                            Hex(password, " "),
                                            Hex(user, " "),
                                            Hex(Ucs2(password), " ")};
  for (const auto& [args, text] : outputs) {
    for (const std::string& secret : secrets) {
      EXPECT_THAT(text, Not(HasSubstr(secret))) << "zkemu " << args << " shows " << secret;
    }
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove(scenario);
}

// A load option: attributes, the device path's length, the UCS-2 description, the path, then
// optional data.
std::string LoadOption(const std::string& description, const std::string& path, const std::string& optional) {
  std::string out = {1, 0, 0, 0, static_cast<char>(path.size()), static_cast<char>(path.size() >> 8)};
  out += Ucs2(description) + std::string(2, '\0') + path + optional;
  return out;
}

// A Uri node for text, then the end node.
std::string UriPath(const std::string& uri) {
  const size_t length = 4 + uri.size();
  return std::string{3, 24, static_cast<char>(length), static_cast<char>(length >> 8)} + uri +
         std::string{0x7F, static_cast<char>(0xFF), 4, 0};
}

TEST(ZkemuSecretsTest, VarsHidesCredentialsInLoadOptionsAndEveryKnownSecret) {
  ASSERT_FALSE(Env("ZK_BINARY_DIR").empty());
  const std::string password = "s3cr@t/pw";
  const std::string url = "http://user:" + password + "@images.example/os/a.efi";
  const std::string dir = ::testing::TempDir() + "/zkemu-option-secrets-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  const std::string scenario = dir + ".yaml";
  auto variable = [](const std::string& name, const char* guid, const std::string& data) {
    return "  - {name: " + name + ", guid: " + guid + ", attributes: [NV, BS, RT], data: {hex: '" + Hex(data, " ") +
           "'}}\n";
  };
  std::ofstream(scenario) << "name: credentials in load options\ndrivers: [ProbeDriver]\nvariables:\n"
                          << variable("Boot0001", "global", LoadOption("Net " + url, UriPath(url), url))
                          << variable("Boot0002", "global", LoadOption("x", std::string(3, '\0'), url))
                          << variable("OsRecoveryPassword", "'{43B9C282-A6F5-4C36-B8DE-C8738F979C65}'",
                                      Ucs2(password) + std::string(2, '\0'))
                          // Only the filter at the output knows this is the password.
                          << variable("Notes", "vendor", "\x01" + password);
  const std::string drivers = " --drivers " + Env("ZK_BINARY_DIR") + "/drivers/test";
  const auto [bootCode, bootText] = Zkemu("boot " + scenario + " --state " + dir + drivers);
  ASSERT_EQ(bootCode, 0) << bootText;
  for (const char* json : {"", " --json"}) {
    const auto [code, text] = Zkemu("vars --state " + dir + json);
    EXPECT_EQ(code, 0) << text;
    EXPECT_THAT(text, HasSubstr("Boot0001"));
    EXPECT_THAT(text, HasSubstr("Uri(http://***@images.example/os/a.efi)"));
    EXPECT_THAT(text, HasSubstr("bytes holding URL credentials"));
    for (const std::string& secret : {password, std::string("cr@t/pw"), Hex(password), Hex(Ucs2(password)),
                                      Hex(std::string(1, '\x01') + password)}) {
      EXPECT_THAT(text, Not(HasSubstr(secret))) << "zkemu vars" << json << " shows " << secret;
    }
    EXPECT_THAT(bootText, Not(HasSubstr(password)));
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove(scenario);
}

}  // namespace
