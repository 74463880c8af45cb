// CLI11 comes first: the host's assertion macros (check, verify) would otherwise rewrite names in
// its headers.
#include <CLI/CLI.hpp>

#include "cli/ToolHelp.h"

#include "output/ToolOutput.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

namespace LocalReplayTool
{
	namespace
	{
		// Help facts kept beside the parser tree; a command without an entry has no examples and
		// is shown as taking the global options.
		struct FCommandHelp
		{
			std::vector<FHelpExample> Examples;
			bool bNoGlobalOptions = false;
		};

		std::map<const CLI::App*, FCommandHelp>& HelpRegistry()
		{
			// Created at first use and keyed by the parser's address. Entries are not erased, so a
			// key means something only while its App is alive.
			static std::map<const CLI::App*, FCommandHelp> Registry;
			return Registry;
		}

		const CLI::App* RootOf(const CLI::App* App)
		{
			while (App->get_parent() != nullptr)
			{
				App = App->get_parent();
			}
			return App;
		}

		std::string ToLower(std::string Text)
		{
			for (char& C : Text)
			{
				// std::tolower is undefined for negative values, and bytes of UTF-8 text can be
				// negative in a plain char, hence the cast.
				C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
			}
			return Text;
		}

		// Optimal string alignment distance: insertions, deletions, substitutions and swaps of
		// neighbours each count 1 ("lsit" is one step from "list").
		size_t EditDistance(const std::string& A, const std::string& B)
		{
			// D[i][j] is the distance between the first i bytes of A and the first j bytes of B.
			// Row 0 and column 0 are pure insertions and deletions.
			std::vector<std::vector<size_t>> D(A.size() + 1, std::vector<size_t>(B.size() + 1, 0));
			for (size_t i = 0; i <= A.size(); ++i)
			{
				D[i][0] = i;
			}
			for (size_t j = 0; j <= B.size(); ++j)
			{
				D[0][j] = j;
			}
			for (size_t i = 1; i <= A.size(); ++i)
			{
				for (size_t j = 1; j <= B.size(); ++j)
				{
					const size_t Cost = A[i - 1] == B[j - 1] ? 0 : 1;
					D[i][j] = std::min({D[i - 1][j] + 1, D[i][j - 1] + 1, D[i - 1][j - 1] + Cost});
					// For "lsit" and "list" at i = 3, j = 3 the letters cross over, so the cost is
					// D[1][1] + 1 = 1; the final "t" matches and keeps it at 1.
					if (i > 1 && j > 1 && A[i - 1] == B[j - 2] && A[i - 2] == B[j - 1])
					{
						D[i][j] = std::min(D[i][j], D[i - 2][j - 2] + 1);
					}
				}
			}
			return D[A.size()][B.size()];
		}

		std::vector<const CLI::Option*> Positionals(const CLI::App* App)
		{
			// An empty group is how CLI11 hides an option, so hidden ones stay out of the help,
			// the completion scripts and the suggestions.
			return App->get_options([](const CLI::Option* Option) { return Option->get_positional() && !Option->get_group().empty(); });
		}

		std::vector<const CLI::Option*> NamedOptions(const CLI::App* App)
		{
			// An option declared with both a positional and a dashed name is in this list and in
			// Positionals.
			return App->get_options([](const CLI::Option* Option) { return Option->nonpositional() && !Option->get_group().empty(); });
		}

		bool TakesValue(const CLI::Option* Option)
		{
			// Flags expect no value.
			return Option->get_expected_min() > 0;
		}

		std::string OptionLabel(const CLI::Option* Option)
		{
			// Asks for all the names, joined by a comma: "-d,--demo-dir DIR". A value without a
			// type name is shown as VALUE.
			std::string Label = Option->get_name(false, true);
			if (TakesValue(Option))
			{
				const std::string Type = Option->get_type_name();
				Label += " " + (Type.empty() ? std::string("VALUE") : Type);
				if (Option->get_expected_max() > 1)
				{
					Label += " ...";
				}
			}
			return Label;
		}

