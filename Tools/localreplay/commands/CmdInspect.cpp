// info, verify: replay files read with the module's own reader.

#include "commands/CommandOptions.h"

#include "HAL/FileManager.h"
#include "Misc/Paths.h"
#include "replay/ReplayDecode.h"
#include "replay/ReplayInspector.h"
#include "output/ToolProgress.h"
#include "output/ToolUnits.h"

namespace LocalReplayTool
{
	using namespace CommandSupport;

	namespace
	{
		// What the replay's encryption protects it from, in words a user cannot misread.
		std::string ProtectionText(const FInspection& Inspection)
		{
			const FReplayProtection& Protection = Inspection.Protection;
			if (Protection.Kind == "key-in-file")
			{
				return "sealed against damage, not kept secret: its key is in the file, so whoever holds the file can read and re-seal it";
			}
			if (Protection.Kind == "master-key")
			{
				if (Inspection.Index.bIsLive)
				{
					return "kept secret with a master key (its id is written when the recording completes)";
				}
				return "kept secret with master key " + Protection.KeyId + (Protection.bSealed ? "; structure sealed" : "; structure not sealed (recover it with its master key at hand)");
			}
			if (Protection.Kind == "unknown")
			{
				return "encrypted with a key this tool does not know";
			}
			return Inspection.Index.bCompressed ? "none: not encrypted (its compressed frames carry checksums)" : "none: not encrypted";
		}

		std::string FormatOffset(int64_t Offset)
		{
			return Offset < 0 ? std::string() : "at offset " + std::to_string(Offset) + ": ";
		}

		FJson ProblemsToJson(const std::vector<FReplayProblem>& Problems)
		{
			FJson List = FJson::array();
			for (const FReplayProblem& Problem : Problems)
			{
				FJson Entry = FJson::object();
				Entry["offset"] = Problem.Offset >= 0 ? FJson(Problem.Offset) : FJson(nullptr);
				Entry["reason"] = Problem.Reason;
				Entry["kind"] = Problem.Kind.empty() ? FJson(nullptr) : FJson(Problem.Kind);
				Entry["chunk_index"] = Problem.ChunkIndex >= 0 ? FJson(Problem.ChunkIndex) : FJson(nullptr);
				Entry["chunk_kind"] = Problem.ChunkKind.empty() ? FJson(nullptr) : FJson(Problem.ChunkKind);
				Entry["finding"] = Problem.bFinding;
				List.push_back(std::move(Entry));
			}
			return List;
		}

		// The reader got past the magic: whatever it read is worth showing.
		bool HasReadableHead(const FInspection& Inspection)
		{
			for (const FReplayProblem& Problem : Inspection.Problems)
			{
				if (Problem.Kind == "NotAReplay" || Problem.Kind == "EmptyFile" || Problem.Kind == "NoSuchFile" || Problem.Kind == "CannotOpen")
				{
					return false;
				}
			}
			return Inspection.bOpened;
		}

		FJson EventToJson(const FLocalFileEventRecord& Event)
		{
			return {{"chunk_index", Event.ChunkIndex}, {"id", Event.Id.ToUtf8()}, {"group", Event.Group.ToUtf8()}, {"metadata", Event.Metadata.ToUtf8()}, {"time1_ms", Event.Time1}, {"time2_ms", Event.Time2},
				{"stored_bytes", Event.DiskSize}, {"file_offset", Event.FileOffset}};
		}

