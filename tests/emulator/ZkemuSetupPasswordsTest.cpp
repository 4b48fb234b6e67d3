// zkemu setup driven by a key script: the administrator password is set in setup and saved
// with "Save Changes and Exit"; the next entry asks for it, a wrong one is refused and the right
// one admits. The password appears nowhere: not in what zkemu prints, not in the trace, not in
// the variable store, and the machine found no pool freed with it (a fault).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "emulator/browser/FormBrowser.h"
#include "emulator/scenario/Scenario.h"
#include "emulator/scenario/ScenarioRunner.h"
#include "tests/emulator/CommandRunner.h"

namespace zkemu {
namespace {

const std::string kPassword = "Corvane-2026";

std::string SamplePath() {
  const char* source = std::getenv("ZK_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/samples/scenarios/setup-passwords.yaml";
}

std::string ReadFile(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) != 0;) {
      text.append(buffer, n);
    }
    std::fclose(f);
  }
  return text;
}

// The password as text, as UCS-2 bytes and in hex, in either case.
std::vector<std::string> Forms(const std::string& secret) {
  std::string wide, hex, wideHex;
  for (char c : secret) {
    wide += c;
    wide += '\0';
    char h[8];
    std::snprintf(h, sizeof h, "%02X", static_cast<unsigned char>(c));
    hex += h;
    wideHex += std::string(h) + "00";
  }
  std::vector<std::string> forms = {secret, wide, hex, wideHex};
  for (std::string f : {hex, wideHex}) {
    for (char& c : f) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    forms.push_back(f);
  }
  return forms;
}

void ExpectNoPassword(const std::string& text, const std::string& where) {
  for (const std::string& form : Forms(kPassword)) {
    EXPECT_EQ(text.find(form), std::string::npos) << where;
  }
}

TEST(ZkemuSetupPasswordsTest, ThePasswordSetInSetupIsAskedForAtTheNextEntryAndShownNowhere) {
  std::string out, err;
  ASSERT_EQ(RunCommand({"zkemu", "setup", SamplePath()}, &out, &err), 0) << out << err;
  EXPECT_NE(out.find("boot 1: setup entered; ended in a reset (cold)"), std::string::npos) << out;
  EXPECT_NE(out.find("boot 2: setup entered"), std::string::npos) << out;
  EXPECT_NE(out.find("| Invalid Password"), std::string::npos) << out;
  EXPECT_NE(out.find("| Password: " + std::string(kPassword.size(), '*')), std::string::npos) << out;
  EXPECT_EQ(out.find("  fault: "), std::string::npos) << out;
  ExpectNoPassword(out + err, "zkemu's output");

  // The same machine without zkemu's output filter: the trace and the store hold no password.
  ScenarioMachine run(LoadScenarioFile(SamplePath()));
  auto* browser = run.Get<FormBrowserService>("form-browser");
  ASSERT_NE(browser, nullptr);
  BootPlan plan;
  plan.bootManager = [browser] { browser->RunSetup(); };
  const auto& boots = run.RunAll(plan);
  ASSERT_EQ(boots.size(), 2u);
  for (const auto& boot : boots) {
    EXPECT_TRUE(boot.outcome.faults.empty()) << boot.outcome.faults.front();
  }
  for (const TraceEvent& e : run.machine().trace().Events()) {
    ExpectNoPassword(e.summary, std::string(e.kind.name()) + " " + e.summary);
    for (const auto& [key, value] : e.fields) {
      ExpectNoPassword(value, std::string(e.kind.name()) + " field " + key);
    }
  }
  bool admitted = false;
  for (const TraceEvent& e : run.machine().trace().Events()) {
    admitted = admitted || (e.boot == 2 && e.summary == "administrator password accepted");
  }
  EXPECT_TRUE(admitted);
  for (const StoredVariable& v : run.machine().variables().All()) {
    ExpectNoPassword(std::string(v.data.begin(), v.data.end()), "a variable");
  }
}

TEST(ZkemuSetupPasswordsTest, ThreeWrongPasswordsKeepSetupClosed) {
  std::string text = ReadFile(SamplePath());
  const std::string right = "    - {password: \"Corvane-2026\"}\n    - {key: enter}\n\nservices:";
  ASSERT_NE(text.find(right), std::string::npos);
  text.replace(text.find(right), right.size(),
               "    - {password: \"wrong-1\"}\n    - {key: enter}\n    - {key: enter}\n"
               "    - {password: \"wrong-2\"}\n    - {key: enter}\n    - {key: enter}\n\nservices:");
  const std::string path = ::testing::TempDir() + "setup-passwords-wrong.yaml";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  std::string out;
  EXPECT_EQ(RunCommand({"zkemu", "setup", path}, &out), 0) << out;
  EXPECT_NE(out.find("boot 2: setup not entered"), std::string::npos) << out;
  std::remove(path.c_str());
}

}  // namespace
}  // namespace zkemu