		std::string PositionalUsage(const CLI::Option* Option)
		{
			std::string Text = Option->get_name(true, false);
			if (Option->get_expected_max() > 1)
			{
				Text += "...";
			}
			// A required positional stands bare, an optional one in brackets: "NAME..." against
			// "[NAME...]".
			return Option->get_required() ? Text : "[" + Text + "]";
		}

		// "  LABEL   description" rows with the descriptions in one column, wrapped.
		std::string Rows(const std::vector<std::pair<std::string, std::string>>& Items, size_t Width)
		{
			// The text column is the widest label plus 4: two blanks of indent and a gap of two.
			// Labels of 10 columns put the text at column 14; beyond 26 the column stays at 30.
			size_t LabelWidth = 0;
			for (const auto& [Label, Text] : Items)
			{
				LabelWidth = std::max(LabelWidth, DisplayWidth(Label));
			}
			// Long labels would leave too little room: those put their text on the next line.
			const size_t Column = std::min<size_t>(LabelWidth, 26) + 4;
			std::string Out;
			for (const auto& [Label, Text] : Items)
			{
				std::string Line = "  " + Label;
				const size_t Used = 2 + DisplayWidth(Label);
				if (Text.empty())
				{
					Out += Line + "\n";
					continue;
				}
				// True just for labels wider than 26. At exactly 26, Used is 28 and the two-blank
				// gap still fits before column 30, so the subtraction in the other branch cannot
				// wrap below zero.
				if (Used + 2 > Column)
				{
					Out += Line + "\n" + std::string(Column, ' ');
				}
				else
				{
					Out += Line + std::string(Column - Used, ' ');
				}
				Out += WrapText(Text, Width, Column, Column) + "\n";
			}
			return Out;
		}

		// The root's description, usage and commands.
		std::string RootUsageText(const CLI::App* App, size_t Width)
		{
			std::string Out = WrapText(App->get_description(), Width, 0, 0) + "\n\n";
			Out += "Usage: " + App->get_name() + " [GLOBAL OPTIONS] COMMAND [ARGUMENTS] [OPTIONS]\n";
			std::vector<std::pair<std::string, std::string>> Commands;
			// CLI11 stores option groups as subcommands without a name; the filter leaves them out
			// of the command list.
			for (const CLI::App* Command : App->get_subcommands([](const CLI::App* Sub) { return !Sub->get_name().empty(); }))
			{
				Commands.emplace_back(Command->get_name(), Command->get_description());
			}
			return Out + "\nCommands:\n" + Rows(Commands, Width);
		}

		// A command's usage, description and arguments.
		std::string CommandUsageText(const CLI::App* App, const CLI::App* Root, const FCommandHelp* Help, size_t Width)
		{
			std::string Usage = "Usage: " + Root->get_name() + (Help != nullptr && Help->bNoGlobalOptions ? "" : " [GLOBAL OPTIONS]") + " " + App->get_name();
			for (const CLI::Option* Positional : Positionals(App))
			{
				Usage += " " + PositionalUsage(Positional);
			}
			Usage += " [OPTIONS]";
			// The usage wraps with a hanging indent of 4, so its continuation lines stand apart
			// from the description below.
			std::string Out = WrapText(Usage, Width, 4, 0) + "\n\n" + WrapText(App->get_description(), Width, 0, 0) + "\n";
			std::vector<std::pair<std::string, std::string>> Arguments;
			for (const CLI::Option* Positional : Positionals(App))
			{
				Arguments.emplace_back(Positional->get_name(true, false), Positional->get_description());
			}
			return Arguments.empty() ? Out : Out + "\nArguments:\n" + Rows(Arguments, Width);
		}

