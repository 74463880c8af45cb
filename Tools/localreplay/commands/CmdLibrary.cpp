// list, delete, keep, rename, set-friendly-name: the replay library through the streamer.

#include "commands/CommandOptions.h"

#include "commands/InspectReports.h"
#include "HAL/FileManager.h"
#include "LocalFileReplayArchive.h"
#include "LocalFileReplayNames.h"
#include "Misc/Paths.h"
#include "replay/ReplayLibrary.h"
#include "output/ToolUnits.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <string_view>

namespace LocalReplayTool
{
	using namespace CommandSupport;

	namespace
	{
		// Live, and its recorder no longer holds the file.
		bool IsAbandoned(const FReplayToolHost& Host, const FNetworkReplayStreamInfo& Info) { return LocalFileReplayNames::IsAbandoned(Info.bIsLive, Host.GetReplayFile(Info.Name)); }

		// The size of the replay's file, what it takes on the disk; -1 when it cannot be measured.
		int64_t FileSizeOf(const FReplayToolHost& Host, const FNetworkReplayStreamInfo& Info) { return IFileManager::Get().FileSize(Host.GetReplayFile(Info.Name)); }

		// A checked copy is kept in an object store (ship), and the file is still the one copied.
		bool IsArchived(const FReplayToolHost& Host, const FNetworkReplayStreamInfo& Info) { return LocalFileReplayArchive::IsArchived(Host.GetReplayFile(Info.Name)); }

		// Names in natural order: runs of digits compare as numbers ("m2" before "m10"), letters
		// ignoring case; ties fall back to the bytes so that the order is total.
		bool NaturalLess(const std::string& A, const std::string& B)
		{
			// Each name has its own index, because equal numbers can take up a different number of
			// characters, as in "007" and "7".
			size_t i = 0;
			size_t j = 0;
			while (i < A.size() && j < B.size())
			{
				// Plain range tests, so the locale plays no part and the bytes of multi-byte UTF-8
				// characters are never taken for digits.
				const bool bDigitA = A[i] >= '0' && A[i] <= '9';
				const bool bDigitB = B[j] >= '0' && B[j] <= '9';
				// Numbers are compared only where both names have a digit. A digit against a
				// letter falls through to the character comparison below.
				if (bDigitA && bDigitB)
				{
					size_t EndA = i;
					size_t EndB = j;
					while (EndA < A.size() && A[EndA] >= '0' && A[EndA] <= '9')
					{
						++EndA;
					}
					while (EndB < B.size() && B[EndB] >= '0' && B[EndB] <= '9')
					{
						++EndB;
					}
					// Views into the two names, so nothing is copied. The ends found above stay
					// untouched for the jump past the runs, while the views lose their leading
					// zeros.
					std::string_view RunA(A.data() + i, EndA - i);
					std::string_view RunB(B.data() + j, EndB - j);
					// One digit is always left, so "000" becomes "0" and still compares as a
					// number.
					while (RunA.size() > 1 && RunA.front() == '0')
					{
						RunA.remove_prefix(1);
					}
					while (RunB.size() > 1 && RunB.front() == '0')
					{
						RunB.remove_prefix(1);
					}
					// Without leading zeros the longer run is the larger number. For "m2" and
					// "m10" the runs are "2" and "10", sizes 1 and 2, so "m2" comes first. Nothing
					// is converted to an integer, so a very long run of digits cannot overflow.
					if (RunA.size() != RunB.size())
					{
						return RunA.size() < RunB.size();
					}
					// At equal length the order of the characters is the order of the numbers:
					// "19" comes before "25".
					if (RunA != RunB)
					{
						return RunA < RunB;
					}
					// The numbers are equal, so both indices jump past their whole runs, leading
					// zeros included, and the comparison goes on behind them.
					i = EndA;
					j = EndB;
					continue;
				}
				// The cast is needed because std::tolower is undefined for negative values, which
				// bytes above 127 are where char is signed.
				const int CharA = std::tolower(static_cast<unsigned char>(A[i]));
				const int CharB = std::tolower(static_cast<unsigned char>(B[j]));
				if (CharA != CharB)
				{
					return CharA < CharB;
				}
				++i;
				++j;
			}
			// At least one name is used up here, and the one with less left comes first: "match"
			// before "match1". What is left counts, not the full length: "m007" comes before
			// "m7a", with 0 characters left against 1.
			if ((A.size() - i) != (B.size() - j))
			{
				return (A.size() - i) < (B.size() - j);
			}
			// Reached when the names differ only in case or leading zeros, or not at all. "Match1"
			// comes before "match1" because 'M' is the smaller byte. Without this step two
			// different names would count as equal and their order would be left to chance.
			return A < B;
		}

