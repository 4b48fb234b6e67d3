// The variables a boot created, changed or deleted, with their values as zkemu vars decodes them.
#include <sstream>

#include "emulator/core/Settings.h"
#include "emulator/core/TextForms.h"
#include "emulator/report/Report.h"
#include "emulator/vars/VariableDecoder.h"

namespace zkemu {
namespace {

using nlohmann::json;

// Every text of the decoded value, as the trace would have it.
void RedactStrings(json& value, const Trace& trace) {
  // Works in place and recurses through arrays and objects. Iterating an object visits its values,
  // so member names are left alone, as are numbers, booleans and nulls.
  if (value.is_string()) {
    value = trace.Redact(value.get<std::string>());
  } else if (value.is_structured()) {
    for (json& item : value)
      RedactStrings(item, trace);
  }
}

// Builds the row for one state of a variable; the caller picks the state from before or after the
// change. The view is redacted here because it comes from the variable itself and not from a trace
// event.
json VariableJson(const BootFacts& boot, const StoredVariable& v, const char* change) {
  json out = {{"change", change},
              {"name", Ucs2ToUtf8(v.name)},
              {"guid", FormatGuid(v.guid)},
              {"attributes", FormatAttributes(v.attributes)},
              {"size", v.data.size()},
              {"view", boot.trace.Redact(VariableView(v))}};
  // Load options, boot orders, the recovery status and log, decoded as zkemu vars shows them.
  if (json content = DecodeVariable(v)["content"];
      content.value("kind", "") != "raw" && content.value("kind", "") != "redacted") {
    // Must come before the content is copied into the row, since both the JSON and the text print
    // that copy as it is.
    RedactStrings(content, boot.trace);
    // Repeats the name, GUID, attributes and size so that this object alone is a complete entry
    // for RenderVariables, and VariablesText needs nothing but the JSON.
    out["decoded"] = {{"name", out["name"]},
                      {"guid", out["guid"]},
                      {"attributes", out["attributes"]},
                      {"size", out["size"]},
                      {"content", content}};
  }
  const std::string name = boot.machine.GuidName(v.guid);
  // GuidName giving back the plain GUID text means there is no name to add, so the member is left
  // out instead of repeating the GUID.
  if (name != FormatGuid(v.guid))
    out["guid-name"] = name;
  return out;
}

json BuildVariables(const BootFacts& boot) {
  json variables = json::array();
  for (const VariableChange& c : boot.variableChanges) {
    switch (c.kind) {
      case VariableChange::Kind::Created:
        variables.push_back(VariableJson(boot, c.after, "created"));
        break;
      case VariableChange::Kind::Changed: {
        json v = VariableJson(boot, c.after, "changed");
        // Only the old value's view is kept; the attributes and size in the row are the new ones.
        v["was"] = boot.trace.Redact(VariableView(c.before));
        variables.push_back(v);
        break;
      }
      case VariableChange::Kind::Deleted:
        // A deleted variable has no state after the change, so the row shows what it last held.
        variables.push_back(VariableJson(boot, c.before, "deleted"));
        break;
    }
  }
  return variables;
}

void VariablesText(const json& variables, ReportText& out) {
  out.Heading("variables created or changed", variables.empty());
  for (const json& v : variables) {
    // The optional members are tested with contains first, because operator[] on a const json
    // object must not be given a missing key.
    out.Item(v["change"].get<std::string>() + " " + v["name"].get<std::string>() + " {" +
             v["guid"].get<std::string>() + "}" +
             (v.contains("guid-name") ? " (" + v["guid-name"].get<std::string>() + ")" : "") + " " +
             v["attributes"].get<std::string>() + ", " + std::to_string(v["size"].get<size_t>()) +
             " bytes: " + v["view"].get<std::string>() +
             (v.contains("was") ? " (was " + v["was"].get<std::string>() + ")" : ""));
    if (v.contains("decoded")) {
      // The decoder's own lines, under its header line.
      std::istringstream lines(RenderVariables({{"variables", json::array({v["decoded"]})}}));
      std::string line;
      // Reads and drops the header line, which would repeat the item written above.
      std::getline(lines, line);
      while (std::getline(lines, line))
        out.Item(line);
    }
  }
}

ZKEMU_REGISTER_BOOT_SECTION(variables, {"variables", 500, BuildVariables, VariablesText});

}  // namespace
}  // namespace zkemu