		FJson IndexToJson(const FInspection& Inspection)
		{
			const FLocalFileReplayInfo& Index = Inspection.Index;
			FJson Head = FJson::object();
			Head["version_word"] = Inspection.Serialization.FileVersion;
			Head["format_version"] = Inspection.Serialization.GetFormatVersion();
			FJson Versions = FJson::array();
			for (const FCustomVersionEntry& Version : ListCustomVersions(Inspection.Serialization))
			{
				Versions.push_back({{"guid", Version.Guid}, {"name", Version.Name}, {"version", Version.Version}});
			}
			Head["custom_versions"] = std::move(Versions);
			Head["length_ms"] = Index.LengthInMS;
			Head["network_version"] = Index.NetworkVersion;
			Head["changelist"] = Index.Changelist;
			Head["friendly_name"] = Index.FriendlyName.ToUtf8();
			Head["live"] = Index.bIsLive;
			Head["abandoned"] = Inspection.bAbandoned;
			Head["timestamp_ticks"] = Index.Timestamp.GetTicks();
			Head["timestamp"] = FormatDateTimeIso(Index.Timestamp);
			Head["compressed"] = Index.bCompressed;
			Head["encrypted"] = Index.bEncrypted;
			Head["encryption_key_bytes"] = Index.EncryptionKey.Num();
			Head["protection"] = Inspection.Protection.Kind;
			Head["protection_note"] = ProtectionText(Inspection);
			Head["master_key_id"] = Inspection.Protection.KeyId.empty() ? FJson(nullptr) : FJson(Inspection.Protection.KeyId);
			Head["sealed"] = Inspection.Protection.bSealed;

			FJson Document = FJson::object();
			Document["head"] = std::move(Head);
			Document["stream_bytes"] = Index.TotalStreamSize;
			Document["stream_stored_bytes"] = GetStoredStreamBytes(Index);
			Document["compression_ratio"] = GetStoredStreamBytes(Index) > 0 ? FJson(static_cast<double>(Index.TotalStreamSize) / static_cast<double>(GetStoredStreamBytes(Index))) : FJson(nullptr);
			Document["header_chunk_index"] = Index.HeaderChunkIndex;
			FJson Chunks = FJson::array();
			for (int32 i = 0; i < Index.Chunks.Num(); ++i)
			{
				const FLocalFileChunkRecord& Chunk = Index.Chunks[i];
				Chunks.push_back({{"index", i}, {"kind", ChunkKindName(Chunk.Type)}, {"kind_value", static_cast<uint32_t>(Chunk.Type)}, {"offset", Chunk.StartOffset}, {"data_offset", Chunk.DataOffset}, {"size", Chunk.Size}});
			}
			Document["chunks"] = std::move(Chunks);
			FJson Data = FJson::array();
			for (const FLocalFileDataChunkRecord& Chunk : Index.DataChunks)
			{
				Data.push_back({{"chunk_index", Chunk.ChunkIndex}, {"start_ms", Chunk.Time1}, {"end_ms", Chunk.Time2}, {"stored_bytes", Chunk.DiskSize}, {"decoded_bytes", Chunk.MemorySize},
					{"file_offset", Chunk.FileOffset}, {"stream_offset", Chunk.StreamOffset}});
			}
			Document["data_chunks"] = std::move(Data);
			FJson Checkpoints = FJson::array();
			for (const FLocalFileEventRecord& Checkpoint : Index.Checkpoints)
			{
				Checkpoints.push_back(EventToJson(Checkpoint));
			}
			Document["checkpoints"] = std::move(Checkpoints);
			FJson Events = FJson::array();
			for (const FLocalFileEventRecord& Event : Index.Events)
			{
				Events.push_back(EventToJson(Event));
			}
			Document["events"] = std::move(Events);
			return Document;
		}

		std::string ChunkCounts(const FLocalFileReplayInfo& Index)
		{
			const FChunkCounts Counts = CountChunkKinds(Index);
			std::string Text = std::to_string(Index.Chunks.Num()) + ": " + std::to_string(Counts.Header) + " header, " + std::to_string(Counts.Data) + " data, " +
				std::to_string(Counts.Checkpoint) + " checkpoint, " + std::to_string(Counts.Event) + " event";
			if (Counts.Cleared > 0)
			{
				Text += ", " + std::to_string(Counts.Cleared) + " cleared";
			}
			if (Counts.Other > 0)
			{
				Text += ", " + std::to_string(Counts.Other) + " of unknown kinds";
			}
			return Text;
		}

