// Help, suggestions and shell completion, all made from the parser's own command tree: a command
// added to the parser appears in the help listing, in "did you mean", in `localreplay help CMD`
// and in every completion script without further work. Examples are the one thing a command
// states for itself (SetExamples).
//
// Threads: main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace CLI
{
	class App;
	class FormatterBase;
}

namespace LocalReplayTool
{
	struct FHelpExample
	{
		// The command line after "localreplay ".
		std::string Command;
		// What it does; may be empty.
		std::string Explanation;
	};

	// The help layout: usage, description, arguments, options, the global options (for commands
	// that take them) and examples, wrapped to HelpWidth().
	std::shared_ptr<CLI::FormatterBase> MakeHelpFormatter();

	// Examples shown by Command's help (the main help shows the root's as "First steps").
	void SetExamples(const CLI::App* Command, std::vector<FHelpExample> Examples);
	// Commands that take no global options (help, completion): their help leaves them out.
	void SetTakesNoGlobalOptions(const CLI::App* Command);

	// Columns to wrap help to: the terminal's width, else $COLUMNS, else 80; at least 40.
	size_t HelpWidth();
	// Text broken at spaces into lines of at most Width columns; every line but the first starts
	// with Indent spaces (the first is assumed to start at column FirstColumn).
	std::string WrapText(const std::string& Text, size_t Width, size_t Indent, size_t FirstColumn);

	// The candidate nearest to Typed (edit distance with transpositions, ignoring case, or a
	// unique prefix); empty when none is close enough to be what was meant.
	std::string NearestName(const std::string& Typed, const std::vector<std::string>& Candidates);
	// " (did you mean 'NAME'?)" with the nearest candidate; empty when none is near.
	std::string Suggestion(const std::string& Typed, const std::vector<std::string>& Candidates);
	// Every named subcommand of Root, in the order they were added.
	std::vector<std::string> CommandNames(const CLI::App& Root);
	// Every option name of Command ("--sort", "-n", ...).
	std::vector<std::string> OptionNames(const CLI::App& Command);

	// A completion script for "bash", "zsh" or "fish"; false for another shell. Replay names
	// are completed from `localreplay -q list`.
	bool MakeCompletionScript(const CLI::App& Root, const std::string& Shell, std::string& OutScript);
	// The shells MakeCompletionScript knows.
	const std::vector<std::string>& CompletionShells();
}