		// The order a replay browser shows: newest, longest and largest first, names A to Z.
		void SortStreams(const FReplayToolHost& Host, TArray<FNetworkReplayStreamInfo>& Streams, const std::string& Key, bool bReverse)
		{
			// Also the tie-breaker of the other orders, so replays with the same time, length or
			// size still come out in a fixed order.
			auto ByName = [](const FNetworkReplayStreamInfo& A, const FNetworkReplayStreamInfo& B) { return NaturalLess(A.Name.ToUtf8(), B.Name.ToUtf8()); };
			// Stays in place for "name" and for a key that none of the branches below knows;
			// RunList has already refused unknown keys.
			std::function<bool(const FNetworkReplayStreamInfo&, const FNetworkReplayStreamInfo&)> Less = ByName;
			if (Key == "time")
			{
				// ByName is captured by reference, which holds because the sort runs before this
				// function returns.
				Less = [&](const FNetworkReplayStreamInfo& A, const FNetworkReplayStreamInfo& B) { return A.Timestamp.GetTicks() != B.Timestamp.GetTicks() ? A.Timestamp.GetTicks() > B.Timestamp.GetTicks() : ByName(A, B); };
			}
			else if (Key == "length")
			{
				Less = [&](const FNetworkReplayStreamInfo& A, const FNetworkReplayStreamInfo& B) { return A.LengthInMS != B.LengthInMS ? A.LengthInMS > B.LengthInMS : ByName(A, B); };
			}
			else if (Key == "size")
			{
				// What a replay takes on the disk, measured once per replay.
				std::map<std::string, int64_t> Sizes;
				// Measuring up front also keeps the comparison steady: a live replay can grow
				// during the sort, and sizes that change between two comparisons would break the
				// ordering std::sort relies on.
				for (const FNetworkReplayStreamInfo& Info : Streams)
				{
					Sizes[Info.Name.ToUtf8()] = FileSizeOf(Host, Info);
				}
				// Sizes is captured by value because the map ends with this block, while the sort
				// runs after it. A size of -1, for a file that cannot be measured, sorts behind
				// every real size.
				Less = [&, Sizes](const FNetworkReplayStreamInfo& A, const FNetworkReplayStreamInfo& B) {
					const int64_t SizeA = Sizes.at(A.Name.ToUtf8());
					const int64_t SizeB = Sizes.at(B.Name.ToUtf8());
					return SizeA != SizeB ? SizeA > SizeB : ByName(A, B);
				};
			}
			std::sort(Streams.begin(), Streams.end(), Less);
			if (bReverse)
			{
				// Turns the whole order around, tie-breaks included: replays of equal length then
				// come in reverse name order.
				std::reverse(Streams.begin(), Streams.end());
			}
		}