		void PrintIndex(const FInspection& Inspection)
		{
			const FLocalFileReplayInfo& Index = Inspection.Index;
			const uint32_t FormatVersion = Inspection.Serialization.GetFormatVersion();
			const uint32_t VersionWord = Inspection.Serialization.FileVersion;
			std::string Out;
			auto Field = [&](const std::string& Name, const std::string& Value) { Out += Name + std::string(Name.size() < 12 ? 12 - Name.size() : 1, ' ') + Value + "\n"; };
			Field("File", EscapeForTerminal(Inspection.Path));
			Field("Size", FormatBytes(Inspection.FileSize) + " (" + FormatCount(Inspection.FileSize) + " bytes)");
			std::string Versions;
			for (const FCustomVersionEntry& Version : ListCustomVersions(Inspection.Serialization))
			{
				Versions += (Versions.empty() ? "" : ", ") + (Version.Name.empty() ? Version.Guid : Version.Name) + " " + std::to_string(Version.Version);
			}
			Field("Format", "version " + std::to_string(FormatVersion) + (VersionWord != FormatVersion ? " (version word " + std::to_string(VersionWord) + ")" : "") +
					(Versions.empty() ? "" : "; custom versions " + Versions));
			Field("Friendly", Index.FriendlyName.IsEmpty() ? "-" : EscapeForTerminal(Index.FriendlyName.ToUtf8()));
			Field("Length", FormatReplayTime(Index.LengthInMS));
			Field("Versions", "network " + std::to_string(Index.NetworkVersion) + ", changelist " + std::to_string(Index.Changelist));
			Field("Recorded", FormatDateTime(Index.Timestamp));
			Field("State", std::string(Inspection.bAbandoned ? "abandoned (marked live, no recorder holds it)" : Index.bIsLive ? "live (being recorded)" : "complete") + ", " + (Index.bCompressed ? "compressed" : "not compressed") + ", " +
					(Index.bEncrypted ? "encrypted (" + std::to_string(Index.EncryptionKey.Num()) + "-byte key)" : "not encrypted"));
			Field("Protection", ProtectionText(Inspection));
			Field("Stream", FormatBytes(Index.TotalStreamSize) + " in " + std::to_string(Index.DataChunks.Num()) + " data chunks");
			if (Index.bCompressed || Index.bEncrypted)
			{
				const int64_t Stored = GetStoredStreamBytes(Index);
				char Ratio[32];
				std::snprintf(Ratio, sizeof(Ratio), "%.2f", Stored > 0 ? static_cast<double>(Index.TotalStreamSize) / static_cast<double>(Stored) : 0.0);
				Field("Stored", FormatBytes(Stored) + " for " + FormatBytes(Index.TotalStreamSize) + " decoded (ratio " + Ratio + ":1)");
			}
			Field("Chunks", ChunkCounts(Index));

			FTextTable Chunks;
			Chunks.AddColumn("#", FTextTable::EAlign::Right);
			Chunks.AddColumn("KIND");
			Chunks.AddColumn("OFFSET", FTextTable::EAlign::Right);
			Chunks.AddColumn("SIZE", FTextTable::EAlign::Right);
			for (int32 i = 0; i < Index.Chunks.Num(); ++i)
			{
				const FLocalFileChunkRecord& Chunk = Index.Chunks[i];
				Chunks.AddRow({std::to_string(i), ChunkKindName(Chunk.Type), std::to_string(Chunk.StartOffset), FormatBytes(Chunk.Size)});
			}
			Out += "\nChunks\n" + Chunks.Render("  ");

			if (!Index.DataChunks.IsEmpty())
			{
				FTextTable Data;
				Data.AddColumn("#", FTextTable::EAlign::Right);
				Data.AddColumn("CHUNK", FTextTable::EAlign::Right);
				Data.AddColumn("START", FTextTable::EAlign::Right);
				Data.AddColumn("END", FTextTable::EAlign::Right);
				Data.AddColumn("STORED", FTextTable::EAlign::Right);
				Data.AddColumn("DECODED", FTextTable::EAlign::Right);
				Data.AddColumn("STREAM OFFSET", FTextTable::EAlign::Right);
				for (int32 i = 0; i < Index.DataChunks.Num(); ++i)
				{
					const FLocalFileDataChunkRecord& Chunk = Index.DataChunks[i];
					Data.AddRow({std::to_string(i), std::to_string(Chunk.ChunkIndex), FormatReplayTime(Chunk.Time1), FormatReplayTime(Chunk.Time2), FormatBytes(Chunk.DiskSize), FormatBytes(Chunk.MemorySize),
						FormatCount(Chunk.StreamOffset)});
				}
				Out += "\nData chunks\n" + Data.Render("  ");
			}
			if (!Index.Checkpoints.IsEmpty())
			{
				FTextTable Checkpoints;
				Checkpoints.AddColumn("#", FTextTable::EAlign::Right);
				Checkpoints.AddColumn("ID");
				Checkpoints.AddColumn("TIME", FTextTable::EAlign::Right);
				Checkpoints.AddColumn("NEXT DATA CHUNK", FTextTable::EAlign::Right);
				Checkpoints.AddColumn("SIZE", FTextTable::EAlign::Right);
				for (int32 i = 0; i < Index.Checkpoints.Num(); ++i)
				{
					const FLocalFileEventRecord& Checkpoint = Index.Checkpoints[i];
					Checkpoints.AddRow({std::to_string(i), EscapeForTerminal(Checkpoint.Id.ToUtf8()), FormatReplayTime(Checkpoint.Time1), EscapeForTerminal(Checkpoint.Metadata.ToUtf8()), FormatBytes(Checkpoint.DiskSize)});
				}
				Out += "\nCheckpoints\n" + Checkpoints.Render("  ");
			}
			if (!Index.Events.IsEmpty())
			{
				FTextTable Events;
				Events.AddColumn("TIME", FTextTable::EAlign::Right);
				Events.AddColumn("GROUP");
				Events.AddColumn("ID");
				Events.AddColumn("META");
				Events.AddColumn("SIZE", FTextTable::EAlign::Right);
				for (const FLocalFileEventRecord& Event : Index.Events)
				{
					Events.AddRow({FormatReplayTime(Event.Time1), EscapeForTerminal(Event.Group.ToUtf8()), EscapeForTerminal(Event.Id.ToUtf8()), EscapeForTerminal(Event.Metadata.ToUtf8()), FormatBytes(Event.DiskSize)});
				}
				Out += "\nEvents\n" + Events.Render("  ");
			}
			// -q: the index only, without the notes.
			const bool bNotes = !FToolOutput::IsQuiet() && !Inspection.Warnings.empty();
			for (const FReplayProblem& Warning : Inspection.Warnings)
			{
				Out += bNotes ? "\nNote: " + FormatOffset(Warning.Offset) + Warning.Reason : std::string();
			}
			if (bNotes)
			{
				Out += "\n";
			}
			FToolOutput::Print(Out);
		}

