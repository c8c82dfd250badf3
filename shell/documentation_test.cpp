// The documentation against the program: the keys of the configuration
// page are the keys korvid reads, and every link between the documents
// leads to a file and a heading that exist.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell/settings.h"
#include "testing/subprocess.h"

namespace {

using korvid_testing::readWholeFile;
using korvid_testing::sourcePath;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> out;
  std::string cell;
  // The outer bars open and close the row; a bar inside backticks is text.
  bool code = false;
  for (std::size_t i = 1; i < row.size(); ++i) {
    const char c = row[i];
    if (c == '`') code = !code;
    if (c == '|' && !code) {
      out.push_back(cell);
      cell.clear();
    } else {
      cell += c;
    }
  }
  return out;
}

std::vector<std::string> codeSpans(const std::string& text) {
  std::vector<std::string> out;
  static const std::regex span("`([^`]+)`");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), span); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// The keys named in the first column of every table whose header starts
// with "key": one row may name several keys, each in backticks.
std::multiset<std::string> documentedKeys(const std::string& page) {
  std::multiset<std::string> keys;
  bool inKeyTable = false;
  for (const std::string& line : lines(page)) {
    if (line.rfind("|", 0) != 0) {
      inKeyTable = false;
      continue;
    }
    const std::vector<std::string> row = cells(line);
    if (row.empty()) continue;
    std::string first = row[0];
    first.erase(0, first.find_first_not_of(' '));
    first.erase(first.find_last_not_of(' ') + 1);
    if (first == "key") {
      inKeyTable = true;
      continue;
    }
    if (!inKeyTable || first.rfind("---", 0) == 0) continue;
    for (const std::string& key : codeSpans(first)) keys.insert(key);
  }
  return keys;
}

TEST(DocumentedKeys, AreTheKeysThatKorvidReads) {
  const std::string page = readWholeFile(sourcePath("docs/configuration.md"));
  ASSERT_FALSE(page.empty()) << "docs/configuration.md cannot be read";
  const std::multiset<std::string> documented = documentedKeys(page);
  const std::set<std::string> known = knownSettingKeys();
  ASSERT_GT(known.size(), 50u);  // the readers were found
  for (const std::string& key : known) {
    EXPECT_EQ(documented.count(key), 1u)
        << "key \"" << key << "\" is read by korvid but documented " << documented.count(key)
        << " times in the key tables of docs/configuration.md";
  }
  for (const std::string& key : std::set<std::string>(documented.begin(), documented.end())) {
    EXPECT_TRUE(known.count(key)) << "docs/configuration.md documents key \"" << key
                                  << "\", which korvid does not read";
  }
}

TEST(DocumentedKeys, TheTableReaderSeesRowsOfSeveralKeysAndNothingElse) {
  const std::string page =
      "text with `not_a_key`\n"
      "\n"
      "| key | type | meaning |\n"
      "|---|---|---|\n"
      "| `fx`, `fy` | double | focal `length` |\n"
      "| `ImageSource:loop` | bool | a `|` in code |\n"
      "\n"
      "| file | at most |\n"
      "|---|---|\n"
      "| `config` | 1 MiB |\n";
  EXPECT_EQ(documentedKeys(page), (std::multiset<std::string>{"fx", "fy", "ImageSource:loop"}));
}

// A heading's anchor as the usual Markdown renderers make it: lower case,
// punctuation other than '-' and '_' dropped, blanks turned into '-'.
std::string anchorOf(const std::string& heading) {
  std::string out;
  for (unsigned char c : heading) {
    if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80) {
      out += static_cast<char>(c >= 0x80 ? c : std::tolower(c));
    } else if (c == ' ') {
      out += '-';
    }
  }
  return out;
}