		// The replay files of the folder that the library left out because it cannot read them.
		std::vector<std::string> UnreadableFiles(const FString& DemoDir, const TArray<FNetworkReplayStreamInfo>& Listed)
		{
			TArray<FString> Files;
			IFileManager::Get().FindFiles(Files, LocalFileReplayNames::GetListingPattern(DemoDir), true, false);
			std::vector<std::string> Unreadable;
			for (const FString& File : Files)
			{
				const FString Name = LocalFileReplayNames::GetStreamName(File);
				// Listed must be the library's full answer. With a filtered list, readable replays
				// of another version would be taken for unreadable files.
				const bool bListed = std::any_of(Listed.begin(), Listed.end(), [&](const FNetworkReplayStreamInfo& Info) { return Info.Name == Name; });
				if (!bListed)
				{
					Unreadable.push_back(FPaths::GetCleanFilename(File).ToUtf8());
				}
			}
			// FindFiles sets no order that is relied on here; the sort makes the warning and the
			// report the same from run to run.
			std::sort(Unreadable.begin(), Unreadable.end(), NaturalLess);
			return Unreadable;
		}

		// Confirms a change: one line of text, or a small JSON document.
		void PrintChange(const FGlobalOptions& Global, const std::string& Command, const std::string& Text, FJson Document)
		{
			if (Global.bJson)
			{
				FJson Out = MakeJsonDocument(Command);
				// Adds the command's own keys to the standard head. A key present in both would
				// take the value from Document.
				Out.update(Document);
				FToolOutput::PrintJson(Out);
			}
			else if (!Global.bQuiet)
			{
				FToolOutput::PrintLine(Text);
			}
		}
	}

	namespace
	{
		// The library's answer for the options: every readable replay (to find the files it left
		// out), then the version filter's answer. False with Error when the library fails.
		bool ListStreams(FReplayToolHost& Host, const FListCommandOptions& Options, TArray<FNetworkReplayStreamInfo>& OutAll, TArray<FNetworkReplayStreamInfo>& OutStreams, FToolError& Error)
		{
			FReplayLibrary Library(Host);
			// 0 means any version or changelist, as in the option help, so a filter is on as soon
			// as one of the two is set.
			const bool bFiltered = Options.NetworkVersion != 0 || Options.Changelist != 0;
			// The unfiltered list always comes first, as UnreadableFiles needs it. The second call
			// is made only with a filter; without one the first answer is copied below.
			if (!Library.List(0, 0, OutAll, Error) || (bFiltered && !Library.List(Options.NetworkVersion, Options.Changelist, OutStreams, Error)))
			{
				return false;
			}
			if (!bFiltered)
			{
				OutStreams = OutAll;
			}
			return true;
		}

		// Streams is taken by value because it is sorted and cut here. All stays as it was, for
		// the search for unreadable files, so neither the filter nor the limit affects which files
		// are reported.
		FListReport MakeListReport(const FReplayToolHost& Host, const FListCommandOptions& Options, const TArray<FNetworkReplayStreamInfo>& All, TArray<FNetworkReplayStreamInfo> Streams)
		{
			FListReport Report;
			Report.DemoDir = Host.GetDemoDir().ToUtf8();
			Report.NetworkVersion = Options.NetworkVersion;
			Report.Changelist = Options.Changelist;
			Report.Sort = Options.Sort;
			Report.bReverse = Options.bReverse;
			Report.Limit = Options.Limit;
			// The advice is what recover would do: a dry run of it for each file.
			for (const std::string& Name : UnreadableFiles(Host.GetDemoDir(), All))
			{
				Report.Unreadable.push_back({Name, IsRecoverable(Host.GetDemoDir() + FString::FromUtf8(Name))});
			}
			SortStreams(Host, Streams, Options.Sort, Options.bReverse);
			// The cut follows the sort, so --limit 3 with --sort size keeps the three largest;
			// with --reverse it keeps the three smallest. 0 means no limit. The cast is sound
			// because the limit is below an int32 count at this point.
			if (Options.Limit > 0 && static_cast<uint32_t>(Streams.Num()) > Options.Limit)
			{
				Streams.SetNum(static_cast<int32>(Options.Limit));
			}
			for (const FNetworkReplayStreamInfo& Info : Streams)
			{
				// Each of these checks goes to the replay's file, so they run only for the replays
				// left after the cut.
				Report.Replays.push_back({Info, IsAbandoned(Host, Info), IsArchived(Host, Info), FileSizeOf(Host, Info)});
			}
			return Report;
		}
	}

