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
#include "emulator/cli/PlatformLang.h"
#include "emulator/hii/FormView.h"
#include "emulator/hii/HiiDatabase.h"
#include "emulator/scenario/Scenario.h"
#include "emulator/core/ScenarioError.h"
#include "emulator/scenario/ScenarioRunner.h"


namespace zkemu {
namespace {


constexpr const char* kUsage =
    "zkemu forms [FORMSET] [--form ID] [--lang PLATFORMLANG] [--scenario FILE] [--help-text] [--json]";

// Writes a GUID in braces with upper-case hex digits. That takes 38 characters plus the
// terminator, which fits the 40-byte buffer. The FORMSET argument is compared with this exact
// text, so changing the format changes what users must type.
std::string GuidText(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}
std::string Hex(uint32_t v) { return FormHex(v); }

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

// Borrows both pointers from the HII database's lists, so a Registered is usable only while the
// machine that holds them exists. The package list is kept beside the form set because a FormView
// needs both.
struct Registered {
  const HiiPackageList* list;
  const HiiFormSet* set;
};

// The form set as the booted machine's variable store holds its varstores.
FormView View(EmulatedMachine& machine, const Registered& r, const std::string& lang) {
  // The lookup captures the machine by reference, so the view must not outlive it. The varstore's
  // name is widened character by character to match the variable store's UTF-16 names, and nullopt
  // tells the view that no such variable exists.
  return FormView(*r.list, *r.set, lang, [&machine](const HiiVarstore& store) -> std::optional<std::vector<uint8_t>> {
    const std::u16string name(store.name.begin(), store.name.end());
    if (auto v = machine.variables().Find(name, store.guid)) {
      return v->data;
    }
    return std::nullopt;
  });
}

// Walks each form set once, collecting its forms, questions, labels and varstores together with
// its own counts, and adds those counts to the totals. Texts are taken in en-US whatever --lang
// says, so the JSON titles do not change with the language.
nlohmann::ordered_json Json(EmulatedMachine& machine, const std::vector<Registered>& sets) {
  nlohmann::ordered_json formSets = nlohmann::ordered_json::array();
  size_t questions = 0, callbacks = 0, hidden = 0, forms = 0, declarations = 0;
  std::set<std::string> varstores;
  for (const Registered& r : sets) {
    const FormView view = View(machine, r, "en-US");
    nlohmann::ordered_json fs;
    fs["guid"] = GuidText(r.set->guid);
    fs["title"] = view.Text(r.set->title);
    fs["classGuid"] = r.set->classGuids.empty() ? "" : GuidText(r.set->classGuids.front());
    // A missing class or subclass becomes an empty string, so the key is present in each form set.
    fs["class"] = r.set->klass ? Hex(*r.set->klass) : "";
    fs["subclass"] = r.set->subclass ? Hex(*r.set->subclass) : "";
    fs["defaultStores"] = r.set->defaultStores;
    nlohmann::ordered_json formList = nlohmann::ordered_json::array(), questionList = nlohmann::ordered_json::array(),
                           labels = nlohmann::ordered_json::array(), stores = nlohmann::ordered_json::array();
    size_t setHidden = 0, setCallbacks = 0;
    for (const HiiForm& form : r.set->forms) {
      formList.push_back({{"id", Hex(form.id)}, {"title", view.Text(form.title)}});
      for (const HiiStatement& s : form.statements) {
        // A GUID statement is listed as a label and then still passes the question test below, so
        // the two lists are filled independently.
        if (s.opcode == EFI_IFR_GUID_OP) {
          labels.push_back({{"form", Hex(form.id)}, {"label", Hex(s.label)}});
        }
        if (!s.question) {
          continue;
        }
        const bool callback = (s.flags & EFI_IFR_FLAG_CALLBACK) != 0;
        setCallbacks += callback ? 1 : 0;
        // Hidden questions are counted but stay in the list, unlike in the drawn forms.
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
      // The key joins name and GUID, so a varstore declared by several form sets counts once. If
      // two form sets declare the same one, varstores is 1 and varstoreDeclarations is 2.
      varstores.insert(v.name + GuidText(v.guid));
    }
    // The counts and the totals below must be taken before the lists are moved into fs; a
    // moved-from list would count as 0.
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
  // The ordered JSON type keeps insertion order, so the totals are printed ahead of the long form
  // set list.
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
    // Checking here that a value follows keeps each args[++i] below within range.
    const bool valued = a == "--form" || a == "--lang" || a == "--scenario";
    if (valued && i + 1 >= args.size()) {
      io.err << "zkemu forms: " << a << " needs a value (zkemu help forms)\n";
      return 2;
    }
    if (a == "--form") {
      const std::string& v = args[++i];
      char* end = nullptr;
      // Base 0 accepts several notations: "0x10" is 16, "16" is 16 and "010" is octal 8. The test
      // below rejects an empty value, trailing characters as in "12x", zero, and whatever exceeds
      // the 16-bit range of a form id.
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
      io.err << "zkemu forms: unexpected " << a << " (zkemu help forms)\n";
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
  // The language must be set before the boot, so that the drivers already find it when they run.
  if (lang) {
    SetPlatformLang(run.machine(), *lang);
  }
  run.RunBoot();
  auto* hii = run.Get<HiiDatabaseService>("hii");
  std::vector<Registered> sets;
  for (const auto& list : hii->Lists()) {
    for (const HiiFormSet& set : list->formSets) {
      // Stores the address of the form set inside its list, not a copy; the loop variable has to
      // remain a reference.
      sets.push_back({list.get(), &set});
    }
  }
  if (formSet) {
    std::vector<Registered> chosen;
    for (const Registered& r : sets) {
      const FormView view = View(run.machine(), r, "en-US");
      // Titles are compared in en-US even with --lang, so the same FORMSET argument works in each
      // language. The match is exact, including case, and several form sets with the same title
      // are all chosen.
      if (view.Text(r.set->title) == *formSet || GuidText(r.set->guid) == *formSet) {
        chosen.push_back(r);
      }
    }
    if (chosen.empty()) {
      std::string titles;
      // sets still holds the full selection here, because it is replaced only after a match; the
      // message can therefore list the titles that would have worked.
      for (const Registered& r : sets) {
        titles += (titles.empty() ? "" : ", ") + View(run.machine(), r, "en-US").Text(r.set->title);
      }
      io.err << "zkemu forms: no form set " << *formSet << " (" << (titles.empty() ? "none registered" : titles)
             << ")\n";
      return 2;
    }
    sets = std::move(chosen);
  }
  // Returns before any drawing, so --form and --help-text have no effect on the JSON, while
  // FORMSET has already narrowed it.
  if (json) {
    io.out << Json(run.machine(), sets).dump(2) << "\n";
    // The output is printed even if the boot recorded faults; they only turn the exit code into 1.
    return run.machine().Faults().empty() ? 0 : 1;
  }
  bool drawn = false;
  for (const Registered& r : sets) {
    const FormView view = View(run.machine(), r, lang.value_or("en-US"));
    for (const HiiForm& form : r.set->forms) {
      // Without --form each form is drawn. With it, the search goes on through the remaining form
      // sets, since an id such as 0x1 may occur in more than one of them.
      if (!formId || form.id == *formId) {
        view.DrawForm(form, help, io.out);
        drawn = true;
      }
    }
  }
  // Only a requested form that was not found is an error. With no form sets registered and neither
  // FORMSET nor --form given, nothing is drawn and the exit code depends on the faults alone.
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