		// The named options of App, and for a command that takes them the root's (its --help aside).
		std::string OptionsText(const CLI::App* App, const CLI::App* Root, const FCommandHelp* Help, size_t Width)
		{
			const bool bRoot = App == Root;
			std::vector<std::pair<std::string, std::string>> Options;
			for (const CLI::Option* Option : NamedOptions(App))
			{
				Options.emplace_back(OptionLabel(Option), Option->get_description());
			}
			std::string Out = std::string(bRoot ? "\nGlobal options (before or after the command):\n" : "\nOptions:\n") + Rows(Options, Width);
			// The root's own options are the global ones and are already listed, so going on would
			// print them twice.
			if (bRoot || (Help != nullptr && Help->bNoGlobalOptions))
			{
				return Out;
			}
			std::vector<std::pair<std::string, std::string>> Globals;
			for (const CLI::Option* Option : NamedOptions(Root))
			{
				// A command lists its own help option above; adding the root's would repeat it.
				if (Option != Root->get_help_ptr())
				{
					Globals.emplace_back(OptionLabel(Option), Option->get_description());
				}
			}
			return Out + "\nGlobal options:\n" + Rows(Globals, Width);
		}

		std::string ExamplesText(const CLI::App* Root, const FCommandHelp& Help, bool bRoot, size_t Width)
		{
			std::string Out = bRoot ? "\nFirst steps:\n" : "\nExamples:\n";
			for (const FHelpExample& Example : Help.Examples)
			{
				// Two blanks are already written, so wrapping starts at column 2, while
				// continuation lines go to 6, level with the explanation.
				Out += "  " + WrapText(Root->get_name() + " " + Example.Command, Width, 6, 2) + "\n";
				if (!Example.Explanation.empty())
				{
					Out += std::string(6, ' ') + WrapText(Example.Explanation, Width, 6, 6) + "\n";
				}
			}
			return Out;
		}

		// The root's notes (times, exit status), a paragraph a line.
		std::string FooterText(const std::string& Footer, size_t Width)
		{
			std::string Out = "\n";
			size_t Start = 0;
			// For "a\nb" the first pass ends at 1 and starts again at 2; the second finds no
			// newline, ends at the size 3 and moves Start to 4, which stops the loop. The <= makes
			// a trailing newline yield one more, empty paragraph.
			while (Start <= Footer.size())
			{
				const size_t End = std::min(Footer.find('\n', Start), Footer.size());
				Out += WrapText(Footer.substr(Start, End - Start), Width, 0, 0) + "\n";
				Start = End + 1;
			}
			return Out;
		}

		// Replaces the whole CLI11 help layout. The formatter holds no state: it finds the root
		// through the parent links and the examples through the registry, so one instance serves
		// the root and its commands.
		class FHelpFormatter : public CLI::Formatter
		{
		public:
			std::string make_help(const CLI::App* App, std::string Name, CLI::AppFormatMode) const override
			{
				const size_t Width = HelpWidth();
				const CLI::App* Root = RootOf(App);
				const bool bRoot = App == Root;
				// Uses find, not the index operator, so showing help for a command without an
				// entry does not create one.
				const auto Found = HelpRegistry().find(App);
				const FCommandHelp* Help = Found != HelpRegistry().end() ? &Found->second : nullptr;
				std::string Out = bRoot ? RootUsageText(App, Width) : CommandUsageText(App, Root, Help, Width);
				Out += OptionsText(App, Root, Help, Width);
				if (Help != nullptr && !Help->Examples.empty())
				{
					Out += ExamplesText(Root, *Help, bRoot, Width);
				}
				// The root's notes once, in the main help.
				const std::string Footer = bRoot ? App->get_footer() : std::string();
				if (!Footer.empty())
				{
					Out += FooterText(Footer, Width);
				}
				(void)Name;
				return Out;
			}
		};

		// Single quotes for a shell word.
		std::string Quoted(const std::string& Text)
		{
			std::string Out = "'";
			for (const char C : Text)
			{
				// A single quote cannot be escaped inside single quotes, so the string is closed,
				// an escaped quote added and the string opened again: it's becomes 'it'\''s'.
				Out += C == '\'' ? std::string("'\\''") : std::string(1, C);
			}
			return Out + "'";
		}

