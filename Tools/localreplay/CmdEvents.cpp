// events, event-data: event queries through the streamer.

#include "Commands.h"

#include "ReplayLibrary.h"
#include "ToolUnits.h"

#include <unistd.h>

#include <cstdio>

namespace LocalReplayTool
{
	using namespace CommandSupport;

	namespace
	{
		// Three bytes become four characters of six bits each: "Man" gives "TWFu". Empty data
		// gives an empty string.
		std::string Base64(const TArray<uint8>& Data)
		{
			static const char* const Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
			std::string Out;
			int32 i = 0;
			for (; i + 2 < Data.Num(); i += 3)
			{
				const uint32 V = (Data[i] << 16) | (Data[i + 1] << 8) | Data[i + 2];
				Out += Alphabet[(V >> 18) & 63];
				Out += Alphabet[(V >> 12) & 63];
				Out += Alphabet[(V >> 6) & 63];
				Out += Alphabet[V & 63];
			}
			if (i < Data.Num())
			{
				// One or two bytes are left over. Missing bits count as zero and '=' fills the
				// group up to four: "M" gives "TQ==", "Ma" gives "TWE=".
				const bool bTwo = i + 1 < Data.Num();
				const uint32 V = (Data[i] << 16) | (bTwo ? Data[i + 1] << 8 : 0);
				Out += Alphabet[(V >> 18) & 63];
				Out += Alphabet[(V >> 12) & 63];
				Out += bTwo ? Alphabet[(V >> 6) & 63] : '=';
				Out += '=';
			}
			return Out;
		}

		// Printable UTF-8 text (tabs and newlines allowed).
		bool IsText(const TArray<uint8>& Data)
		{
			// How many continuation bytes the current character still owes.
			int32 Continuation = 0;
			for (const uint8 Byte : Data)
			{
				if (Continuation > 0)
				{
					// A continuation byte has the form 10xxxxxx; anything else here means the
					// character was cut short.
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
				if (Byte == 0x7F)
				{
					return false;
				}
				if (Byte >= 0x80)
				{
					// The lead byte's high bits tell how many bytes follow: E6 matches 1110xxxx,
					// so two more are expected, as in E6 97 A5.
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
						// A continuation byte with no lead before it, or a value from F8 up, which
						// starts no character.
						return false;
					}
				}
			}
			// Data that ends in the middle of a character is not text; empty data is.
			return Continuation == 0;
		}

