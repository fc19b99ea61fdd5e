#include "ui/cli/argument_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <variant>

#include "ui/cli/binding.hpp"
#include "ui/cli/help_formatter.hpp"

namespace ui::cli {

namespace {

bool takes_value(const CLI::Option& option) { return option.get_items_expected_max() > 0; }

// The name an option is known by in messages and is handed to the parser under.
std::string long_name(const CLI::Option& option) { return "--" + option.get_lnames().front(); }

// Walks the arguments the way a user reads them, left to right, and stops at the first one that
// no command takes or whose value is refused. The parser alone would report a refused value only
// after every unknown argument, and the values in the order the options are defined.
class ArgumentReader {
 public:
  explicit ArgumentReader(const CLI::App& root) : command_(&root) { path_.push_back(&root); }

  Reading read(const std::vector<std::string>& arguments) {
    for (next_ = 0; next_ < arguments.size() && !error_;) {
      read_one(arguments, arguments[next_++]);
    }
    return finish();
  }

 private:
  void read_one(const std::vector<std::string>& arguments, const std::string& argument) {
    const bool help_command = is_help_command(*command_);
    if (help_command && (positional_only_ || !argument.starts_with('-') || argument == "-")) {
      help_names_.push_back(argument);
    } else if (positional_only_) {
      reject(argument);
    } else if (argument == "--") {
      positional_only_ = true;
    } else if (const CLI::App* sub = find_subcommand(*command_, argument)) {
      command_ = sub;
      path_.push_back(sub);
      reading_.arguments.push_back(argument);
    } else if (argument.starts_with("--") && argument.size() > 2) {
      read_long(arguments, argument);
    } else if (argument.starts_with('-') && argument.size() > 1) {
      read_short(arguments, argument);
    } else {
      reject(argument);
    }
  }

  // "--name", "--name VALUE" or "--name=VALUE".
  void read_long(const std::vector<std::string>& arguments, const std::string& argument) {
    const std::size_t equals = argument.find('=');
    const CLI::Option* option = command_->get_option_no_throw(argument.substr(0, equals));
    if (option == nullptr) return reject(argument);
    if (equals == std::string::npos) return take(arguments, *option);
    give(*option, argument.substr(equals + 1));
  }

  // A run of flags ("-sb"), each possibly the last, an option with its value attached
  // ("-dDIR", "-d=DIR") or following ("-d DIR").
  void read_short(const std::vector<std::string>& arguments, const std::string& argument) {
    std::vector<const CLI::Option*> flags;
    for (std::size_t at = 1; at < argument.size(); ++at) {
      const CLI::Option* option = command_->get_option_no_throw(std::string("-") + argument[at]);
      if (option == nullptr) return reject(argument);
      std::string_view rest = std::string_view(argument).substr(at + 1);
      if (takes_value(*option) || rest.starts_with('=')) {
        for (const CLI::Option* flag : flags) take_flag(*flag);
        if (rest.empty()) return take(arguments, *option);
        if (rest.starts_with('=')) rest.remove_prefix(1);
        return give(*option, std::string(rest));
      }
      flags.push_back(option);
    }
    for (const CLI::Option* flag : flags) take_flag(*flag);
  }

  // The option was named alone: a flag is set, any other option takes the next argument.
  void take(const std::vector<std::string>& arguments, const CLI::Option& option) {
    if (!takes_value(option)) return take_flag(option);
    if (next_ == arguments.size()) {
      return offend(
          fmt::format("{}: a value is required but none was supplied", long_name(option)));
    }
    give(option, arguments[next_++]);
  }

  void take_flag(const CLI::Option& option) {
    seen_.push_back(&option);
    reading_.arguments.push_back(long_name(option));
  }

  void give(const CLI::Option& option, std::string value) {
    if (!takes_value(option)) {
      return offend(fmt::format("{}: unexpected value '{}'; the flag takes no value",
                                long_name(option), value));
    }
    if (const OptionDefinition* definition = help_formatter(*command_).definition_of(&option)) {
      if (auto refused = check_value(definition->kind, value)) {
        return offend(fmt::format("{}: {}", long_name(option), *refused));
      }
    }
    seen_.push_back(&option);
    reading_.arguments.push_back(long_name(option));
    reading_.arguments.push_back(std::move(value));
  }

  // An argument that no command takes. The report names every such argument, unless an earlier
  // argument has already failed.
  void reject(const std::string& argument) {
    if (unexpected_.empty()) unexpected_owner_ = command_;
    unexpected_.push_back(argument);
  }

  void offend(std::string message) {
    if (unexpected_.empty()) error_ = UsageError{std::move(message), command_};
  }

  bool seen(const CLI::Option* option) const {
    return std::find(seen_.begin(), seen_.end(), option) != seen_.end();
  }

  bool asks_for_help_or_version() const {
    return std::any_of(path_.begin(), path_.end(), [this](const CLI::App* command) {
      return seen(command->get_help_ptr()) || seen(command->get_version_ptr());
    });
  }

  // A required option is missing on the command it belongs to, the outermost first.
  std::optional<UsageError> missing_option() const {
    for (const CLI::App* command : path_) {
      for (const CLI::Option* option : command->get_options()) {
        if (option->get_required() && !seen(option)) {
          return UsageError{fmt::format("{} is required", long_name(*option)), command};
        }
      }
    }
    return std::nullopt;
  }

  // The command that the names after `help` lead to.
  std::variant<const CLI::App*, UsageError> help_target() const {
    const CLI::App* target = command_->get_parent();
    for (const std::string& name : help_names_) {
      const CLI::App* sub = find_subcommand(*target, name);
      if (sub == nullptr || is_help_command(*sub)) {
        return UsageError{fmt::format("unrecognized subcommand '{}'", name), command_};
      }
      target = sub;
    }
    return target;
  }

  Reading finish() {
    if (!unexpected_.empty()) {
      reading_.error = UsageError{not_expected(unexpected_), unexpected_owner_};
    } else if (error_) {
      reading_.error = std::move(error_);
    } else if (asks_for_help_or_version()) {
      // The parser prints what was asked for, whatever else is missing.
    } else if (is_help_command(*command_)) {
      auto target = help_target();
      if (auto* error = std::get_if<UsageError>(&target)) {
        reading_.error = std::move(*error);
      } else {
        reading_.help_for = std::get<const CLI::App*>(target);
      }
    } else {
      reading_.error = missing_option();
    }
    return std::move(reading_);
  }

  static std::string not_expected(const std::vector<std::string>& arguments) {
    std::vector<std::string> quoted;
    for (const auto& argument : arguments) quoted.push_back(fmt::format("'{}'", argument));
    return fmt::format("{}: {}",
                       arguments.size() == 1 ? "The following argument was not expected"
                                             : "The following arguments were not expected",
                       fmt::join(quoted, " "));
  }

  const CLI::App* command_;
  std::vector<const CLI::App*> path_;  // the commands given, the root first
  std::size_t next_ = 0;
  bool positional_only_ = false;
  std::vector<const CLI::Option*> seen_;
  std::vector<std::string> help_names_;
  std::vector<std::string> unexpected_;
  const CLI::App* unexpected_owner_ = nullptr;
  std::optional<UsageError> error_;
  Reading reading_;
};

// ---- Reports ----

}  // namespace

Reading read_arguments(const CLI::App& root, const std::vector<std::string>& arguments) {
  return ArgumentReader(root).read(arguments);
}

}  // namespace ui::cli
