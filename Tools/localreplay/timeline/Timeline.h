// A replay along game time, for `localreplay timeline`: what the index says, arranged for drawing.
//
// BuildTimeline turns an inspection (the module's reader's index, and where it stopped on a
// damaged file) into a timeline: data chunks as bars over their time ranges with their stored
// bytes per second, the gaps and overlaps between them, checkpoints, one lane per event group,
// the chunks that have no time of their own (header, cleared, unknown kinds) placed where they
// were written, the live edge of a file still being recorded, and the place reading stopped.
// Nothing here reads the file or decides whether it is good: that is the reader's job.
//
// The renderers (TimelineRender.cpp) draw one timeline as SVG, a self-contained HTML page, text
// for a terminal, or JSON. The drawing is merged per pixel column (or character), so its size
// depends on the width, not on the number of chunks.
//
// Pure functions over plain values; any thread.
#pragma once

#include "replay/ReplayInspector.h"
#include "output/ToolOutput.h"

#include <cstdint>
#include <string>
#include <vector>

namespace LocalReplayTool
{
	struct FTimelineBar
	{
		// Position in the index's data chunk list.
		int32_t DataIndex = 0;
		int32_t ChunkIndex = -1;
		int64_t Offset = -1;
		uint32_t StartMs = 0;
		uint32_t EndMs = 0;
		int64_t StoredBytes = 0;
		int64_t DecodedBytes = 0;
		// Stored bytes over the range; 0 for an empty or reversed range.
		double BytesPerSecond = 0.0;
	};

	struct FTimelineMark
	{
		int32_t ChunkIndex = -1;
		int64_t Offset = -1;
		std::string Id;
		std::string Group;
		std::string Metadata;
		uint32_t Time1Ms = 0;
		uint32_t Time2Ms = 0;
		int64_t StoredBytes = 0;
	};

	struct FTimelineLane
	{
		// As first spelled in the file; groups that differ only in case share a lane.
		std::string Group;
		std::vector<FTimelineMark> Events;
	};

	struct FTimelineRange
	{
		uint32_t StartMs = 0;
		uint32_t EndMs = 0;
	};

	// A chunk with no time of its own, shown at the game time it was written: the end of the last
	// timed chunk before it in the file.
	struct FTimelineFileMark
	{
		// "header", "cleared" or "unknown".
		std::string Kind;
		uint32_t KindValue = 0;
		int32_t ChunkIndex = -1;
		int64_t Offset = -1;
		int64_t Size = 0;
		uint32_t AfterMs = 0;
	};

	// Where the reader gave up on a damaged file.
	struct FTimelineStop
	{
		bool bStopped = false;
		int64_t Offset = -1;
		std::string Reason;
		// The reader's name for the refusal ("ChunkSize", "OverlappingDataChunks", ...).
		std::string Kind;
		// The chunk the refusal concerns; -1 for the head or the whole file.
		int32_t ChunkIndex = -1;
		std::string ChunkKind;
		// The reader went on past that chunk: the problem concerns the index as a whole and the
		// chunk is drawn with the others.
		bool bReadPast = false;
		// The time range that chunk claims when it has one (data, checkpoint, event); otherwise the
		// game time reached before it.
		bool bChunkHasTime = false;
		uint32_t StartMs = 0;
		uint32_t EndMs = 0;
	};

	// Something the reader found that does not stop it (a torn tail of a live file, a reversed
	// range, a chunk of unknown kind).
	struct FTimelineFinding
	{
		std::string Kind;
		int64_t Offset = -1;
		int32_t ChunkIndex = -1;
		std::string Reason;
	};

	struct FTimeline
	{
		std::string Path;
		// The file's name without folder and extension.
		std::string Name;
		std::string FriendlyName;
		int64_t FileSize = 0;
		uint32_t FormatVersion = 0;
		uint32_t VersionWord = 0;
		uint32_t LengthMs = 0;
		bool bLive = false;
		bool bCompressed = false;
		bool bEncrypted = false;
		int64_t TimestampTicks = 0;
		int64_t StreamBytes = 0;
		size_t NumChunks = 0;
		// What older format versions do not store.
		bool bFriendlyNameStored = true;
		bool bTimestampStored = true;
		bool bDataTimesStored = true;

		int32_t HeaderChunkIndex = -1;
		int64_t HeaderOffset = -1;
		int64_t HeaderSize = 0;

