// list, delete, keep, rename, set-friendly-name: the replay library through the streamer.

#include "Commands.h"
#include "HAL/FileManager.h"

#include "Misc/Paths.h"
#include "ReplayLibrary.h"
#include "ToolUnits.h"

namespace LocalReplayTool
{
	using namespace CommandSupport;

	namespace
	{
		// Text that fits is returned unchanged. Longer text is cut as an FString, so the cut
		// counts characters and not UTF-8 bytes, and three characters are given up for the dots:
		// with a limit of 40 the result is 37 characters and "...". The limit must therefore be
		// above 3.
		std::string Shorten(const std::string& Text, size_t MaxCharacters)
		{
			if (DisplayWidth(Text) <= MaxCharacters)
			{
				return Text;
			}
			const FString Wide = FString::FromUtf8(Text);
			return Wide.Left(static_cast<int32>(MaxCharacters) - 3).ToUtf8() + "...";
		}

		// Live, and its recorder no longer holds the file.
		bool IsAbandoned(const FReplayToolHost& Host, const FNetworkReplayStreamInfo& Info) { return Info.bIsLive && !IFileManager::Get().IsFileLocked(Host.GetReplayFile(Info.Name)); }

		// The caller passes bAbandoned in because the stream info alone cannot tell it:
		// IsAbandoned also needs the host's file path and the state of the file lock. An abandoned
		// replay still has "live" set to true, so a reader of the JSON has to look at both fields.
		FJson StreamToJson(const FNetworkReplayStreamInfo& Info, bool bAbandoned)
		{
			FJson Entry = FJson::object();
			Entry["name"] = Info.Name.ToUtf8();
			Entry["friendly_name"] = Info.FriendlyName.ToUtf8();
			Entry["length_ms"] = Info.LengthInMS;
			Entry["size_bytes"] = Info.SizeInBytes;
			// Ticks are the exact value, in units of 100 nanoseconds; the ISO text beside them is
			// for people.
			Entry["timestamp_ticks"] = Info.Timestamp.GetTicks();
			Entry["timestamp"] = FormatDateTimeIso(Info.Timestamp);
			Entry["changelist"] = Info.Changelist;
			Entry["live"] = Info.bIsLive;
			Entry["abandoned"] = bAbandoned;
			return Entry;
		}

		// Confirms a change: one line of text, or a small JSON document.
		void PrintChange(const FGlobalOptions& Global, const std::string& Command, const std::string& Text, FJson Document)
		{
			if (Global.bJson)
			{
				FJson Out = MakeJsonDocument(Command);
				// Keys in Document win over keys of the same name from MakeJsonDocument, so a
				// caller must not reuse the common ones by accident.
				Out.update(Document);
				FToolOutput::PrintJson(Out);
			}
			else
			{
				FToolOutput::PrintLine(Text);
			}
		}
	}

	// Collects the streams first and prints afterwards, so a failed listing prints no half table.
	// An empty library is a success in both output forms.
	int RunList(const FGlobalOptions& Global, FToolLog& Log, const FListCommandOptions& Options)
	{
		int Exit = 0;
		FReplayToolHost Host(Global, Log);
		if (!StartHost(Host, EToolClock::Real, "list", Exit))
		{
			return Exit;
		}
		TArray<FNetworkReplayStreamInfo> Streams;
		FToolError Error;
		{
			// The library lives just for the listing. Streams is declared outside this block so
			// that the result outlives it.
			FReplayLibrary Library(Host);
			if (!Library.List(Options.NetworkVersion, Options.Changelist, Streams, Error))
			{
				return FToolOutput::Fail("list", Error);
			}
		}

		if (Global.bJson)
		{
			FJson Document = MakeJsonDocument("list");
			Document["demo_dir"] = Host.GetDemoDir().ToUtf8();
			Document["filter"] = {{"network_version", Options.NetworkVersion}, {"changelist", Options.Changelist}};
			// Made an array explicitly, so that an empty library gives [] and not null.
			FJson Replays = FJson::array();
			for (const FNetworkReplayStreamInfo& Info : Streams)
			{
				// The lock is looked at while each entry is built, so "abandoned" tells the state
				// at printing time and not at listing time.
				Replays.push_back(StreamToJson(Info, IsAbandoned(Host, Info)));
			}
			Document["replays"] = std::move(Replays);
			FToolOutput::PrintJson(Document);
			return 0;
		}

		if (Streams.IsEmpty())
		{
			// Zero in both options counts as no filter, which decides how the sentence ends.
			FToolOutput::PrintLine("No replays in " + Host.GetDemoDir().ToUtf8() + ((Options.NetworkVersion != 0 || Options.Changelist != 0) ? " that match the version filter." : "."));
			return 0;
		}
		FTextTable Table;
		Table.AddColumn("NAME");
		Table.AddColumn("FRIENDLY NAME");
		Table.AddColumn("LENGTH", FTextTable::EAlign::Right);
		Table.AddColumn("SIZE", FTextTable::EAlign::Right);
		Table.AddColumn("RECORDED");
		Table.AddColumn("CL", FTextTable::EAlign::Right);
		Table.AddColumn("STATE");
		std::vector<std::string> Abandoned;
		for (const FNetworkReplayStreamInfo& Info : Streams)
		{
			const bool bAbandoned = IsAbandoned(Host, Info);
			if (bAbandoned)
			{
				Abandoned.push_back(Info.Name.ToUtf8());
			}
			// The name is printed whole because the other commands take it as their argument; only
			// the friendly name is cut. "abandoned" is tested before "live", since an abandoned
			// replay is also marked live and would otherwise show as a running one.
			Table.AddRow({Info.Name.ToUtf8(), Shorten(Info.FriendlyName.ToUtf8(), 40), FormatReplayTime(Info.LengthInMS), FormatBytes(Info.SizeInBytes), FormatDateTime(Info.Timestamp),
				std::to_string(Info.Changelist), bAbandoned ? "abandoned" : Info.bIsLive ? "live" : ""});
		}
		FToolOutput::Print(Table.Render());
		if (!Abandoned.empty())
		{
			std::string Names;
			for (const std::string& Name : Abandoned)
			{
				// The space goes in front of each name, so the names can be put straight behind
				// the command: two names A and B give "localreplay recover A B".
				Names += " " + Name;
			}
			FToolOutput::PrintLine();
			FToolOutput::PrintLine(std::to_string(Abandoned.size()) + (Abandoned.size() == 1 ? " recording was" : " recordings were") +
				" cut off before it finished; finish with: localreplay recover" + Names);
		}
		return 0;
	}