	int RunList(const FGlobalOptions& Global, FToolLog& Log, const FListCommandOptions& Options)
	{
		const std::string Command = "list";
		int Exit = 0;
		// The key is checked before the host starts, so a mistyped --sort fails without touching
		// the demo folder.
		if (!CheckChoice(Command, "--sort", Options.Sort, {"time", "name", "length", "size"}, Exit))
		{
			return Exit;
		}
		FReplayToolHost Host(Global, Log);
		if (!StartHost(Host, EToolClock::Real, Command, Exit))
		{
			return Exit;
		}
		// The default folder of a fresh project may not exist yet; a folder named on the command
		// line that does not exist is a mistake worth saying.
		if (!Global.DemoDir.empty() && !IFileManager::Get().DirectoryExists(Host.GetDemoDir()))
		{
			return FToolOutput::Fail(Command, {EExitCode::Failure, "no such folder: " + Host.GetDemoDir().ToUtf8(), {}});
		}
		TArray<FNetworkReplayStreamInfo> All;
		TArray<FNetworkReplayStreamInfo> Streams;
		FToolError Error;
		if (!ListStreams(Host, Options, All, Streams, Error))
		{
			return FToolOutput::Fail(Command, Error);
		}
		// Streams is moved in and must not be used afterwards.
		const FListReport Report = MakeListReport(Host, Options, All, std::move(Streams));
		const std::string Warning = UnreadableWarning(Report);
		if (!Warning.empty())
		{
			// Unreadable files are a warning and not a failure: the list is still printed and the
			// exit code stays 0.
			FToolOutput::ReportWarning(Command, Warning);
		}
		if (Global.bJson)
		{
			FToolOutput::PrintJson(ListReportToJson(Report));
		}
		else
		{
			FToolOutput::Print(ListReportToText(Report, Global.bQuiet));
		}
		return 0;
	}

	int RunDelete(const FGlobalOptions& Global, FToolLog& Log, const FNameCommandOptions& Options)
	{
		const std::string& Name = Options.Name;
		int Exit = 0;
		// The name is checked before a host is started, and the same order holds in keep and
		// rename: name, host, library call, confirmation. Any step that fails ends the command
		// with its own exit code.
		if (!CheckName("delete", Name, Exit))
		{
			return Exit;
		}
		FReplayToolHost Host(Global, Log);
		if (!StartHost(Host, EToolClock::Real, "delete", Exit))
		{
			return Exit;
		}
		const FString StreamName = FString::FromUtf8(Name);
		FToolError Error;
		FReplayLibrary Library(Host);
		if (!Library.Delete(StreamName, Error))
		{
			return FToolOutput::Fail("delete", Error);
		}
		// The nested braces of name and value pairs become a JSON object. The path is that of the
		// file just deleted, so it tells what was removed, not where to find something.
		PrintChange(Global, "delete", "Deleted replay '" + Name + "'.", {{"name", Name}, {"file", Host.GetReplayFile(StreamName).ToUtf8()}});
		return 0;
	}

