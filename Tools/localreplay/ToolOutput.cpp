/*
 * Turns results, problems and tables into text for a terminal, a pipe or a JSON reader. Results
 * reach stdout through Print, while errors and warnings are built as one complete string and
 * written to stderr inside FProgressBar::WithTerminal. Colour is decided again at every call, for
 * the stream being written. A text table needs its columns first, then its rows, then Render,
 * which measures the cells with DisplayWidth before padding them.
 */
#include "ToolOutput.h"

#include "ToolProgress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace LocalReplayTool
{
	void FToolError::AddReasonsSince(const FToolLog& Log, uint64_t Mark)
	{
		for (const FCapturedLogLine& Line : Log.ProblemsSince(Mark))
		{
			// Compares formatted lines, so a message logged several times is listed once and the
			// reasons keep the order in which they first appeared.
			const std::string Text = FToolLog::Format(Line);
			if (std::find(Reasons.begin(), Reasons.end(), Text) == Reasons.end())
			{
				Reasons.push_back(Text);
			}
		}
	}

	bool FToolOutput::UseColor(int FileDescriptor)
	{
		const char* NoColor = std::getenv("NO_COLOR");
		// An empty NO_COLOR counts as not set. An unset TERM does not turn colour off either; the
		// terminal test below then decides.
		if (NoColor != nullptr && NoColor[0] != '\0')
		{
			return false;
		}
		const char* Term = std::getenv("TERM");
		if (Term != nullptr && std::strcmp(Term, "dumb") == 0)
		{
			return false;
		}
		return isatty(FileDescriptor) == 1;
	}

	void FToolOutput::Print(const std::string& Text)
	{
		std::fwrite(Text.data(), 1, Text.size(), stdout);
	}

	void FToolOutput::PrintLine(const std::string& Text)
	{
		Print(Text);
		Print("\n");
	}

	void FToolOutput::PrintJson(const FJson& Document)
	{
		// Replacement instead of an exception for text that is not valid UTF-8 (names in old files).
		PrintLine(Document.dump(2, ' ', false, FJson::error_handler_t::replace));
		std::fflush(stdout);
	}

	std::string FToolOutput::Good(const std::string& Text)
	{
		// DisplayWidth counts escape bytes as columns: this colour adds 5 before the text and 4
		// after it, so the result measures 9 wider than it looks.
		return UseColor(STDOUT_FILENO) ? "\x1b[32m" + Text + "\x1b[0m" : Text;
	}

	std::string FToolOutput::Bad(const std::string& Text)
	{
		return UseColor(STDOUT_FILENO) ? "\x1b[31m" + Text + "\x1b[0m" : Text;
	}

	std::string FToolOutput::Strong(const std::string& Text)
	{
		return UseColor(STDOUT_FILENO) ? "\x1b[1m" + Text + "\x1b[0m" : Text;
	}

	void FToolOutput::ReportError(const std::string& Command, const FToolError& Error)
	{
		const bool bColor = UseColor(STDERR_FILENO);
		// With the command "play" this reads "localreplay: play: error: ..."; an empty command
		// drops the middle part.
		std::string Text = "localreplay: " + (Command.empty() ? std::string() : Command + ": ") + (bColor ? "\x1b[31merror:\x1b[0m " : "error: ") + Error.Message + "\n";
		for (const std::string& Reason : Error.Reasons)
		{
			Text += "  " + Reason + "\n";
		}
		if (Error.Code == EExitCode::Usage)
		{
			Text += "Run 'localreplay" + (Command.empty() ? std::string() : " " + Command) + " --help' for usage.\n";
		}
		// stdout is buffered and may share the terminal with stderr, so earlier results are pushed
		// out before the error appears.
		std::fflush(stdout);
		FProgressBar::WithTerminal([&] { std::fputs(Text.c_str(), stderr); });
	}

	void FToolOutput::ReportWarning(const std::string& Command, const std::string& Message)
	{
		const bool bColor = UseColor(STDERR_FILENO);
		const std::string Text = "localreplay: " + (Command.empty() ? std::string() : Command + ": ") + (bColor ? "\x1b[33mwarning:\x1b[0m " : "warning: ") + Message + "\n";
		FProgressBar::WithTerminal([&] { std::fputs(Text.c_str(), stderr); });
	}

	int FToolOutput::Fail(const std::string& Command, const FToolError& Error)
	{
		ReportError(Command, Error);
		// An error whose code was left at Success still returns Failure, so Fail never reports 0.
		return static_cast<int>(Error.Code == EExitCode::Success ? EExitCode::Failure : Error.Code);
	}

	void FTextTable::AddColumn(std::string Title, EAlign Align)
	{
		Titles.push_back(std::move(Title));
		Aligns.push_back(Align);
	}

	void FTextTable::AddRow(std::vector<std::string> Cells)
	{
		// Short rows gain empty cells and long ones are cut. Render reads one cell per title from
		// every row, so all columns must exist before the first row is added.
		Cells.resize(Titles.size());
		Rows.push_back(std::move(Cells));
	}

	std::string FTextTable::Render(const std::string& Indent) const
	{
		std::vector<size_t> Widths(Titles.size(), 0);
		for (size_t Column = 0; Column < Titles.size(); ++Column)
		{
			Widths[Column] = DisplayWidth(Titles[Column]);
			for (const std::vector<std::string>& Row : Rows)
			{
				Widths[Column] = std::max(Widths[Column], DisplayWidth(Row[Column]));
			}
		}

		auto RenderRow = [&](const std::vector<std::string>& Cells) {
			std::string Line = Indent;
			for (size_t Column = 0; Column < Cells.size(); ++Column)
			{
				// Cannot wrap below zero: the column's width is the maximum over these same cells.
				const size_t Pad = Widths[Column] - DisplayWidth(Cells[Column]);
				const bool bLast = Column + 1 == Cells.size();
				if (Aligns[Column] == EAlign::Right)
				{
					Line += std::string(Pad, ' ') + Cells[Column];
				}
				else
				{
					Line += Cells[Column];
					if (!bLast)
					{
						Line += std::string(Pad, ' ');
					}
				}
				if (!bLast)
				{
					Line += "  ";
				}
			}
			// Empty cells at the end of a row leave padding and gaps behind, which are trimmed
			// here.
			while (!Line.empty() && Line.back() == ' ')
			{
				Line.pop_back();
			}
			return Line + "\n";
		};

		std::string Out = RenderRow(Titles);
		for (const std::vector<std::string>& Row : Rows)
		{
			Out += RenderRow(Row);
		}
		return Out;
	}

	FJson MakeJsonDocument(const std::string& Command)
	{
		FJson Document = FJson::object();
		Document["schema_version"] = JsonSchemaVersion;
		Document["command"] = Command;
		return Document;
	}

	size_t DisplayWidth(const std::string& Utf8)
	{
		size_t Width = 0;
		// "é" is the bytes C3 A9: C3 counts and A9 does not, giving 1. A double-width character
		// also counts as 1.
		for (const unsigned char C : Utf8)
		{
			// Count lead bytes only; continuation bytes are 10xxxxxx.
			if ((C & 0xC0) != 0x80)
			{
				++Width;
			}
		}
		return Width;
	}
}
