// The command line of every korvid tool, on CLI11: options as "--name value"
// or "--name=value" (short ones as "-j 2" or "-j2"), "--" before operands
// that start with '-', -h/--help and --version, a repeated option keeps its
// last value, and an error that names the option and ends the tool with
// status 2. Numbers are read in the classic notation, decimal only (CLI11's
// own reading takes "010" for eight), and checked against their range.
#pragma once

#include <CLI/CLI.hpp>
#include <cmath>
#include <iostream>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/range.h"
#include "base/run_paths.h"
#include "base/version.h"

namespace kcli {

// The values a number option may take (base/range.h), and the classic
// reading of numbers that the options share with the configuration keys.
using krange::parseWhole;
using krange::Range;

namespace detail {

// Help as korvid's tools print it: the usage lines, what the tool does, the
// operands and options with their help wrapped to 80 columns, and what
// follows.
class Formatter : public CLI::Formatter {
 public:
  explicit Formatter(std::string usage) : usage_(std::move(usage)) { column_width(kColumn); }

  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    std::string head = "  " + make_option_name(opt, is_positional);
    if (!is_positional && !opt->get_type_name().empty() && opt->get_type_size() != 0) {
      head += " " + opt->get_type_name();
    }
    if (is_positional && opt->get_expected_max() > 1) head += " ...";
    std::ostringstream out;
    out << head;
    std::size_t column = head.size();
    if (column + 1 >= kColumn) {
      out << "\n";
      column = 0;
    }
    // The description's words, filled up to the right margin.
    std::istringstream words(make_option_desc(opt));
    std::string word;
    bool lineStart = true;
    while (words >> word) {
      if (!lineStart && column + 1 + word.size() > kWidth) {
        out << "\n";
        column = 0;
        lineStart = true;
      }
      if (lineStart) {
        out << std::string(kColumn - column, ' ');
        column = kColumn;
      } else {
        out << ' ';
        ++column;
      }
      out << word;
      column += word.size();
      lineStart = false;
    }
    out << "\n";
    return out.str();
  }
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode mode) const override {
    std::ostringstream out;
    out << usage_ << "\n";
    if (!app->get_description().empty()) out << "\n" << app->get_description() << "\n";
    out << make_positionals(app) << make_groups(app, mode) << make_subcommands(app, mode);
    const std::string footer = app->get_footer();
    if (!footer.empty()) out << "\n" << footer << "\n";
    return out.str();
  }

 private:
  static constexpr std::size_t kColumn = 24;
  static constexpr std::size_t kWidth = 80;
  std::string usage_;
};

}  // namespace detail

// One tool's parser. Register the options on `app` (or with the helpers
// below, which read numbers strictly), then call parse().
class Parser {
 public:
  // `tool` is the program's name ("korvid-detect"); `usage` the first lines
  // of its help ("usage: korvid-detect [options] IMAGE..."); `description`
  // what it does; `footer` what the help ends with (output formats, exit
  // statuses).
  Parser(std::string tool,
         const std::string& usage,
         const std::string& description,
         const std::string& footer = "")
      : app(description, tool), tool_(std::move(tool)) {
    app.formatter(std::make_shared<detail::Formatter>(usage));
    app.footer(footer);
    app.set_help_flag();
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Callbacks run before the required operands are checked, so that
    // "--help" and "--version" work alone.
    app.add_flag_callback(
        "-h,--help", [] { throw Help(); }, "show this help and exit");
    app.add_flag_callback(
        "--version", [] { throw Version(); }, "show the version and exit");
  }

  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  CLI::App app;

  // A number option: its value must be a finite number in `range`.
  CLI::Option* number(const std::string& names,
                      double& target,
                      const Range& range,
                      const std::string& help,
                      const std::string& typeName = "X") {
    return app
        .add_option_function<std::string>(
            names, [&target](const std::string& v) { parseWhole(v, target); }, help)
        ->check(numberCheck(range))
        ->type_name(typeName);
  }