	int RunKeep(const FGlobalOptions& Global, FToolLog& Log, const FNameCommandOptions& Options)
	{
		const std::string& Name = Options.Name;
		int Exit = 0;
		if (!CheckName("keep", Name, Exit))
		{
			return Exit;
		}
		FReplayToolHost Host(Global, Log);
		if (!StartHost(Host, EToolClock::Real, "keep", Exit))
		{
			return Exit;
		}
		const FString StreamName = FString::FromUtf8(Name);
		FToolError Error;
		FReplayLibrary Library(Host);
		FString KeptName;
		// KeptName is the library's answer and may differ from the name given, so everything after
		// this call must use it to reach the replay.
		if (!Library.Keep(StreamName, KeptName, Error))
		{
			return FToolOutput::Fail("keep", Error);
		}
		const std::string Kept = KeptName.ToUtf8();
		// An unchanged name gets the short sentence. With --json both names are given, so a
		// program can compare them itself.
		const std::string Text = Kept == Name ? "Replay '" + Name + "' is kept." : "Replay '" + Name + "' is kept as '" + Kept + "', out of the way of the clean-up of automatic replays.";
		PrintChange(Global, "keep", Text, {{"name", Name}, {"kept_name", Kept}, {"file", Host.GetReplayFile(KeptName).ToUtf8()}});
		return 0;
	}

	int RunRename(const FGlobalOptions& Global, FToolLog& Log, const FRenameCommandOptions& Options)
	{
		const std::string& OldName = Options.OldName;
		const std::string& NewName = Options.NewName;
		int Exit = 0;
		// Both names must pass, the old one first; the new one is not looked at when the old one
		// has already failed.
		if (!CheckName("rename", OldName, Exit) || !CheckName("rename", NewName, Exit))
		{
			return Exit;
		}
		FReplayToolHost Host(Global, Log);
		if (!StartHost(Host, EToolClock::Real, "rename", Exit))
		{
			return Exit;
		}
		const FString OldStream = FString::FromUtf8(OldName);
		const FString NewStream = FString::FromUtf8(NewName);
		// The host may replace an existing file on a move; never lose a replay that way.
		if (!OldStream.Equals(NewStream, ESearchCase::IgnoreCase) && FPaths::FileExists(Host.GetReplayFile(NewStream)))
		{
			return FToolOutput::Fail("rename", {EExitCode::Failure, "cannot rename '" + OldName + "' to '" + NewName + "': a replay named '" + NewName + "' already exists", {}});
		}
		FToolError Error;
		FReplayLibrary Library(Host);
		if (!Library.Rename(OldStream, NewStream, Error))
		{
			return FToolOutput::Fail("rename", Error);
		}
		PrintChange(Global, "rename", "Renamed replay '" + OldName + "' to '" + NewName + "'.", {{"old_name", OldName}, {"new_name", NewName}, {"file", Host.GetReplayFile(NewStream).ToUtf8()}});
		return 0;
	}

	int RunSetFriendlyName(const FGlobalOptions& Global, FToolLog& Log, const FFriendlyNameCommandOptions& Options)
	{
		const std::string& Name = Options.Name;
		const std::string& FriendlyName = Options.FriendlyName;
		int Exit = 0;
		if (!CheckName("set-friendly-name", Name, Exit))
		{
			return Exit;
		}
		FReplayToolHost Host(Global, Log);
		// Unlike the other commands here, this one starts the host for a particular replay, so the
		// name is converted and passed along already at this point.
		if (!StartHostFor(Host, EToolClock::Real, "set-friendly-name", FString::FromUtf8(Name), Exit))
		{
			return Exit;
		}
		const FString Text = FString::FromUtf8(FriendlyName);
		// Created only to ask for the longest friendly name and released right after, before the
		// library makes the change. Without a streamer the length is 0, which turns the warning
		// off.
		TSharedPtr<INetworkReplayStreamer> Probe = Host.CreateStreamer();
		const uint32 MaxLength = Probe.IsValid() ? Probe->GetMaxFriendlyNameSize() : 0;
		Probe.Reset();
		// Len counts the characters of the FString, not the UTF-8 bytes of the argument. This only
		// warns: the full text still goes to SetFriendlyName.
		if (MaxLength > 0 && static_cast<uint32>(Text.Len()) > MaxLength)
		{
			FToolOutput::ReportWarning("set-friendly-name", "the name has " + std::to_string(Text.Len()) + " characters; replay files keep the first " + std::to_string(MaxLength));
		}
		const FString StreamName = FString::FromUtf8(Name);
		FToolError Error;
		FReplayLibrary Library(Host);
		if (!Library.SetFriendlyName(StreamName, Text, Error))
		{
			return FToolOutput::Fail("set-friendly-name", Error);
		}
		// The names are escaped only in the line for the terminal, where control characters could
		// disturb the display. The JSON document carries them unchanged.
		PrintChange(Global, "set-friendly-name", "Friendly name of '" + EscapeForTerminal(Name) + "' set to '" + EscapeForTerminal(FriendlyName) + "'.", {{"name", Name}, {"friendly_name", FriendlyName}});
		return 0;
	}