		FToolError DamageError(const FInspection& Inspection)
		{
			FToolError Error;
			Error.Code = EExitCode::Failure;
			if (Inspection.Problems.empty())
			{
				// Only verify --strict fails a file the module reads: for its findings.
				for (const FReplayProblem& Warning : Inspection.Warnings)
				{
					if (Warning.bFinding)
					{
						(Error.Message.empty() ? Error.Message : Error.Reasons.emplace_back()) = (Error.Message.empty() ? Inspection.Path + " has findings (--strict): " : std::string()) +
							FormatOffset(Warning.Offset) + Warning.Reason;
					}
				}
				return Error;
			}
			const FReplayProblem& First = Inspection.Problems.front();
			Error.Message = Inspection.Path + (Inspection.bOpened ? " is damaged: " : ": ") + FormatOffset(First.Offset) + First.Reason;
			for (size_t i = 1; i < Inspection.Problems.size(); ++i)
			{
				Error.Reasons.push_back(FormatOffset(Inspection.Problems[i].Offset) + Inspection.Problems[i].Reason);
			}
			return Error;
		}
	}

	int RunInfo(const FGlobalOptions& Global, FToolLog& Log, const FInfoCommandOptions& Options)
	{
		const std::vector<std::string>& Replays = Options.Replays;
		int Exit = 0;
		std::vector<FString> StreamNames;
		if (!ResolveReplays("info", Replays, StreamNames, Exit))
		{
			return Exit;
		}
		FReplayToolHost Host(Global, Log);
		if (!StartHost(Host, EToolClock::Real, "info", Exit))
		{
			return Exit;
		}
		FJson Files = FJson::array();
		bool bAllGood = true;
		for (size_t i = 0; i < StreamNames.size(); ++i)
		{
			const FInspection Inspection = InspectReplayFile(Host.GetReplayFile(StreamNames[i]), false, nullptr);
			// A damaged file: what the reader could read, then the problem with its offset, exit 1.
			const bool bShowIndex = Inspection.bIndexValid || HasReadableHead(Inspection);
			if (Global.bJson && (bShowIndex || StreamNames.size() > 1))
			{
				FJson Document = FJson::object();
				Document["ok"] = Inspection.bIndexValid;
				Document["path"] = Inspection.Path;
				Document["file_size_bytes"] = SizeOrNull(Inspection.FileSize);
				if (bShowIndex)
				{
					Document.update(IndexToJson(Inspection));
				}
				Document["problems"] = ProblemsToJson(Inspection.Problems);
				Document["warnings"] = ProblemsToJson(Inspection.Warnings);
				Files.push_back(std::move(Document));
			}
			else if (bShowIndex)
			{
				if (i > 0)
				{
					FToolOutput::PrintLine();
				}
				PrintIndex(Inspection);
			}
			if (!Inspection.bIndexValid)
			{
				bAllGood = false;
				Exit = FToolOutput::Fail("info", DamageError(Inspection));
			}
		}
		if (Global.bJson && !Files.empty())
		{
			FJson Document = MakeJsonDocument("info");
			if (StreamNames.size() == 1)
			{
				// One file: its report is the document.
				Document.update(Files.front());
			}
			else
			{
				Document["ok"] = bAllGood;
				Document["files"] = std::move(Files);
			}
			FToolOutput::PrintJson(Document);
		}
		return bAllGood ? 0 : Exit;
	}