		// Data chunks in file order.
		std::vector<FTimelineBar> Data;
		std::vector<FTimelineRange> Gaps;
		std::vector<FTimelineRange> Overlaps;
		std::vector<FTimelineMark> Checkpoints;
		// Sorted by group name, ignoring case.
		std::vector<FTimelineLane> Lanes;
		std::vector<FTimelineFileMark> FileMarks;
		FTimelineStop Stop;
		// The game time a live recording has reached (its length, or its last data if later).
		bool bHasLiveEdge = false;
		uint32_t LiveEdgeMs = 0;
		// Game time the axis covers: at least 1 ms.
		uint32_t AxisEndMs = 1;
		double MaxBytesPerSecond = 0.0;
		std::vector<FTimelineFinding> Findings;
		// Sentences for people: what the file does not store, what was left out, what was found.
		std::vector<std::string> Notes;

		// "complete", "live" or "damaged".
		std::string State() const;
	};

	// The inspection must have opened a replay file: an index valid, or one the reader stopped in
	// (Problems then says where).
	FTimeline BuildTimeline(const FInspection& Inspection);

	// A tick of the time axis.
	struct FTimelineTick
	{
		uint32_t Ms = 0;
		// "0:00", "2:30", "1:05:00".
		std::string Label;
	};

	// Ticks at a round step so that labels are at least MinSpacing apart over Width units.
	std::vector<FTimelineTick> MakeTicks(uint32_t AxisEndMs, double Width, double MinSpacing);

	// Data bars merged into Columns equal slices of the axis: the stored bytes falling into each
	// (a bar spread evenly over its range), the part of each slice covered by data, and the bars
	// that touch it.
	struct FTimelineColumn
	{
		double StoredBytes = 0.0;
		// 0..1 of the slice's time.
		double Covered = 0.0;
		int32_t NumBars = 0;
		int32_t FirstBar = -1;
		int32_t LastBar = -1;

		// Stored bytes per second of the covered time.
		double BytesPerSecond(double SliceMs) const { return Covered > 0.0 ? StoredBytes * 1000.0 / (Covered * SliceMs) : 0.0; }
	};
	std::vector<FTimelineColumn> MergeColumns(const FTimeline& Timeline, int32_t Columns);

	// Where the SVG puts things, in pixels; also reported in the JSON so that other tools can lay
	// marks over a rendered picture.
	struct FTimelineLayout
	{
		int32_t Width = 0;
		int32_t Height = 0;
		int32_t PlotLeft = 0;
		int32_t PlotWidth = 0;
		struct FLaneBox
		{
			// "data", "checkpoints", "file" or "events:<group>".
			std::string Name;
			std::string Label;
			int32_t Top = 0;
			int32_t Height = 0;
		};
		std::vector<FLaneBox> Lanes;
		// The strip under the data lane where gaps and overlaps are marked.
		int32_t ProblemTop = 0;
		int32_t ProblemHeight = 0;
		int32_t AxisTop = 0;
		// The legend's items in order, each with its row and x; then the notes.
		struct FLegendItem
		{
			std::string Kind;
			std::string Label;
			int32_t X = 0;
			int32_t Y = 0;
		};
		std::vector<FLegendItem> Legend;
		int32_t NotesTop = 0;

		double X(uint32_t Ms, uint32_t AxisEndMs) const;
	};
	FTimelineLayout LayoutTimeline(const FTimeline& Timeline, int32_t Width);

	enum class ETimelinePage
	{
		// Standalone SVG: namespace declared, titles on the marks.
		Svg,
		// The SVG inline in an HTML page with a legend and the facts; nothing loaded from outside.
		Html,
	};

	std::string RenderTimelineSvg(const FTimeline& Timeline, int32_t Width, ETimelinePage Page);
	// Lines of at most Width characters: title, axis, data, checkpoints, file chunks, one per
	// event group, problems, legend. bColor adds terminal colour to the marks.
	std::string RenderTimelineText(const FTimeline& Timeline, int32_t Width, bool bColor);
	inline constexpr int32_t DefaultTimelineWidth = 1200;

	enum class ETimelineFile
	{
		None,
		Svg,
		Html,
		// The SVG rendered by rsvg-convert (Debian package librsvg2-bin).
		Png,
	};
	// By the name's extension (any case): .svg, .html or .htm, .png; None for anything else.
	ETimelineFile TimelineFileKind(const std::string& Path);
	// Writes the picture Path's extension asks for; false with OutWhy when it cannot.
	bool WriteTimelineFile(const FTimeline& Timeline, const std::string& Path, int32_t Width, std::string& OutWhy);
	// "<folder>/<name>.timeline.html" beside "<folder>/<name>.replay".
	std::string TimelinePageFor(const std::string& ReplayPath);

	// The timeline as data, added to Document; Width sets the ticks and the layout it reports.
	void TimelineToJson(const FTimeline& Timeline, int32_t Width, FJson& Document);
}