  // A whole-number option from `low` to `high`.
  template <typename Int>
  CLI::Option* whole(const std::string& names,
                     Int& target,
                     long long low,
                     long long high,
                     const std::string& help,
                     const std::string& typeName = "N") {
    return app
        .add_option_function<std::string>(
            names,
            [&target](const std::string& v) {
              long long parsed = 0;
              parseWhole(v, parsed);
              target = static_cast<Int>(parsed);
            },
            help)
        ->check(wholeCheck(low, high))
        ->type_name(typeName);
  }

  // A text option.
  CLI::Option* text(const std::string& names,
                    std::string& target,
                    const std::string& help,
                    const std::string& typeName = "TEXT") {
    return app.add_option(names, target, help)->type_name(typeName);
  }

  // Parses the command line. Returns nothing when the tool goes on; after
  // --help or --version (printed on standard output) 0, after an error
  // (printed on standard error as "[tool error] ...", with a hint at
  // --help) 2.
  std::optional<int> parse(int argc, const char* const* argv) {
    try {
      app.parse(argc, argv);
    } catch (const Help&) {
      std::cout << app.help() << std::flush;
      return 0;
    } catch (const Version&) {
      std::cout << tool_ << " " << KORVID_VERSION << std::endl;
      return 0;
    } catch (const CLI::ParseError& e) {
      // An unknown option explains the rest (a missing operand that it
      // stood for, say): it is named first.
      const std::vector<std::string> rest = app.remaining(true);
      return error(rest.empty() ? std::string(e.what()) : unexpected(rest));
    }
    return std::nullopt;
  }

  // Prints "[tool error] text" and the hint at --help; returns 2, the
  // status of a command line that cannot be used.
  int error(const std::string& text) const {
    std::cerr << "[" << tool_ << " error] " << kpath::printable(text) << "\nrun " << tool_
              << " --help for usage" << std::endl;
    return 2;
  }

  // Checks the paths the tool will write against each other and against
  // those it reads, and that each can be written (kpath::pathProblems):
  // nothing when they can, otherwise 2 after one error line per problem.
  std::optional<int> refusePaths(const std::vector<kpath::NamedPath>& written,
                                 const std::vector<kpath::NamedPath>& read) const {
    const std::vector<std::string> problems = kpath::pathProblems(written, read);
    if (problems.empty()) return std::nullopt;
    for (std::size_t i = 0; i + 1 < problems.size(); ++i) {
      std::cerr << "[" << tool_ << " error] " << kpath::printable(problems[i]) << "\n";
    }
    return error(problems.back());
  }

  const std::string& tool() const { return tool_; }

 private:
  struct Help {};
  struct Version {};

  static std::string quoted(const std::string& value) { return "\"" + value + "\""; }

  // Option values are read as the configuration keys are; bounds are
  // written with 15 digits, so that a large one is named exactly.
  static CLI::Validator numberCheck(const Range& range) {
    return CLI::Validator(
        [range](std::string& value) -> std::string {
          double parsed = 0;
          const std::string problem = krange::numberProblem(value, range, parsed, 15);
          return problem.empty() ? problem : quoted(value) + " " + problem;
        },
        "");
  }

  static CLI::Validator wholeCheck(long long low, long long high) {
    return CLI::Validator(
        [low, high](std::string& value) -> std::string {
          long long parsed = 0;
          const std::string problem = krange::wholeProblem(value, krange::Whole{low, high}, parsed);
          return problem.empty() ? problem : quoted(value) + " " + problem;
        },
        "");
  }

  // The first argument nobody took, named as the user wrote it.
  static std::string unexpected(const std::vector<std::string>& rest) {
    if (rest.empty()) return "unexpected argument";
    const std::string& first = rest.front();
    if (first.size() > 1 && first[0] == '-') {
      return "unknown option " + first.substr(0, first.find('='));
    }
    return "unexpected argument " + quoted(first);
  }

  std::string tool_;
};

}  // namespace kcli
