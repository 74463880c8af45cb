/*
 * Turns the results of inspecting, verifying and listing replays into terminal text or JSON. For
 * one file, InspectionToJson and InspectionToText draw on the same FInspection: the first merges
 * IndexToJson into its document when ShowsIndex agrees, the second joins the head and four tables.
 * The verify pair walks FVerifyReport::Files and leaves the verdict to IsGood with the report's
 * bStrict, while DamageError turns a failed inspection into an error. The list pair works on
 * FListReport, whose unreadable files are part of the JSON but need a separate call to
 * UnreadableWarning for text. The functions keep no state between calls.
 */
#include "commands/InspectReports.h"

#include "output/ToolUnits.h"

#include <cstdio>

namespace LocalReplayTool
{
	namespace
	{
		// Serves problems and warnings alike, since both are FReplayProblem lists; "finding" tells
		// a reader which warnings count as findings. An empty input gives an empty array, not
		// null.
		FJson ProblemsToJson(const std::vector<FReplayProblem>& Problems)
		{
			FJson List = FJson::array();
			for (const FReplayProblem& Problem : Problems)
			{
				FJson Entry = FJson::object();
				// A negative offset means there is no position to give and becomes null, while 0
				// stays a real offset, the first byte of the file. Both branches are wrapped in
				// FJson because a number and nullptr have no common type for the conditional.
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

		// Checkpoints and events share this record type, so one converter serves both lists. The
		// strings go out as plain UTF-8 without EscapeForTerminal, which only the text renderings
		// need.
		FJson EventToJson(const FLocalFileEventRecord& Event)
		{
			return {{"chunk_index", Event.ChunkIndex}, {"id", Event.Id.ToUtf8()}, {"group", Event.Group.ToUtf8()}, {"metadata", Event.Metadata.ToUtf8()}, {"time1_ms", Event.Time1}, {"time2_ms", Event.Time2},
				{"stored_bytes", Event.DiskSize}, {"file_offset", Event.FileOffset}};
		}

		FJson EventsToJson(const TArray<FLocalFileEventRecord>& Events)
		{
			FJson List = FJson::array();
			for (const FLocalFileEventRecord& Event : Events)
			{
				List.push_back(EventToJson(Event));
			}
			return List;
		}

		// Builds the "head" object from two sources: the index holds what describes the recording,
		// while the cipher, key id and seal come from Inspection.Protection.
		FJson HeadToJson(const FInspection& Inspection)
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
			// Only the length of the key field is reported. The key bytes themselves must stay out
			// of the document, because for a "key-in-file" replay they are enough to read it.
			Head["encryption_key_bytes"] = Index.EncryptionKey.Num();
			// An empty cipher name becomes null, so a script can tell "no name known" from a name.
			// The master key id below follows the same rule.
			Head["cipher"] = Inspection.Protection.Cipher.empty() ? FJson(nullptr) : FJson(Inspection.Protection.Cipher);
			Head["protection"] = Inspection.Protection.Kind;
			Head["protection_note"] = ProtectionText(Inspection);
			Head["master_key_id"] = Inspection.Protection.KeyId.empty() ? FJson(nullptr) : FJson(Inspection.Protection.KeyId);
			Head["sealed"] = Inspection.Protection.bSealed;
			return Head;
		}

		FJson IndexToJson(const FInspection& Inspection)
		{
			const FLocalFileReplayInfo& Index = Inspection.Index;
			FJson Document = FJson::object();
			Document["head"] = HeadToJson(Inspection);
			Document["stream_bytes"] = Index.TotalStreamSize;
			Document["stream_stored_bytes"] = GetStoredStreamBytes(Index);
			// The casts keep the fraction: 3000 decoded bytes over 2000 stored give 1.5. With
			// nothing stored there is no ratio, so the value is null instead of a division by
			// zero.
			Document["compression_ratio"] = GetStoredStreamBytes(Index) > 0 ? FJson(static_cast<double>(Index.TotalStreamSize) / static_cast<double>(GetStoredStreamBytes(Index))) : FJson(nullptr);
			Document["header_chunk_index"] = Index.HeaderChunkIndex;
			FJson Chunks = FJson::array();
			// Counts by position because the position is itself written as "index", the number by
			// which an entry of this array can be looked up.
			for (int32 i = 0; i < Index.Chunks.Num(); ++i)
			{
				const FLocalFileChunkRecord& Chunk = Index.Chunks[i];
				// The kind is given twice, as a name for people and as the raw number, so that
				// kinds without a name of their own can still be told apart.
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
			Document["checkpoints"] = EventsToJson(Index.Checkpoints);
			Document["events"] = EventsToJson(Index.Events);
			return Document;
		}

		// The total comes first, then the split by kind: five chunks may read "5: 1 header, 3
		// data, 1 checkpoint, 0 event". These four kinds are shown even at zero; cleared and
		// unknown ones are added only when present, so an ordinary file gets the short line.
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

		// "encrypted with AES-256-GCM (40-byte key field)": the cipher as its key field names it.
		std::string EncryptionText(const FInspection& Inspection)
		{
			const FLocalFileReplayInfo& Index = Inspection.Index;
			if (!Index.bEncrypted)
			{
				return "not encrypted";
			}
			const std::string Field = std::to_string(Index.EncryptionKey.Num()) + "-byte key field";
			// A named cipher settles the text at once. Past this point the name is empty, and
			// whether the file is live decides which explanation is given.
			if (!Inspection.Protection.Cipher.empty())
			{
				return "encrypted with " + Inspection.Protection.Cipher + " (" + Field + ")";
			}
			// A live head's key field holds zeros until the stop: nothing names the cipher yet.
			return "encrypted (" + Field + (Index.bIsLive ? ", its cipher named when the recording completes)" : " of a cipher this tool does not know)");
		}

		std::string FormatVersionText(const FLocalFileReplaySerializationInfo& Serialization)
		{
			const uint32_t FormatVersion = Serialization.GetFormatVersion();
			const uint32_t VersionWord = Serialization.FileVersion;
			std::string Versions;
			// Joins the custom versions with commas, putting the separator before every entry but
			// the first. An entry without a name is shown by its GUID, so it does not vanish from
			// the line.
			for (const FCustomVersionEntry& Version : ListCustomVersions(Serialization))
			{
				Versions += (Versions.empty() ? "" : ", ") + (Version.Name.empty() ? Version.Guid : Version.Name) + " " + std::to_string(Version.Version);
			}
			// The raw version word is added only where it differs from the format version. With
			// format version 7, word 9 and one custom version Base at 2, the result is "version 7
			// (version word 9); custom versions Base 2".
			return "version " + std::to_string(FormatVersion) + (VersionWord != FormatVersion ? " (version word " + std::to_string(VersionWord) + ")" : "") +
				(Versions.empty() ? "" : "; custom versions " + Versions);
		}

		// The head's fields, one a line, the names in a column of 12.
		std::string HeadToText(const FInspection& Inspection)
		{
			const FLocalFileReplayInfo& Index = Inspection.Index;
			std::string Out;
			// Pads the name to 12 characters: "Size" gets 8 spaces, "Protection" gets 2. A name of
			// 12 or more still gets one space, which also keeps the unsigned subtraction from
			// wrapping around.
			auto Field = [&](const std::string& Name, const std::string& Value) { Out += Name + std::string(Name.size() < 12 ? 12 - Name.size() : 1, ' ') + Value + "\n"; };
			// The path and the friendly name are free text, so they are escaped before they reach
			// the terminal; control characters in them could otherwise disturb the output.
			Field("File", EscapeForTerminal(Inspection.Path));
			Field("Size", FormatBytes(Inspection.FileSize) + " (" + FormatCount(Inspection.FileSize) + " bytes)");
			Field("Format", FormatVersionText(Inspection.Serialization));
			Field("Friendly", Index.FriendlyName.IsEmpty() ? "-" : EscapeForTerminal(Index.FriendlyName.ToUtf8()));
			Field("Length", FormatReplayTime(Index.LengthInMS));
			Field("Versions", "network " + std::to_string(Index.NetworkVersion) + ", changelist " + std::to_string(Index.Changelist));
			Field("Recorded", FormatDateTime(Index.Timestamp));
			// Abandoned is tested before live because an abandoned file is still marked live. In
			// the other order it would be shown as being recorded.
			Field("State", std::string(Inspection.bAbandoned ? "abandoned (marked live, no recorder holds it)" : Index.bIsLive ? "live (being recorded)" : "complete") + ", " +
					(Index.bCompressed ? "compressed" : "not compressed") + ", " + EncryptionText(Inspection));
			Field("Protection", ProtectionText(Inspection));
			Field("Stream", FormatBytes(Index.TotalStreamSize) + " in " + std::to_string(Index.DataChunks.Num()) + " data chunks");
			// The stored size gets its own line only for compressed or encrypted streams, where it
			// can differ from the decoded size shown in the line above.
			if (Index.bCompressed || Index.bEncrypted)
			{
				const int64_t Stored = GetStoredStreamBytes(Index);
				char Ratio[32];
				// 3000 decoded bytes over 1000 stored print as "3.00". With nothing stored the
				// text shows 0.00, where the JSON has null.
				std::snprintf(Ratio, sizeof(Ratio), "%.2f", Stored > 0 ? static_cast<double>(Index.TotalStreamSize) / static_cast<double>(Stored) : 0.0);
				Field("Stored", FormatBytes(Stored) + " for " + FormatBytes(Index.TotalStreamSize) + " decoded (ratio " + Ratio + ":1)");
			}
			Field("Chunks", ChunkCounts(Index));
			return Out;
		}

		// Unlike the three tables below, this one keeps its heading even without rows, so the text
		// of a file with no chunks still shows that the list is empty.
		std::string ChunkTable(const FLocalFileReplayInfo& Index)
		{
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
			return "\nChunks\n" + Chunks.Render("  ");
		}

		// The first column is the position among the data chunks, CHUNK the index of the chunk
		// that holds it. The two differ as soon as other kinds of chunk lie in between.
		std::string DataChunkTable(const FLocalFileReplayInfo& Index)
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
			// Without rows the whole section is dropped, heading and leading blank line included,
			// so the caller can join the sections without testing them. The checkpoint and event
			// tables do the same.
			return Index.DataChunks.IsEmpty() ? std::string() : "\nData chunks\n" + Data.Render("  ");
		}

		std::string CheckpointTable(const FLocalFileReplayInfo& Index)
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
				// A checkpoint is stored as an event record, and its metadata text fills the NEXT
				// DATA CHUNK column. It is printed as found, not parsed as a number, hence the
				// escaping.
				Checkpoints.AddRow({std::to_string(i), EscapeForTerminal(Checkpoint.Id.ToUtf8()), FormatReplayTime(Checkpoint.Time1), EscapeForTerminal(Checkpoint.Metadata.ToUtf8()), FormatBytes(Checkpoint.DiskSize)});
			}
			return Index.Checkpoints.IsEmpty() ? std::string() : "\nCheckpoints\n" + Checkpoints.Render("  ");
		}

