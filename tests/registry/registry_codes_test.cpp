// Every code the registry and the command name has its text in the table of
// codes, so that no failure reaches the user as a bare number; and none is
// retyped as a number, which the table could not find by its name. Read from
// the sources themselves, so that a code added later is held to it too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/codes.h"
#include "registry/status.h"

namespace pelorin::registry::test {
namespace {
namespace fs = std::filesystem;

// A code's name as the Windows headers spell it: not the tail of a longer
// identifier (CURL_ERROR_SIZE is none).
const std::regex kCodeName(R"((?:^|[^A-Za-z0-9_])((?:ERROR|E|STATUS)_[A-Z0-9_]+)\b)");
// An HRESULT of the Win32 facility, or a failure of another, typed as a number.
const std::regex kTypedResult(R"(\b0x8007[0-9A-Fa-f]{4}u?\b)");

struct Use {
  std::string where;  // file:line
  std::string text;   // the name or the number
};

// The code part of a line: a comment says what a command prints, in numbers.
std::string CodePart(const std::string& line) {
  const size_t comment = line.find("//");
  return comment == std::string::npos ? line : line.substr(0, comment);
}

void Scan(const std::string& folder, std::vector<Use>* names, std::vector<Use>* numbers) {
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(fs::path(PELORIN_SOURCE_DIR) / folder)) {
    const std::string extension = entry.path().extension().string();
    if (extension != ".h" && extension != ".cpp") continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      const std::string code = CodePart(line);
      const std::string where = fs::relative(entry.path(), PELORIN_SOURCE_DIR).string() + ":" + std::to_string(number);
      for (std::sregex_iterator m(code.begin(), code.end(), kCodeName), end; m != end; ++m) {
        names->push_back({where, (*m)[1]});
      }
      for (std::sregex_iterator m(code.begin(), code.end(), kTypedResult), end; m != end; ++m) {
        numbers->push_back({where, m->str()});
      }
    }
  }
}

// The text of each code by its name. The HRESULTs of the Win32 facility
// that have names of their own (E_INVALIDARG is ERROR_INVALID_PARAMETER's)
// take their error's, by the value the platform's types give them.
std::map<std::string, const char*> TextsByName() {
  std::map<std::string, const char*> texts;
  for (const codes::Code& code : codes::All()) texts[code.name] = code.text;
  const std::regex alias(R"(#define (E_[A-Z]+) \(static_cast<HRESULT>\((0x8007[0-9A-Fa-f]{4})u\)\))");
  std::ifstream types(fs::path(PELORIN_SOURCE_DIR) / "platform/include/platform/types.h");
  std::string line;
  while (std::getline(types, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, alias)) continue;
    texts[m[1]] = codes::ResultText(static_cast<HRESULT>(std::stoul(m[2], nullptr, 16)));
  }
  return texts;
}

TEST(RegistryCodes, EveryCodeNamedHasATextAndNoneIsANumber) {
  const auto texts = TextsByName();
  for (const char* folder : {"registry", "tools"}) {
    SCOPED_TRACE(folder);
    std::vector<Use> names, numbers;
    Scan(folder, &names, &numbers);
    EXPECT_FALSE(names.empty()) << "no code found: is the source folder " << PELORIN_SOURCE_DIR << "?";
    std::set<std::string> missing;
    for (const Use& use : names) {
      const auto found = texts.find(use.text);
      if (found == texts.end() || found->second == nullptr) missing.insert(use.text + " (" + use.where + ")");
    }
    for (const std::string& name : missing) ADD_FAILURE() << name << " has no entry in platform/codes.cpp";
    for (const Use& use : numbers) ADD_FAILURE() << use.where << ": " << use.text << " typed as a number, not named";
  }
}

// The codes a registry step fails with, each with the text the user reads.
TEST(RegistryCodes, EachStepCodeHasItsText) {
  const struct {
    const char* name;
    HRESULT code;
  } kStepCodes[] = {
      {"kNotFound", kNotFound},       {"kAccessDenied", kAccessDenied}, {"kBadReference", kBadReference},
      {"kInvalidArgument", kInvalidArgument}, {"kDamaged", kDamaged}, {"kNetwork", kNetwork},
      {"kProtocol", kProtocol},       {"kReadFailed", kReadFailed},     {"kWriteFailed", kWriteFailed},
      {"kExists", kExists},           {"kTooLarge", kTooLarge},         {"kTimedOut", kTimedOut},
      {"kCancelled", kCancelled},     {"kBusy", kBusy},
  };
  for (const auto& step : kStepCodes) {
    const char* text = codes::ResultText(step.code);
    EXPECT_TRUE(text != nullptr && *text != 0) << step.name;
  }
}

}  // namespace
}  // namespace pelorin::registry::test