		std::string Joined(const std::vector<std::string>& Words)
		{
			std::string Out;
			for (const std::string& Word : Words)
			{
				Out += (Out.empty() ? "" : " ") + Word;
			}
			return Out;
		}

		std::string FirstSentence(const std::string& Text)
		{
			// Cuts at a semicolon, colon or opening bracket, not at a full stop: "Folder of the
			// replay files (default: ...)" becomes "Folder of the replay files". Without such a
			// mark the whole text stays.
			const size_t End = Text.find_first_of(";:(");
			std::string Short = Text.substr(0, End);
			while (!Short.empty() && Short.back() == ' ')
			{
				Short.pop_back();
			}
			return Short;
		}

		// Options that take a value, so that completion does not mistake the value for a command.
		std::vector<std::string> ValueOptionNames(const CLI::App& Command)
		{
			std::vector<std::string> Names;
			for (const CLI::Option* Option : NamedOptions(&Command))
			{
				if (TakesValue(Option))
				{
					// Both spellings are needed because the bash script compares them with the
					// word as typed.
					for (const std::string& Long : Option->get_lnames())
					{
						Names.push_back("--" + Long);
					}
					for (const std::string& Short : Option->get_snames())
					{
						Names.push_back("-" + Short);
					}
				}
			}
			return Names;
		}

		// Positionals named after replays complete with the names in the demo folder.
		bool TakesReplayNames(const CLI::App& Command)
		{
			for (const CLI::Option* Positional : Positionals(&Command))
			{
				const std::string Name = Positional->get_name(true, false);
				// These must match the positional names in the command definitions exactly; a
				// positional renamed to something else makes its command complete file names
				// instead.
				if (Name == "NAME" || Name == "REPLAY" || Name == "OLD")
				{
					return true;
				}
			}
			return false;
		}

		std::vector<const CLI::App*> Commands(const CLI::App& Root)
		{
			return Root.get_subcommands([](const CLI::App* Sub) { return !Sub->get_name().empty(); });
		}