		// Shows only Time1 of each event; the second time and the file offset are left to the
		// JSON. Rows keep the order of the index and are not sorted by time.
		std::string EventTable(const FLocalFileReplayInfo& Index)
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
			return Index.Events.IsEmpty() ? std::string() : "\nEvents\n" + Events.Render("  ");
		}

		// Gives one verified file a status line, then its problems if it failed, then its
		// warnings. "ok" with four spaces and "BAD" with three both fill six columns, so the paths
		// line up and the details below are indented by the same six.
		std::string VerifiedFileText(const FInspection& Result, bool bStrict, bool bQuiet)
		{
			std::string Out;
			if (Result.IsGood(bStrict))
			{
				Out += FToolOutput::Good("ok") + "    " + Result.Path + "  (" + std::to_string(Result.Index.Chunks.Num()) + " chunks, " + FormatBytes(Result.FileSize) + ")\n";
			}
			else
			{
				Out += FToolOutput::Bad("BAD") + "   " + Result.Path + "\n";
				for (const FReplayProblem& Problem : Result.Problems)
				{
					Out += "      " + ProblemText(Problem) + "\n";
				}
			}
			// Quiet replaces the warnings with an empty list. The conditional makes a temporary
			// vector, which the range-based for keeps alive until the loop ends.
			for (const FReplayProblem& Warning : bQuiet ? std::vector<FReplayProblem>() : Result.Warnings)
			{
				// A finding is called a warning because it can fail the file under strict
				// checking; the rest are mere notes.
				Out += std::string("      ") + (Warning.bFinding ? "warning: " : "note: ") + ProblemText(Warning) + "\n";
			}
			return Out;
		}

		FJson StreamToJson(const FListEntry& Entry)
		{
			const FNetworkReplayStreamInfo& Info = Entry.Info;
			FJson Out = FJson::object();
			Out["name"] = Info.Name.ToUtf8();
			Out["friendly_name"] = Info.FriendlyName.ToUtf8();
			Out["length_ms"] = Info.LengthInMS;
			Out["size_bytes"] = Info.SizeInBytes;
			Out["file_size_bytes"] = SizeOrNull(Entry.FileSize);
			Out["timestamp_ticks"] = Info.Timestamp.GetTicks();
			Out["timestamp"] = FormatDateTimeIso(Info.Timestamp);
			int64_t EpochMs = 0;
			int32_t Offset = 0;
			// EpochMs means something only when the conversion succeeds. Otherwise null is written
			// below, since the initial 0 would read as a real moment in 1970.
			const bool bKnown = LocalDateTimeToEpoch(Info.Timestamp, EpochMs, Offset);
			Out["timestamp_local"] = FormatDateTimeIsoWithOffset(Info.Timestamp);
			Out["timestamp_epoch_ms"] = bKnown ? FJson(EpochMs) : FJson(nullptr);
			Out["changelist"] = Info.Changelist;
			Out["live"] = Info.bIsLive;
			Out["abandoned"] = Entry.bAbandoned;
			Out["archived"] = Entry.bArchived;
			return Out;
		}

		std::string ListTableText(const FListReport& Report)
		{
			FTextTable Table;
			Table.AddColumn("NAME");
			Table.AddColumn("FRIENDLY NAME");
			Table.AddColumn("LENGTH", FTextTable::EAlign::Right);
			Table.AddColumn("SIZE", FTextTable::EAlign::Right);
			Table.AddColumn("STREAM", FTextTable::EAlign::Right);
			Table.AddColumn("RECORDED");
			Table.AddColumn("CL", FTextTable::EAlign::Right);
			Table.AddColumn("STATE");
			// Collects the abandoned names while the rows are built, each with a leading space, so
			// that the result can be appended directly to the recover command below.
			std::string Abandoned;
			for (const FListEntry& Entry : Report.Replays)
			{
				const FNetworkReplayStreamInfo& Info = Entry.Info;
				Abandoned += Entry.bAbandoned ? " " + EscapeForTerminal(Info.Name.ToUtf8()) : std::string();
				// Escaping comes before truncation because it can lengthen the text; the other way
				// round, a name cut to 40 could outgrow its column again. The NAME column is not
				// cut, as the user needs it whole to address the replay.
				Table.AddRow({EscapeForTerminal(Info.Name.ToUtf8()), TruncateToWidth(EscapeForTerminal(Info.FriendlyName.ToUtf8()), 40), FormatReplayTime(Info.LengthInMS),
					Entry.FileSize < 0 ? std::string("-") : FormatBytes(Entry.FileSize), FormatBytes(Info.SizeInBytes), FormatDateTime(Info.Timestamp), std::to_string(Info.Changelist),
					Entry.bAbandoned ? "abandoned" : Info.bIsLive ? "live" : Entry.bArchived ? "archived" : ""});
			}
			std::string Out = Table.Render();
			const size_t AbandonedCount = static_cast<size_t>(std::count_if(Report.Replays.begin(), Report.Replays.end(), [](const FListEntry& Entry) { return Entry.bAbandoned; }));
			// The hint lists all abandoned recordings in one command. One gives "1 recording was",
			// two give "2 recordings were".
			if (AbandonedCount > 0)
			{
				Out += "\n" + std::to_string(AbandonedCount) + (AbandonedCount == 1 ? " recording was" : " recordings were") + " cut off before it finished; finish with: localreplay recover" + Abandoned + "\n";
			}
			return Out;
		}
	}

	// An index that was read whole is shown at once. Otherwise the kind of problem decides: for a
	// file that is missing, cannot be opened, is empty or is no replay, the index holds nothing
	// from a replay. Other damage leaves a partial index, shown if the file was opened.
	bool ShowsIndex(const FInspection& Inspection)
	{
		if (Inspection.bIndexValid)
		{
			return true;
		}
		for (const FReplayProblem& Problem : Inspection.Problems)
		{
			if (Problem.Kind == "NotAReplay" || Problem.Kind == "EmptyFile" || Problem.Kind == "NoSuchFile" || Problem.Kind == "CannotOpen")
			{
				return false;
			}
		}
		return Inspection.bOpened;
	}

	// Chooses the sentence by Protection.Kind. Any value other than the three tested falls through
	// to "not encrypted", so a new kind of encryption needs its own branch here.
	std::string ProtectionText(const FInspection& Inspection)
	{
		const FReplayProtection& Protection = Inspection.Protection;
		if (Protection.Kind == "key-in-file")
		{
			return "sealed against damage, not kept secret: its key is in the file, so whoever holds the file can read and re-seal it";
		}
		if (Protection.Kind == "master-key")
		{
			// A live file is handled first because its key id is not written yet; the sentence
			// below would name an empty id.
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

	// "ok" follows bIndexValid, not ShowsIndex, so a damaged file can have "ok" false and still
	// carry index fields.
	FJson InspectionToJson(const FInspection& Inspection)
	{
		FJson Document = FJson::object();
		Document["ok"] = Inspection.bIndexValid;
		Document["path"] = Inspection.Path;
		Document["file_size_bytes"] = SizeOrNull(Inspection.FileSize);
		if (ShowsIndex(Inspection))
		{
			// Merges the index fields into the top level instead of nesting them. When the index
			// is not shown these keys are absent, not null, so a reader has to test for them.
			Document.update(IndexToJson(Inspection));
		}
		Document["problems"] = ProblemsToJson(Inspection.Problems);
		Document["warnings"] = ProblemsToJson(Inspection.Warnings);
		return Document;
	}

	// Prints the index without asking ShowsIndex, and leaves out Inspection.Problems; a caller
	// handling a damaged file has to take care of both.
	std::string InspectionToText(const FInspection& Inspection, bool bNotes)
	{
		const FLocalFileReplayInfo& Index = Inspection.Index;
		std::string Out = HeadToText(Inspection) + ChunkTable(Index) + DataChunkTable(Index) + CheckpointTable(Index) + EventTable(Index);
		if (bNotes && !Inspection.Warnings.empty())
		{
			for (const FReplayProblem& Warning : Inspection.Warnings)
			{
				// Each note brings its newline in front, and one more closes the block: two notes
				// give a blank line, two lines and a proper line end.
				Out += "\nNote: " + ProblemText(Warning);
			}
			Out += "\n";
		}
		return Out;
	}

	// Judges by the report's own bStrict, as both renderings do, so the count agrees with the
	// verdict shown for each file. A report without files counts 0 and is therefore "ok" in the
	// JSON.
	int32_t FVerifyReport::CountBad() const
	{
		return static_cast<int32_t>(std::count_if(Files.begin(), Files.end(), [this](const FInspection& File) { return !File.IsGood(bStrict); }));
	}

	FJson VerifyReportToJson(const FVerifyReport& Report)
	{
		FJson Document = MakeJsonDocument("verify");
		Document["ok"] = Report.CountBad() == 0;
		Document["strict"] = Report.bStrict;
		FJson List = FJson::array();
		// Files and Decoded are matched by position, so Decoded needs an entry for every file,
		// even when nothing was decoded; a shorter list would be read past its end.
		for (size_t i = 0; i < Report.Files.size(); ++i)
		{
			const FInspection& Result = Report.Files[i];
			FJson Entry = FJson::object();
			Entry["path"] = Result.Path;
			Entry["ok"] = Result.IsGood(Report.bStrict);
			Entry["size_bytes"] = SizeOrNull(Result.FileSize);
			// The number of chunks is given only for a fully valid index. A partial one would
			// yield a count that looks complete, so null is written.
			Entry["chunks"] = Result.bIndexValid ? FJson(Result.Index.Chunks.Num()) : FJson(nullptr);
			Entry["bytes_read"] = Result.BytesRead;
			Entry["payloads_decoded"] = Report.Decoded[i].Payloads;
			Entry["problems"] = ProblemsToJson(Result.Problems);
			Entry["warnings"] = ProblemsToJson(Result.Warnings);
			List.push_back(std::move(Entry));
		}
		Document["files"] = std::move(List);
		return Document;
	}

	std::string VerifyReportToText(const FVerifyReport& Report, bool bQuiet)
	{
		std::string Out;
		for (const FInspection& Result : Report.Files)
		{
			// Only a good file is skipped, and only when quiet. If all files are good, quiet
			// output is an empty string.
			if (!(Result.IsGood(Report.bStrict) && bQuiet))
			{
				Out += VerifiedFileText(Result, Report.bStrict, bQuiet);
			}
		}
		return Out;
	}

	// Meant for a file that has already failed: the code is set to Failure without checking. With
	// neither problems nor findings the message would stay empty.
	FToolError DamageError(const FInspection& Inspection)
	{
		FToolError Error;
		Error.Code = EExitCode::Failure;
		if (Inspection.Problems.empty())
		{
			// Only verify --strict fails a file the module reads: for its findings.
			for (const FReplayProblem& Warning : Inspection.Warnings)
			{
				// The first finding becomes the message, with the path in front, and later ones
				// become reasons. Of three warnings where the last two are findings, the second is
				// the message, the third the only reason, and the first is passed over.
				if (Warning.bFinding)
				{
					(Error.Message.empty() ? Error.Message : Error.Reasons.emplace_back()) = (Error.Message.empty() ? Inspection.Path + " has findings (--strict): " : std::string()) +
						ProblemText(Warning);
				}
			}
			return Error;
		}
		const FReplayProblem& First = Inspection.Problems.front();
		// "is damaged" is said only of a file that could be opened. For one that could not, the
		// path and the problem stand alone, since nothing is known of its contents.
		Error.Message = Inspection.Path + (Inspection.bOpened ? " is damaged: " : ": ") + ProblemText(First);
		for (size_t i = 1; i < Inspection.Problems.size(); ++i)
		{
			Error.Reasons.push_back(ProblemText(Inspection.Problems[i]));
		}
		return Error;
	}

	FJson ListReportToJson(const FListReport& Report)
	{
		FJson Document = MakeJsonDocument("list");
		Document["demo_dir"] = Report.DemoDir;
		Document["filter"] = {{"network_version", Report.NetworkVersion}, {"changelist", Report.Changelist}};
		Document["sort"] = Report.Sort;
		Document["reverse"] = Report.bReverse;
		// Zero stands for no limit inside the report. It is written as null so that a reader does
		// not take it for a limit of no replays.
		Document["limit"] = Report.Limit == 0 ? FJson(nullptr) : FJson(Report.Limit);
		FJson Replays = FJson::array();
		for (const FListEntry& Entry : Report.Replays)
		{
			Replays.push_back(StreamToJson(Entry));
		}
		Document["replays"] = std::move(Replays);
		FJson Skipped = FJson::array();
		for (const FUnreadableFile& File : Report.Unreadable)
		{
			// The two strings are joined as they are, so DemoDir has to end with its own separator
			// for this to be a usable path.
			Skipped.push_back({{"file", Report.DemoDir + File.File}, {"recoverable", File.bRecoverable}});
		}
		Document["unreadable"] = std::move(Skipped);
		return Document;
	}

	std::string ListReportToText(const FListReport& Report, bool bQuiet)
	{
		// Quiet is handled before the empty case, so a folder without replays gives no output at
		// all, and a script reading names line by line never meets the sentence below.
		if (bQuiet)
		{
			std::string Names;
			for (const FListEntry& Entry : Report.Replays)
			{
				Names += EscapeForTerminal(Entry.Info.Name.ToUtf8()) + "\n";
			}
			return Names;
		}
		if (Report.Replays.empty())
		{
			// A version or changelist of 0 means that filter is off. If either is set, the
			// sentence says so, because the folder may hold replays that the filter hid.
			return "No replays in " + Report.DemoDir + ((Report.NetworkVersion != 0 || Report.Changelist != 0) ? " that match the version filter." : ".") + "\n";
		}
		return ListTableText(Report);
	}

	std::string UnreadableWarning(const FListReport& Report)
	{
		if (Report.Unreadable.empty())
		{
			return std::string();
		}
		std::string Names;
		std::string Salvageable;
		for (const FUnreadableFile& File : Report.Unreadable)
		{
			Names += (Names.empty() ? "" : ", ") + File.File;
			// Recoverable files are gathered a second time, separated by spaces for the command
			// line. For a.replay and b.replay with only the second recoverable, Names is
			// "a.replay, b.replay" and Salvageable is " b.replay".
			Salvageable += File.bRecoverable ? " " + File.File : std::string();
		}
		const size_t Count = Report.Unreadable.size();
		// Recover is suggested only if it can keep something of at least one file, and then only
		// those files are named in the command; verify is suggested either way.
		const std::string Advice = Salvageable.empty() ? std::string(" (run 'localreplay verify FILE' to see why; recover can keep nothing of ") + (Count == 1 ? "it" : "them") + ")"
													 : " (run 'localreplay verify FILE' to see why; salvage what can be kept with: localreplay recover" + Salvageable + ")";
		return CountOf(static_cast<int64_t>(Count), "file") + " in " + Report.DemoDir + " cannot be read and " + (Count == 1 ? "is" : "are") + " not listed: " + Names + Advice;
	}
}
