/*
 * Turns the reader's index of a replay into a timeline for drawing, then works out ticks, pixel
 * columns and the picture's layout from it. BuildTimeline runs a fixed chain of steps over one
 * FTimeline: the head facts, the stopping point, the timed chunks, the untimed chunks, the axis
 * with its gaps and overlaps, and last the notes. FPlacement carries what the placing steps share,
 * namely the growing axis end and the time noted for each chunk, so the timed records have to be
 * placed before the untimed ones. MakeTicks, MergeColumns and LayoutTimeline work on plain values
 * or a finished timeline and change nothing in it.
 */
#include "timeline/Timeline.h"

#include "LocalFileReplayInfo.h"
#include "LocalFileReplayNames.h"
#include "output/ToolUnits.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace LocalReplayTool
{
	namespace
	{
		// Relies on the enum's values growing with the format, so a feature counts as stored from
		// the version that names it onwards.
		bool HasVersion(uint32_t Version, ELocalFileFormatVersion Wanted)
		{
			return Version >= static_cast<uint32_t>(Wanted);
		}

		// Folds ASCII letters alone and leaves the other bytes of UTF-8 text as they are, so two
		// groups that differ in the case of an accented letter keep separate lanes.
		std::string FoldCase(const std::string& Text)
		{
			std::string Out = Text;
			for (char& C : Out)
			{
				if (C >= 'A' && C <= 'Z')
				{
					C = static_cast<char>(C - 'A' + 'a');
				}
			}
			return Out;
		}

		std::string StemOf(const std::string& Path)
		{
			const size_t Slash = Path.find_last_of('/');
			std::string Name = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
			const std::string Extension = LocalFileReplayNames::GetReplayExtension().ToUtf8();
			// The strict size test keeps a name that consists of nothing but the extension, so the
			// stem does not become empty. The comparison is case-sensitive: an extension in other
			// letter case stays in the name.
			if (Name.size() > Extension.size() && Name.compare(Name.size() - Extension.size(), Extension.size(), Extension) == 0)
			{
				Name.resize(Name.size() - Extension.size());
			}
			return Name;
		}

		// Gives -1, the same value as an unset Offset, for a record whose chunk index lies outside
		// the chunk list.
		int64_t ChunkOffset(const FLocalFileReplayInfo& Index, int32_t ChunkIndex)
		{
			return ChunkIndex >= 0 && ChunkIndex < Index.Chunks.Num() ? Index.Chunks[ChunkIndex].StartOffset : -1;
		}

		// Serves checkpoints and events alike, since the index keeps both in the same record type.
		FTimelineMark MakeMark(const FLocalFileEventRecord& Event, const FLocalFileReplayInfo& Index)
		{
			FTimelineMark Mark;
			Mark.ChunkIndex = Event.ChunkIndex;
			Mark.Offset = ChunkOffset(Index, Event.ChunkIndex);
			Mark.Id = Event.Id.ToUtf8();
			Mark.Group = Event.Group.ToUtf8();
			Mark.Metadata = Event.Metadata.ToUtf8();
			Mark.Time1Ms = Event.Time1;
			Mark.Time2Ms = Event.Time2;
			Mark.StoredBytes = Event.DiskSize;
			return Mark;
		}

		// Ranges of [0, End) that no bar covers, and ranges covered by more than one bar. Bars that
		// only touch at an end point neither leave a gap nor overlap.
		void FindGapsAndOverlaps(FTimeline& Timeline)
		{
			std::vector<FTimelineRange> Ranges;
			Ranges.reserve(Timeline.Data.size());
			for (const FTimelineBar& Bar : Timeline.Data)
			{
				// Empty and reversed bars cover no time. Left in, they could report overlaps of no
				// length or disturb the sweep below.
				if (Bar.StartMs < Bar.EndMs)
				{
					Ranges.push_back({Bar.StartMs, Bar.EndMs});
				}
			}
			// A recording's ranges come in time order; only a damaged or odd file needs the sort.
			const auto Earlier = [](const FTimelineRange& A, const FTimelineRange& B) { return A.StartMs != B.StartMs ? A.StartMs < B.StartMs : A.EndMs < B.EndMs; };
			if (!std::is_sorted(Ranges.begin(), Ranges.end(), Earlier))
			{
				std::sort(Ranges.begin(), Ranges.end(), Earlier);
			}
			// Reached is the furthest end seen so far. With bars 0-10, 5-20 and 30-40 the second
			// starts before 10 and gives the overlap 5-10, then the third starts after 20 and
			// gives the gap 20-30. Comparing with the furthest end, not with the previous bar's,
			// keeps a short bar inside a long one from producing a false gap.
			uint32_t Reached = 0;
			for (const FTimelineRange& Range : Ranges)
			{
				if (Range.StartMs > Reached)
				{
					Timeline.Gaps.push_back({Reached, Range.StartMs});
				}
				else if (Range.StartMs < Reached)
				{
					const uint32_t End = std::min(Reached, Range.EndMs);
					// Starts are sorted, so an overlap that begins within or at the end of the
					// last one extends it instead of adding another. Bars 0-10, 2-6 and 4-8 give
					// 2-6 first, then 2-8: a stretch covered three times is still one range.
					if (!Timeline.Overlaps.empty() && Timeline.Overlaps.back().EndMs >= Range.StartMs)
					{
						Timeline.Overlaps.back().EndMs = std::max(Timeline.Overlaps.back().EndMs, End);
					}
					else
					{
						Timeline.Overlaps.push_back({Range.StartMs, End});
					}
				}
				Reached = std::max(Reached, Range.EndMs);
			}
			// A live recording has simply not got further; a complete one should reach its length.
			if (!Timeline.bLive && !Timeline.Stop.bStopped && !Ranges.empty() && Reached < Timeline.LengthMs)
			{
				// The tail counts as a gap only when some bar covers time: a complete file with no
				// such bar reports none, whatever its length.
				Timeline.Gaps.push_back({Reached, Timeline.LengthMs});
			}
		}
	}

	std::string FTimeline::State() const
	{
		// Damage wins over the live flag, so a live file whose index was refused reads "damaged".
		if (Stop.bStopped)
		{
			return "damaged";
		}
		return bLive ? "live" : "complete";
	}

	namespace
	{
		void TakeHead(const FInspection& Inspection, FTimeline& Timeline)
		{
			const FLocalFileReplayInfo& Index = Inspection.Index;
			const uint32_t FormatVersion = Inspection.Serialization.GetFormatVersion();
			Timeline.Path = Inspection.Path;
			Timeline.Name = StemOf(Inspection.Path);
			Timeline.FriendlyName = Index.FriendlyName.ToUtf8();
			Timeline.FileSize = Inspection.FileSize;
			Timeline.FormatVersion = FormatVersion;
			Timeline.VersionWord = Inspection.Serialization.FileVersion;
			Timeline.LengthMs = Index.LengthInMS;
			Timeline.bLive = Index.bIsLive;
			Timeline.bCompressed = Index.bCompressed;
			Timeline.bEncrypted = Index.bEncrypted;
			Timeline.TimestampTicks = Index.Timestamp.GetTicks();
			Timeline.StreamBytes = Index.TotalStreamSize;
			Timeline.NumChunks = static_cast<size_t>(Index.Chunks.Num());
			// These flags come from the version alone. They say whether the format has room for
			// the value, not whether this file's value is filled in.
			Timeline.bFriendlyNameStored = HasVersion(FormatVersion, ELocalFileFormatVersion::PaddedFriendlyName);
			Timeline.bTimestampStored = HasVersion(FormatVersion, ELocalFileFormatVersion::RecordingTimestamp);
			Timeline.bDataTimesStored = HasVersion(FormatVersion, ELocalFileFormatVersion::DataChunkTimes);
			Timeline.HeaderChunkIndex = Index.HeaderChunkIndex;
		}

		// Where the reader stopped: its refusal names the chunk. It adds a record before it checks
		// it, so that chunk's record is shown as the stopping point rather than as data, and the
		// chunks after it were never read. A refusal of the index as a whole (overlapping ranges,
		// a repeated checkpoint id, no header) comes after every chunk was read: all are drawn,
		// and the chunk it names is marked.
		void FindStop(const FInspection& Inspection, FTimelineStop& Stop)
		{
			if (Inspection.bIndexValid)
			{
				return;
			}
			const FLocalFileReplayInfo& Index = Inspection.Index;
			// Set before the problems are looked at, so a refused index without a listed problem
			// still counts as stopped, with no reason or chunk.
			Stop.bStopped = true;
			if (!Inspection.Problems.empty())
			{
				const FReplayProblem& Refusal = Inspection.Problems.front();
				Stop.Offset = Refusal.Offset;
				Stop.Reason = Refusal.Reason;
				Stop.Kind = Refusal.Kind;
				// A chunk index outside the list leaves Stop.ChunkIndex at -1, which later steps
				// treat as a problem of the whole file.
				if (Refusal.ChunkIndex >= 0 && Refusal.ChunkIndex < Index.Chunks.Num())
				{
					Stop.ChunkIndex = Refusal.ChunkIndex;
					Stop.ChunkKind = ChunkKindName(Index.Chunks[Refusal.ChunkIndex].Type);
				}
				// Matched by the reader's spelling of the kind. A whole-index refusal missing from
				// this list would be taken for a stop at its chunk, and that chunk would be left
				// out of the drawing.
				Stop.bReadPast = Refusal.Kind == "OverlappingDataChunks" || Refusal.Kind == "DuplicateCheckpointId" || Refusal.Kind == "MissingHeader";
			}
			auto TakeTimes = [&](int32_t ChunkIndex, uint32_t Time1, uint32_t Time2)
			{
				// The first test keeps a record without a chunk (-1) from matching a stop without
				// one.
				if (ChunkIndex >= 0 && ChunkIndex == Stop.ChunkIndex)
				{
					Stop.bChunkHasTime = true;
					Stop.StartMs = Time1;
					Stop.EndMs = Time2;
				}
			};
			for (const FLocalFileDataChunkRecord& Data : Index.DataChunks)
			{
				TakeTimes(Data.ChunkIndex, Data.Time1, Data.Time2);
			}
			for (const FLocalFileEventRecord& Event : Index.Checkpoints)
			{
				TakeTimes(Event.ChunkIndex, Event.Time1, Event.Time2);
			}
			for (const FLocalFileEventRecord& Event : Index.Events)
			{
				TakeTimes(Event.ChunkIndex, Event.Time1, Event.Time2);
			}
		}

		// The timed records placed along the axis: the axis's end so far, and the game time each
		// chunk brings the recording to (for placing the chunks without a time of their own).
		struct FPlacement
		{
			const FLocalFileReplayInfo& Index;
			// Refers to the timeline's own Stop, so FindStop has to fill it before any record is
			// placed. The fields IsStopChunk reads do not change after that.
			const FTimelineStop& Stop;
			uint32_t AxisEnd = 0;
			// Game time per chunk, -1 where none was noted. The wider signed type keeps -1 apart
			// from every 32-bit time, 0 included.
			std::vector<int64_t> ChunkTime;

			FPlacement(const FLocalFileReplayInfo& InIndex, const FTimelineStop& InStop)
				: Index(InIndex), Stop(InStop), AxisEnd(InIndex.LengthInMS), ChunkTime(static_cast<size_t>(InIndex.Chunks.Num()), -1)
			{
			}

			// The record of the chunk the reader stopped at is not drawn as what it claims to be.
			bool IsStopChunk(int32_t ChunkIndex) const { return Stop.bStopped && !Stop.bReadPast && ChunkIndex >= 0 && ChunkIndex == Stop.ChunkIndex; }

			void NoteTime(int32_t ChunkIndex, uint32_t Ms)
			{
				if (ChunkIndex >= 0 && static_cast<size_t>(ChunkIndex) < ChunkTime.size())
				{
					ChunkTime[static_cast<size_t>(ChunkIndex)] = Ms;
				}
			}
		};

		void PlaceData(FPlacement& Placement, FTimeline& Timeline)
		{
			const FLocalFileReplayInfo& Index = Placement.Index;
			Timeline.Data.reserve(static_cast<size_t>(Index.DataChunks.Num()));
			for (int32 i = 0; i < Index.DataChunks.Num(); ++i)
			{
				const FLocalFileDataChunkRecord& Data = Index.DataChunks[i];
				if (Placement.IsStopChunk(Data.ChunkIndex))
				{
					continue;
				}
				FTimelineBar Bar;
				// The position in the index, not in Timeline.Data: the two differ after a stopping
				// chunk has been skipped.
				Bar.DataIndex = i;
				Bar.ChunkIndex = Data.ChunkIndex;
				Bar.Offset = ChunkOffset(Index, Data.ChunkIndex);
				Bar.StartMs = Data.Time1;
				Bar.EndMs = Data.Time2;
				Bar.StoredBytes = Data.DiskSize;
				Bar.DecodedBytes = Data.MemorySize;
				// An empty range would divide by zero and a reversed one would wrap in the
				// unsigned subtraction, so both keep a rate of 0. As an example, 150000 stored
				// bytes over 5000 ms give 30000 bytes per second.
				if (Data.Time2 > Data.Time1)
				{
					Bar.BytesPerSecond = static_cast<double>(Data.DiskSize) * 1000.0 / static_cast<double>(Data.Time2 - Data.Time1);
				}
				Timeline.MaxBytesPerSecond = std::max(Timeline.MaxBytesPerSecond, Bar.BytesPerSecond);
				// Both times are taken because a reversed range has its later time in Time1.
				Placement.AxisEnd = std::max({Placement.AxisEnd, Data.Time1, Data.Time2});
				Placement.NoteTime(Data.ChunkIndex, std::max(Data.Time1, Data.Time2));
				Timeline.Data.push_back(Bar);
			}
		}

		// Checkpoints on their row, events on one lane per group (groups that differ only in case
		// share one), lanes in the order of their groups.
		void PlaceMarks(FPlacement& Placement, FTimeline& Timeline)
		{
			const FLocalFileReplayInfo& Index = Placement.Index;
			for (const FLocalFileEventRecord& Checkpoint : Index.Checkpoints)
			{
				if (Placement.IsStopChunk(Checkpoint.ChunkIndex))
				{
					continue;
				}
				Timeline.Checkpoints.push_back(MakeMark(Checkpoint, Index));
				Placement.AxisEnd = std::max({Placement.AxisEnd, Checkpoint.Time1, Checkpoint.Time2});
				Placement.NoteTime(Checkpoint.ChunkIndex, Checkpoint.Time1);
			}
			// Maps a folded group name to its position in Lanes. The positions hold until the sort
			// at the end of this method, after which the map is no longer used.
			std::map<std::string, size_t> LaneOf;
			for (const FLocalFileEventRecord& Event : Index.Events)
			{
				if (Placement.IsStopChunk(Event.ChunkIndex))
				{
					continue;
				}
				const std::string Group = Event.Group.ToUtf8();
				const std::string Key = FoldCase(Group);
				auto Found = LaneOf.find(Key);
				if (Found == LaneOf.end())
				{
					Found = LaneOf.emplace(Key, Timeline.Lanes.size()).first;
					// The lane keeps the spelling of its first event: "Kills" followed by "kills"
					// gives one lane labelled "Kills".
					Timeline.Lanes.push_back({Group, {}});
				}
				Timeline.Lanes[Found->second].Events.push_back(MakeMark(Event, Index));
				Placement.AxisEnd = std::max({Placement.AxisEnd, Event.Time1, Event.Time2});
				Placement.NoteTime(Event.ChunkIndex, Event.Time1);
			}
			// No two lanes share a folded name, so the order is fully determined although
			// std::sort is not stable.
			std::sort(Timeline.Lanes.begin(), Timeline.Lanes.end(), [](const FTimelineLane& A, const FTimelineLane& B) { return FoldCase(A.Group) < FoldCase(B.Group); });
		}

		// The chunks without a time of their own (header, cleared, unknown kinds), each where the
		// recording had got to when it was written; the stop's time when its chunk has none.
		void PlaceUntimedChunks(const FPlacement& Placement, FTimeline& Timeline)
		{
			const FLocalFileReplayInfo& Index = Placement.Index;
			FTimelineStop& Stop = Timeline.Stop;
			// Walks the chunks in file order with the latest time seen so far. For a header, data
			// 0-5000, a cleared chunk and data 5000-10000, the header is placed at 0 and the
			// cleared chunk at 5000.
			uint32_t Reached = 0;
			for (int32 i = 0; i < Index.Chunks.Num(); ++i)
			{
				const FLocalFileChunkRecord& Chunk = Index.Chunks[i];
				// Comes before the chunk's own time is looked at, so the stop gets the time
				// reached by the chunks before it.
				if (Stop.bStopped && i == Stop.ChunkIndex && !Stop.bChunkHasTime)
				{
					Stop.StartMs = Stop.EndMs = Reached;
				}
				const int64_t Time = Placement.ChunkTime[static_cast<size_t>(i)];
				if (Time >= 0)
				{
					// The maximum keeps Reached from going back when an event or checkpoint is
					// stored after data of a later time.
					Reached = std::max(Reached, static_cast<uint32_t>(Time));
					continue;
				}
				// A stopping chunk is shown through Stop, not as a file mark. One that claims
				// times also arrives here, because the placing steps skipped it and noted no time;
				// its claim therefore does not move Reached.
				if (Placement.IsStopChunk(i))
				{
					continue;
				}
				const ELocalFileChunkKind Kind = Chunk.Type;
				if (Kind == ELocalFileChunkKind::Data || Kind == ELocalFileChunkKind::Checkpoint || Kind == ELocalFileChunkKind::Event)
				{
					// A timed chunk whose record the reader did not keep.
					continue;
				}
				FTimelineFileMark Mark;
				Mark.Kind = Kind == ELocalFileChunkKind::Header ? "header" : Kind == ELocalFileChunkKind::Cleared ? "cleared" : "unknown";
				// Keeps the raw value so that chunks of different unknown kinds can still be told
				// apart.
				Mark.KindValue = static_cast<uint32_t>(Kind);
				Mark.ChunkIndex = i;
				Mark.Offset = Chunk.StartOffset;
				Mark.Size = Chunk.Size;
				Mark.AfterMs = Reached;
				if (i == Index.HeaderChunkIndex)
				{
					Timeline.HeaderOffset = Chunk.StartOffset;
					Timeline.HeaderSize = Chunk.Size;
				}
				Timeline.FileMarks.push_back(Mark);
			}
			if (Stop.bStopped && Stop.ChunkIndex < 0)
			{
				// The problem concerns the file as a whole (no header chunk, say): it was read to the end.
				Stop.StartMs = Stop.EndMs = Reached;
			}
		}

		void FinishAxis(uint32_t AxisEnd, FTimeline& Timeline)
		{
			const FTimelineStop& Stop = Timeline.Stop;
			// A damaged chunk's times may be anything: they widen the axis only when they are close
			// to what the rest of the file covers.
			if (Stop.bStopped && Stop.bChunkHasTime && Stop.StartMs <= Stop.EndMs && Stop.EndMs - std::min(Stop.EndMs, AxisEnd) <= std::max<uint32_t>(AxisEnd, 60000))
			{
				// The allowed excess is the axis so far, or one minute if that is longer. With an
				// axis of 100000 ms a claimed end of 180000 widens it, while 5000000 does not and
				// is clamped when drawn. The std::min in the test makes the excess 0 for an end
				// inside the axis, where a plain subtraction would wrap.
				AxisEnd = std::max(AxisEnd, Stop.EndMs);
			}
			if (Timeline.bLive)
			{
				Timeline.bHasLiveEdge = true;
				Timeline.LiveEdgeMs = Timeline.LengthMs;
				for (const FTimelineBar& Bar : Timeline.Data)
				{
					// Data alone moves the live edge past the stored length; later checkpoints or
					// events widen the axis but not the edge.
					Timeline.LiveEdgeMs = std::max(Timeline.LiveEdgeMs, Bar.EndMs);
				}
			}
			// A length of at least 1 ms keeps the divisions by the axis in the drawing code valid,
			// even for a replay without any timed record.
			Timeline.AxisEndMs = std::max<uint32_t>(AxisEnd, 1);
			FindGapsAndOverlaps(Timeline);
		}

		// What the drawing says in words: what the file's version does not store, where reading
		// stopped, gaps and overlaps, the reader's findings, the live edge.
		void AddNotes(const FInspection& Inspection, FTimeline& Timeline)
		{
			// The reader's findings (and the tool's notes but the live flag, which the live edge shows).
			for (const FReplayProblem& Warning : Inspection.Warnings)
			{
				// Findings are collected before any note is written, because the notes further
				// down quote them.
				if (Warning.Kind != "Live")
				{
					Timeline.Findings.push_back({Warning.Kind, Warning.Offset, Warning.ChunkIndex, Warning.Reason});
				}
			}
			const FTimelineStop& Stop = Timeline.Stop;
			const std::string Version = std::to_string(Timeline.FormatVersion);
			if (!Timeline.bDataTimesStored)
			{
				Timeline.Notes.push_back("format version " + Version + " stores no data chunk times: each data chunk is drawn between the checkpoints around it, as the reader places it");
			}
			if (!Timeline.bFriendlyNameStored)
			{
				Timeline.Notes.push_back("format version " + Version + " stores no usable friendly name");
			}
			if (!Timeline.bTimestampStored)
			{
				Timeline.Notes.push_back("format version " + Version + " stores no recording time");
			}
			if (Timeline.bCompressed && !HasVersion(Timeline.FormatVersion, ELocalFileFormatVersion::EncryptionSupport))
			{
				Timeline.Notes.push_back("format version " + Version + " stores no decoded sizes of compressed data chunks");
			}
			if (Stop.bStopped)
			{
				// Built from the stop's chunk when there is one; a problem of the whole file gets
				// no chunk in its sentence.
				const std::string Where = Stop.ChunkIndex >= 0 ? " (chunk " + std::to_string(Stop.ChunkIndex) + ", " + Stop.ChunkKind + ")" : std::string();
				Timeline.Notes.push_back(std::string(Stop.bReadPast ? "the reader rejected the file" : "reading stopped") + (Stop.Offset >= 0 ? " at offset " + std::to_string(Stop.Offset) : std::string()) + ": " +
					Stop.Reason + Where + (Stop.bReadPast ? "; every chunk is drawn" : "; what was read before it is drawn"));
			}
			if (!Timeline.Gaps.empty())
			{
				uint64_t Total = 0;
				for (const FTimelineRange& Gap : Timeline.Gaps)
				{
					// Gaps do not overlap each other, so their plain sum is the time left
					// uncovered.
					Total += Gap.EndMs - Gap.StartMs;
				}
				Timeline.Notes.push_back(std::to_string(Timeline.Gaps.size()) + (Timeline.Gaps.size() == 1 ? " gap" : " gaps") + " in the data, " + FormatReplayTime(Total) + " in all");
			}
			if (!Timeline.Overlaps.empty())
			{
				Timeline.Notes.push_back(std::to_string(Timeline.Overlaps.size()) + (Timeline.Overlaps.size() == 1 ? " time range" : " time ranges") + " covered by more than one data chunk");
			}
			// Limits the sentences, not the data: with 11 findings, 8 are quoted and one line says
			// 3 more, while Timeline.Findings holds all 11.
			constexpr size_t MaxFindingNotes = 8;
			for (size_t i = 0; i < Timeline.Findings.size() && i < MaxFindingNotes; ++i)
			{
				const FTimelineFinding& Finding = Timeline.Findings[i];
				Timeline.Notes.push_back((Finding.Offset >= 0 ? "at offset " + std::to_string(Finding.Offset) + ": " : std::string()) + Finding.Reason);
			}
			if (Timeline.Findings.size() > MaxFindingNotes)
			{
				Timeline.Notes.push_back("and " + std::to_string(Timeline.Findings.size() - MaxFindingNotes) + " more findings of the reader");
			}
			if (Timeline.bHasLiveEdge)
			{
				Timeline.Notes.push_back("being recorded (or never finished): the live edge is at " + FormatReplayTime(Timeline.LiveEdgeMs));
			}
		}
	}

	FTimeline BuildTimeline(const FInspection& Inspection)
	{
		FTimeline Timeline;
		TakeHead(Inspection, Timeline);
		FindStop(Inspection, Timeline.Stop);
		// Needs the stop already found, and starts the axis at the index's stored length; the
		// records can then only lengthen it.
		FPlacement Placement(Inspection.Index, Timeline.Stop);
		PlaceData(Placement, Timeline);
		PlaceMarks(Placement, Timeline);
		// Needs the times noted by both steps above. Run earlier, it would find no chunk with a
		// time and put every untimed one at 0.
		PlaceUntimedChunks(Placement, Timeline);
		FinishAxis(Placement.AxisEnd, Timeline);
		// Comes last because it puts the gaps, overlaps and live edge found by FinishAxis into
		// words.
		AddNotes(Inspection, Timeline);
		return Timeline;
	}

	std::vector<FTimelineTick> MakeTicks(uint32_t AxisEndMs, double Width, double MinSpacing)
	{
		static const uint32_t Steps[] = {100, 200, 500, 1000, 2000, 5000, 10000, 15000, 30000, 60000, 120000, 300000, 600000, 900000, 1800000, 3600000, 7200000, 18000000, 36000000, 86400000};
		const double End = std::max<double>(AxisEndMs, 1.0);
		// The largest step, one day, stands when no candidate leaves enough room between labels.
		uint32_t Step = Steps[std::size(Steps) - 1];
		for (uint32_t Candidate : Steps)
		{
			// The left side is the distance between two ticks. For 600000 ms over a width of 1000
			// with a spacing of 70, a step of 30000 gives 50 and is too tight, while 60000 gives
			// 100 and is taken: 11 ticks from 0:00 to 10:00.
			if (Width * Candidate / End >= MinSpacing)
			{
				Step = Candidate;
				break;
			}
		}
		std::vector<FTimelineTick> Ticks;
		// The 64-bit counter matters near the top of the 32-bit range, where a 32-bit one would
		// wrap past AxisEndMs and the loop would not end.
		for (uint64_t Ms = 0; Ms <= AxisEndMs; Ms += Step)
		{
			const uint64_t Seconds = Ms / 1000;
			char Buffer[48];
			// Decided per tick, so one axis can go from "59:00" to "1:00:00".
			if (Seconds >= 3600)
			{
				std::snprintf(Buffer, sizeof(Buffer), "%llu:%02llu:%02llu", static_cast<unsigned long long>(Seconds / 3600), static_cast<unsigned long long>(Seconds / 60 % 60),
					static_cast<unsigned long long>(Seconds % 60));
			}
			else
			{
				std::snprintf(Buffer, sizeof(Buffer), "%llu:%02llu", static_cast<unsigned long long>(Seconds / 60), static_cast<unsigned long long>(Seconds % 60));
			}
			std::string Label = Buffer;
			// Steps below a second are multiples of 100 ms, so one decimal is exact: 1400 ms
			// becomes "0:01.4".
			if (Step < 1000)
			{
				std::snprintf(Buffer, sizeof(Buffer), ".%01llu", static_cast<unsigned long long>(Ms % 1000 / 100));
				Label += Buffer;
			}
			Ticks.push_back({static_cast<uint32_t>(Ms), Label});
		}
		return Ticks;
	}

	std::vector<FTimelineColumn> MergeColumns(const FTimeline& Timeline, int32_t Columns)
	{
		// At least one column, whatever was asked for, so the slice length and the last column
		// number below are valid.
		std::vector<FTimelineColumn> Out(static_cast<size_t>(std::max(Columns, 1)));
		const double SliceMs = static_cast<double>(Timeline.AxisEndMs) / static_cast<double>(Out.size());
		const double Last = static_cast<double>(Out.size()) - 1.0;
		for (size_t BarNumber = 0; BarNumber < Timeline.Data.size(); ++BarNumber)
		{
			const FTimelineBar& Bar = Timeline.Data[BarNumber];
			// A reversed range has no stretch to spread its bytes over, so such a bar is missing
			// from the columns although it stays in Timeline.Data.
			if (Bar.StartMs > Bar.EndMs)
			{
				continue;
			}
			// Positions are measured in columns from here on. With an axis of 10000 ms and 5
			// columns, a bar of 1000-5000 ms and 800 bytes runs from 0.5 to 2.5: it covers 0.5, 1
			// and 0.5 of columns 0 to 2 and gives them 200, 400 and 200 bytes.
			const double Start = Bar.StartMs / SliceMs;
			const double End = Bar.EndMs / SliceMs;
			// The clamp puts an empty bar at the very end of the axis into the last column instead
			// of one past it. For the last column touched, ceil minus one keeps a bar that ends
			// exactly on a boundary out of the next column: an end of 2.0 stops at column 1.
			const size_t First = static_cast<size_t>(std::clamp(std::floor(Start), 0.0, Last));
			// An empty range still counts where it stands, with no time covered.
			const size_t LastColumn = static_cast<size_t>(std::clamp(End > Start ? std::ceil(End) - 1.0 : std::floor(Start), 0.0, Last));
			for (size_t Column = First; Column <= LastColumn; ++Column)
			{
				FTimelineColumn& Slice = Out[Column];
				const double Part = End > Start ? std::max(0.0, std::min(End, Column + 1.0) - std::max(Start, static_cast<double>(Column))) : 0.0;
				Slice.Covered += Part;
				// The bar's bytes are shared out by time. An empty bar has no time to share by and
				// gives all its bytes to its one column.
				Slice.StoredBytes += End > Start ? static_cast<double>(Bar.StoredBytes) * Part / (End - Start) : static_cast<double>(Bar.StoredBytes);
				// Bars are visited in list order, so FirstBar and LastBar are the lowest and
				// highest positions in Timeline.Data that touch the slice. When bars are out of
				// time order, some between the two may lie elsewhere.
				if (Slice.FirstBar < 0)
				{
					Slice.FirstBar = static_cast<int32_t>(BarNumber);
				}
				Slice.LastBar = static_cast<int32_t>(BarNumber);
				++Slice.NumBars;
			}
		}
		for (FTimelineColumn& Slice : Out)
		{
			// Overlapping bars can cover a slice more than once.
			Slice.Covered = std::min(Slice.Covered, 1.0);
		}
		return Out;
	}

	double FTimelineLayout::X(uint32_t Ms, uint32_t AxisEndMs) const
	{
		// Times past the axis are drawn at its right edge, which matters for a damaged chunk whose
		// claimed end did not widen the axis. At a layout width of 1200 the plot starts at 140 and
		// is 1036 wide, so the middle of the axis falls at 658.
		return PlotLeft + static_cast<double>(PlotWidth) * static_cast<double>(std::min(Ms, AxisEndMs)) / static_cast<double>(std::max<uint32_t>(AxisEndMs, 1));
	}

	FTimelineLayout LayoutTimeline(const FTimeline& Timeline, int32_t Width)
	{
		FTimelineLayout Layout;
		// The floor leaves the plot at least 156 pixels after the left margin of 140 and the right
		// one of 24.
		Layout.Width = std::max(Width, 320);
		Layout.PlotLeft = 140;
		Layout.PlotWidth = Layout.Width - Layout.PlotLeft - 24;
		int32_t Y = 64;
		// Stacks the lanes downwards: each box starts at Y, and Y then moves past it and a 6 pixel
		// space, so the order of the calls is the order on the picture.
		auto Add = [&](const std::string& Name, const std::string& Label, int32_t Height) {
			Layout.Lanes.push_back({Name, Label, Y, Height});
			Y += Height + 6;
		};
		Add("data", "data", 64);
		// The data lane ends at 128 and leaves Y at 134. The strip takes 130 to 138, and moving Y
		// on by 8 puts the checkpoints at 142, clear of it.
		Layout.ProblemTop = Y - 4;
		Layout.ProblemHeight = 8;
		Y += 8;
		Add("checkpoints", "checkpoints", 22);
		Add("file", "file chunks", 22);
		for (const FTimelineLane& Lane : Timeline.Lanes)
		{
			// The prefix keeps a group that is itself called "data" or "file" from sharing a name
			// with the fixed lanes.
			Add("events:" + Lane.Group, Lane.Group, 22);
		}
		Layout.AxisTop = Y;

		// The legend under the axis, wrapped to the width (text of 12 px is about 6.4 px a character).
		std::vector<std::pair<std::string, std::string>> Items = {{"data", "data, height and shade by stored bytes/s (up to " + FormatBytes(static_cast<int64_t>(std::llround(Timeline.MaxBytesPerSecond))) + "/s)"},
			{"gap", "gap"}, {"overlap", "overlap"}, {"checkpoint", "checkpoint"}, {"event", "event"}, {"header", "header"}, {"cleared", "cleared"}};
		if (Timeline.bHasLiveEdge)
		{
			Items.push_back({"live", "live edge"});
		}
		if (Timeline.Stop.bStopped)
		{
			Items.push_back({"stop", Timeline.Stop.bReadPast ? "where the reader rejected the file" : "reading stopped"});
		}
		int32_t X = 12;
		int32_t Row = Y + 34;
		for (const auto& [Kind, Label] : Items)
		{
			// The text's estimated width with 16 pixels on either side: a label 3 characters wide
			// takes 16 + 19 + 16 = 51.
			const int32_t ItemWidth = 16 + static_cast<int32_t>(6.4 * static_cast<double>(DisplayWidth(Label))) + 16;
			// The test on X keeps an item wider than a whole row on the row it starts, where
			// wrapping would just leave an empty row above it.
			if (X > 12 && X + ItemWidth > Layout.Width - 12)
			{
				X = 12;
				Row += 18;
			}
			Layout.Legend.push_back({Kind, Label, X, Row});
			X += ItemWidth;
		}
		// Measured from the last legend row, so a legend that wraps pushes the notes down and
		// makes the picture taller. The height counts Timeline.Notes, so the notes have to be
		// complete before the layout is made.
		Layout.NotesTop = Row + 32;
		// The header's line, then one line per note.
		Layout.Height = Layout.NotesTop + 16 * static_cast<int32_t>(Timeline.Notes.size() + 1);
		return Layout;
	}
}