	int RunVerify(const FGlobalOptions& Global, FToolLog& Log, const FVerifyCommandOptions& Options)
	{
		const std::vector<std::string>& Files = Options.Files;
		const bool bDecode = !Options.bNoDecode;
		const bool bStrict = Options.bStrict;
		int Exit = 0;
		std::vector<FString> StreamNames;
		if (!ResolveReplays("verify", Files, StreamNames, Exit))
		{
			return Exit;
		}
		FReplayToolHost Host(Global, Log);
		if (!StartHost(Host, EToolClock::Real, "verify", Exit))
		{
			return Exit;
		}

		std::vector<FInspection> Results;
		std::vector<FDecodeReport> Decoded;
		for (const FString& StreamName : StreamNames)
		{
			const FString Path = Host.GetReplayFile(StreamName);
			const int64 Size = IFileManager::Get().FileSize(Path);
			// Small files are done before a bar would be worth drawing.
			std::unique_ptr<FProgressBar> Progress;
			if (Size > 8 * 1024 * 1024)
			{
				Progress = std::make_unique<FProgressBar>("verifying " + FPaths::GetCleanFilename(Path).ToUtf8(), EProgressUnit::Bytes, static_cast<uint64_t>(Size));
			}
			Results.push_back(InspectReplayFile(Path, true, Progress.get()));
			if (bDecode)
			{
				Decoded.push_back(DecodeReplayPayloads(Results.back()));
			}
			else
			{
				Decoded.emplace_back();
			}
		}

		int32 Bad = 0;
		for (const FInspection& Result : Results)
		{
			if (!Result.IsGood(bStrict))
			{
				++Bad;
				FToolOutput::ReportError("verify", DamageError(Result));
			}
		}

		if (Global.bJson)
		{
			FJson Document = MakeJsonDocument("verify");
			Document["ok"] = Bad == 0;
			Document["strict"] = bStrict;
			FJson List = FJson::array();
			for (const FInspection& Result : Results)
			{
				FJson Entry = FJson::object();
				Entry["path"] = Result.Path;
				Entry["ok"] = Result.IsGood(bStrict);
				Entry["size_bytes"] = SizeOrNull(Result.FileSize);
				Entry["chunks"] = Result.bIndexValid ? FJson(Result.Index.Chunks.Num()) : FJson(nullptr);
				Entry["bytes_read"] = Result.BytesRead;
				Entry["payloads_decoded"] = Decoded[&Result - Results.data()].Payloads;
				Entry["problems"] = ProblemsToJson(Result.Problems);
				Entry["warnings"] = ProblemsToJson(Result.Warnings);
				List.push_back(std::move(Entry));
			}
			Document["files"] = std::move(List);
			FToolOutput::PrintJson(Document);
		}
		else
		{
			std::string Out;
			for (const FInspection& Result : Results)
			{
				// -q: only the damaged files, with their problems.
				if (Result.IsGood(bStrict) && Global.bQuiet)
				{
					continue;
				}
				if (Result.IsGood(bStrict))
				{
					Out += FToolOutput::Good("ok") + "    " + Result.Path + "  (" + std::to_string(Result.Index.Chunks.Num()) + " chunks, " + FormatBytes(Result.FileSize) + ")\n";
				}
				else
				{
					Out += FToolOutput::Bad("BAD") + "   " + Result.Path + "\n";
					for (const FReplayProblem& Problem : Result.Problems)
					{
						Out += "      " + FormatOffset(Problem.Offset) + Problem.Reason + "\n";
					}
				}
				for (const FReplayProblem& Warning : Global.bQuiet ? std::vector<FReplayProblem>() : Result.Warnings)
				{
					Out += std::string("      ") + (Warning.bFinding ? "warning: " : "note: ") + FormatOffset(Warning.Offset) + Warning.Reason + "\n";
				}
			}
			FToolOutput::Print(Out);
		}
		return Bad == 0 ? 0 : static_cast<int>(EExitCode::Failure);
	}