std::set<std::string> anchorsOf(const std::string& page) {
  std::set<std::string> anchors;
  bool fence = false;
  for (const std::string& line : lines(page)) {
    if (line.rfind("```", 0) == 0) fence = !fence;
    if (fence || line.empty() || line[0] != '#') continue;
    const std::size_t text = line.find_first_not_of('#');
    if (text == std::string::npos || line[text] != ' ') continue;
    anchors.insert(anchorOf(line.substr(text + 1)));
  }
  return anchors;
}

TEST(DocumentLinks, LeadToFilesAndHeadingsThatExist) {
  namespace fs = std::filesystem;
  const fs::path root = sourcePath("");
  std::vector<fs::path> pages = {root / "README.md"};
  for (const auto& entry : fs::directory_iterator(root / "docs")) {
    if (entry.path().extension() == ".md") pages.push_back(entry.path());
  }
  ASSERT_GE(pages.size(), 6u);
  // Markdown links, the text possibly broken over lines.
  static const std::regex link("\\]\\(([^)\\s]+)\\)");
  int links = 0;
  for (const fs::path& page : pages) {
    const std::string text = readWholeFile(page.string());
    ASSERT_FALSE(text.empty()) << page;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), link);
         it != std::sregex_iterator(); ++it) {
      const std::string target = (*it)[1];
      if (target.find("://") != std::string::npos) continue;
      ++links;
      const std::size_t hash = target.find('#');
      const std::string file = target.substr(0, hash);
      const fs::path linked = file.empty() ? page : page.parent_path() / file;
      ASSERT_TRUE(fs::exists(linked)) << page.filename() << " links to " << target;
      if (hash == std::string::npos) continue;
      const std::string anchor = target.substr(hash + 1);
      EXPECT_TRUE(anchorsOf(readWholeFile(linked.string())).count(anchor))
          << page.filename() << " links to " << target << ", a heading that " << linked.filename()
          << " does not have";
    }
  }
  EXPECT_GT(links, 20);
}

// The README is read by a new user in five minutes: under a thousand words,
// a quick start of two commands whose scripts exist, and every key that its
// examples set (in `ini` blocks, or as korvid_<key> in commands) a key that
// korvid reads.
TEST(Readme, IsShortAndItsCommandsAndKeysAreReal) {
  const std::string readme = readWholeFile(sourcePath("README.md"));
  ASSERT_FALSE(readme.empty());
  std::istringstream words(readme);
  std::size_t count = 0;
  for (std::string word; words >> word;) ++count;
  EXPECT_LT(count, 1000u);

  const std::set<std::string> known = knownSettingKeys();
  std::vector<std::string> quickStart;
  std::string section, fence;
  int keysSeen = 0;
  static const std::regex envKey("\\bkorvid_([A-Za-z_:]+)=");
  for (const std::string& line : lines(readme)) {
    if (line.rfind("```", 0) == 0) {
      fence = fence.empty() ? line.substr(3) + " " : "";
      continue;
    }
    if (fence.empty()) {
      if (line.rfind("## ", 0) == 0) section = line.substr(3);
      continue;
    }
    if (fence == "ini ") {
      const std::size_t eq = line.find('=');
      if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
      ++keysSeen;
      EXPECT_TRUE(known.count(line.substr(0, eq))) << "README sets key " << line;
    }
    if (fence == "sh ") {
      for (auto it = std::sregex_iterator(line.begin(), line.end(), envKey);
           it != std::sregex_iterator(); ++it) {
        ++keysSeen;
        EXPECT_TRUE(known.count((*it)[1])) << "README sets key " << (*it)[1] << " in " << line;
      }
      if (section == "Quick start") quickStart.push_back(line.substr(0, line.find('#')));
    }
  }
  EXPECT_GT(keysSeen, 5);
  ASSERT_EQ(quickStart.size(), 2u);
  for (std::string command : quickStart) {
    command.erase(command.find_last_not_of(' ') + 1);
    ASSERT_EQ(command.rfind("bash ", 0), 0u) << command;
    EXPECT_TRUE(std::filesystem::exists(sourcePath(command.substr(5)))) << command;
  }
}

}  // namespace
