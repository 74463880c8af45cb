// events, event-data: event queries through the streamer.

#include "commands/CommandOptions.h"

#include "replay/ReplayLibrary.h"
#include "output/ToolUnits.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace LocalReplayTool
{
	using namespace CommandSupport;

	namespace
	{
		// Printable UTF-8 text (tabs and newlines allowed).
		bool IsText(const TArray<uint8>& Data)
		{
			// Number of continuation bytes the current multi-byte character still needs. The lead
			// byte sets it and each byte of the form 10xxxxxx takes one off. For 0xC3 0xA9 the
			// first byte sets it to 1 and the second brings it back to 0.
			int32 Continuation = 0;
			for (const uint8 Byte : Data)
			{
				if (Continuation > 0)
				{
					if ((Byte & 0xC0) != 0x80)
					{
						return false;
					}
					--Continuation;
					continue;
				}
				if (Byte < 0x20 && Byte != '\n' && Byte != '\t' && Byte != '\r')
				{
					return false;
				}
				// DEL is the one control code above 0x1F within ASCII, so the range check above
				// does not catch it.
				if (Byte == 0x7F)
				{
					return false;
				}
				if (Byte >= 0x80)
				{
					if ((Byte & 0xE0) == 0xC0)
					{
						Continuation = 1;
					}
					else if ((Byte & 0xF0) == 0xE0)
					{
						Continuation = 2;
					}
					else if ((Byte & 0xF8) == 0xF0)
					{
						Continuation = 3;
					}
					else
					{
						// Reached by a continuation byte with no lead before it (0x80 to 0xBF) and
						// by 0xF8 and above, which start no UTF-8 character.
						return false;
					}
				}
			}
			// Data that ends in the middle of a character is not text. Empty data passes, as
			// nothing is left open.
			return Continuation == 0;
		}

		// Rows of 16 bytes: the offset in hex, the bytes, then the same bytes as ASCII with a dot
		// for each unprintable one. 20 bytes give two rows, the second at offset 00000010 with 4
		// bytes and 12 blank cells. Empty data gives an empty string.
		std::string HexDump(const TArray<uint8>& Data)
		{
			std::string Out;
			char Line[128];
			for (int32 Offset = 0; Offset < Data.Num(); Offset += 16)
			{
				// Length is both the end of the row so far and the next write position. A full row
				// takes 10 characters for the offset and 16 times 3 for the bytes, 58 in all, so
				// it fits in Line; a wider row format must keep below its 128, because snprintf
				// returns the untruncated length.
				int Length = std::snprintf(Line, sizeof(Line), "%08x  ", Offset);
				std::string Ascii;
				for (int32 i = 0; i < 16; ++i)
				{
					if (Offset + i < Data.Num())
					{
						const uint8 Byte = Data[Offset + i];
						Length += std::snprintf(Line + Length, sizeof(Line) - Length, "%02x ", Byte);
						Ascii += (Byte >= 0x20 && Byte < 0x7F) ? static_cast<char>(Byte) : '.';
					}
					else
					{
						// Three spaces, as wide as a "%02x " cell, keep the ASCII column aligned
						// in a short last row.
						Length += std::snprintf(Line + Length, sizeof(Line) - Length, "   ");
					}
				}
				Out += std::string(Line, static_cast<size_t>(Length)) + " |" + Ascii + "|\n";
			}
			return Out;
		}
	}

	namespace
	{
		// One replay's name with its events. RunEvents keeps two vectors of these, in display
		// order and in file order, where the same index means the same replay.
		struct FReplayEvents
		{
			FString Replay;
			TArray<FReplayEventListItem> Events;
		};

		// Shared by --json and --jsonl so that an event has the same fields in both; the times
		// stay plain numbers here, while the table formats them.
		FJson EventToJson(const FString& Replay, const FReplayEventListItem& Event)
		{
			return {{"replay", Replay.ToUtf8()}, {"id", Event.ID.ToUtf8()}, {"group", Event.Group.ToUtf8()}, {"metadata", Event.Metadata.ToUtf8()}, {"time1_ms", Event.Time1}, {"time2_ms", Event.Time2}};
		}

		// Every event of the replay with its data, one JSON object a line. The data comes from
		// one group query per group, whose items are in file order like the listing's.
		bool PrintJsonLines(FReplayLibrary& Library, const FReplayEvents& Replay, const TArray<FReplayEventListItem>& FileOrder, FToolError& OutError)
		{
			// Base64 data of each group's events, in the order the group query returned them. The
			// key is the lowercased name, so spellings that differ only in case share one entry
			// and one query.
			std::map<std::string, std::vector<std::string>> DataByGroup;
			for (const FReplayEventListItem& Event : FileOrder)
			{
				const std::string Key = Event.Group.ToLower().ToUtf8();
				if (DataByGroup.count(Key) != 0)
				{
					continue;
				}
				FRequestEventGroupDataResult Group;
				if (!Library.EventGroupData(Replay.Replay, Event.Group, Group, OutError))
				{
					// The queries all run before the first line is printed, so a failure here
					// leaves no partial output for this replay.
					return false;
				}
				std::vector<std::string>& Data = DataByGroup[Key];
				for (const FRequestEventDataResult& Item : Group.ReplayEventListResults)
				{
					Data.push_back(EncodeBase64(Item.EventData));
				}
			}
			// The position of each event within its group, in file order.
			std::map<const FReplayEventListItem*, size_t> Position;
			// Running count per group. For events of the groups kills, round, kills the positions
			// become 0, 0 and 1, which are the indexes into each group's data.
			std::map<std::string, size_t> Seen;
			for (const FReplayEventListItem& Event : FileOrder)
			{
				// The key is the address of the element in FileOrder, so that vector must not be
				// changed or copied while Position is in use.
				Position[&Event] = Seen[Event.Group.ToLower().ToUtf8()]++;
			}
			// Replay.Events may be sorted by time, so an event's place here says nothing about its
			// data. Each one is first traced back to its entry in FileOrder, whose position then
			// selects the data.
			for (const FReplayEventListItem& Event : Replay.Events)
			{
				const FReplayEventListItem* Original = nullptr;
				for (const FReplayEventListItem& Candidate : FileOrder)
				{
					if (&Candidate == &Event || (Candidate.ID == Event.ID && Candidate.Time1 == Event.Time1 && Candidate.Time2 == Event.Time2 && Candidate.Metadata == Event.Metadata && Position.count(&Candidate) != 0))
					{
						Original = &Candidate;
						break;
					}
				}
				const std::vector<std::string>& Data = DataByGroup[Event.Group.ToLower().ToUtf8()];
				// An event with no counterpart gets an index just past the end, which the range
				// check below turns into a null data_base64 instead of a wrong payload.
				const size_t Index = Original != nullptr ? Position[Original] : Data.size();
				if (Original != nullptr)
				{
					// A used entry is taken out, so that a second event with identical fields
					// matches the next entry and gets its own data.
					Position.erase(Original);
				}
				FJson Line = EventToJson(Replay.Replay, Event);
				Line["data_base64"] = Index < Data.size() ? FJson(Data[Index]) : FJson(nullptr);
				// An indent of -1 keeps the object on one line, and newlines within strings are
				// escaped, so one line is one event. Invalid UTF-8 is replaced, where the default
				// handler would throw.
				FToolOutput::PrintLine(Line.dump(-1, ' ', false, FJson::error_handler_t::replace));
			}
			return true;
		}
	}

	namespace
	{
		// Every replay's events (of the group, when one is given), in the order asked for;
		// OutFileOrder keeps them as stored, for the data --jsonl carries.
		bool QueryEvents(FReplayLibrary& Library, const FEventsCommandOptions& Options, std::vector<FReplayEvents>& InOutReplays, std::vector<FReplayEvents>& OutFileOrder, FToolError& Error)
		{
			for (FReplayEvents& Replay : InOutReplays)
			{
				if (!Library.Events(Replay.Replay, FString::FromUtf8(Options.Group), Replay.Events, Error))
				{
					return false;
				}
			}
			// The copy must be taken before the sort below, because the group data can only be
			// matched by stored position.
			OutFileOrder = InOutReplays;
			if (Options.Order == "time")
			{
				// Each replay is sorted by itself; events of different replays are never
				// interleaved.
				for (FReplayEvents& Replay : InOutReplays)
				{
					// Start time first, then end time: (5000, 6000), (2000, 2000), (5000, 5500)
					// become 2000, then 5000 to 5500, then 5000 to 6000. The stable sort leaves
					// events with equal times in file order.
					std::stable_sort(Replay.Events.begin(), Replay.Events.end(), [](const FReplayEventListItem& A, const FReplayEventListItem& B) {
						return A.Time1 != B.Time1 ? A.Time1 < B.Time1 : A.Time2 < B.Time2;
					});
				}
			}
			return true;
		}

		// One document for all replays, with a flat event list in which each entry names its
		// replay. Replays must not be empty, since the first one is read for "replay"; "replays"
		// holds all the names.
		FJson EventsToJson(const std::vector<FReplayEvents>& Replays, const FEventsCommandOptions& Options)
		{
			FJson Document = MakeJsonDocument("events");
			Document["replay"] = Replays.front().Replay.ToUtf8();
			FJson Names = FJson::array();
			for (const FReplayEvents& Replay : Replays)
			{
				Names.push_back(Replay.Replay.ToUtf8());
			}
			Document["replays"] = std::move(Names);
			Document["group"] = Options.Group;
			Document["order"] = Options.Order;
			FJson List = FJson::array();
			for (const FReplayEvents& Replay : Replays)
			{
				for (const FReplayEventListItem& Event : Replay.Events)
				{
					List.push_back(EventToJson(Replay.Replay, Event));
				}
			}
			Document["events"] = std::move(List);
			return Document;
		}

		// The table (a replay column for several), or a line that there are none; bQuiet: the
		// ids alone, one a line.
		std::string EventsToText(const std::vector<FReplayEvents>& Replays, const FEventsCommandOptions& Options, bool bQuiet)
		{
			const bool bSeveral = Replays.size() > 1;
			std::string Ids;
			FTextTable Table;
			if (bSeveral)
			{
				Table.AddColumn("REPLAY");
			}
			Table.AddColumn("TIME", FTextTable::EAlign::Right);
			Table.AddColumn("GROUP");
			Table.AddColumn("ID");
			Table.AddColumn("META");
			for (const FReplayEvents& Replay : Replays)
			{
				for (const FReplayEventListItem& Event : Replay.Events)
				{
					// Ids and table rows are built in the same pass, and bQuiet picks between them
					// at the end. Text from the replay is escaped, so control characters in it do
					// not reach the terminal raw.
					Ids += EscapeForTerminal(Event.ID.ToUtf8()) + "\n";
					std::vector<std::string> Row = {FormatReplayTime(Event.Time1), EscapeForTerminal(Event.Group.ToUtf8()), EscapeForTerminal(Event.ID.ToUtf8()), EscapeForTerminal(Event.Metadata.ToUtf8())};
					if (bSeveral)
					{
						Row.insert(Row.begin(), EscapeForTerminal(Replay.Replay.ToUtf8()));
					}
					Table.AddRow(std::move(Row));
				}
			}
			// Comes before the check for an empty table, so quiet mode prints nothing at all when
			// there are no events, and a script never reads the message as an id.
			if (bQuiet)
			{
				return Ids;
			}
			if (Table.IsEmpty())
			{
				const std::string Which = bSeveral ? "these replays" : "'" + Replays.front().Replay.ToUtf8() + "'";
				return (Options.Group.empty() ? "No events in " + Which + "." : "No events in group '" + Options.Group + "' of " + Which + ".") + "\n";
			}
			return Table.Render();
		}
	}

	int RunEvents(const FGlobalOptions& Global, FToolLog& Log, const FEventsCommandOptions& Options)
	{
		const std::string Command = "events";
		int Exit = 0;
		// The options are checked before the host is started, so a usage error costs no startup.
		// The helpers that take Exit leave the code to return in it when they fail.
		if (!CheckChoice(Command, "--order", Options.Order, {"time", "file"}, Exit))
		{
			return Exit;
		}
		if (Global.bJson && Options.bJsonLines)
		{
			return FToolOutput::Fail(Command, {EExitCode::Usage, "give either --json (one document) or --jsonl (one object a line), not both", {}});
		}
		std::vector<FString> StreamNames;
		if (!ResolveReplays(Command, Options.Replays, StreamNames, Exit))
		{
			return Exit;
		}
		std::vector<FReplayEvents> Replays;
		for (const FString& StreamName : StreamNames)
		{
			// Events stay empty until QueryEvents fills them; the order of the resolved names is
			// the order of the output.
			Replays.push_back({StreamName, {}});
		}
		FReplayToolHost Host(Global, Log);
		if (!StartHost(Host, EToolClock::Real, Command, Exit))
		{
			return Exit;
		}
		// --jsonl carries every event's data, which an encrypted replay keeps sealed.
		FToolError Error;
		if (!Host.ChooseModuleForReplays(StreamNames, Error))
		{
			return FToolOutput::Fail(Command, Error);
		}
		FReplayLibrary Library(Host);
		std::vector<FReplayEvents> FileOrder;
		if (!QueryEvents(Library, Options, Replays, FileOrder, Error))
		{
			return FToolOutput::Fail(Command, Error);
		}
		if (Options.bJsonLines)
		{
			// Replays are printed one after another, so when a later one fails, the lines of the
			// earlier ones are already out and only the exit code and error tell that the export
			// is incomplete.
			for (size_t i = 0; i < Replays.size(); ++i)
			{
				if (!PrintJsonLines(Library, Replays[i], FileOrder[i].Events, Error))
				{
					return FToolOutput::Fail(Command, Error);
				}
			}
			return 0;
		}
		if (Global.bJson)
		{
			FToolOutput::PrintJson(EventsToJson(Replays, Options));
		}
		else
		{
			FToolOutput::Print(EventsToText(Replays, Options, Global.bQuiet));
		}
		return 0;
	}

	namespace
	{
		// The event's data; on failure the replays that do hold the id, as advice: a renamed
		// replay keeps its events' ids, whose prefix then names no replay or the wrong one.
		bool FetchEventData(FReplayToolHost& Host, const FString& ReplayName, const std::string& IdText, TArray<uint8>& OutData, FToolError& Error)
		{
			FReplayLibrary Library(Host);
			const FString Id = FString::FromUtf8(IdText);
			// ReplayName may be empty, when no --replay was given; the id alone then has to lead
			// to the replay.
			if (Library.EventData(ReplayName, Id, OutData, Error))
			{
				return true;
			}
			for (const FString& Holder : Library.FindEventHolders(Id))
			{
				// The replay just tried would be useless advice, so it is skipped, whatever the
				// case of its name. With an empty name no holder is skipped.
				if (!ReplayName.IsEmpty() && Holder.Equals(ReplayName, ESearchCase::IgnoreCase))
				{
					continue;
				}
				Error.Reasons.push_back("replay '" + Holder.ToUtf8() + "' holds event '" + IdText + "': localreplay event-data " + IdText + " --replay " + Holder.ToUtf8());
			}
			return false;
		}

		// Built from pointer and length, so zero bytes within the data are kept and binary data
		// passes through unchanged.
		std::string AsText(const TArray<uint8>& Data)
		{
			return Data.IsEmpty() ? std::string() : std::string(reinterpret_cast<const char*>(Data.GetData()), static_cast<size_t>(Data.Num()));
		}

		FJson EventDataToJson(const FEventDataCommandOptions& Options, const FString& ReplayName, const TArray<uint8>& Data)
		{
			FJson Document = MakeJsonDocument("event-data");
			Document["id"] = Options.Id;
			Document["replay"] = ReplayName.ToUtf8();
			Document["size_bytes"] = Data.Num();
			Document["data_base64"] = EncodeBase64(Data);
			// The text form is an extra for readable data; data_base64 is there in either case, so
			// a reader can rely on it.
			if (IsText(Data))
			{
				Document["data_text"] = AsText(Data);
			}
			// Only a real file gets here, since RunEventData returns before this for "-".
			if (!Options.OutFile.empty())
			{
				Document["out_file"] = Options.OutFile;
			}
			return Document;
		}

		// People get something readable; pipes get the bytes as they are.
		void PrintEventData(const TArray<uint8>& Data)
		{
			if (isatty(STDOUT_FILENO) != 1)
			{
				FToolOutput::Print(AsText(Data));
			}
			else if (IsText(Data))
			{
				const std::string Text = AsText(Data);
				FToolOutput::Print(Text);
				// Ends the last line so that the shell prompt starts on its own. Only the terminal
				// gets this newline; piped output keeps the exact bytes.
				if (!Text.empty() && Text.back() != '\n')
				{
					FToolOutput::PrintLine();
				}
			}
			else
			{
				FToolOutput::Print(HexDump(Data));
			}
		}
	}

	int RunEventData(const FGlobalOptions& Global, FToolLog& Log, const FEventDataCommandOptions& Options)
	{
		int Exit = 0;
		FString ReplayName;
		if (!Options.Replay.empty() && !ResolveReplay("event-data", Options.Replay, ReplayName, Exit))
		{
			return Exit;
		}
		// The parser requires the argument to be present, but an empty string still counts as
		// given.
		if (Options.Id.empty())
		{
			return FToolOutput::Fail("event-data", {EExitCode::Usage, "the event id cannot be empty", {}});
		}
		// Without --replay the id names its replay: the part before the first "_".
		FString FileName = ReplayName;
		if (FileName.IsEmpty())
		{
			// "match1_round1" gives "match1"; an id without "_" gives an empty name. The derived
			// name only serves to start the host: FetchEventData gets ReplayName, which stays
			// empty without --replay.
			const std::string::size_type Cut = Options.Id.find('_');
			FileName = FString::FromUtf8(Cut == std::string::npos ? std::string() : Options.Id.substr(0, Cut));
		}
		FReplayToolHost Host(Global, Log);
		if (!StartHostFor(Host, EToolClock::Real, "event-data", FileName, Exit))
		{
			return Exit;
		}
		TArray<uint8> Data;
		FToolError Error;
		if (!FetchEventData(Host, ReplayName, Options.Id, Data, Error))
		{
			return FToolOutput::Fail("event-data", Error);
		}
		const bool bToStdout = Options.OutFile == "-";
		std::string Why;
		// The file is written before anything is printed, so the success line or the JSON document
		// appears only once the data is stored.
		if (!Options.OutFile.empty() && !bToStdout && !WriteOutputFile(Options.OutFile, Data.GetData(), static_cast<size_t>(Data.Num()), Why))
		{
			return FToolOutput::Fail("event-data", {EExitCode::Failure, Why, {}});
		}
		if (bToStdout)
		{
			// The bytes as they are, also on a terminal and with --json.
			FToolOutput::Print(AsText(Data));
			// Output may still sit in a buffer; flushing here lets a failed write, such as to a
			// full disk, show in the exit code.
			return FToolOutput::FlushStandardOutput() ? 0 : FToolOutput::Fail("event-data", {EExitCode::Failure, "cannot write the data to stdout", {}});
		}
		if (Global.bJson)
		{
			// Together with --out both happen: the file is written above and the document still
			// carries the data.
			FToolOutput::PrintJson(EventDataToJson(Options, ReplayName, Data));
		}
		else if (!Options.OutFile.empty())
		{
			FToolOutput::PrintLine("Wrote " + std::to_string(Data.Num()) + " bytes of event '" + Options.Id + "' to " + Options.OutFile + ".");
		}
		else
		{
			PrintEventData(Data);
		}
		return 0;
	}

	namespace
	{
		// The parser keeps references to the fields of Options and fills them when it parses, so
		// Options must live at least that long. The value of --order is not checked here but in
		// RunEvents.
		void AddEventsOptions(CLI::App& Command, FEventsCommandOptions& Options)
		{
			CommandOptions::AddReplaysArgument(Command, Options.Replays);
			Command.add_option("--group", Options.Group, "Only events of this group")->type_name("GROUP");
			Command.add_option("--order", Options.Order, "time (by start time, the default) or file (as stored)")->type_name("ORDER");
			Command.add_flag("--jsonl", Options.bJsonLines, "One JSON object a line for each event, with its data in base64 (for export)");
			SetExamples(&Command, {{"events match1", ""}, {"events match1 match2 --group kills", "one group of two replays"}, {"events match1 --jsonl > match1-events.jsonl", "export every event with its data"}});
		}

		void AddEventDataOptions(CLI::App& Command, FEventDataCommandOptions& Options)
		{
			Command.add_option("ID", Options.Id, "Event id, as 'events' lists it")->required();
			Command.add_option("--replay", Options.Replay, "Replay that holds the event (default: the name the id starts with)")->type_name("REPLAY");
			Command.add_option("-o,--out", Options.OutFile, "Write the data to this file ('-': stdout, as it is)")->type_name("FILE");
			SetExamples(&Command, {{"event-data match1_round1", ""}, {"event-data final_round1 --replay final", "an event of a renamed replay"}, {"event-data match1_scoreboard -o - | jq .", "the raw bytes on stdout"}});
		}
	}

	// Ties the option setup to the function that runs with the parsed options; both must use the
	// same options type.
	FCommand MakeEventsCommand()
	{
		return MakeCommand("events", "List the events of replays, in time order", AddEventsOptions, RunEvents);
	}

	FCommand MakeEventDataCommand()
	{
		return MakeCommand("event-data", "Print or save the data of one event", AddEventDataOptions, RunEventData);
	}
}