	namespace
	{
		// The parser accepts any word for --sort; RunList checks it against the four keys. A new
		// key needs an entry there, a branch in SortStreams and a word in this help text.
		void AddListOptions(CLI::App& Command, FListCommandOptions& Options)
		{
			Command.add_option("--network-version", Options.NetworkVersion, "Only replays of this network version (0: any)");
			Command.add_option("--changelist", Options.Changelist, "Only replays of this changelist (0: any)");
			Command.add_option("--sort", Options.Sort, "Order: time (newest first, the default), name (natural order: m2 before m10), length (longest first), size (largest first)")
				->type_name("KEY");
			Command.add_flag("-r,--reverse", Options.bReverse, "Reverse the order");
			Command.add_option("-n,--limit", Options.Limit, "Show only the first N replays of the order")->type_name("N");
			SetExamples(&Command, {{"list", "newest first"}, {"list --sort name", "by name, m2 before m10"}, {"list --sort size --limit 3", "the three largest"}, {"-q list", "names only, one a line"}});
		}

		void AddDeleteOptions(CLI::App& Command, FNameCommandOptions& Options)
		{
			CommandOptions::AddNameArgument(Command, Options.Name);
			SetExamples(&Command, {{"delete match1", ""}});
		}

		void AddKeepOptions(CLI::App& Command, FNameCommandOptions& Options)
		{
			CommandOptions::AddNameArgument(Command, Options.Name);
			SetExamples(&Command, {{"keep match1", ""}});
		}

		void AddRenameOptions(CLI::App& Command, FRenameCommandOptions& Options)
		{
			// Positional arguments are filled in the order they are added, so OLD must stay before
			// NEW.
			Command.add_option("OLD", Options.OldName, "Current replay name")->required();
			Command.add_option("NEW", Options.NewName, "New replay name")->required();
			SetExamples(&Command, {{"rename match1 final", "the file becomes final.replay; its events keep their ids"}});
		}

		void AddSetFriendlyNameOptions(CLI::App& Command, FFriendlyNameCommandOptions& Options)
		{
			CommandOptions::AddNameArgument(Command, Options.Name);
			Command.add_option("FRIENDLY_NAME", Options.FriendlyName, "New friendly name")->required();
			SetExamples(&Command, {{"set-friendly-name final \"Grand final\"", ""}});
		}
	}

	FCommand MakeListCommand()
	{
		return MakeCommand("list", "List the replays of the demo folder, newest first; files that cannot be read are named on stderr", AddListOptions, RunList);
	}

	FCommand MakeDeleteCommand()
	{
		return MakeCommand("delete", "Delete a replay", AddDeleteOptions, RunDelete);
	}

	FCommand MakeKeepCommand()
	{
		return MakeCommand("keep", "Keep a replay (local replays are kept until deleted; this checks that it exists)", AddKeepOptions, RunKeep);
	}

	FCommand MakeRenameCommand()
	{
		return MakeCommand("rename", "Rename a replay file", AddRenameOptions, RunRename);
	}

	FCommand MakeSetFriendlyNameCommand()
	{
		return MakeCommand("set-friendly-name", "Change the friendly name stored in a replay", AddSetFriendlyNameOptions, RunSetFriendlyName);
	}
}