		// The script walks the words before the cursor to find the command and any demo folder,
		// then offers option values, options, commands or arguments in that order of tests. Names
		// and options are fixed when the script is made; replay names are looked up at each
		// completion.
		std::string BashScript(const CLI::App& Root)
		{
			const std::string Program = Root.get_name();
			std::string Cases;
			std::vector<std::string> ReplayCommands;
			for (const CLI::App* Command : Commands(Root))
			{
				// One branch for a command, such as: list) options='...'; values='...' ;; which
				// loads its words once the loop below has recognised it.
				Cases += "\t\t" + Command->get_name() + ") options=" + Quoted(Joined(OptionNames(*Command))) + "; values=" + Quoted(Joined(ValueOptionNames(*Command))) + " ;;\n";
				if (TakesReplayNames(*Command))
				{
					ReplayCommands.push_back(Command->get_name());
				}
			}
			std::string Script = "# bash completion for " + Program + "; load with: source <(" + Program + " completion bash)\n";
			// Quiet mode makes list print bare names, and the arguments carry the demo folder
			// ahead of it. Errors are discarded, so a failing lookup adds no noise to the prompt.
			Script += "_" + Program + "_replays() {\n\tcommand " + Program + " -q \"$@\" list 2>/dev/null\n}\n";
			Script += "_" + Program + "() {\n";
			Script += "\tlocal cur=${COMP_WORDS[COMP_CWORD]} prev=\n";
			Script += "\tlocal commands=" + Quoted(Joined(CommandNames(Root))) + "\n";
			Script += "\tlocal globals=" + Quoted(Joined(OptionNames(Root))) + "\n";
			Script += "\tlocal global_values=" + Quoted(Joined(ValueOptionNames(Root))) + "\n";
			Script += "\tlocal command= options= values= word i skip=0 dir=()\n";
			// Stops before the word under the cursor, which is still being typed.
			Script += "\tfor ((i = 1; i < COMP_CWORD; i++)); do\n";
			Script += "\t\tword=${COMP_WORDS[i]}\n";
			Script += "\t\tif ((skip)); then skip=0; continue; fi\n";
			// The blanks around both sides force whole-word matches. $values stays empty until a
			// command is found, so a command's own value options count only after its name.
			Script += "\t\tcase \" $global_values $values \" in *\" $word \"*) skip=1\n";
			// Remembers the folder already typed, so that the replay names offered come from it.
			Script += "\t\t\tif [[ $word == -d || $word == --demo-dir ]]; then dir=(--demo-dir \"${COMP_WORDS[i + 1]}\"); fi\n";
			Script += "\t\t\tcontinue ;;\n\t\tesac\n";
			Script += "\t\tif [[ -z $command && $word != -* && \" $commands \" == *\" $word \"* ]]; then\n";
			Script += "\t\t\tcommand=$word\n";
			Script += "\t\t\tcase $command in\n" + Cases + "\t\t\tesac\n";
			Script += "\t\tfi\n\tdone\n";
			// Still set after the loop means the cursor is on an option's value, for which no
			// command, option or replay name would fit.
			Script += "\tif ((skip)); then COMPREPLY=(); return 0; fi\n";
			Script += "\tif [[ $cur == -* ]]; then\n\t\tCOMPREPLY=($(compgen -W \"$options $globals\" -- \"$cur\"))\n\t\treturn 0\n\tfi\n";
			Script += "\tif [[ -z $command ]]; then\n\t\tCOMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n\t\treturn 0\n\tfi\n";
			Script += "\tcase $command in\n";
			Script += "\t\thelp) COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\")) ;;\n";
			Script += "\t\tcompletion) COMPREPLY=($(compgen -W " + Quoted(Joined(CompletionShells())) + " -- \"$cur\")) ;;\n";
			// Without names the pattern would be empty, and a case branch without a pattern is a
			// syntax error that would break the whole script.
			if (!ReplayCommands.empty())
			{
				std::string Pattern;
				for (const std::string& Name : ReplayCommands)
				{
					Pattern += (Pattern.empty() ? "" : " | ") + Name;
				}
				Script += "\t\t" + Pattern + ") COMPREPLY=($(compgen -W \"$(_" + Program + "_replays \"${dir[@]}\")\" -- \"$cur\")) ;;\n";
			}
			// Must stay the last branch: case takes the first match, and this one matches
			// everything.
			Script += "\t\t*) COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n\tesac\n\treturn 0\n}\n";
			Script += "complete -F _" + Program + " " + Program + "\n";
			return Script;
		}

		std::string ZshDescription(const std::string& Text)
		{
			std::string Out;
			for (const char C : FirstSentence(Text))
			{
				// Brackets and colons separate the fields of a zsh completion spec, so they are
				// escaped with a backslash, as is the backslash itself.
				if (C == '[' || C == ']' || C == ':' || C == '\\')
				{
					Out += '\\';
				}
				Out += C == '\'' ? std::string("'\\''") : std::string(1, C);
			}
			return Out;
		}

		std::string ZshOptionArguments(const CLI::App& Command)
		{
			std::string Arguments;
			for (const CLI::Option* Option : NamedOptions(&Command))
			{
				std::vector<std::string> Names;
				for (const std::string& Short : Option->get_snames())
				{
					Names.push_back("-" + Short);
				}
				for (const std::string& Long : Option->get_lnames())
				{
					Names.push_back("--" + Long);
				}
				// A value adds a message and an empty action: -d with type DIR becomes '-d[Folder
				// of the replay files]:dir:'.
				const std::string Value = TakesValue(Option) ? ":" + ToLower(Option->get_type_name().empty() ? std::string("value") : Option->get_type_name()) + ":" : "";
				// The star lets zsh offer an option again after it has been used once.
				const std::string Repeat = Option->get_expected_max() > 1 ? "*" : "";
				for (const std::string& Name : Names)
				{
					Arguments += " \\\n\t\t'" + Repeat + Name + "[" + ZshDescription(Option->get_description()) + "]" + Value + "'";
				}
			}
			return Arguments;
		}

