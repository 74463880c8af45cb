// What the tool prints and how it ends.
//
// stdout carries only results (tables, summaries, JSON, event data); everything else (errors, the
// module's reasons, progress, --verbose log lines) goes to stderr. Colour is used only on a
// terminal and never when NO_COLOR is set.
//
// Threads: main thread.
#pragma once

#include "host/ToolLog.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace LocalReplayTool
{
	// The process exit status.
	enum class EExitCode : int
	{
		Success = 0,
		// The operation was attempted and failed (missing replay, damaged file, refused change).
		Failure = 1,
		// The command line was wrong; nothing was attempted.
		Usage = 2,
		// Ctrl-C or SIGTERM: the command stopped early, after finishing its file cleanly.
		Interrupted = 130,
	};

	using FJson = nlohmann::ordered_json;

	// Version of the --json documents (docs/localreplay-json.md). Raised only for changes that
	// break readers; new members may appear without a raise.
	inline constexpr int JsonSchemaVersion = 1;

	// Why an operation failed, for stderr.
	struct FToolError
	{
		EExitCode Code = EExitCode::Failure;
		// One sentence, without the "localreplay: " prefix.
		std::string Message;
		// The module's own words: its Warning and Error lines logged during the operation.
		std::vector<std::string> Reasons;

		bool IsSet() const { return !Message.empty(); }
		// Appends the problem lines the log kept since Mark.
		void AddReasonsSince(const FToolLog& Log, uint64_t Mark);
	};

	class FToolOutput
	{
	public:
		// Colour for that descriptor: a terminal, NO_COLOR unset, TERM not "dumb".
		static bool UseColor(int FileDescriptor);
		// -q: warnings and notes are not printed (errors still are).
		static void SetQuiet(bool bInQuiet);
		static bool IsQuiet();

		// stdout. A write that fails is remembered: the tool then exits 1 (FlushStandardOutput).
		static void Print(const std::string& Text);
		// Flushes stdout; false when any write to it failed.
		static bool FlushStandardOutput();
		// "No space left on device": why the first failed write to stdout failed.
		static std::string GetStandardOutputError();
		static void PrintLine(const std::string& Text = std::string());
		static void PrintJson(const FJson& Document);

		// "text" in green / red / bold when stdout is coloured.
		static std::string Good(const std::string& Text);
		static std::string Bad(const std::string& Text);
		static std::string Strong(const std::string& Text);

		// stderr: "localreplay: <command>: <message>" and then the reasons, indented.
		static void ReportError(const std::string& Command, const FToolError& Error);
		// stderr: "localreplay: <command>: warning: <message>".
		static void ReportWarning(const std::string& Command, const std::string& Message);
		// stderr: "localreplay: note: <message>".
		static void ReportNote(const std::string& Message);
		// Something the module did on its own as it started (its clean-up of automatic replays):
		// a note now, and an entry of "cleanup" in every JSON document made after this.
		static void ReportCleanupRemoval(const std::string& File, const std::string& Reason, bool bForSpace);
		// The exit code for Error, after reporting it.
		static int Fail(const std::string& Command, const FToolError& Error);
	};

	// Writes Bytes as the whole of the file at Path (an output the user named, a page beside a
	// replay) through the host's file manager: never through a symbolic link, never into a FIFO,
	// folder or device. False with the reason in OutWhy.
	bool WriteOutputFile(const std::string& Path, const void* Bytes, size_t Num, std::string& OutWhy);

	// A table with a header row; columns are padded to their widest cell. Numbers are right-aligned.
	class FTextTable
	{
	public:
		enum class EAlign
		{
			Left,
			Right,
		};

		void AddColumn(std::string Title, EAlign Align = EAlign::Left);
		void AddRow(std::vector<std::string> Cells);
		bool IsEmpty() const { return Rows.empty(); }
		// Each line starts with Indent.
		std::string Render(const std::string& Indent = std::string()) const;

	private:
		std::vector<std::string> Titles;
		std::vector<EAlign> Aligns;
		std::vector<std::vector<std::string>> Rows;
	};

	// A JSON document's common head: {"schema_version": 1, "command": Command}, then "cleanup"
	// when the module's start deleted replays.
	FJson MakeJsonDocument(const std::string& Command);
	// The columns a UTF-8 string takes on a terminal: wcwidth of each character under a UTF-8
	// locale (CJK and emoji take two, combining marks none); bytes that are not UTF-8 take one.
	size_t DisplayWidth(const std::string& Utf8);
	// Utf8 cut to at most MaxColumns columns, ending in "..." when something was cut.
	std::string TruncateToWidth(const std::string& Utf8, size_t MaxColumns);
	// Utf8 safe to print on a terminal: control characters (C0, DEL, C1), the characters that turn
	// the direction of text, and bytes that are not UTF-8 become visible escapes ("\x1b",
	// "\u202e"); everything else stays as it is. Names and friendly names come from files that may
	// have been made elsewhere.
	std::string EscapeForTerminal(const std::string& Utf8);
	// "1 frame", "2 frames", "1,000 frames" (Plural defaults to Singular + "s").
	std::string CountOf(int64_t Count, const std::string& Singular, const std::string& Plural = std::string());
	// A size in bytes for JSON: null when unknown (negative).
	FJson SizeOrNull(int64_t Bytes);

	// Paths that read a place the user named otherwise (an object store's bucket mounted at a local
	// path): every text the tool prints shows Prefix as Shown, so messages name what was given.
	void ShowPathsAs(const std::string& Prefix, const std::string& Shown);
	std::string ShownPaths(std::string Text);
}