	// The name is checked before the host starts, so a bad name ends the command without touching
	// the library. RunKeep, RunRename and RunSetFriendlyName keep the same order: check, start,
	// change, confirm.
	int RunDelete(const FGlobalOptions& Global, FToolLog& Log, const std::string& Name)
	{
		int Exit = 0;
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
		// The path is worked out from the name after the deletion, so "file" tells where the
		// replay was.
		PrintChange(Global, "delete", "Deleted replay '" + Name + "'.", {{"name", Name}, {"file", Host.GetReplayFile(StreamName).ToUtf8()}});
		return 0;
	}

	// Differs from RunDelete just in the library call and the wording; a change to the shared
	// steps belongs in both.
	int RunKeep(const FGlobalOptions& Global, FToolLog& Log, const std::string& Name)
	{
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
		if (!Library.Keep(StreamName, Error))
		{
			return FToolOutput::Fail("keep", Error);
		}
		PrintChange(Global, "keep", "Replay '" + Name + "' is kept.", {{"name", Name}, {"file", Host.GetReplayFile(StreamName).ToUtf8()}});
		return 0;
	}

	int RunRename(const FGlobalOptions& Global, FToolLog& Log, const std::string& OldName, const std::string& NewName)
	{
		int Exit = 0;
		// The second name is checked only if the first one passes, so a single error is printed
		// and Exit belongs to it.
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
		// The test below compares the names without regard to case. Renaming "match" to "Match"
		// must not be refused on a file system that ignores case, where the old file would be
		// found under the new name.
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

	// Only the replay name has to follow the naming rules; the friendly name is passed on as free
	// text.
	int RunSetFriendlyName(const FGlobalOptions& Global, FToolLog& Log, const std::string& Name, const std::string& FriendlyName)
	{
		int Exit = 0;
		if (!CheckName("set-friendly-name", Name, Exit))
		{
			return Exit;
		}
		FReplayToolHost Host(Global, Log);
		if (!StartHost(Host, EToolClock::Real, "set-friendly-name", Exit))
		{
			return Exit;
		}
		const FString Text = FString::FromUtf8(FriendlyName);
		// This streamer is created just to ask for its limit and is released before the library
		// changes the file. If none can be created, MaxLength stays 0, which means the limit is
		// unknown and switches the warning off.
		TSharedPtr<INetworkReplayStreamer> Probe = Host.CreateStreamer();
		const uint32 MaxLength = Probe.IsValid() ? Probe->GetMaxFriendlyNameSize() : 0;
		Probe.Reset();
		if (MaxLength > 0 && static_cast<uint32>(Text.Len()) > MaxLength)
		{
			// A warning and not an error: the command goes on and hands over the whole text. The
			// length is counted in FString characters, so a name of exactly MaxLength characters
			// passes quietly.
			FToolOutput::ReportWarning("set-friendly-name", "the name has " + std::to_string(Text.Len()) + " characters; replay files keep the first " + std::to_string(MaxLength));
		}
		const FString StreamName = FString::FromUtf8(Name);
		FToolError Error;
		FReplayLibrary Library(Host);
		if (!Library.SetFriendlyName(StreamName, Text, Error))
		{
			return FToolOutput::Fail("set-friendly-name", Error);
		}
		PrintChange(Global, "set-friendly-name", "Friendly name of '" + Name + "' set to '" + FriendlyName + "'.", {{"name", Name}, {"friendly_name", FriendlyName}});
		return 0;
	}
}
