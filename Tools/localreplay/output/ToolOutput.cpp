/*
 * Turns results and problems into text for the two output streams and holds the helpers that shape
 * it. Text for stdout passes through Print, which applies the path replacements and records the
 * first write error. Notes, warnings and errors get the same replacements and reach stderr through
 * FProgressBar::WithTerminal, so they do not break a visible bar. The quiet flag, the replacement
 * list, the stored errno and the list of clean-up removals are process-wide state. WriteOutputFile
 * stands apart from the streams and reports through its result.
 */
#include "output/ToolOutput.h"

#include "output/ToolProgress.h"
#include "output/ToolUnits.h"

#include "HAL/FileManager.h"

#include <locale.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace LocalReplayTool
{
	void FToolError::AddReasonsSince(const FToolLog& Log, uint64_t Mark)
	{
		for (const FCapturedLogLine& Line : Log.ProblemsSince(Mark))
		{
			const std::string Text = FToolLog::Format(Line);
			// Compares formatted text, so a message logged many times is listed once, at its first
			// place. Reasons already present count too, which makes a second call with an
			// overlapping mark harmless.
			if (std::find(Reasons.begin(), Reasons.end(), Text) == Reasons.end())
			{
				Reasons.push_back(Text);
			}
		}
	}

	namespace
	{
		bool GQuiet = false;

		// Set on the main thread, read by the log device on any thread.
		std::mutex GShownPathsMutex;
		std::vector<std::pair<std::string, std::string>> GShownPaths;
	}

	void ShowPathsAs(const std::string& Prefix, const std::string& Shown)
	{
		std::lock_guard Lock(GShownPathsMutex);
		if (std::find(GShownPaths.begin(), GShownPaths.end(), std::make_pair(Prefix, Shown)) == GShownPaths.end())
		{
			GShownPaths.emplace_back(Prefix, Shown);
		}
	}

	std::string ShownPaths(std::string Text)
	{
		std::lock_guard Lock(GShownPathsMutex);
		// Pairs apply in the order they were registered, and a later pair sees the text an earlier
		// one produced.
		for (const auto& [Prefix, Shown] : GShownPaths)
		{
			// The search goes on behind the inserted text. Starting again at At would never end
			// when Shown itself contains Prefix.
			for (size_t At = Text.find(Prefix); At != std::string::npos; At = Text.find(Prefix, At + Shown.size()))
			{
				Text.replace(At, Prefix.size(), Shown);
			}
		}
		return Text;
	}

	void FToolOutput::SetQuiet(bool bInQuiet)
	{
		GQuiet = bInQuiet;
	}

	bool FToolOutput::IsQuiet()
	{
		return GQuiet;
	}

	bool FToolOutput::UseColor(int FileDescriptor)
	{
		const char* NoColor = std::getenv("NO_COLOR");
		// NO_COLOR set to an empty string counts as unset.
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

	namespace
	{
		// errno of the first write to stdout that failed; 0 while none did.
		int GStandardOutputError = 0;

		void NoteStandardOutputError()
		{
			if (GStandardOutputError == 0)
			{
				// Falls back to EIO when the library left errno at 0, because 0 is the value that
				// means no write has failed.
				GStandardOutputError = errno != 0 ? errno : EIO;
			}
		}
	}

	// Standard output is the caller's stream, not a file the tool names: stdio writes it, and every
	// file the tool writes goes through the file manager (WriteOutputFile).
	void FToolOutput::Print(const std::string& Raw)
	{
		const std::string Text = ShownPaths(Raw);
		// Cleared first so that a stale errno from some earlier call is not recorded as the reason
		// for this failure.
		errno = 0;
		if (std::fwrite(Text.data(), 1, Text.size(), stdout) != Text.size() || std::ferror(stdout))
		{
			NoteStandardOutputError();
		}
	}

	bool FToolOutput::FlushStandardOutput()
	{
		errno = 0;
		// stdout is normally buffered, so a full disk may show up only here and not in Print. The
		// result also covers earlier failures, since the stored error is never reset.
		if (std::fflush(stdout) != 0 || std::ferror(stdout))
		{
			NoteStandardOutputError();
		}
		return GStandardOutputError == 0;
	}

	std::string FToolOutput::GetStandardOutputError()
	{
		// Meaningful only after FlushStandardOutput returned false; before that it describes error
		// 0.
		return std::strerror(GStandardOutputError);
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
		FlushStandardOutput();
	}

	std::string FToolOutput::Good(const std::string& Text)
	{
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
		std::string Text = "localreplay: " + (Command.empty() ? std::string() : Command + ": ") + (bColor ? "\x1b[31merror:\x1b[0m " : "error: ") + Error.Message + "\n";
		for (const std::string& Reason : Error.Reasons)
		{
			Text += "  " + Reason + "\n";
		}
		if (Error.Code == EExitCode::Usage)
		{
			Text += "Run 'localreplay" + (Command.empty() ? std::string() : " " + Command) + " --help' for usage.\n";
		}
		// Results already printed are pushed out first, so they appear ahead of the error when
		// both streams go to the same terminal.
		FlushStandardOutput();
		Text = ShownPaths(std::move(Text));
		FProgressBar::WithTerminal([&] { std::fputs(Text.c_str(), stderr); });
	}

	void FToolOutput::ReportWarning(const std::string& Command, const std::string& Message)
	{
		if (GQuiet)
		{
			return;
		}
		const bool bColor = UseColor(STDERR_FILENO);
		const std::string Text = ShownPaths("localreplay: " + (Command.empty() ? std::string() : Command + ": ") + (bColor ? "\x1b[33mwarning:\x1b[0m " : "warning: ") + Message + "\n");
		FProgressBar::WithTerminal([&] { std::fputs(Text.c_str(), stderr); });
	}

	namespace
	{
		FJson& CleanupRemovals()
		{
			// Created on first use. ReportCleanupRemoval appends to it and MakeJsonDocument copies
			// it into each later document.
			static FJson Removals = FJson::array();
			return Removals;
		}
	}

	void FToolOutput::ReportNote(const std::string& Message)
	{
		if (GQuiet)
		{
			return;
		}
		const std::string Text = ShownPaths("localreplay: note: " + Message + "\n");
		FProgressBar::WithTerminal([&] { std::fputs(Text.c_str(), stderr); });
	}

	void FToolOutput::ReportCleanupRemoval(const std::string& File, const std::string& Reason, bool bForSpace)
	{
		// Only the note is escaped; the JSON entry below keeps the name as given. With the quiet
		// flag set the note is dropped, but the entry is still recorded.
		ReportNote("the clean-up of automatic replays deleted " + EscapeForTerminal(File) + " (" + Reason + ")");
		CleanupRemovals().push_back({{"file", File}, {"reason", bForSpace ? "space" : "count"}, {"why", Reason}});
	}

	int FToolOutput::Fail(const std::string& Command, const FToolError& Error)
	{
		ReportError(Command, Error);
		// An error whose code was left at Success still ends the process with Failure, so a
		// reported error cannot give exit status 0.
		return static_cast<int>(Error.Code == EExitCode::Success ? EExitCode::Failure : Error.Code);
	}

	void FTextTable::AddColumn(std::string Title, EAlign Align)
	{
		Titles.push_back(std::move(Title));
		Aligns.push_back(Align);
	}

	void FTextTable::AddRow(std::vector<std::string> Cells)
	{
		// Short rows are filled with empty cells and surplus cells are dropped. Render reads a
		// cell for each title in each row, so add all columns before the first row.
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
				// Cannot wrap below zero: the column's width is the largest over its title and all
				// its cells, and this cell is one of them.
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
			// An empty last cell would leave the separator and padding of the columns before it at
			// the end of the line. A row with nothing but spaces becomes an empty line.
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

	// Decodes one UTF-8 sequence at a time and copies it, or writes an escape in its place.
	// Newline and tab are control characters here and are escaped too. A backslash in the input is
	// left alone, so the result is for reading and cannot be turned back into the original.
	std::string EscapeForTerminal(const std::string& Utf8)
	{
		static constexpr char Hex[] = "0123456789abcdef";
		std::string Out;
		Out.reserve(Utf8.size());
		for (size_t Index = 0; Index < Utf8.size();)
		{
			const unsigned char Lead = static_cast<unsigned char>(Utf8[Index]);
			// The leading bits give the sequence length; 0 marks a byte that cannot start one,
			// such as a stray continuation byte.
			const size_t Length = Lead < 0x80 ? 1 : (Lead >> 5) == 0x6 ? 2 : (Lead >> 4) == 0xE ? 3 : (Lead >> 3) == 0x1E ? 4 : 0;
			bool bWellFormed = Length != 0 && Index + Length <= Utf8.size();
			// The mask keeps the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3,
			// 0x07 for 4. An overlong form is judged by its decoded value: C0 9B gives 0x1B and is
			// escaped as a control character.
			uint32_t CodePoint = Length <= 1 ? Lead : Lead & (0x7F >> Length);
			for (size_t Follow = 1; bWellFormed && Follow < Length; ++Follow)
			{
				const unsigned char Byte = static_cast<unsigned char>(Utf8[Index + Follow]);
				bWellFormed = (Byte & 0xC0) == 0x80;
				CodePoint = (CodePoint << 6) | (Byte & 0x3F);
			}
			if (!bWellFormed)
			{
				Out += "\\x";
				Out += Hex[Lead >> 4];
				Out += Hex[Lead & 0xF];
				// Skips only the bad byte, so a good character right behind it survives: the bytes
				// E2 41 give "\xe2A".
				++Index;
				continue;
			}
			const bool bControl = CodePoint < 0x20 || (CodePoint >= 0x7F && CodePoint <= 0x9F);
			const bool bDirection = (CodePoint >= 0x202A && CodePoint <= 0x202E) || (CodePoint >= 0x2066 && CodePoint <= 0x2069) || CodePoint == 0x200E || CodePoint == 0x200F;
			if (bControl)
			{
				Out += "\\x";
				Out += Hex[(CodePoint >> 4) & 0xF];
				Out += Hex[CodePoint & 0xF];
			}
			else if (bDirection)
			{
				Out += "\\u";
				// Four hex digits are enough because every code point in the direction test lies
				// below 0x10000.
				for (int Shift = 12; Shift >= 0; Shift -= 4)
				{
					Out += Hex[(CodePoint >> Shift) & 0xF];
				}
			}
			else
			{
				Out.append(Utf8, Index, Length);
			}
			Index += Length;
		}
		return Out;
	}

	FJson MakeJsonDocument(const std::string& Command)
	{
		FJson Document = FJson::object();
		Document["schema_version"] = JsonSchemaVersion;
		Document["command"] = Command;
		// The member is left out, not written as an empty array, when nothing was removed.
		if (!CleanupRemovals().empty())
		{
			Document["cleanup"] = CleanupRemovals();
		}
		return Document;
	}

	namespace
	{
		// The C library's character widths need a UTF-8 character type; the tool's own locale
		// stays "C" for everything else.
		locale_t Utf8Locale()
		{
			// The lookup runs once and the locale is kept until the process ends. If none of the
			// names exists the result stays null, and CharacterWidth then counts one column for
			// each character.
			static const locale_t Locale = [] {
				for (const char* Name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
				{
					if (const locale_t Made = newlocale(LC_CTYPE_MASK, Name, static_cast<locale_t>(nullptr)))
					{
						return Made;
					}
				}
				return static_cast<locale_t>(nullptr);
			}();
			return Locale;
		}

		// The next character of a UTF-8 string at Pos and its length in bytes; a byte that does
		// not start a valid sequence is returned alone as U+FFFD.
		char32_t NextCharacter(const std::string& Text, size_t Pos, size_t& OutLength)
		{
			const unsigned char Lead = static_cast<unsigned char>(Text[Pos]);
			size_t Length = Lead < 0x80 ? 1 : (Lead & 0xE0) == 0xC0 ? 2 : (Lead & 0xF0) == 0xE0 ? 3 : (Lead & 0xF8) == 0xF0 ? 4 : 0;
			char32_t Code = Length == 1 ? Lead : Length == 2 ? (Lead & 0x1F) : Length == 3 ? (Lead & 0x0F) : (Lead & 0x07);
			if (Length == 0 || Pos + Length > Text.size())
			{
				// A length of 1 keeps the callers' loops moving and lets decoding resume at the
				// very next byte.
				OutLength = 1;
				return 0xFFFD;
			}
			for (size_t i = 1; i < Length; ++i)
			{
				const unsigned char Next = static_cast<unsigned char>(Text[Pos + i]);
				if ((Next & 0xC0) != 0x80)
				{
					OutLength = 1;
					return 0xFFFD;
				}
				Code = (Code << 6) | (Next & 0x3F);
			}
			OutLength = Length;
			return Code;
		}

		size_t CharacterWidth(char32_t Code)
		{
			const locale_t Locale = Utf8Locale();
			int Width = -1;
			if (Locale != static_cast<locale_t>(nullptr))
			{
				// uselocale switches the calling thread only, so other threads keep their locale.
				// The previous one must be put back straight after the call.
				const locale_t Previous = uselocale(Locale);
				Width = wcwidth(static_cast<wchar_t>(Code));
				uselocale(Previous);
			}
			// Control characters and unassigned code points: one column, as terminals mostly
			// draw a placeholder for them.
			return Width < 0 ? 1 : static_cast<size_t>(Width);
		}
	}

	size_t DisplayWidth(const std::string& Utf8)
	{
		size_t Width = 0;
		for (size_t Pos = 0; Pos < Utf8.size();)
		{
			size_t Length = 1;
			Width += CharacterWidth(NextCharacter(Utf8, Pos, Length));
			Pos += Length;
		}
		return Width;
	}

	std::string TruncateToWidth(const std::string& Utf8, size_t MaxColumns)
	{
		if (DisplayWidth(Utf8) <= MaxColumns)
		{
			return Utf8;
		}
		// Keeps three columns for the dots. With MaxColumns 10 the room is 7, so "abcdefghijkl"
		// becomes "abcdefg...". A two-column character that would cross the limit is left out
		// whole, which can make the result one column narrower.
		const size_t Room = MaxColumns > 3 ? MaxColumns - 3 : 0;
		size_t Width = 0;
		size_t Pos = 0;
		while (Pos < Utf8.size())
		{
			size_t Length = 1;
			const size_t Next = CharacterWidth(NextCharacter(Utf8, Pos, Length));
			// A combining mark has width 0 and passes this test even when the room is full, so it
			// stays with the character before it.
			if (Width + Next > Room)
			{
				break;
			}
			Width += Next;
			Pos += Length;
		}
		return Utf8.substr(0, Pos) + "...";
	}

	std::string CountOf(int64_t Count, const std::string& Singular, const std::string& Plural)
	{
		return FormatCount(Count) + " " + (Count == 1 ? Singular : (Plural.empty() ? Singular + "s" : Plural));
	}

	FJson SizeOrNull(int64_t Bytes)
	{
		return Bytes < 0 ? FJson(nullptr) : FJson(Bytes);
	}

	bool WriteOutputFile(const std::string& Path, const void* Bytes, size_t Num, std::string& OutWhy)
	{
		IFileManager& FileManager = IFileManager::Get();
		const FString Filename = FString::FromUtf8(Path.c_str());
		std::unique_ptr<FArchive> Writer = FileManager.CreateFileWriter(Filename, FILEWRITE_None);
		if (!Writer)
		{
			// The file could not be opened, so these checks only choose the wording of the reason.
			// The last one finds a path that has a timestamp, and so exists, yet is not reported
			// as a file.
			if (FileManager.IsSymbolicLink(Filename))
			{
				OutWhy = "cannot write " + Path + ": it is a symbolic link";
			}
			else if (FileManager.DirectoryExists(Filename))
			{
				OutWhy = "cannot write " + Path + ": it is a folder";
			}
			else if (FileManager.GetTimeStamp(Filename).GetTicks() != 0 && !FileManager.FileExists(Filename))
			{
				OutWhy = "cannot write " + Path + ": it is not a regular file";
			}
			else
			{
				OutWhy = "cannot create " + Path;
			}
			return false;
		}
		// With Num 0 an empty file is still made, and Bytes is not touched.
		if (Num > 0)
		{
			Writer->Serialize(const_cast<void*>(Bytes), static_cast<int64>(Num));
		}
		// Serialize returns nothing, so the result of Close is the one place where a failed write
		// is noticed.
		if (!Writer->Close())
		{
			OutWhy = "cannot write " + Path;
			return false;
		}
		return true;
	}
}
