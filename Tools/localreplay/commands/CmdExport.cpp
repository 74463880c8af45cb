// export: a replay's contents in time order, for other programs. --jsonl: one JSON object a line,
// the replay first, then its header, data chunks, checkpoints and events with their times, sizes
// and decoded payloads in base64. --raw -o FILE: the decoded stream bytes alone. --from/--to keep
// the data chunks that overlap the range and the checkpoints and events inside it.

#include "commands/CommandOptions.h"

#include "HAL/FileManager.h"
#include "LocalFileCodecNetworkReplayStreaming.h"
#include "LocalFileReplayReader.h"
#include "output/ToolUnits.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace LocalReplayTool
{
	namespace
	{
		// Turns one replay into an export, either JSON lines on stdout or the bare stream bytes.
		// RunExport checks the options, starts the host and calls BuildExport, which parses the
		// file's index and has FExportBuilder read and decode the wanted chunks into one
		// FExportResult. The later steps share that result: SortRecords orders its records, then
		// RecordToJson with SummaryToJson, or WriteRawStream, turns them into output. The chunks
		// are decoded into memory before any of them is written, so one that does not decode stops
		// the export before it has put out partial data.
		enum class EExportKind
		{
			Header,
			Data,
			Checkpoint,
			Event,
		};

		// One exported record, its payload decoded.
		struct FExportRecord
		{
			EExportKind Kind = EExportKind::Header;
			// Handed to DecodePayload together with the kind, and the tie-breaker in SortRecords
			// for records that start at the same time.
			int32 ChunkIndex = INDEX_NONE;
			// Its place in its list (data chunk, checkpoint or event number).
			int32 Number = 0;
			// In milliseconds. Both times stay 0 for the header, and RecordToJson leaves them out
			// there.
			uint32 Time1 = 0;
			uint32 Time2 = 0;
			// Set by AddDataChunks alone; the other kinds keep 0 and RecordToJson does not print
			// it for them.
			int64 StreamOffset = 0;
			// The payload's size in the file, before decryption and decompression. For the header
			// it equals Decoded.Num(), since that is copied as it stands.
			int32 StoredBytes = 0;
			// Id, Group and Metadata are filled by AddEvents, so they are empty for the header and
			// data chunks.
			FString Id;
			FString Group;
			FString Metadata;
			TArray<uint8> Decoded;
		};

		// What BuildExport gathers and the writers read. Replay must be set before BuildExport
		// runs, because its error messages quote that name.
		struct FExportResult
		{
			std::string Replay;
			FString File;
			uint32 FromMs = 0;
			uint32 ToMs = 0;
			FLocalFileReplayInfo Info;
			// In time order (the header first; ties in file order).
			std::vector<FExportRecord> Records;
			// These counters tell what was exported, not what the replay holds: with a range or in
			// raw mode they can be lower than the lengths of the lists in Info.
			int32 DataChunks = 0;
			int32 Checkpoints = 0;
			int32 Events = 0;
			int64 StreamBytes = 0;
			// The span of the exported data chunks.
			uint32 DataStartMs = 0;
			uint32 DataEndMs = 0;
		};

		// These words are both the "type" of a JSON line and part of the error messages, so
		// changing one changes what reading programs see.
		const char* KindName(EExportKind Kind)
		{
			switch (Kind)
			{
			case EExportKind::Header: return "header";
			case EExportKind::Data: return "data";
			case EExportKind::Checkpoint: return "checkpoint";
			case EExportKind::Event: return "event";
			}
			return "?";
		}

		// Add copies a header without decoding it and so never asks for its kind here; the default
		// branch only makes the mapping complete.
		ELocalFileChunkKind ChunkKind(EExportKind Kind)
		{
			switch (Kind)
			{
			case EExportKind::Data: return ELocalFileChunkKind::Data;
			case EExportKind::Checkpoint: return ELocalFileChunkKind::Checkpoint;
			case EExportKind::Event: return ELocalFileChunkKind::Event;
			default: return ELocalFileChunkKind::Header;
			}
		}

		// Reads records of one replay from its file and decodes their payloads into an export.
		class FExportBuilder
		{
		public:
			// Keeps references only, so the reader, the result and the error must outlive the
			// builder.
			FExportBuilder(FArchive& InReader, FExportResult& InOut, FToolError& InError) : Reader(InReader), Out(InOut), Error(InError) {}

			// The record of one chunk, its payload read and decoded; null (with the error set) when
			// it cannot be.
			FExportRecord* Add(EExportKind Kind, int32 ChunkIndex, int32 Number, uint32 Time1, uint32 Time2, int64 FileOffset, int32 DiskSize)
			{
				const FLocalFileReplayInfo& Info = Out.Info;
				FExportRecord Record;
				Record.Kind = Kind;
				Record.ChunkIndex = ChunkIndex;
				Record.Number = Number;
				Record.Time1 = Time1;
				Record.Time2 = Time2;
				Record.StoredBytes = DiskSize;
				TArray<uint8> Stored;
				// The bytes are left unset because Serialize fills them. After a failed read they
				// mean nothing, which is why bRead is tested before anything decodes them.
				Stored.SetNumUninitialized(DiskSize);
				Reader.Seek(FileOffset);
				Reader.Serialize(Stored.GetData(), DiskSize);
				const bool bRead = !Reader.IsError();
				// The header is taken as stored, with no DecodePayload, whatever the replay's
				// compression and encryption flags say.
				if (Kind == EExportKind::Header)
				{
					Record.Decoded = std::move(Stored);
				}
				else if (!bRead || !FLocalFileCodecNetworkReplayStreamer::DecodePayload(FLocalFilePayloadChunk{ChunkKind(Kind), ChunkIndex}, Info.EncryptionKey, Info.bCompressed, Info.bEncrypted, Stored, Record.Decoded))
				{
					Error = {EExitCode::Failure, std::string(KindName(Kind)) + " " + std::to_string(Number) + " of '" + Out.Replay + "' does not decode (run 'localreplay verify " + Out.Replay + "')", {}};
					return nullptr;
				}
				// Only a header gets here with a failed read; for the other kinds the branch above
				// has already returned.
				if (!bRead)
				{
					Error = {EExitCode::Failure, "the header of '" + Out.Replay + "' cannot be read", {}};
					return nullptr;
				}
				Out.Records.push_back(std::move(Record));
				// The pointer is good only until the next Add, since push_back may move the whole
				// vector. The callers fill in their extra fields at once and then drop it.
				return &Out.Records.back();
			}

			// The data chunks that overlap the range.
			bool AddDataChunks()
			{
				const TArray<FLocalFileDataChunkRecord>& DataChunks = Out.Info.DataChunks;
				for (int32 Number = 0; Number < DataChunks.Num(); ++Number)
				{
					const FLocalFileDataChunkRecord& Data = DataChunks[Number];
					// Both ends count as overlap, and a chunk is kept whole, never cut at the
					// range. With 60000 to 120000, a chunk of 50000 to 60000 is kept and one of
					// 50000 to 59999 is skipped.
					if (Data.Time2 < Out.FromMs || Data.Time1 > Out.ToMs)
					{
						continue;
					}
					FExportRecord* Record = Add(EExportKind::Data, Data.ChunkIndex, Number, Data.Time1, Data.Time2, Data.FileOffset, Data.DiskSize);
					if (!Record)
					{
						return false;
					}
					Record->StreamOffset = Data.StreamOffset;
					// The first chunk sets the start outright, because the initial 0 would win
					// every std::min. Chunks of 10000 to 20000 and 20000 to 30000 give 10000 to
					// 30000. The count must therefore be raised after this line, not before.
					Out.DataStartMs = Out.DataChunks == 0 ? Data.Time1 : std::min(Out.DataStartMs, Data.Time1);
					Out.DataEndMs = std::max(Out.DataEndMs, Data.Time2);
					++Out.DataChunks;
					Out.StreamBytes += Record->Decoded.Num();
				}
				return true;
			}

			// The checkpoints or events that start inside the range.
			bool AddEvents(EExportKind Kind, const TArray<FLocalFileEventRecord>& List, int32& Count)
			{
				for (int32 Number = 0; Number < List.Num(); ++Number)
				{
					const FLocalFileEventRecord& Event = List[Number];
					// Only the start time counts here, unlike for data chunks: with --from at
					// 60000, an event of 50000 to 70000 is left out although it reaches into the
					// range.
					if (Event.Time1 < Out.FromMs || Event.Time1 > Out.ToMs)
					{
						continue;
					}
					// Number is the place in the full list, so a record keeps the same number
					// whatever range is exported.
					FExportRecord* Record = Add(Kind, Event.ChunkIndex, Number, Event.Time1, Event.Time2, Event.FileOffset, Event.DiskSize);
					if (!Record)
					{
						return false;
					}
					Record->Id = Event.Id;
					Record->Group = Event.Group;
					Record->Metadata = Event.Metadata;
					++Count;
				}
				return true;
			}

		private:
			FArchive& Reader;
			FExportResult& Out;
			FToolError& Error;
		};

		// Time order; at one time, in file order (the header, at 0, first of all).
		void SortRecords(std::vector<FExportRecord>& Records)
		{
			// The header needs its own rule because a chunk at time 0 ties with it and the chunk
			// index would then decide. Otherwise, at 60000, a data chunk with index 6 comes before
			// a checkpoint with index 7.
			std::stable_sort(Records.begin(), Records.end(), [](const FExportRecord& A, const FExportRecord& B) {
				const bool bHeaderA = A.Kind == EExportKind::Header;
				const bool bHeaderB = B.Kind == EExportKind::Header;
				if (bHeaderA != bHeaderB)
				{
					return bHeaderA;
				}
				return A.Time1 != B.Time1 ? A.Time1 < B.Time1 : A.ChunkIndex < B.ChunkIndex;
			});
		}

		// Reads the replay and decodes what the range holds.
		bool BuildExport(const FString& File, uint32 FromMs, uint32 ToMs, bool bEventsAndCheckpoints, FExportResult& Out, FToolError& OutError)
		{
			Out.File = File;
			Out.FromMs = FromMs;
			Out.ToMs = ToMs;
			// AllowWrite lets the file be opened while a recorder still has it open for writing,
			// as with a live replay.
			std::unique_ptr<FArchive> Reader = IFileManager::Get().CreateFileReader(File, FILEREAD_AllowWrite);
			FLocalFileReplaySerializationInfo Serialization;
			// The null test must come first, as Read dereferences the reader. The message below
			// uses the same pointer to tell a missing file from an unreadable one.
			if (!Reader || !FLocalFileReplayReader().Read(*Reader, Out.Info, Serialization))
			{
				OutError = {EExitCode::Failure, Reader ? "'" + Out.Replay + "' is not a readable replay (run 'localreplay info " + Out.Replay + "')" : "no replay '" + Out.Replay + "' (looked for " + File.ToUtf8() + ")", {}};
				return false;
			}
			const FLocalFileReplayInfo& Info = Out.Info;
			// Checked before any payload is read; otherwise the export would end in a "does not
			// decode" error that sends the user looking for damage.
			if (Info.bIsLive && Info.bEncrypted)
			{
				OutError = {EExitCode::Failure, "'" + Out.Replay + "' is encrypted and still live: its key is not in the file until its recording completes", {}};
				return false;
			}
			FExportBuilder Builder(*Reader, Out, OutError);
			// The header is exported whatever the range is. A replay whose index points to no
			// header chunk is exported without one, and that is no error.
			if (Info.Chunks.IsValidIndex(Info.HeaderChunkIndex))
			{
				const FLocalFileChunkRecord& Header = Info.Chunks[Info.HeaderChunkIndex];
				if (!Builder.Add(EExportKind::Header, Info.HeaderChunkIndex, 0, 0, 0, Header.DataOffset, Header.Size))
				{
					return false;
				}
			}
			if (!Builder.AddDataChunks())
			{
				return false;
			}
			// Raw output uses neither list, so they are not even read then, and a damaged
			// checkpoint cannot stop an export of the stream.
			if (bEventsAndCheckpoints && (!Builder.AddEvents(EExportKind::Checkpoint, Info.Checkpoints, Out.Checkpoints) || !Builder.AddEvents(EExportKind::Event, Info.Events, Out.Events)))
			{
				return false;
			}
			// Sorting waits until all kinds are in, as they were added list by list.
			// WriteRawStream follows this order too.
			SortRecords(Out.Records);
			return true;
		}

		// Serves as the first line of --jsonl and as the --json summary of --raw. In raw mode
		// checkpoints and events are 0 because they were not gathered, not because the replay has
		// none.
		FJson SummaryToJson(const FExportResult& Result, const char* Format, const std::string& OutFile)
		{
			FJson Document = MakeJsonDocument("export");
			Document["format"] = Format;
			Document["replay"] = Result.Replay;
			Document["file"] = Result.File.ToUtf8();
			Document["from_ms"] = Result.FromMs;
			// Without --to this is the largest 32-bit value, 4294967295, not the replay's length.
			Document["to_ms"] = Result.ToMs;
			Document["length_ms"] = Result.Info.LengthInMS;
			Document["live"] = Result.Info.bIsLive;
			Document["compressed"] = Result.Info.bCompressed;
			Document["encrypted"] = Result.Info.bEncrypted;
			Document["data_chunks"] = Result.DataChunks;
			Document["checkpoints"] = Result.Checkpoints;
			Document["events"] = Result.Events;
			Document["stream_bytes"] = Result.StreamBytes;
			// Both arms are wrapped in FJson to give the conditional one type. JSON lines go to
			// stdout without a file name, so they show null.
			Document["out_file"] = OutFile.empty() ? FJson(nullptr) : FJson(OutFile);
			return Document;
		}

		FJson RecordToJson(const FExportRecord& Record)
		{
			FJson Line = FJson::object();
			Line["type"] = KindName(Record.Kind);
			Line["chunk"] = Record.ChunkIndex;
			if (Record.Kind != EExportKind::Header)
			{
				Line["number"] = Record.Number;
				Line["time1_ms"] = Record.Time1;
				Line["time2_ms"] = Record.Time2;
			}
			if (Record.Kind == EExportKind::Data)
			{
				Line["stream_offset"] = Record.StreamOffset;
			}
			if (Record.Kind == EExportKind::Checkpoint || Record.Kind == EExportKind::Event)
			{
				Line["id"] = Record.Id.ToUtf8();
				Line["group"] = Record.Group.ToUtf8();
				Line["metadata"] = Record.Metadata.ToUtf8();
			}
			// The decoded size, which is what data_base64 unpacks to; stored_bytes is the size in
			// the file.
			Line["size_bytes"] = Record.Decoded.Num();
			Line["stored_bytes"] = Record.StoredBytes;
			Line["data_base64"] = EncodeBase64(Record.Decoded);
			return Line;
		}

		// The decoded stream of the exported data chunks into OutFile through the host's file
		// manager, or ("-") onto stdout, the caller's stream, with stdio.
		bool WriteRawStream(const FExportResult& Result, const std::string& OutFile, FToolError& OutError)
		{
			if (OutFile == "-")
			{
				for (const FExportRecord& Record : Result.Records)
				{
					// With an element size of 1, fwrite returns a byte count, so a short write
					// shows up as a smaller number. An empty payload gives 0 on both sides and
					// passes.
					if (Record.Kind == EExportKind::Data && std::fwrite(Record.Decoded.GetData(), 1, static_cast<size_t>(Record.Decoded.Num()), stdout) != static_cast<size_t>(Record.Decoded.Num()))
					{
						OutError = {EExitCode::Failure, "cannot write the stream to stdout", {}};
						return false;
					}
				}
				return std::fflush(stdout) == 0;
			}
			const FString Path = FString::FromUtf8(OutFile);
			std::unique_ptr<FArchive> Writer = IFileManager::Get().CreateFileWriter(Path, FILEWRITE_None);
			bool bWritten = Writer != nullptr;
			for (const FExportRecord& Record : Result.Records)
			{
				if (bWritten && Record.Kind == EExportKind::Data)
				{
					// Serialize takes a mutable pointer because the same call also loads; a
					// writing archive only reads from it. After the first error bWritten stays
					// false and no further chunk is written.
					Writer->Serialize(const_cast<uint8*>(Record.Decoded.GetData()), Record.Decoded.Num());
					bWritten = !Writer->IsError();
				}
			}
			// Close stands before bWritten so that the file is closed even after a failed write.
			// It can fail itself, when buffered bytes do not reach the disk, and that counts as a
			// failed export.
			bWritten = Writer && Writer->Close() && bWritten;
			if (!bWritten)
			{
				// The writer goes before the delete, so that the incomplete file is no longer held
				// open.
				Writer.reset();
				IFileManager::Get().Delete(Path, false, false, true);
				OutError = {EExitCode::Failure, "cannot write '" + OutFile + "'", {}};
			}
			return bWritten;
		}
	}

	int RunExport(const FGlobalOptions& Global, FToolLog& Log, const FExportCommandOptions& Options)
	{
		const std::string Command = "export";
		int Exit = 0;
		FString StreamName;
		if (!CommandSupport::ResolveReplay(Command, Options.Replay, StreamName, Exit))
		{
			return Exit;
		}
		const auto Usage = [&](const std::string& Message) { return FToolOutput::Fail(Command, {EExitCode::Usage, Message, {}}); };
		if (Options.bJsonLines && Options.bRaw)
		{
			return Usage("give either --jsonl (records as JSON lines) or --raw (the stream bytes), not both");
		}
		// Raw and an output file go together or not at all, so the two truth values must match.
		// "-" counts as a file here.
		if (Options.bRaw != !Options.OutFile.empty())
		{
			return Usage(Options.bRaw ? "--raw needs -o FILE ('-' for stdout)" : "-o goes with --raw; --jsonl prints to stdout");
		}
		// JSON lines are the default, so plain --json without --raw is refused even when --jsonl
		// was not given.
		if (Global.bJson && !Options.bRaw)
		{
			return Usage("--jsonl is JSON already (one object a line); --json goes with --raw, for its summary");
		}
		// The defaults span every 32-bit time. An option that was not given is not parsed, so its
		// default stays in place.
		uint32_t FromMs = 0;
		uint32_t ToMs = UINT32_MAX;
		if ((!Options.From.empty() && !ParseDurationMs(Options.From, FromMs)) || (!Options.To.empty() && !ParseDurationMs(Options.To, ToMs)))
		{
			return Usage("invalid --from '" + Options.From + "' or --to '" + Options.To + "' (replay times such as 90s or 1:30)");
		}
		// Equal bounds are allowed and pick the data chunks that cover that one moment.
		if (FromMs > ToMs)
		{
			return Usage("the range is reversed: --from " + FormatReplayTime(FromMs) + " comes after --to " + FormatReplayTime(ToMs));
		}

		FReplayToolHost Host(Global, Log);
		if (!CommandSupport::StartHost(Host, EToolClock::Real, Command, Exit))
		{
			return Exit;
		}
		FExportResult Result;
		Result.Replay = StreamName.ToUtf8();
		FToolError Error;
		if (!BuildExport(Host.GetReplayFile(StreamName), FromMs, ToMs, !Options.bRaw, Result, Error))
		{
			return FToolOutput::Fail(Command, Error);
		}
		// The length is known only once the file has been read, so this check follows BuildExport.
		// A live replay is let through, and a --from equal to the length passes as well.
		if (Result.Info.LengthInMS < FromMs && !Result.Info.bIsLive)
		{
			return FToolOutput::Fail(Command, {EExitCode::Failure, "--from " + FormatReplayTime(FromMs) + " is past the end of '" + Result.Replay + "' (" + FormatReplayTime(Result.Info.LengthInMS) + ")", {}});
		}

		if (!Options.bRaw)
		{
			// An indent of -1 keeps each object on one line, which the format depends on. The
			// replace handler swaps invalid UTF-8 in names or metadata for a replacement
			// character, where the default handler would throw.
			std::string Out = SummaryToJson(Result, "jsonl", std::string()).dump(-1, ' ', false, FJson::error_handler_t::replace) + "\n";
			for (const FExportRecord& Record : Result.Records)
			{
				Out += RecordToJson(Record).dump(-1, ' ', false, FJson::error_handler_t::replace) + "\n";
			}
			FToolOutput::Print(Out);
			return 0;
		}
		if (!WriteRawStream(Result, Options.OutFile, Error))
		{
			return FToolOutput::Fail(Command, Error);
		}
		// Stdout already carries the stream, so no summary is printed, not even with --json: it
		// would end up among the bytes.
		if (Options.OutFile == "-")
		{
			return 0;
		}
		if (Global.bJson)
		{
			FToolOutput::PrintJson(SummaryToJson(Result, "raw", Options.OutFile));
		}
		else if (!Global.bQuiet)
		{
			FToolOutput::PrintLine("Exported " + FormatBytes(Result.StreamBytes) + " of stream (" + CountOf(Result.DataChunks, "data chunk") + ", " +
				(Result.DataChunks > 0 ? FormatReplayTime(Result.DataStartMs) + " to " + FormatReplayTime(Result.DataEndMs) : std::string("none")) + ") of '" + Result.Replay +
				"' to " + Options.OutFile);
		}
		return 0;
	}

	namespace
	{
		// The times stay strings here, and RunExport parses them so that it can word the error
		// itself. The rules between --jsonl, --raw and -o are checked there too, not by the
		// parser.
		void AddExportOptions(CLI::App& Command, FExportCommandOptions& Options)
		{
			CommandOptions::AddReplayArgument(Command, Options.Replay);
			Command.add_option("--from", Options.From, "Only data chunks that end at or after this time, and checkpoints and events from it")->type_name("TIME");
			Command.add_option("--to", Options.To, "Only data chunks that start at or before this time, and checkpoints and events up to it")->type_name("TIME");
			Command.add_flag("--jsonl", Options.bJsonLines, "One JSON object a line on stdout (the default; see docs/localreplay-json.md)");
			Command.add_flag("--raw", Options.bRaw, "The decoded stream bytes alone, into -o FILE");
			Command.add_option("-o,--out", Options.OutFile, "File for --raw ('-': stdout)")->type_name("FILE");
			SetExamples(&Command, {{"export match1 --from 1m --to 2m > minute2.jsonl", "one minute as JSON lines"}, {"export match1 --raw -o match1.stream", "the stream bytes"}});
		}
	}

	// AddExportOptions fills the same FExportCommandOptions type that RunExport takes, so a new
	// option needs a field there and a line in both functions.
	FCommand MakeExportCommand()
	{
		return MakeCommand("export",
			"Export a replay in time order: its header, data chunks, checkpoints and events as JSON lines with their times, sizes and decoded payloads in base64, or the decoded stream alone",
			AddExportOptions, RunExport);
	}
}