		std::string ZshScript(const CLI::App& Root)
		{
			const std::string Program = Root.get_name();
			std::string Script = "#compdef " + Program + "\n# zsh completion for " + Program + "; load with: source <(" + Program + " completion zsh)\n";
			// The (f) flag splits the output at newlines, so a replay name containing blanks stays
			// one entry.
			Script += "_" + Program + "_replays() {\n\tlocal -a replays\n\treplays=(${(f)\"$(command " + Program + " -q list 2>/dev/null)\"})\n\t_describe replay replays\n}\n";
			Script += "_" + Program + "() {\n\tlocal curcontext=$curcontext state line\n\ttypeset -A opt_args\n";
			// The double colon in the last spec narrows the words array to the remaining
			// arguments, which is why the case further down finds the command in $words[1].
			Script += "\t_arguments -C" + ZshOptionArguments(Root) + " \\\n\t\t'1:command:->command' \\\n\t\t'*::argument:->argument'\n";
			Script += "\tcase $state in\n\tcommand)\n\t\tlocal -a commands\n\t\tcommands=(\n";
			for (const CLI::App* Command : Commands(Root))
			{
				Script += "\t\t\t'" + Command->get_name() + ":" + ZshDescription(Command->get_description()) + "'\n";
			}
			Script += "\t\t)\n\t\t_describe command commands ;;\n\targument)\n\t\tcase $words[1] in\n";
			for (const CLI::App* Command : Commands(Root))
			{
				// Tested in this order so that help and completion get their fixed word lists
				// before the check for replay names; what is left completes files.
				std::string Rest;
				if (Command->get_name() == "help")
				{
					Rest = " \\\n\t\t\t\t'1:command:(" + Joined(CommandNames(Root)) + ")'";
				}
				else if (Command->get_name() == "completion")
				{
					Rest = " \\\n\t\t\t\t'1:shell:(" + Joined(CompletionShells()) + ")'";
				}
				else if (TakesReplayNames(*Command))
				{
					Rest = " \\\n\t\t\t\t'*:replay:_" + Program + "_replays'";
				}
				else
				{
					Rest = " \\\n\t\t\t\t'*:file:_files'";
				}
				Script += "\t\t" + Command->get_name() + ")\n\t\t\t_arguments" + ZshOptionArguments(*Command) + Rest + " ;;\n";
			}
			Script += "\t\tesac ;;\n\tesac\n}\n";
			// Autoloaded from fpath, the file's body runs as the completion function and must call
			// it; sourced, it must register the function instead.
			Script += "if [[ $zsh_eval_context[-1] == loadautofunc ]]; then\n\t_" + Program + " \"$@\"\nelse\n\tcompdef _" + Program + " " + Program + "\nfi\n";
			return Script;
		}

