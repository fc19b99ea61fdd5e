#pragma once

// Reads the arguments as a user types them, before CLI11 parses them, so that the first
// argument that is wrong is the one reported.

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ui::cli {

// A usage error that our own code finds, reported like the parser's.
struct UsageError {
  std::string message;
  const CLI::App* command;
};

// What the walk over the arguments makes of them.
struct Reading {
  // For the parser: each option by its long name, each value as an argument of its own.
  std::vector<std::string> arguments;
  std::optional<UsageError> error;
  // The command whose help the `help` subcommand asks for.
  const CLI::App* help_for = nullptr;
};

// Walks `arguments` (without the program's path) over the tree under `root`.
Reading read_arguments(const CLI::App& root, const std::vector<std::string>& arguments);

}  // namespace ui::cli
