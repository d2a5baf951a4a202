#ifndef BASE_OPTION_SET_H_
#define BASE_OPTION_SET_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace base {

// Returned by Parse when the arguments ask for help (-h, -help, --h or --help).
inline const Error& ErrHelp = Sentinel("flag: help requested");

// The command-line option set every command of every program builds for itself.
//
// An option is written with one or two dashes and takes its value after "=" or, unless it is a
// boolean, as the next argument. Parsing stops at the first argument that is not an option, and
// after "--". A parse error is written to the output, followed by the option summary, and returned;
// a help request prints the summary and returns ErrHelp. Nothing here exits the process.
class OptionSet {
 public:
  // `output` receives parse messages and the summary; it must outlive the set.
  OptionSet(std::string name, Writer& output);
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  void Bool(const std::string& name, bool* target, bool default_value, std::string help);
  void String(const std::string& name, std::string* target, std::string default_value,
              std::string help);
  void Int(const std::string& name, int64_t* target, int64_t default_value, std::string help);
  void Uint(const std::string& name, uint64_t* target, uint64_t default_value, std::string help);

  // Written as a signed sequence of decimal numbers, each with an optional fraction and a unit
  // ("ns", "us", "µs", "ms", "s", "m", "h"): "10s", "500ms", "1m30s", "-1.5h"; "0" alone too.
  void Duration(const std::string& name, std::chrono::nanoseconds* target,
                std::chrono::nanoseconds default_value, std::string help);

  Status Parse(std::span<const std::string> args);

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the option was given on the command line.
  bool WasSet(const std::string& name) const { return given_.contains(name); }

  // Replaces the summary printed on errors and help requests.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Writes "Usage of NAME:" and the option summary.
  void PrintUsage();
  // Writes one entry per option, sorted by name.
  void PrintDefaults();

  const std::string& Name() const { return name_; }
  Writer& Output() { return output_; }

 private:
  struct Option {
    std::string help;
    std::string default_text;
    std::string type_name;  // empty for booleans
    bool is_bool = false;
    bool quote_default = false;
    std::function<Status(const std::string&)> set;
  };

  void Add(const std::string& name, Option option);
  Error Failf(std::string message);
  void Print(const std::string& text);

  std::string name_;
  Writer& output_;
  std::map<std::string, Option> options_;
  std::set<std::string> given_;
  std::vector<std::string> rest_;
  std::function<void()> usage_;
};

}  // namespace base

#endif  // BASE_OPTION_SET_H_
