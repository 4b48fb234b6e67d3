// zkemu forms [FORMSET] [--form ID] [--lang PLATFORMLANG] [--scenario FILE] [--help-text] [--json]
//
// Boots a machine (the scenario's, or a default one) and shows the setup form sets the drivers
// registered, as a text form browser draws them: form titles, subtitles, text lines, questions
// with their current values (the variable store of the booted machine, else the question's
// default), greyed-out questions marked, suppressed and hidden ones left out, help on request.
// --json lists what the registered packages hold instead: form sets (GUID, title, class GUID,
// extension class), forms, questions, varstores and labels, and the counts over all of them.
#include <nlohmann/json.hpp>

#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "emulator/cli/Command.h"
#include "emulator/hii/HiiDatabase.h"
#include "emulator/scenario/Scenario.h"
#include "emulator/core/ScenarioError.h"
#include "emulator/core/TextColumns.h"
#include "emulator/scenario/ScenarioRunner.h"

#include "tools/common/Ucs2Text.h"

namespace zkemu {
namespace {

using zktools::Ucs2ToUtf8;

constexpr const char* kUsage =
    "zkemu forms [FORMSET] [--form ID] [--lang PLATFORMLANG] [--scenario FILE] [--help-text] [--json]";

std::string GuidText(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}
std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

const char* OpcodeName(uint8_t op) {
  switch (op) {
    case EFI_IFR_ONE_OF_OP: return "oneof";
    case EFI_IFR_CHECKBOX_OP: return "checkbox";
    case EFI_IFR_NUMERIC_OP: return "numeric";
    case EFI_IFR_STRING_OP: return "string";
    case EFI_IFR_PASSWORD_OP: return "password";
    case EFI_IFR_ACTION_OP: return "action";
    case EFI_IFR_REF_OP: return "ref";
    case EFI_IFR_ORDERED_LIST_OP: return "orderedlist";
    case EFI_IFR_DATE_OP: return "date";
    case EFI_IFR_TIME_OP: return "time";
    default: return "other";
  }
}

struct Registered {
  const HiiPackageList* list;
  const HiiFormSet* set;
};

class FormsView {
 public:
  FormsView(EmulatedMachine& machine, const HiiPackageList& list, const HiiFormSet& set, const std::string& lang)
      : machine_(machine), list_(list), set_(set), strings_(BestStringPackage(list, lang)) {}

  std::string Text(EFI_STRING_ID id) const {
    if (id == 0 || strings_ == nullptr) {
      return "";
    }
    std::optional<std::u16string> s = PackageString(*strings_, id);
    if (!s && !list_.strings.empty()) {
      s = PackageString(list_.strings.front(), id);  // the browser's second try, in the first language
    }
    return s ? Ucs2ToUtf8(*s) : "";
  }

  // The current value: the varstore's variable when it holds the bytes, else the default.
  uint64_t Value(const HiiStatement& q) const {
    const HiiVarstore* store = set_.Varstore(q.varstore);
    if (store != nullptr && q.width <= 8) {
      const std::u16string name(store->name.begin(), store->name.end());
      if (auto v = machine_.variables().Find(name, store->guid); v && v->data.size() >= q.offset + q.width) {
        uint64_t value = 0;
        std::memcpy(&value, v->data.data() + q.offset, q.width);
        return value;
      }
    }
    return q.defaultValue.value_or(0);
  }
  uint64_t ValueOf(EFI_QUESTION_ID id) const {
    const HiiStatement* q = set_.Question(id);
    return q == nullptr ? 0 : Value(*q);
  }

  // Shown, greyed out, or left out.
  enum class Shown { Yes, Greyed, No };
  Shown State(const HiiStatement& s) const {
    Shown state = Shown::Yes;
    for (const HiiCondition& c : s.conditions) {
      if (!EvaluateCondition(c, [this](EFI_QUESTION_ID id) { return ValueOf(id); })) {
        continue;
      }
      if (c.opcode == EFI_IFR_GRAY_OUT_IF_OP) {
        state = Shown::Greyed;
      } else {
        return Shown::No;
      }
    }
    return state;
  }