		std::string FishScript(const CLI::App& Root)
		{
			const std::string Program = Root.get_name();
			std::string Script = "# fish completion for " + Program + "; load with: " + Program + " completion fish | source\n";
			// Turns file completion off for the program; commands that take files turn it on again
			// with -F below.
			Script += "complete -c " + Program + " -f\n";
			// An empty condition, used for the root, offers the options everywhere; otherwise they
			// appear after the named command.
			auto OptionLines = [&](const CLI::App& Command, const std::string& Condition) {
				std::string Lines;
				for (const CLI::Option* Option : NamedOptions(&Command))
				{
					std::string Line = "complete -c " + Program + Condition;
					for (const std::string& Short : Option->get_snames())
					{
						Line += " -s " + Short;
					}
					for (const std::string& Long : Option->get_lnames())
					{
						Line += " -l " + Long;
					}
					if (TakesValue(Option))
					{
						// Tells fish that the option needs an argument, so the next word is not
						// taken for a command.
						Line += " -r";
					}
					Lines += Line + " -d " + Quoted(FirstSentence(Option->get_description())) + "\n";
				}
				return Lines;
			};
			Script += OptionLines(Root, "");
			for (const CLI::App* Command : Commands(Root))
			{
				// The condition holds until a subcommand has been typed, so command names are not
				// offered twice.
				Script += "complete -c " + Program + " -n __fish_use_subcommand -a " + Command->get_name() + " -d " + Quoted(FirstSentence(Command->get_description())) + "\n";
			}
			for (const CLI::App* Command : Commands(Root))
			{
				const std::string Condition = " -n '__fish_seen_subcommand_from " + Command->get_name() + "'";
				Script += OptionLines(*Command, Condition);
				if (Command->get_name() == "help")
				{
					Script += "complete -c " + Program + Condition + " -a " + Quoted(Joined(CommandNames(Root))) + "\n";
				}
				else if (Command->get_name() == "completion")
				{
					Script += "complete -c " + Program + Condition + " -a " + Quoted(Joined(CompletionShells())) + "\n";
				}
				else if (TakesReplayNames(*Command))
				{
					// Stays inside single quotes so that fish runs the listing at each completion,
					// not once when the script is loaded.
					Script += "complete -c " + Program + Condition + " -a '(command " + Program + " -q list 2>/dev/null)'\n";
				}
				else
				{
					Script += "complete -c " + Program + Condition + " -F\n";
				}
			}
			return Script;
		}
	}

	std::shared_ptr<CLI::FormatterBase> MakeHelpFormatter()
	{
		return std::make_shared<FHelpFormatter>();
	}

	void SetExamples(const CLI::App* Command, std::vector<FHelpExample> Examples)
	{
		// Replaces earlier examples of the command and leaves its bNoGlobalOptions as it was, so
		// the two setters may be called in either order.
		HelpRegistry()[Command].Examples = std::move(Examples);
	}

	void SetTakesNoGlobalOptions(const CLI::App* Command)
	{
		HelpRegistry()[Command].bNoGlobalOptions = true;
	}