	namespace
	{
		void AddInfoOptions(CLI::App& Command, FInfoCommandOptions& Options)
		{
			CommandOptions::AddReplaysArgument(Command, Options.Replays);
			SetExamples(&Command, {{"info match1", ""}, {"info match1 Saved/Demos/old.replay", "two files, one after the other"}, {"--json info match1", "the whole index as JSON"}});
		}

		void AddVerifyOptions(CLI::App& Command, FVerifyCommandOptions& Options)
		{
			Command.add_option("REPLAY", Options.Files, "Replay files (paths) or names in the demo folder")->required();
			Command.add_flag("--no-decode", Options.bNoDecode, "Read the chunks but do not decrypt or decompress them");
			Command.add_flag("--strict", Options.bStrict, "Also fail files with findings that do not stop playback (reversed or late times, a torn live tail, ...)");
			SetExamples(&Command, {{"verify match1", ""}, {"verify Saved/Demos/*.replay", "every file of the folder"}, {"verify --strict match1", "also fail on findings"}});
		}
	}

	FCommand MakeInfoCommand()
	{
		return MakeCommand("info", "Show replay files' heads, chunks, data chunk times and sizes, checkpoints and events; for a damaged file what could be read, then the problem", AddInfoOptions,
			RunInfo);
	}

	FCommand MakeVerifyCommand()
	{
		return MakeCommand("verify", "Check replay files: parse each one, read every chunk, decrypt and decompress every payload; exit 1 if any is damaged", AddVerifyOptions, RunVerify);
	}
}