  std::string ValueText(const HiiStatement& q) const {
    const uint64_t value = Value(q);
    switch (q.opcode) {
      case EFI_IFR_ONE_OF_OP:
        for (const HiiOption& o : q.options) {
          if (o.value == value) {
            return "<" + Text(o.text) + ">";
          }
        }
        return "<" + std::to_string(value) + ">";
      case EFI_IFR_CHECKBOX_OP: return value != 0 ? "[X]" : "[ ]";
      case EFI_IFR_NUMERIC_OP: return "[" + std::to_string(value) + "]";
      case EFI_IFR_STRING_OP: {
        const HiiVarstore* store = set_.Varstore(q.varstore);
        std::u16string text;
        if (store != nullptr) {
          const std::u16string name(store->name.begin(), store->name.end());
          if (auto v = machine_.variables().Find(name, store->guid)) {
            for (size_t at = q.offset; at + 1 < v->data.size() && at + 1 < q.offset + q.width; at += 2) {
              const char16_t c = static_cast<char16_t>(v->data[at] | v->data[at + 1] << 8);
              if (c == 0) {
                break;
              }
              text += c;
            }
          }
        }
        return "[" + Ucs2ToUtf8(text) + "]";
      }
      default: return "";
    }
  }

  void DrawForm(const HiiForm& form, bool help, std::ostream& out) const {
    out << "== " << Text(set_.title) << " / " << Text(form.title) << " (form " << Hex(form.id) << ") ==\n";
    for (const HiiStatement& s : form.statements) {
      const Shown state = State(s);
      if (state == Shown::No || s.hidden) {
        continue;
      }
      std::string line;
      if (s.opcode == EFI_IFR_SUBTITLE_OP) {
        line = "  " + Text(s.prompt);
      } else if (s.opcode == EFI_IFR_TEXT_OP) {
        line = Pad("    " + Text(s.prompt), 44) + Text(s.text2);
      } else if (s.opcode == EFI_IFR_REF_OP) {
        line = "  > " + Text(s.prompt);
      } else if (s.opcode == EFI_IFR_ACTION_OP) {
        line = "  * " + Text(s.prompt);
      } else if (s.question) {
        line = Pad("    " + Text(s.prompt), 44) + ValueText(s);
      } else {
        continue;
      }
      if (state == Shown::Greyed) {
        line += "  (greyed out)";
      }
      out << TrimRight(line) << "\n";
      if (help && s.help != 0 && !Text(s.help).empty()) {
        out << "        " << Text(s.help) << "\n";
      }
      if (help && s.opcode == EFI_IFR_ONE_OF_OP) {
        for (const HiiOption& o : s.options) {
          out << "          " << (o.value == Value(s) ? "(*) " : "( ) ") << Text(o.text) << "\n";
        }
      }
    }
    out << "\n";
  }

 private:
  // Pads to the value column by console columns, so that wide (CJK) prompts line up too.
  static std::string Pad(std::string s, size_t width) {
    const size_t shown = TextColumns(s);
    if (shown < width) {
      s.append(width - shown, ' ');
    } else {
      s += "  ";
    }
    return s;
  }
  static std::string TrimRight(std::string s) {
    while (!s.empty() && s.back() == ' ') {
      s.pop_back();
    }
    return s;
  }