	size_t HelpWidth()
	{
		size_t Width = 0;
		struct winsize Size = {};
		// The terminal's own width comes first, then COLUMNS, then 80. A COLUMNS that is not a
		// number parses as 0 and also ends at 80, while COLUMNS=20 is raised to 40.
		if (isatty(STDOUT_FILENO) == 1 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &Size) == 0 && Size.ws_col > 0)
		{
			Width = Size.ws_col;
		}
		else if (const char* Columns = std::getenv("COLUMNS"))
		{
			Width = static_cast<size_t>(std::strtoul(Columns, nullptr, 10));
		}
		if (Width == 0)
		{
			Width = 80;
		}
		return std::max<size_t>(Width, 40);
	}

	// FirstColumn is how far the caller has already written on the line; that part is not added
	// here, nor is a final newline. Runs of blanks collapse to one.
	std::string WrapText(const std::string& Text, size_t Width, size_t Indent, size_t FirstColumn)
	{
		std::string Out;
		size_t Column = FirstColumn;
		bool bLineEmpty = true;
		size_t Pos = 0;
		while (Pos < Text.size())
		{
			const size_t Space = Text.find(' ', Pos);
			const std::string Word = Text.substr(Pos, Space == std::string::npos ? std::string::npos : Space - Pos);
			Pos = Space == std::string::npos ? Text.size() : Space + 1;
			if (Word.empty())
			{
				continue;
			}
			const size_t WordWidth = DisplayWidth(Word);
			// At width 10, "alpha beta" needs 5 + 1 + 4 = 10 and stays on one line. A word longer
			// than the line is not split: the test is skipped on an empty line, so it overflows.
			if (!bLineEmpty && Column + 1 + WordWidth > Width)
			{
				Out += "\n" + std::string(Indent, ' ');
				Column = Indent;
				bLineEmpty = true;
			}
			if (!bLineEmpty)
			{
				Out += ' ';
				++Column;
			}
			Out += Word;
			Column += WordWidth;
			bLineEmpty = false;
		}
		return Out;
	}

	std::string NearestName(const std::string& Typed, const std::vector<std::string>& Candidates)
	{
		const std::string Lower = ToLower(Typed);
		if (Lower.empty())
		{
			return std::string();
		}
		std::string Prefixed;
		int32_t PrefixMatches = 0;
		std::string Best;
		size_t BestDistance = SIZE_MAX;
		for (const std::string& Candidate : Candidates)
		{
			const std::string Name = ToLower(Candidate);
			// Shorter beginnings would fit too many names; the count lets the end of the function
			// reject an ambiguous one.
			if (Lower.size() >= 3 && Name.rfind(Lower, 0) == 0)
			{
				Prefixed = Candidate;
				++PrefixMatches;
			}
			const size_t Distance = EditDistance(Lower, Name);
			// The strict comparison keeps the earliest candidate when several are equally near.
			if (Distance < BestDistance)
			{
				BestDistance = Distance;
				Best = Candidate;
			}
		}
		// Close enough to be a slip of the keyboard: at most 2 edits, and fewer than a third
		// of the longer word's letters.
		const size_t Longer = std::max(Lower.size(), Best.size());
		// One edit needs a longer word of at least 3 letters, two edits at least 6. Distance 0, a
		// difference in case alone, falls through to the prefix rule. With no candidates the
		// distance is still SIZE_MAX and fails the second test before it is multiplied.
		if (BestDistance > 0 && BestDistance <= 2 && BestDistance * 3 <= Longer)
		{
			return Best;
		}
		// "comp" finds "completion" if no other candidate starts that way; two matches give no
		// suggestion.
		return PrefixMatches == 1 ? Prefixed : std::string();
	}

	std::string Suggestion(const std::string& Typed, const std::vector<std::string>& Candidates)
	{
		const std::string Nearest = NearestName(Typed, Candidates);
		return Nearest.empty() ? std::string() : " (did you mean '" + Nearest + "'?)";
	}

	std::vector<std::string> CommandNames(const CLI::App& Root)
	{
		std::vector<std::string> Names;
		for (const CLI::App* Command : Commands(Root))
		{
			Names.push_back(Command->get_name());
		}
		return Names;
	}

	std::vector<std::string> OptionNames(const CLI::App& Command)
	{
		std::vector<std::string> Names;
		for (const CLI::Option* Option : NamedOptions(&Command))
		{
			// The long names come before the short ones, and this order carries over to the bash
			// word lists and to ties in NearestName.
			for (const std::string& Long : Option->get_lnames())
			{
				Names.push_back("--" + Long);
			}
			for (const std::string& Short : Option->get_snames())
			{
				Names.push_back("-" + Short);
			}
		}
		return Names;
	}

	const std::vector<std::string>& CompletionShells()
	{
		// The scripts, the error message and the suggestions all read this list, so each entry
		// needs its own branch in MakeCompletionScript.
		static const std::vector<std::string> Shells = {"bash", "zsh", "fish"};
		return Shells;
	}

	bool MakeCompletionScript(const CLI::App& Root, const std::string& Shell, std::string& OutScript)
	{
		if (Shell == "bash")
		{
			OutScript = BashScript(Root);
		}
		else if (Shell == "zsh")
		{
			OutScript = ZshScript(Root);
		}
		else if (Shell == "fish")
		{
			OutScript = FishScript(Root);
		}
		else
		{
			// The comparison is exact, so "Bash" ends here too, with OutScript untouched; the
			// caller's suggestion then ignores case and offers "bash".
			return false;
		}
		return true;
	}
}