		// Builds one row for every 16 bytes: the offset, the bytes in hex, then the same bytes as
		// ASCII with dots for what cannot be printed.
		std::string HexDump(const TArray<uint8>& Data)
		{
			std::string Out;
			// Holds the offset and hex part: 10 characters plus 16 times 3, so 58. The ASCII
			// column is gathered separately.
			char Line[128];
			for (int32 Offset = 0; Offset < Data.Num(); Offset += 16)
			{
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
						// Pads a short last row with the width of one byte, so its ASCII column
						// lines up with the rows above.
						Length += std::snprintf(Line + Length, sizeof(Line) - Length, "   ");
					}
				}
				Out += std::string(Line, static_cast<size_t>(Length)) + " |" + Ascii + "|\n";
			}
			return Out;
		}
	}

	// Resolves the name, starts a host, queries the events into a local array and then prints them
	// as JSON or as a table. An empty group in the options stands for no group in the messages.
	int RunEvents(const FGlobalOptions& Global, FToolLog& Log, const FEventsCommandOptions& Options)
	{
		int Exit = 0;
		FString StreamName;
		if (!ResolveReplay("events", Options.Replay, StreamName, Exit))
		{
			return Exit;
		}
		FReplayToolHost Host(Global, Log);
		if (!StartHostFor(Host, EToolClock::Real, "events", StreamName, Exit))
		{
			return Exit;
		}
		TArray<FReplayEventListItem> Events;
		FToolError Error;
		{
			// The library uses Host, so it lives in a scope of its own and is gone before any
			// output starts.
			FReplayLibrary Library(Host);
			if (!Library.Events(StreamName, FString::FromUtf8(Options.Group), Events, Error))
			{
				return FToolOutput::Fail("events", Error);
			}
		}

		// Handled before the check for an empty list, so a script gets a document with an empty
		// "events" array and not a sentence.
		if (Global.bJson)
		{
			FJson Document = MakeJsonDocument("events");
			Document["replay"] = StreamName.ToUtf8();
			Document["group"] = Options.Group;
			FJson List = FJson::array();
			for (const FReplayEventListItem& Event : Events)
			{
				List.push_back({{"id", Event.ID.ToUtf8()}, {"group", Event.Group.ToUtf8()}, {"metadata", Event.Metadata.ToUtf8()}, {"time1_ms", Event.Time1}, {"time2_ms", Event.Time2}});
			}
			Document["events"] = std::move(List);
			FToolOutput::PrintJson(Document);
			return 0;
		}
		if (Events.IsEmpty())
		{
			FToolOutput::PrintLine(Options.Group.empty() ? "No events in '" + StreamName.ToUtf8() + "'." : "No events in group '" + Options.Group + "' of '" + StreamName.ToUtf8() + "'.");
			return 0;
		}
		FTextTable Table;
		Table.AddColumn("TIME", FTextTable::EAlign::Right);
		Table.AddColumn("GROUP");
		Table.AddColumn("ID");
		Table.AddColumn("META");
		for (const FReplayEventListItem& Event : Events)
		{
			// The table shows just the start time; the second time is in the JSON form alone.
			Table.AddRow({FormatReplayTime(Event.Time1), Event.Group.ToUtf8(), Event.ID.ToUtf8(), Event.Metadata.ToUtf8()});
		}
		FToolOutput::Print(Table.Render());
		return 0;
	}

	// Fetches one event's bytes and delivers them by the first form that applies: JSON, a
	// confirmation after writing a file, readable text or a hex dump on a terminal, or the raw
	// bytes. With both a file and JSON asked for, the file is written first and the document names
	// it.
	int RunEventData(const FGlobalOptions& Global, FToolLog& Log, const FEventDataCommandOptions& Options)
	{
		int Exit = 0;
		FString ReplayName;
		if (!Options.Replay.empty() && !ResolveReplay("event-data", Options.Replay, ReplayName, Exit))
		{
			return Exit;
		}
		if (Options.Id.empty())
		{
			return FToolOutput::Fail("event-data", {EExitCode::Usage, "the event id cannot be empty", {}});
		}
		// Without --replay the id names its replay: the part before the first "_".
		FString FileName = ReplayName;
		if (FileName.IsEmpty())
		{
			// For the id "match_12" this gives "match". An id without "_" leaves the name empty.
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
		{
			FReplayLibrary Library(Host);
			// Gets the replay as the user gave it, which may be empty; the name cut from the id
			// serves only to start the host.
			if (!Library.EventData(ReplayName, FString::FromUtf8(Options.Id), Data, Error))
			{
				return FToolOutput::Fail("event-data", Error);
			}
		}

		if (!Options.OutFile.empty())
		{
			std::FILE* File = std::fopen(Options.OutFile.c_str(), "wb");
			const bool bWritten = File != nullptr && (Data.IsEmpty() || std::fwrite(Data.GetData(), 1, static_cast<size_t>(Data.Num()), File) == static_cast<size_t>(Data.Num()));
			// fclose flushes what is still buffered, so a full disk may show up only here. It is
			// called even after a short write, which closes the file on both paths.
			const bool bClosed = File != nullptr && std::fclose(File) == 0;
			if (!bWritten || !bClosed)
			{
				return FToolOutput::Fail("event-data", {EExitCode::Failure, "cannot write '" + Options.OutFile + "'", {}});
			}
		}
		if (Global.bJson)
		{
			FJson Document = MakeJsonDocument("event-data");
			Document["id"] = Options.Id;
			Document["replay"] = ReplayName.ToUtf8();
			Document["size_bytes"] = Data.Num();
			Document["data_base64"] = Base64(Data);
			// data_base64 is present for any payload, data_text just when the bytes pass as text,
			// so a reader cannot count on the second.
			if (IsText(Data))
			{
				Document["data_text"] = std::string(reinterpret_cast<const char*>(Data.GetData()), static_cast<size_t>(Data.Num()));
			}
			if (!Options.OutFile.empty())
			{
				Document["out_file"] = Options.OutFile;
			}
			FToolOutput::PrintJson(Document);
			return 0;
		}
		if (!Options.OutFile.empty())
		{
			FToolOutput::PrintLine("Wrote " + std::to_string(Data.Num()) + " bytes of event '" + Options.Id + "' to " + Options.OutFile + ".");
			return 0;
		}
		// Decided by where stdout goes: redirected output must stay byte for byte the event's
		// data.
		if (isatty(STDOUT_FILENO) == 1)
		{
			// People get something readable; pipes get the bytes as they are.
			if (IsText(Data))
			{
				const std::string Text(reinterpret_cast<const char*>(Data.GetData()), static_cast<size_t>(Data.Num()));
				FToolOutput::Print(Text);
				// Ends the last line so that the shell's prompt starts on a new one; empty data
				// prints nothing extra.
				if (!Text.empty() && Text.back() != '\n')
				{
					FToolOutput::PrintLine();
				}
			}
			else
			{
				FToolOutput::Print(HexDump(Data));
			}
			return 0;
		}
		if (!Data.IsEmpty())
		{
			std::fwrite(Data.GetData(), 1, static_cast<size_t>(Data.Num()), stdout);
		}
		return 0;
	}
}