  EmulatedMachine& machine_;
  const HiiPackageList& list_;
  const HiiFormSet& set_;
  const HiiStringPackage* strings_;
};

nlohmann::ordered_json Json(EmulatedMachine& machine, const std::vector<Registered>& sets) {
  nlohmann::ordered_json formSets = nlohmann::ordered_json::array();
  size_t questions = 0, callbacks = 0, hidden = 0, forms = 0, declarations = 0;
  std::set<std::string> varstores;
  for (const Registered& r : sets) {
    const FormsView view(machine, *r.list, *r.set, "en-US");
    nlohmann::ordered_json fs;
    fs["guid"] = GuidText(r.set->guid);
    fs["title"] = view.Text(r.set->title);
    fs["classGuid"] = r.set->classGuids.empty() ? "" : GuidText(r.set->classGuids.front());
    fs["class"] = r.set->klass ? Hex(*r.set->klass) : "";
    fs["subclass"] = r.set->subclass ? Hex(*r.set->subclass) : "";
    fs["defaultStores"] = r.set->defaultStores;
    nlohmann::ordered_json formList = nlohmann::ordered_json::array(), questionList = nlohmann::ordered_json::array(),
                           labels = nlohmann::ordered_json::array(), stores = nlohmann::ordered_json::array();
    size_t setHidden = 0, setCallbacks = 0;
    for (const HiiForm& form : r.set->forms) {
      formList.push_back({{"id", Hex(form.id)}, {"title", view.Text(form.title)}});
      for (const HiiStatement& s : form.statements) {
        if (s.opcode == EFI_IFR_GUID_OP) {
          labels.push_back({{"form", Hex(form.id)}, {"label", Hex(s.label)}});
        }
        if (!s.question) {
          continue;
        }
        const bool callback = (s.flags & EFI_IFR_FLAG_CALLBACK) != 0;
        setCallbacks += callback ? 1 : 0;
        setHidden += s.hidden ? 1 : 0;
        questionList.push_back({{"id", Hex(s.id)},
                                {"form", Hex(form.id)},
                                {"opcode", OpcodeName(s.opcode)},
                                {"prompt", view.Text(s.prompt)},
                                {"varstore", Hex(s.varstore)},
                                {"offset", Hex(s.offset)},
                                {"width", s.width},
                                {"callback", callback},
                                {"hidden", s.hidden}});
      }
    }
    for (const HiiVarstore& v : r.set->varstores) {
      stores.push_back({{"name", v.name}, {"guid", GuidText(v.guid)}, {"id", Hex(v.id)}, {"size", v.size}});
      varstores.insert(v.name + GuidText(v.guid));
    }
    fs["counts"] = {{"forms", formList.size()},
                    {"questions", questionList.size()},
                    {"callbacks", setCallbacks},
                    {"hidden", setHidden},
                    {"varstores", stores.size()},
                    {"labels", labels.size()}};
    questions += questionList.size();
    callbacks += setCallbacks;
    hidden += setHidden;
    forms += formList.size();
    declarations += stores.size();
    fs["forms"] = std::move(formList);
    fs["questions"] = std::move(questionList);
    fs["varstores"] = std::move(stores);
    fs["labels"] = std::move(labels);
    formSets.push_back(std::move(fs));
  }
  nlohmann::ordered_json root;
  root["counts"] = {{"formSets", sets.size()},
                    {"forms", forms},
                    {"questions", questions},
                    {"callbacks", callbacks},
                    {"hidden", hidden},
                    {"varstores", varstores.size()},
                    {"varstoreDeclarations", declarations}};
  root["formSets"] = std::move(formSets);
  return root;
}

int RunFormsCommand(const std::vector<std::string>& args, CommandIo& io) {
  std::optional<std::string> formSet, scenarioFile, lang;
  std::optional<EFI_FORM_ID> formId;
  bool json = false, help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool valued = a == "--form" || a == "--lang" || a == "--scenario";
    if (valued && i + 1 >= args.size()) {
      io.err << "zkemu forms: " << a << " needs a value\nusage: " << kUsage << "\n";
      return 2;
    }
    if (a == "--form") {
      const std::string& v = args[++i];
      char* end = nullptr;
      const unsigned long id = std::strtoul(v.c_str(), &end, 0);
      if (v.empty() || *end != 0 || id == 0 || id > 0xFFFF) {
        io.err << "zkemu forms: --form " << v << " is not a form id (e.g. 0x1)\n";
        return 2;
      }
      formId = static_cast<EFI_FORM_ID>(id);
    } else if (a == "--lang") {
      lang = args[++i];
    } else if (a == "--scenario") {
      scenarioFile = args[++i];
    } else if (a == "--json") {
      json = true;
    } else if (a == "--help-text") {
      help = true;
    } else if (!formSet && !a.empty() && a[0] != '-') {
      formSet = a;
    } else {
      io.err << "zkemu forms: unexpected " << a << "\nusage: " << kUsage << "\n";
      return 2;
    }
  }
  Scenario scenario;
  try {
    scenario = scenarioFile ? LoadScenarioFile(*scenarioFile) : LoadScenarioText("name: setup forms\n", "<default>");
  } catch (const ScenarioError& e) {
    io.err << e.what() << "\n";
    return 2;
  }
  ScenarioMachine run(std::move(scenario));
  if (lang) {
    std::vector<uint8_t> data(lang->begin(), lang->end());
    data.push_back(0);
    run.machine().variables().Put({u"PlatformLang", gEfiGlobalVariableGuid,
                                   EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                       EFI_VARIABLE_RUNTIME_ACCESS,
                                   data});
  }
  run.RunBoot();
  auto* hii = run.Get<HiiDatabaseService>("hii");
  std::vector<Registered> sets;
  for (const auto& list : hii->Lists()) {
    for (const HiiFormSet& set : list->formSets) {
      sets.push_back({list.get(), &set});
    }
  }
  if (formSet) {
    std::vector<Registered> chosen;
    for (const Registered& r : sets) {
      const FormsView view(run.machine(), *r.list, *r.set, "en-US");
      if (view.Text(r.set->title) == *formSet || GuidText(r.set->guid) == *formSet) {
        chosen.push_back(r);
      }
    }
    if (chosen.empty()) {
      std::string titles;
      for (const Registered& r : sets) {
        titles += (titles.empty() ? "" : ", ") + FormsView(run.machine(), *r.list, *r.set, "en-US").Text(r.set->title);
      }
      io.err << "zkemu forms: no form set " << *formSet << " (" << (titles.empty() ? "none registered" : titles)
             << ")\n";
      return 2;
    }
    sets = std::move(chosen);
  }
  if (json) {
    io.out << Json(run.machine(), sets).dump(2) << "\n";
    return run.machine().Faults().empty() ? 0 : 1;
  }
  bool drawn = false;
  for (const Registered& r : sets) {
    const FormsView view(run.machine(), *r.list, *r.set, lang.value_or("en-US"));
    for (const HiiForm& form : r.set->forms) {
      if (!formId || form.id == *formId) {
        view.DrawForm(form, help, io.out);
        drawn = true;
      }
    }
  }
  if (formId && !drawn) {
    io.err << "zkemu forms: no form " << Hex(*formId) << " in the chosen form sets\n";
    return 2;
  }
  return run.machine().Faults().empty() ? 0 : 1;
}

}  // namespace

ZKEMU_REGISTER_COMMAND("forms", "show the setup form sets the drivers registered, as a form browser draws them",
                       kUsage, RunFormsCommand,
                       "Boots the scenario (a default machine without --scenario) and draws each form of\n"
                       "the registered form sets: titles, subtitles, text lines, questions with their\n"
                       "current values from the variable store (else their defaults). Greyed-out questions\n"
                       "are marked, suppressed and hidden ones left out, evaluated against the flag\n"
                       "variables of the booted machine. FORMSET is a title (\"Main\") or a GUID; --form\n"
                       "draws one form; --lang sets PlatformLang; --help-text adds each help text and the\n"
                       "options. --json lists the form sets, forms, questions, varstores and labels as the\n"
                       "packages hold them, with the counts over all of them.");

}  // namespace zkemu
