// The timeline drawn: SVG (standalone or inside an HTML page), text and JSON.
//
// Every drawing is merged per pixel column (text: per character): data bars become one rectangle
// per run of columns of equal height once there are more bars than half the columns, and marks
// that fall on the same column become one mark whose hover title lists them. That keeps a page of
// a 100,000-chunk replay small and quick to draw.

#include "timeline/Timeline.h"

#include "output/ToolUnits.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace LocalReplayTool
{
	namespace
	{
		// Colours. Pixel tests look for these exact values.
		constexpr const char* Background = "#ffffff";
		// This grey fills the box behind each lane, so wherever a lane has no data bar or mark
		// this colour shows through.
		constexpr const char* LaneBackground = "#f3f4f6";
		constexpr const char* CheckpointColour = "#1f4e9c";
		constexpr const char* GapColour = "#d62728";
		constexpr const char* OverlapColour = "#ff8c00";
		constexpr const char* StopColour = "#b00020";
		constexpr const char* LiveColour = "#e6007e";
		constexpr const char* HeaderColour = "#555555";
		// ClearedColour and UnknownColour are used as strokes on shapes with no fill, which keeps
		// those marks apart from the solid header square.
		constexpr const char* ClearedColour = "#a0a0a0";
		constexpr const char* UnknownColour = "#8d6e63";
		// Picked by the lane's position modulo the array's size. With eight entries, lane 0 and
		// lane 8 share the first colour, so more groups than colours still draw.
		constexpr const char* EventColours[] = {"#7b3fa0", "#00897b", "#c2185b", "#827717", "#0277bd", "#6d4c41", "#ad1457", "#2e7d32"};

		// Makes text fit for both element content and quoted attributes. Each input character is
		// looked at once and the result is not scanned again, so the ampersand of an entity
		// written here is not escaped a second time: a<b becomes a&lt;b. Call it exactly once per
		// string, since a second call would turn &lt; into &amp;lt;.
		std::string Escape(const std::string& Text)
		{
			std::string Out;
			// The input's size is the least the result can have, because each character yields one
			// or more.
			Out.reserve(Text.size());
			for (const char C : Text)
			{
				switch (C)
				{
				case '&':
					Out += "&amp;";
					break;
				case '<':
					Out += "&lt;";
					break;
				case '>':
					Out += "&gt;";
					break;
				case '"':
					Out += "&quot;";
					break;
				case '\'':
					Out += "&#39;";
					break;
				default:
					// Control characters are not allowed in XML text.
					if (static_cast<unsigned char>(C) < 0x20 && C != '\n' && C != '\t')
					{
						// A space keeps the text's length and still parts words; a carriage return
						// ends up here too. The cast in the test matters where char is signed: a
						// UTF-8 byte such as 0xC3 would be negative there and count as a control
						// character.
						Out += ' ';
					}
					else
					{
						Out += C;
					}
				}
			}
			return Out;
		}

		// Formats a coordinate with one decimal and drops a decimal of zero to keep the picture
		// short: 12.34 gives 12.3 and 5.0 gives 5. Integer coordinates go through std::to_string
		// instead, so both kinds look alike in the output.
		std::string Num(double Value)
		{
			char Buffer[32];
			std::snprintf(Buffer, sizeof(Buffer), "%.1f", Value);
			std::string Text = Buffer;
			if (Text.size() > 2 && Text.compare(Text.size() - 2, 2, ".0") == 0)
			{
				Text.resize(Text.size() - 2);
			}
			return Text;
		}

		// Rounds to whole bytes first, since FormatBytes is given an integer count here.
		std::string Rate(double BytesPerSecond)
		{
			return FormatBytes(static_cast<int64_t>(std::llround(BytesPerSecond))) + "/s";
		}

		// An instant, where both ends are equal, prints as one time instead of a range. The ends
		// print in the order given, so a reversed range stays visible as reversed in the hover
		// text.
		std::string Span(uint32_t StartMs, uint32_t EndMs)
		{
			return StartMs == EndMs ? FormatReplayTime(StartMs) : FormatReplayTime(StartMs) + "–" + FormatReplayTime(EndMs);
		}

		// Light to dark green by the share of the highest rate.
		std::string DataColour(double Share)
		{
			// The clamp keeps each channel between its two end colours, so the hexadecimal text is
			// always six digits long. A share of 0 gives #bee4c4, 0.5 gives #69a97e and 1 gives
			// #146e37.
			const double T = std::clamp(Share, 0.0, 1.0);
			const int R = static_cast<int>(std::lround(190 - T * (190 - 20)));
			const int G = static_cast<int>(std::lround(228 - T * (228 - 110)));
			const int B = static_cast<int>(std::lround(196 - T * (196 - 55)));
			char Buffer[16];
			std::snprintf(Buffer, sizeof(Buffer), "#%02x%02x%02x", R, G, B);
			return Buffer;
		}

		// SVG viewers show a title child element as the hover text of the shape around it. The
		// text is escaped here, so callers pass it plain and must not escape it first.
		std::string Title(const std::string& Text)
		{
			return "<title>" + Escape(Text) + "</title>";
		}

		// The summary line shared by the SVG and the text output. It returns plain text:
		// RenderTimelineSvg escapes it, while RenderTimelineText prints it as it is.
		std::string StateLine(const FTimeline& Timeline)
		{
			std::string State = Timeline.State();
			if (Timeline.bCompressed)
			{
				State += ", compressed";
			}
			if (Timeline.bEncrypted)
			{
				State += ", encrypted";
			}
			// The recording time is added only if the file stores one and it is not zero, so a
			// missing timestamp leaves the part out instead of showing the date that zero ticks
			// stand for.
			return Timeline.Name + ".replay · " + FormatReplayTime(Timeline.LengthMs) + " · " + FormatBytes(Timeline.FileSize) + " · " + State + " · format " + std::to_string(Timeline.FormatVersion) +
				" · " + std::to_string(Timeline.NumChunks) + " chunks" + (Timeline.bTimestampStored && Timeline.TimestampTicks != 0 ? " · recorded " + FormatDateTime(FDateTime(Timeline.TimestampTicks)) : std::string());
		}

		std::string HeadText(const FTimeline& Timeline)
		{
			// A negative chunk index is the sign for a timeline without a header chunk; the size
			// and offset are not read in that case.
			return Timeline.HeaderChunkIndex >= 0 ? "header chunk " + std::to_string(Timeline.HeaderChunkIndex) + ": " + FormatBytes(Timeline.HeaderSize) + " at offset " + std::to_string(Timeline.HeaderOffset)
												  : "no header chunk";
		}

		std::string DisplayTitle(const FTimeline& Timeline)
		{
			return Timeline.FriendlyName.empty() ? Timeline.Name : Timeline.FriendlyName;
		}

		// The full hover text of one mark, used by GroupTitle when a mark has its pixel column to
		// itself. Lines are parted by newlines, which Escape lets through.
		std::string MarkText(const char* What, const FTimelineMark& Mark)
		{
			std::string Text = std::string(What) + " '" + Mark.Id + "' at " + Span(Mark.Time1Ms, Mark.Time2Ms) + "\ngroup " + Mark.Group + "\nmetadata " + (Mark.Metadata.empty() ? "(none)" : Mark.Metadata) +
				"\n" + FormatBytes(Mark.StoredBytes) + " stored, chunk " + std::to_string(Mark.ChunkIndex);
			// A negative offset means that no position is known, and the text then ends with the
			// chunk index.
			if (Mark.Offset >= 0)
			{
				Text += " at offset " + std::to_string(Mark.Offset);
			}
			return Text;
		}

		// Marks that fall into the same pixel column, drawn as one.
		struct FMarkGroup
		{
			// The x position in whole pixels of the picture, with the plot's left edge already
			// included, so it is drawn without going through the layout again.
			int32_t Column = 0;
			// Points into the vector given to GroupMarks, which must outlive the group and stay
			// unchanged meanwhile. GroupMarks makes an entry only when it has a mark to put in, so
			// front() is valid on each group it returns.
			std::vector<const FTimelineMark*> Marks;
		};

		std::vector<FMarkGroup> GroupMarks(const std::vector<FTimelineMark>& Marks, const FTimelineLayout& Layout, uint32_t AxisEnd)
		{
			// The ordered map does two jobs: it gathers marks of one column even if they are not
			// neighbours in the input, and it hands the groups back from left to right. Within a
			// column the marks keep their input order.
			std::map<int32_t, std::vector<const FTimelineMark*>> ByColumn;
			for (const FTimelineMark& Mark : Marks)
			{
				// Only the start time places a mark. Rounding to the nearest pixel puts positions
				// 99.6 and 100.4 both in column 100, where they become one group.
				ByColumn[static_cast<int32_t>(std::lround(Layout.X(Mark.Time1Ms, AxisEnd)))].push_back(&Mark);
			}
			std::vector<FMarkGroup> Groups;
			for (auto& [Column, List] : ByColumn)
			{
				// The map is dropped right after this loop, so its lists are moved out instead of
				// copied.
				Groups.push_back({Column, std::move(List)});
			}
			return Groups;
		}

		// One mark gets its full description from MarkText; several get a count, the span of their
		// start times and a short line for each of the first ones. The group name in the heading
		// is that of the first mark.
		std::string GroupTitle(const char* What, const char* Plural, const FMarkGroup& Group)
		{
			if (Group.Marks.size() == 1)
			{
				return MarkText(What, *Group.Marks.front());
			}
			// The start values are the opposite extremes, so the first mark replaces both. End
			// times are left out: the span tells where the merged marks begin, not how long their
			// events last.
			uint32_t First = UINT32_MAX;
			uint32_t Last = 0;
			for (const FTimelineMark* Mark : Group.Marks)
			{
				First = std::min(First, Mark->Time1Ms);
				Last = std::max(Last, Mark->Time1Ms);
			}
			std::string Text = std::to_string(Group.Marks.size()) + " " + Plural + " at " + Span(First, Last) + " (group " + Group.Marks.front()->Group + "):";
			// Eight lines at most keep the hover text and the file small when thousands of marks
			// share a column. With 11 marks, 8 are listed and the last line says that 3 more
			// follow.
			const size_t Shown = std::min<size_t>(Group.Marks.size(), 8);
			for (size_t i = 0; i < Shown; ++i)
			{
				const FTimelineMark& Mark = *Group.Marks[i];
				Text += "\n" + FormatReplayTime(Mark.Time1Ms) + " '" + Mark.Id + "' " + FormatBytes(Mark.StoredBytes) + (Mark.Metadata.empty() ? "" : ", " + Mark.Metadata);
			}
			if (Shown < Group.Marks.size())
			{
				Text += "\n… and " + std::to_string(Group.Marks.size() - Shown) + " more";
			}
			return Text;
		}

		// Finds a lane's box by its internal name, not by the label that is drawn. An unknown name
		// yields the first box, so the layout must hold at least one lane. The reference points
		// into Layout and is valid only as long as that lives.
		const FTimelineLayout::FLaneBox& Lane(const FTimelineLayout& Layout, const std::string& Name)
		{
			for (const FTimelineLayout::FLaneBox& Box : Layout.Lanes)
			{
				if (Box.Name == Name)
				{
					return Box;
				}
			}
			return Layout.Lanes.front();
		}

		// A data bar's height in the lane: its rate against the highest, at least 3 pixels.
		double BarHeight(const FTimelineLayout::FLaneBox& Box, double Max, double Rate)
		{
			// The test on Max avoids a division by zero when no rate is above zero. In a lane 40
			// pixels high, half the highest rate gives 20 pixels, while one percent would give 0.4
			// and is raised to 3 so that the chunk stays visible.
			return Max > 0.0 ? std::max(3.0, Box.Height * Rate / Max) : 3.0;
		}

		// One bar per data chunk, where every chunk gets two pixels or more.
		void DrawDataBars(std::string& Out, const FTimeline& Timeline, const FTimelineLayout& Layout, const FTimelineLayout::FLaneBox& Box)
		{
			const double Max = Timeline.MaxBytesPerSecond;
			// Pixel rows count downwards in SVG, so a bar that stands on the lane's floor starts
			// at Bottom minus its height.
			const int32_t Bottom = Box.Top + Box.Height;
			for (const FTimelineBar& Bar : Timeline.Data)
			{
				// The smaller time is taken as the left edge, because a chunk may claim a range
				// that runs backwards and a rectangle must not get a negative width. The hover
				// text below still shows the claimed order.
				const double X1 = Layout.X(std::min(Bar.StartMs, Bar.EndMs), Timeline.AxisEndMs);
				const double X2 = Layout.X(std::max(Bar.StartMs, Bar.EndMs), Timeline.AxisEndMs);
				const double H = BarHeight(Box, Max, Bar.BytesPerSecond);
				std::string Text = "data chunk " + std::to_string(Bar.DataIndex) + " at " + Span(Bar.StartMs, Bar.EndMs) + "\n" + FormatBytes(Bar.StoredBytes) + " stored, " + FormatBytes(Bar.DecodedBytes) +
					" decoded, " + Rate(Bar.BytesPerSecond) + "\nchunk " + std::to_string(Bar.ChunkIndex) + " at offset " + std::to_string(Bar.Offset);
				if (Bar.StartMs > Bar.EndMs)
				{
					Text += "\nits range is reversed";
				}
				if (!Timeline.bDataTimesStored)
				{
					Text += "\nits times are not stored: placed between the checkpoints around it";
				}
				// The width is at least one pixel, so a chunk of zero length can still be seen and
				// hovered. The thin white stroke parts neighbouring bars that have the same
				// colour.
				Out += "<rect x=\"" + Num(X1) + "\" y=\"" + Num(Bottom - H) + "\" width=\"" + Num(std::max(X2 - X1, 1.0)) + "\" height=\"" + Num(H) + "\" fill=\"" + DataColour(Max > 0.0 ? Bar.BytesPerSecond / Max : 0.0) +
					"\" stroke=\"#ffffff\" stroke-width=\"0.5\">" + Title(Text) + "</rect>";
			}
		}

		// Too many chunks for a bar each: a column per pixel, and neighbouring columns of the same
		// height drawn as one bar.
		void DrawDataColumns(std::string& Out, const FTimeline& Timeline, const FTimelineLayout& Layout, const FTimelineLayout::FLaneBox& Box)
		{
			const double Max = Timeline.MaxBytesPerSecond;
			const int32_t Bottom = Box.Top + Box.Height;
			const int32_t Columns = Layout.PlotWidth;
			// Milliseconds per pixel column, the same slice length that Slice.BytesPerSecond is
			// asked with below. An axis of 600,000 ms over 1,000 columns gives 600 ms.
			const double SliceMs = static_cast<double>(Timeline.AxisEndMs) / Columns;
			const std::vector<FTimelineColumn> Slices = MergeColumns(Timeline, Columns);
			int32_t Column = 0;
			while (Column < Columns)
			{
				const FTimelineColumn& Slice = Slices[static_cast<size_t>(Column)];
				// An empty column draws nothing and also ends a run, so a stretch without data is
				// not covered by the bars on either side.
				if (Slice.NumBars == 0)
				{
					++Column;
					continue;
				}
				// Columns are compared by their height in whole pixels: heights of 11.8 and 12.3
				// are both level 12 and may share one bar. Comparing the rates themselves would
				// rarely find equal neighbours and would leave a rectangle for nearly each column.
				const long Level = std::lround(BarHeight(Box, Max, Slice.BytesPerSecond(SliceMs)));
				int32_t End = Column + 1;
				// Sums for the whole run, begun with its first column; the loop adds each column
				// it takes in.
				double Bytes = Slice.StoredBytes;
				double Covered = Slice.Covered;
				int32_t LastBar = Slice.LastBar;
				// The bound is tested first because the other two conditions index Slices at End.
				while (End < Columns && Slices[static_cast<size_t>(End)].NumBars > 0 && std::lround(BarHeight(Box, Max, Slices[static_cast<size_t>(End)].BytesPerSecond(SliceMs))) == Level)
				{
					Bytes += Slices[static_cast<size_t>(End)].StoredBytes;
					Covered += Slices[static_cast<size_t>(End)].Covered;
					LastBar = Slices[static_cast<size_t>(End)].LastBar;
					++End;
				}
				// The average over the time that is really covered, not over the run's full width.
				// Two columns of 600 ms with Covered 1.0 and 0.5 and 9,000 bytes together give
				// 9,000 * 1000 / (1.5 * 600) = 10,000 bytes per second.
				const double RunRate = Covered > 0.0 ? Bytes * 1000.0 / (Covered * SliceMs) : 0.0;
				// FirstBar and LastBar are used as positions in Timeline.Data. They are safe to
				// index with here only because a run holds no column with NumBars of 0.
				const FTimelineBar& FirstBar = Timeline.Data[static_cast<size_t>(Slice.FirstBar)];
				const FTimelineBar& EndBar = Timeline.Data[static_cast<size_t>(LastBar)];
				const std::string Text = "data chunks " + std::to_string(FirstBar.DataIndex) + "–" + std::to_string(EndBar.DataIndex) + " around " +
					Span(static_cast<uint32_t>(Column * SliceMs), static_cast<uint32_t>(std::min<double>(End * SliceMs, Timeline.AxisEndMs))) + "\n" + FormatBytes(static_cast<int64_t>(std::llround(Bytes))) +
					" stored, " + Rate(RunRate);
				// Level only decided which columns belong together. The drawn height and the
				// colour both come from the run's average rate, so they agree with the rate in the
				// hover text.
				const double H = BarHeight(Box, Max, RunRate);
				Out += "<rect x=\"" + std::to_string(Layout.PlotLeft + Column) + "\" y=\"" + Num(Bottom - H) + "\" width=\"" + std::to_string(End - Column) + "\" height=\"" + Num(H) + "\" fill=\"" +
					DataColour(Max > 0.0 ? RunRate / Max : 0.0) + "\">" + Title(Text) + "</rect>";
				// End is at least one past Column, so the loop always moves on; it resumes at the
				// first column that did not fit the run.
				Column = End;
			}
		}

		// Gaps and overlaps, in the strip under the data lane; overlaps also along the lane's top.
		void DrawDataProblems(std::string& Out, const FTimeline& Timeline, const FTimelineLayout& Layout, const FTimelineLayout::FLaneBox& Box)
		{
			Out += "<g class=\"problems\">";
			for (const FTimelineRange& Gap : Timeline.Gaps)
			{
				const double X1 = Layout.X(Gap.StartMs, Timeline.AxisEndMs);
				// At least two pixels wide, because a gap of a few milliseconds in a long replay
				// would otherwise be a sliver that nobody sees. The exact times are in the hover
				// text.
				const double W = std::max(Layout.X(Gap.EndMs, Timeline.AxisEndMs) - X1, 2.0);
				Out += "<rect x=\"" + Num(X1) + "\" y=\"" + std::to_string(Layout.ProblemTop) + "\" width=\"" + Num(W) + "\" height=\"" + std::to_string(Layout.ProblemHeight) + "\" fill=\"" + GapColour + "\">" +
					Title("gap in the data: " + Span(Gap.StartMs, Gap.EndMs) + " (" + FormatReplayTime(Gap.EndMs - Gap.StartMs) + ") has no data chunk") + "</rect>";
			}
			// Drawn after the gaps, so where the minimum widths make the two meet in the strip,
			// the overlap lies on top.
			for (const FTimelineRange& Overlap : Timeline.Overlaps)
			{
				const double X1 = Layout.X(Overlap.StartMs, Timeline.AxisEndMs);
				const double W = std::max(Layout.X(Overlap.EndMs, Timeline.AxisEndMs) - X1, 2.0);
				const std::string Text = Title("overlap: " + Span(Overlap.StartMs, Overlap.EndMs) + " is covered by more than one data chunk");
				Out += "<rect x=\"" + Num(X1) + "\" y=\"" + std::to_string(Layout.ProblemTop) + "\" width=\"" + Num(W) + "\" height=\"" + std::to_string(Layout.ProblemHeight) + "\" fill=\"" + OverlapColour + "\">" +
					Text + "</rect>";
				// The second mark lies over the data bars themselves, which works because DrawData
				// writes the bars before it calls this method.
				Out += "<rect x=\"" + Num(X1) + "\" y=\"" + std::to_string(Box.Top) + "\" width=\"" + Num(W) + "\" height=\"5\" fill=\"" + OverlapColour + "\">" + Text + "</rect>";
			}
			Out += "</g>";
		}

		// Chooses between one bar a chunk and merged pixel columns, then adds the gaps and
		// overlaps on top. Both ways write into the same group element, so the opacity for placed
		// times applies to either.
		void DrawData(std::string& Out, const FTimeline& Timeline, const FTimelineLayout& Layout)
		{
			const FTimelineLayout::FLaneBox& Box = Lane(Layout, "data");
			// Times the file does not store are drawn paler: the reader placed them.
			Out += Timeline.bDataTimesStored ? "<g class=\"data\">" : "<g class=\"data\" fill-opacity=\"0.5\">";
			// The limit is two pixels a chunk on average: a plot 1,000 pixels wide draws 500
			// chunks as single bars and 501 as columns. The cast makes the comparison a signed one
			// of 64 bits.
			if (static_cast<int64_t>(Timeline.Data.size()) * 2 <= Layout.PlotWidth)
			{
				DrawDataBars(Out, Timeline, Layout, Box);
			}
			else
			{
				DrawDataColumns(Out, Timeline, Layout, Box);
			}
			// The group is closed before the problems are drawn, so that its half opacity does not
			// pale the gap and overlap colours.
			Out += "</g>";
			DrawDataProblems(Out, Timeline, Layout, Box);
		}

		// Draws the checkpoints, the file lane and then one lane per event group, each lane in a
		// box of its own. Checkpoints and events are merged by pixel column through GroupMarks;
		// file marks are drawn one by one.
		void DrawMarks(std::string& Out, const FTimeline& Timeline, const FTimelineLayout& Layout)
		{
			const FTimelineLayout::FLaneBox& Checkpoints = Lane(Layout, "checkpoints");
			Out += "<g class=\"checkpoints\">";
			for (const FMarkGroup& Group : GroupMarks(Timeline.Checkpoints, Layout, Timeline.AxisEndMs))
			{
				// A downward triangle: where a seek can start.
				const int32_t X = Group.Column;
				// Three pixels stay free above and below the triangle, so it does not touch the
				// edges of the lane.
				const int32_t Top = Checkpoints.Top + 3;
				const int32_t Tip = Checkpoints.Top + Checkpoints.Height - 3;
				Out += "<polygon points=\"" + std::to_string(X - 6) + "," + std::to_string(Top) + " " + std::to_string(X + 6) + "," + std::to_string(Top) + " " + std::to_string(X) + "," + std::to_string(Tip) +
					"\" fill=\"" + CheckpointColour + "\">" + Title(GroupTitle("checkpoint", "checkpoints", Group)) + "</polygon>";
			}
			Out += "</g>";

			const FTimelineLayout::FLaneBox& File = Lane(Layout, "file");
			Out += "<g class=\"file\">";
			for (const FTimelineFileMark& Mark : Timeline.FileMarks)
			{
				// These chunks carry no range of their own here; they are placed by AfterMs, the
				// game time they follow in file order. Several with the same value land on the
				// same spot and the later one covers the earlier.
				const double X = Layout.X(Mark.AfterMs, Timeline.AxisEndMs);
				const int32_t Mid = File.Top + File.Height / 2;
				std::string Text = Mark.Kind + " chunk " + std::to_string(Mark.ChunkIndex) + ": " + FormatBytes(Mark.Size) + " at offset " + std::to_string(Mark.Offset) + "\nwritten after " +
					FormatReplayTime(Mark.AfterMs) + " of game (file order)";
				// The kind is compared as text: header and cleared have their own shape, and
				// whatever else turns up is drawn as unknown, with its numeric kind in the hover
				// text.
				if (Mark.Kind == "header")
				{
					Out += "<rect x=\"" + Num(X - 5) + "\" y=\"" + std::to_string(Mid - 5) + "\" width=\"10\" height=\"10\" fill=\"" + HeaderColour + "\">" + Title(Text) + "</rect>";
				}
				else if (Mark.Kind == "cleared")
				{
					// Replaces the general text built above, since for a cleared chunk the time
					// tells when it was retired, not when it was written.
					Text = "cleared (retired) chunk " + std::to_string(Mark.ChunkIndex) + ": " + FormatBytes(Mark.Size) + " at offset " + std::to_string(Mark.Offset) + "\nretired after " + FormatReplayTime(Mark.AfterMs) +
						" of game (file order)";
					Out += "<rect x=\"" + Num(X - 4) + "\" y=\"" + std::to_string(Mid - 4) + "\" width=\"8\" height=\"8\" fill=\"none\" stroke=\"" + ClearedColour + "\" stroke-width=\"2\">" + Title(Text) + "</rect>";
				}
				else
				{
					Text = "chunk " + std::to_string(Mark.ChunkIndex) + " of unknown kind " + std::to_string(Mark.KindValue) + ": " + FormatBytes(Mark.Size) + " at offset " + std::to_string(Mark.Offset);
					Out += "<circle cx=\"" + Num(X) + "\" cy=\"" + std::to_string(Mid) + "\" r=\"4\" fill=\"none\" stroke=\"" + UnknownColour + "\" stroke-width=\"2\">" + Title(Text) + "</circle>";
				}
			}
			Out += "</g>";

			for (size_t LaneNumber = 0; LaneNumber < Timeline.Lanes.size(); ++LaneNumber)
			{
				const FTimelineLane& Events = Timeline.Lanes[LaneNumber];
				// The prefix must match the lane names LayoutTimeline hands out. It also keeps a
				// group that is itself called data or file from being taken for one of the fixed
				// lanes.
				const FTimelineLayout::FLaneBox& Box = Lane(Layout, "events:" + Events.Group);
				const char* Colour = EventColours[LaneNumber % std::size(EventColours)];
				Out += "<g class=\"events\">";
				for (const FMarkGroup& Group : GroupMarks(Events.Events, Layout, Timeline.AxisEndMs))
				{
					const int32_t Mid = Box.Top + Box.Height / 2;
					// A circle that stands for several events is one pixel larger in radius, which
					// hints that its hover text lists more than one.
					const std::string Radius = Group.Marks.size() > 1 ? "6" : "5";
					const FTimelineMark& First = *Group.Marks.front();
					// Only an event alone in its column gets a range bar. For a merged group there
					// is no single end to draw to, so just the circle is shown.
					if (Group.Marks.size() == 1 && First.Time2Ms > First.Time1Ms)
					{
						// An event over a time range: a bar to its end behind its mark.
						const double X2 = Layout.X(First.Time2Ms, Timeline.AxisEndMs);
						// The bar starts at the rounded column, not at the exact position, so that
						// it begins under the centre of its circle. The width is at least one
						// pixel, which also covers an end that rounds to the left of the column.
						Out += "<rect x=\"" + std::to_string(Group.Column) + "\" y=\"" + std::to_string(Mid - 2) + "\" width=\"" + Num(std::max(X2 - Group.Column, 1.0)) + "\" height=\"4\" fill=\"" + Colour + "\">" +
							Title(GroupTitle("event", "events", Group)) + "</rect>";
					}
					// Written after the range bar, because later shapes in SVG cover earlier ones
					// and the circle must stay on top.
					Out += "<circle cx=\"" + std::to_string(Group.Column) + "\" cy=\"" + std::to_string(Mid) + "\" r=\"" + Radius + "\" fill=\"" + Colour + "\">" + Title(GroupTitle("event", "events", Group)) + "</circle>";
				}
				Out += "</g>";
			}
		}

		void DrawEdges(std::string& Out, const FTimeline& Timeline, const FTimelineLayout& Layout)
		{
			// Over the data lane and its strip only, so that no mark of the other lanes is hidden.
			const int32_t Top = Layout.Lanes.front().Top;
			// The lines reach through the problem strip to its lower edge, so an edge can be read
			// against the gaps and overlaps as well as the data.
			const int32_t Bottom = Layout.ProblemTop + Layout.ProblemHeight;
			if (Timeline.bHasLiveEdge)
			{
				const double X = Layout.X(Timeline.LiveEdgeMs, Timeline.AxisEndMs);
				const std::string Text = Title("live edge: the recording has reached " + FormatReplayTime(Timeline.LiveEdgeMs));
				// The label ends 4 pixels left of the line and sits above the lane. The same hover
				// text belongs to the line only.
				Out += "<g class=\"live\"><line x1=\"" + Num(X) + "\" y1=\"" + std::to_string(Top - 8) + "\" x2=\"" + Num(X) + "\" y2=\"" + std::to_string(Bottom) + "\" stroke=\"" + LiveColour +
					"\" stroke-width=\"2\" stroke-dasharray=\"5,3\">" + Text + "</line><text x=\"" + Num(X - 4) + "\" y=\"" + std::to_string(Top - 10) + "\" text-anchor=\"end\" fill=\"" + LiveColour + "\">live edge " +
					Escape(FormatReplayTime(Timeline.LiveEdgeMs)) + "</text></g>";
			}
			if (Timeline.Stop.bStopped)
			{
				const FTimelineStop& Stop = Timeline.Stop;
				const double X = Layout.X(Stop.StartMs, Timeline.AxisEndMs);
				// Two cases share this mark: the reader went on past the spot and then rejected
				// the file, or reading ended there. The same words open both the hover text and
				// the visible label.
				const std::string What = Stop.bReadPast ? "the reader rejected the file here" : "reading stopped";
				// The chunk line is added only if a chunk index is known, and its claimed times
				// only if the chunk has any; a negative offset or index means unknown.
				const std::string Text = Title(What + (Stop.Offset >= 0 ? " at offset " + std::to_string(Stop.Offset) : std::string()) + ": " + Stop.Reason +
					(Stop.ChunkIndex >= 0 ? "\nchunk " + std::to_string(Stop.ChunkIndex) + " (" + Stop.ChunkKind + ")" + (Stop.bChunkHasTime ? ", claims " + Span(Stop.StartMs, Stop.EndMs) : std::string()) : std::string()));
				Out += "<g class=\"stop\">";
				// The shaded range shows what the chunk at the stop claims to cover. It needs a
				// stop that was not read past, a chunk with times and an end after its start;
				// otherwise only the line is drawn.
				if (!Stop.bReadPast && Stop.bChunkHasTime && Stop.EndMs > Stop.StartMs)
				{
					const FTimelineLayout::FLaneBox& Data = Layout.Lanes.front();
					const double W = std::max(Layout.X(Stop.EndMs, Timeline.AxisEndMs) - X, 2.0);
					Out += "<rect x=\"" + Num(X) + "\" y=\"" + std::to_string(Data.Top) + "\" width=\"" + Num(W) + "\" height=\"" + std::to_string(Data.Height) + "\" fill=\"" + StopColour + "\" fill-opacity=\"0.25\">" +
						Text + "</rect>";
				}
				Out += "<line x1=\"" + Num(X) + "\" y1=\"" + std::to_string(Top - 8) + "\" x2=\"" + Num(X) + "\" y2=\"" + std::to_string(Bottom) + "\" stroke=\"" + StopColour + "\" stroke-width=\"3\">" + Text +
					"</line>";
				// The visible label leaves out the reason, which may be long; that is found in the
				// hover text.
				const std::string Label = What + (Stop.Offset >= 0 ? " at offset " + std::to_string(Stop.Offset) : std::string());
				// Beside the line, on whichever side has room.
				const bool bRoom = X + 4 + 6.4 * static_cast<double>(DisplayWidth(Label)) < Layout.Width - 4;
				// The room test guesses 6.4 pixels for each column of DisplayWidth. With a picture
				// 900 wide and a label of 30 columns, a line at 600 would end its text near 796
				// and keeps it on the right; at 800 it would reach 996, so the label is
				// right-aligned and ends at 796.
				Out += "<text x=\"" + Num(bRoom ? X + 4 : X - 4) + "\" y=\"" + std::to_string(Top - 10) + "\"" + (bRoom ? "" : " text-anchor=\"end\"") + " fill=\"" + StopColour + "\">" + Escape(Label) + "</text></g>";
			}
		}

		void DrawAxis(std::string& Out, const FTimeline& Timeline, const FTimelineLayout& Layout)
		{
			const int32_t Y = Layout.AxisTop;
			Out += "<g class=\"axis\" fill=\"#333333\"><line x1=\"" + std::to_string(Layout.PlotLeft) + "\" y1=\"" + std::to_string(Y) + "\" x2=\"" + std::to_string(Layout.PlotLeft + Layout.PlotWidth) + "\" y2=\"" +
				std::to_string(Y) + "\" stroke=\"#333333\"/>";
			// TimelineToJson asks MakeTicks with the same three arguments, so the JSON lists the
			// ticks drawn here. Change the spacing in both places or they drift apart.
			for (const FTimelineTick& Tick : MakeTicks(Timeline.AxisEndMs, Layout.PlotWidth, 64.0))
			{
				const double X = Layout.X(Tick.Ms, Timeline.AxisEndMs);
				Out += "<line x1=\"" + Num(X) + "\" y1=\"" + std::to_string(Y) + "\" x2=\"" + Num(X) + "\" y2=\"" + std::to_string(Y + 6) + "\" stroke=\"#333333\"/><text x=\"" + Num(X) + "\" y=\"" + std::to_string(Y + 19) +
					"\" text-anchor=\"middle\">" + Escape(Tick.Label) + "</text>";
			}
			Out += "</g>";
		}

		// Draws the legend where the layout placed its items, then the header line and the notes
		// below it. The positions are fixed by LayoutTimeline before any drawing, so a new item or
		// a wider sample needs room there first.
		void DrawLegend(std::string& Out, const FTimeline& Timeline, const FTimelineLayout& Layout)
		{
			Out += "<g class=\"legend\">";
			for (const FTimelineLayout::FLegendItem& Item : Layout.Legend)
			{
				const std::string X = std::to_string(Item.X);
				const std::string Top = std::to_string(Item.Y + 1);
				// Captures the item's position by reference and is used only within this turn of
				// the loop. Extra is put into the element as raw attributes, so it must start with
				// a space.
				auto Box = [&](const std::string& Fill, const std::string& Extra = std::string()) {
					return "<rect x=\"" + X + "\" y=\"" + Top + "\" width=\"11\" height=\"11\" fill=\"" + Fill + "\"" + Extra + "/>";
				};
				if (Item.Kind == "data")
				{
					// Two narrow samples, one near the light end and one at the dark end, show
					// that the colour of a data bar is a scale.
					Out += "<rect x=\"" + X + "\" y=\"" + Top + "\" width=\"5\" height=\"11\" fill=\"" + DataColour(0.1) + "\"/><rect x=\"" + std::to_string(Item.X + 6) + "\" y=\"" + Top +
						"\" width=\"5\" height=\"11\" fill=\"" + DataColour(1.0) + "\"/>";
				}
				else if (Item.Kind == "checkpoint")
				{
					Out += "<polygon points=\"" + X + "," + Top + " " + std::to_string(Item.X + 12) + "," + Top + " " + std::to_string(Item.X + 6) + "," + std::to_string(Item.Y + 12) + "\" fill=\"" + CheckpointColour + "\"/>";
				}
				else if (Item.Kind == "event")
				{
					// One sample stands for all event groups, in the colour of the first lane; the
					// other groups differ in colour but not in shape.
					Out += "<circle cx=\"" + std::to_string(Item.X + 6) + "\" cy=\"" + std::to_string(Item.Y + 6) + "\" r=\"5\" fill=\"" + EventColours[0] + "\"/>";
				}
				else if (Item.Kind == "cleared")
				{
					Out += Box("none", " stroke=\"" + std::string(ClearedColour) + "\" stroke-width=\"2\"");
				}
				else
				{
					// A kind that none of the comparisons names ends up with StopColour, so a new
					// legend kind needs its own case here.
					const char* Fill = Item.Kind == "gap" ? GapColour : Item.Kind == "overlap" ? OverlapColour : Item.Kind == "header" ? HeaderColour : Item.Kind == "live" ? LiveColour : StopColour;
					Out += Box(Fill);
				}
				Out += "<text x=\"" + std::to_string(Item.X + 16) + "\" y=\"" + std::to_string(Item.Y + 10) + "\">" + Escape(Item.Label) + "</text>";
			}
			Out += "</g>";
			Out += "<text x=\"12\" y=\"" + std::to_string(Layout.NotesTop) + "\" fill=\"#444444\">" + Escape(HeadText(Timeline)) + "</text>";
			// The first note goes one line below the header text, and each further note takes
			// another 16 pixels.
			int32_t NoteY = Layout.NotesTop + 16;
			for (const std::string& Note : Timeline.Notes)
			{
				Out += "<text x=\"12\" y=\"" + std::to_string(NoteY) + "\" fill=\"#444444\">" + Escape(Note) + "</text>";
				NoteY += 16;
			}
		}
	}

	// The layout is made first and each drawing method only reads it and appends to Out, so the
	// order of the calls is the order of painting: what is appended later covers what came before.
	std::string RenderTimelineSvg(const FTimeline& Timeline, int32_t Width, ETimelinePage Page)
	{
		const FTimelineLayout Layout = LayoutTimeline(Timeline, Width);
		std::string Out;
		// Room for a typical page up front, so the many small appends do not make the string grow
		// again and again; a larger picture still grows it.
		Out.reserve(64 * 1024);
		const std::string W = std::to_string(Layout.Width);
		const std::string H = std::to_string(Layout.Height);
		// A standalone SVG file needs the namespace to be recognised as a picture. Inside an HTML
		// page the parser knows the svg element without it.
		Out += "<svg" + std::string(Page == ETimelinePage::Svg ? " xmlns=\"http://www.w3.org/2000/svg\"" : "") + " width=\"" + W + "\" height=\"" + H + "\" viewBox=\"0 0 " + W + " " + H +
			"\" font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"12\">";
		Out += "<rect width=\"" + W + "\" height=\"" + H + "\" fill=\"" + Background + "\"/>";
		Out += "<text x=\"12\" y=\"24\" font-size=\"17\" font-weight=\"bold\">" + Escape(DisplayTitle(Timeline)) + "</text>";
		Out += "<text x=\"12\" y=\"44\" fill=\"#444444\">" + Escape(StateLine(Timeline)) + "</text>";
		// The backgrounds of all lanes come before any mark. Drawn later, they would hide the
		// data, since they are opaque.
		for (const FTimelineLayout::FLaneBox& Box : Layout.Lanes)
		{
			Out += "<rect x=\"" + std::to_string(Layout.PlotLeft) + "\" y=\"" + std::to_string(Box.Top) + "\" width=\"" + std::to_string(Layout.PlotWidth) + "\" height=\"" + std::to_string(Box.Height) + "\" fill=\"" +
				LaneBackground + "\"/><text x=\"12\" y=\"" + std::to_string(Box.Top + Box.Height / 2 + 4) + "\">" + Escape(Box.Label) + "</text>";
		}
		DrawData(Out, Timeline, Layout);
		DrawMarks(Out, Timeline, Layout);
		// The edges follow the data and the marks so that their lines lie over the bars they
		// cross.
		DrawEdges(Out, Timeline, Layout);
		DrawAxis(Out, Timeline, Layout);
		DrawLegend(Out, Timeline, Layout);
		Out += "</svg>";
		if (Page == ETimelinePage::Svg)
		{
			// The XML declaration must be the very first thing in the document, which is why it is
			// put before the finished drawing and not in the HTML page.
			return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + Out + "\n";
		}

		// Everything inline; the policy forbids the page any load of its own.
		std::string Html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
						   "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
						   "<title>" +
			Escape("Timeline of " + DisplayTitle(Timeline)) +
			"</title>\n<style>body{margin:0;background:#ffffff;color:#222222;font-family:'DejaVu Sans',Verdana,sans-serif;font-size:13px}svg{display:block}"
			"svg rect,svg circle,svg polygon{cursor:default}dl{margin:12px;display:grid;grid-template-columns:max-content auto;gap:2px 14px}dt{color:#666666}dd{margin:0}</style>\n</head><body>\n";
		// Added as markup without escaping; the replay's texts in it were escaped when the drawing
		// was built. Escaping here would show the source of the picture instead of the picture.
		Html += Out;
		Html += "\n<dl>";
		// Escapes both name and value, so the calls below pass plain text, paths and notes
		// included.
		auto Fact = [&](const std::string& Name, const std::string& Value) { Html += "<dt>" + Escape(Name) + "</dt><dd>" + Escape(Value) + "</dd>"; };
		Fact("file", Timeline.Path);
		// Three cases are kept apart: a stored name, a stored name that is empty, and a format
		// version that has no such field.
		Fact("friendly name", Timeline.bFriendlyNameStored ? (Timeline.FriendlyName.empty() ? "(empty)" : Timeline.FriendlyName) : "(not stored by this format version)");
		Fact("length", FormatReplayTime(Timeline.LengthMs));
		Fact("size", FormatBytes(Timeline.FileSize) + " (" + FormatCount(Timeline.FileSize) + " bytes), stream " + FormatBytes(Timeline.StreamBytes));
		Fact("state", Timeline.State());
		// The raw version word is shown only where it differs from the format version, because
		// otherwise it would print the same number twice.
		Fact("format", "version " + std::to_string(Timeline.FormatVersion) + (Timeline.VersionWord != Timeline.FormatVersion ? " (version word " + std::to_string(Timeline.VersionWord) + ")" : ""));
		Fact("recorded", Timeline.bTimestampStored ? FormatDateTime(FDateTime(Timeline.TimestampTicks)) : "(not stored by this format version)");
		Fact("header", HeadText(Timeline));
		// Events are spread over the lanes, one lane a group, so their total has to be added up
		// for the chunk count below.
		size_t Events = 0;
		for (const FTimelineLane& Lane : Timeline.Lanes)
		{
			Events += Lane.Events.size();
		}
		for (const std::string& Note : Timeline.Notes)
		{
			Fact("note", Note);
		}
		Fact("chunks", std::to_string(Timeline.NumChunks) + ": " + std::to_string(Timeline.Data.size()) + " data, " + std::to_string(Timeline.Checkpoints.size()) + " checkpoints, " + std::to_string(Events) +
			" events in " + std::to_string(Timeline.Lanes.size()) + " groups");
		Html += "</dl>\n</body></html>\n";
		return Html;
	}

	namespace
	{
		// The text timeline's grid: a label column of 12, then one cell per slice of the axis.
		struct FTextGrid
		{
			static constexpr int32_t LabelWidth = 12;

			// One character of the width is left free besides the label, and the grid has at least
			// 20 cells: a width of 100 gives 87, a width of 30 gives 20 and so a longer line than
			// asked for. SliceMs is computed from the member Columns, and ColumnOf divides by it,
			// so the axis must end above zero.
			FTextGrid(const FTimeline& Timeline, int32_t Width, bool bInColor)
				: Columns(std::max(Width - LabelWidth - 1, 20)), SliceMs(static_cast<double>(Timeline.AxisEndMs) / Columns), bColor(bInColor)
			{
			}

			// Rounds down to the cell that holds the time. With 87 cells over 870,000 ms a cell is
			// 10,000 ms: 25,000 falls in cell 2, and 870,000 would be cell 87 and is clamped to
			// 86, the last one.
			int32_t ColumnOf(uint32_t Ms) const { return std::clamp(static_cast<int32_t>(Ms / SliceMs), 0, Columns - 1); }

			// Blank cells stay without colour codes even when colour is on. EndRow cuts trailing
			// spaces, and a code behind a space would stop it from doing so. Each painted cell
			// resets the colour itself, so nothing leaks into the next.
			std::string Paint(const std::string& Text, const char* Code) const { return bColor && Text != " " ? std::string("\x1b[") + Code + "m" + Text + "\x1b[0m" : Text; }

			static std::string Label(const std::string& Text)
			{
				std::string Cut;
				size_t Shown = 0;
				for (size_t i = 0; i < Text.size() && Shown < static_cast<size_t>(LabelWidth - 1); ++i)
				{
					Cut += Text[i];
					// Count code points, not bytes.
					if ((static_cast<unsigned char>(Text[i]) & 0xC0) != 0x80)
					{
						++Shown;
					}
				}
				// Copying stops at a count of 11 and the padding goes to 12, so at least one space
				// parts the name from the first cell; checkpoints is exactly 11 long and gets one.
				while (Shown < static_cast<size_t>(LabelWidth))
				{
					Cut += ' ';
					++Shown;
				}
				return Cut;
			}

			// A row of cells, painted, ending at its last mark.
			std::string Row(const std::string& Name, const std::vector<std::string>& Cells, const char* Code) const
			{
				// The label is added before painting, so names stay in the terminal's own colour.
				std::string Line = Label(Name);
				for (const std::string& Cell : Cells)
				{
					Line += Paint(Cell, Code);
				}
				return EndRow(Line);
			}

			static std::string EndRow(std::string Row)
			{
				// For a row of spaces only, find_last_not_of returns npos, and adding 1 wraps it
				// to 0: the whole row is erased and just the newline is left.
				Row.erase(Row.find_last_not_of(' ') + 1);
				return Row + "\n";
			}

			// Must stay declared before SliceMs. Members are initialised in the order of
			// declaration, whatever the constructor's list says, and SliceMs divides by Columns.
			const int32_t Columns;
			const double SliceMs;
			const bool bColor;
		};

		// Data: eighth blocks by the slice's stored bytes per second.
		std::string DataRow(const FTimeline& Timeline, const FTextGrid& Grid)
		{
			static const char* const Blocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
			std::vector<std::string> Cells;
			for (const FTimelineColumn& Slice : MergeColumns(Timeline, Grid.Columns))
			{
				// Without a highest rate the share is 0 for each slice, which avoids a division by
				// zero.
				const double Share = Timeline.MaxBytesPerSecond > 0.0 ? Slice.BytesPerSecond(Grid.SliceMs) / Timeline.MaxBytesPerSecond : 0.0;
				// Rounding up makes any small share visible: 0.01 gives step 1, index 0, the
				// lowest block; 0.5 gives index 3 and 1.0 index 7, the full block. A share of 0
				// would give -1 and is clamped to 0, so a slice with a chunk differs from an empty
				// one, which is a space.
				Cells.push_back(Slice.NumBars == 0 ? std::string(" ") : Blocks[std::clamp(static_cast<int>(std::ceil(Share * 8.0)) - 1, 0, 7)]);
			}
			return Grid.Row("data", Cells, "32");
		}

		// Checkpoints as one mark a cell; events as a dot, or their count where several meet.
		std::string MarkRow(const FTextGrid& Grid, const std::string& Name, const std::vector<FTimelineMark>& Marks, bool bCheckpoint, const char* Code)
		{
			// One counter per cell; the marks are counted first because the symbol depends on how
			// many meet in a cell.
			std::vector<int32_t> Counts(static_cast<size_t>(Grid.Columns), 0);
			for (const FTimelineMark& Mark : Marks)
			{
				++Counts[static_cast<size_t>(Grid.ColumnOf(Mark.Time1Ms))];
			}
			std::vector<std::string> Cells;
			for (const int32_t Count : Counts)
			{
				std::string Cell = " ";
				if (Count == 1 || (Count > 0 && bCheckpoint))
				{
					Cell = bCheckpoint ? "▼" : "•";
				}
				else if (Count > 1)
				{
					// A cell is one character wide, so the count is written as a digit up to 9 and
					// as a plus sign from 10 on.
					Cell = Count <= 9 ? std::string(1, static_cast<char>('0' + Count)) : "+";
				}
				Cells.push_back(Cell);
			}
			return Grid.Row(Name, Cells, Code);
		}

		// The header chunk, cleared chunks and chunks of unknown kinds where they fall in time.
		std::string FileChunkRow(const FTimeline& Timeline, const FTextGrid& Grid)
		{
			std::vector<std::string> Cells(static_cast<size_t>(Grid.Columns), " ");
			for (const FTimelineFileMark& Mark : Timeline.FileMarks)
			{
				std::string& Cell = Cells[static_cast<size_t>(Grid.ColumnOf(Mark.AfterMs))];
				const std::string Symbol = Mark.Kind == "header" ? "H" : Mark.Kind == "cleared" ? "x" : "?";
				// One cell holds one symbol, and the rank is the same whatever the order of the
				// marks: H replaces anything, an unknown chunk replaces a cleared one, and x is
				// written only into an empty cell.
				if (Cell == " " || Symbol == "H" || (Symbol == "?" && Cell == "x"))
				{
					Cell = Symbol;
				}
			}
			return Grid.Row("file chunks", Cells, "90");
		}

		// RenderTimelineText asks this once and uses the answer for both the flags row and its
		// part of the legend, so the two appear together.
		bool HasFlags(const FTimeline& Timeline)
		{
			return !Timeline.Gaps.empty() || !Timeline.Overlaps.empty() || Timeline.Stop.bStopped || Timeline.bHasLiveEdge;
		}

		// Gaps, overlaps, the live edge and where reading stopped.
		std::string FlagRow(const FTimeline& Timeline, const FTextGrid& Grid)
		{
			std::vector<std::string> Cells(static_cast<size_t>(Grid.Columns), " ");
			auto Fill = [&](const std::vector<FTimelineRange>& Ranges, const char* Cell) {
				for (const FTimelineRange& Range : Ranges)
				{
					// The end of a range is taken as just outside it. With cells of 10,000 ms, a
					// range from 20,000 to 30,000 is tested with 29,999 and fills cell 2 only, not
					// cell 3. A range with equal ends keeps its end and marks its one cell.
					for (int32_t Column = Grid.ColumnOf(Range.StartMs); Column <= Grid.ColumnOf(Range.EndMs > Range.StartMs ? Range.EndMs - 1 : Range.EndMs); ++Column)
					{
						Cells[static_cast<size_t>(Column)] = Cell;
					}
				}
			};
			// Later writes win in a shared cell, so the order is the rank: an overlap covers a
			// gap, the live edge covers both, and the stop covers everything.
			Fill(Timeline.Gaps, "g");
			Fill(Timeline.Overlaps, "o");
			if (Timeline.bHasLiveEdge)
			{
				Cells[static_cast<size_t>(Grid.ColumnOf(Timeline.LiveEdgeMs))] = "L";
			}
			if (Timeline.Stop.bStopped)
			{
				Cells[static_cast<size_t>(Grid.ColumnOf(Timeline.Stop.StartMs))] = "X";
			}
			return Grid.Row("flags", Cells, "31");
		}

		// The axis: a rule with a mark at each tick, the labels under it.
		std::string AxisRows(const FTimeline& Timeline, const FTextGrid& Grid)
		{
			std::string Rule(static_cast<size_t>(Grid.Columns), '-');
			// Twelve characters longer than the rule, so a label that starts at the last cells can
			// run past the end of the grid.
			std::string Labels(static_cast<size_t>(Grid.Columns) + 12, ' ');
			// The same tick maker as for the picture, here with cells in place of pixels and
			// therefore a much smaller spacing.
			for (const FTimelineTick& Tick : MakeTicks(Timeline.AxisEndMs, Grid.Columns, 9.0))
			{
				// Rounds to the nearest cell, whereas ColumnOf rounds down. A tick at the very end
				// of the axis comes out as Columns, one past the rule, and is moved back to its
				// last character.
				const int32_t Column = std::min(static_cast<int32_t>(std::lround(Tick.Ms / Grid.SliceMs)), Grid.Columns - 1);
				Rule[static_cast<size_t>(Column)] = '|';
				const size_t At = static_cast<size_t>(Column);
				// A label is written only if it fits and if its place and the character before it
				// are blank, so labels do not touch. After a label of 4 characters at column 0,
				// one at column 4 is left out and one at column 5 is written. The mark on the rule
				// stays either way.
				if (At + Tick.Label.size() <= Labels.size() && Labels.compare(At > 0 ? At - 1 : At, Tick.Label.size() + (At > 0 ? 1 : 0), std::string(Tick.Label.size() + (At > 0 ? 1 : 0), ' ')) == 0)
				{
					Labels.replace(At, Tick.Label.size(), Tick.Label);
				}
			}
			while (!Labels.empty() && Labels.back() == ' ')
			{
				Labels.pop_back();
			}
			// The empty label gives 12 spaces, which lines the rule and the tick labels up with
			// the cells of the rows above.
			return FTextGrid::EndRow(FTextGrid::Label("") + Rule) + FTextGrid::EndRow(FTextGrid::Label("") + Labels) + "\n";
		}
	}

	// Each row is built on the same grid, so a column means the same slice of time in all of them.
	// Width counts characters here, not pixels as in RenderTimelineSvg. Titles, notes and legend
	// carry no colour codes even if bColor is set.
	std::string RenderTimelineText(const FTimeline& Timeline, int32_t Width, bool bColor)
	{
		const FTextGrid Grid(Timeline, Width, bColor);
		std::string Out = DisplayTitle(Timeline) + "\n" + StateLine(Timeline) + "\n" + HeadText(Timeline) + "\n\n";
		Out += DataRow(Timeline, Grid);
		Out += MarkRow(Grid, "checkpoints", Timeline.Checkpoints, true, "34");
		Out += FileChunkRow(Timeline, Grid);
		for (const FTimelineLane& Lane : Timeline.Lanes)
		{
			Out += MarkRow(Grid, Lane.Group, Lane.Events, false, "35");
		}
		// Kept for the legend below, which explains the flag letters only when the row is there.
		const bool bFlags = HasFlags(Timeline);
		if (bFlags)
		{
			Out += FlagRow(Timeline, Grid);
		}
		Out += AxisRows(Timeline, Grid);
		Out += "▁…█ stored bytes/s (up to " + Rate(Timeline.MaxBytesPerSecond) + ")  ▼ checkpoint  • event (2-9, +: several)  H header  x cleared";
		if (bFlags)
		{
			Out += "  g gap  o overlap  L live edge  X reading stopped";
		}
		Out += "\n";
		for (const std::string& Note : Timeline.Notes)
		{
			Out += "note: " + Note + "\n";
		}
		return Out;
	}

	namespace
	{
		// Used for checkpoints and events alike, so both have the same keys. Times are plain
		// milliseconds and sizes plain bytes, not the formatted texts of the drawings.
		FJson MarkToJson(const FTimelineMark& M)
		{
			return FJson{{"id", M.Id}, {"group", M.Group}, {"metadata", M.Metadata}, {"time1_ms", M.Time1Ms}, {"time2_ms", M.Time2Ms}, {"stored_bytes", M.StoredBytes}, {"chunk_index", M.ChunkIndex},
				{"offset", M.Offset}};
		}

		FJson RangesToJson(const std::vector<FTimelineRange>& List)
		{
			// Started as an array on purpose: a default value would be null, and a timeline
			// without ranges would then show null instead of an empty list.
			FJson Out = FJson::array();
			for (const FTimelineRange& Range : List)
			{
				Out.push_back({{"start_ms", Range.StartMs}, {"end_ms", Range.EndMs}});
			}
			return Out;
		}

		// Writes straight into the caller's document; the keys used by the helpers below must stay
		// distinct, since assigning to an existing key replaces its value.
		void HeadToJson(const FTimeline& Timeline, FJson& Document)
		{
			Document["path"] = Timeline.Path;
			Document["name"] = Timeline.Name;
			Document["title"] = {{"friendly_name", Timeline.FriendlyName}, {"length_ms", Timeline.LengthMs}, {"file_size_bytes", Timeline.FileSize}, {"stream_bytes", Timeline.StreamBytes}, {"state", Timeline.State()}};
			// The timestamp and the friendly name are written whether or not the file stores them.
			// A consumer has to look at timestamp_stored and friendly_name_stored before it relies
			// on the values.
			Document["head"] = {{"format_version", Timeline.FormatVersion}, {"version_word", Timeline.VersionWord}, {"live", Timeline.bLive}, {"compressed", Timeline.bCompressed}, {"encrypted", Timeline.bEncrypted},
				{"timestamp_ticks", Timeline.TimestampTicks}, {"timestamp", FormatDateTimeIso(FDateTime(Timeline.TimestampTicks))}, {"friendly_name_stored", Timeline.bFriendlyNameStored},
				{"timestamp_stored", Timeline.bTimestampStored}, {"data_chunk_times_stored", Timeline.bDataTimesStored}, {"chunks", Timeline.NumChunks}};
			// A timeline without a header chunk gets null rather than an object with an index of
			// -1 or the like, and the key is there in both cases.
			Document["header"] = Timeline.HeaderChunkIndex >= 0 ? FJson{{"chunk_index", Timeline.HeaderChunkIndex}, {"offset", Timeline.HeaderOffset}, {"size", Timeline.HeaderSize}} : FJson(nullptr);
		}

		void DataChunksToJson(const FTimeline& Timeline, FJson& Document)
		{
			// Built in place: a replay may have 100,000 of these.
			FJson& Data = Document["data_chunks"] = FJson::array();
			// Reaches the array's own container to reserve it, so that adding the entries does not
			// move all earlier ones again and again.
			Data.get_ref<FJson::array_t&>().reserve(Timeline.Data.size());
			for (const FTimelineBar& Bar : Timeline.Data)
			{
				// The reference is to the entry just added and is good only until the next one is
				// added, so it is not kept beyond this turn of the loop.
				FJson& Entry = Data.emplace_back(FJson::object());
				Entry["index"] = Bar.DataIndex;
				Entry["chunk_index"] = Bar.ChunkIndex;
				Entry["offset"] = Bar.Offset;
				Entry["start_ms"] = Bar.StartMs;
				Entry["end_ms"] = Bar.EndMs;
				Entry["stored_bytes"] = Bar.StoredBytes;
				Entry["decoded_bytes"] = Bar.DecodedBytes;
				Entry["bytes_per_second"] = Bar.BytesPerSecond;
			}
		}

		void MarksToJson(const FTimeline& Timeline, FJson& Document)
		{
			FJson Checkpoints = FJson::array();
			for (const FTimelineMark& Checkpoint : Timeline.Checkpoints)
			{
				Checkpoints.push_back(MarkToJson(Checkpoint));
			}
			Document["checkpoints"] = std::move(Checkpoints);
			FJson Lanes = FJson::array();
			for (const FTimelineLane& Lane : Timeline.Lanes)
			{
				// A new array for each lane, because the one before was moved into its lane's
				// object.
				FJson Events = FJson::array();
				for (const FTimelineMark& Event : Lane.Events)
				{
					Events.push_back(MarkToJson(Event));
				}
				Lanes.push_back({{"group", Lane.Group}, {"events", std::move(Events)}});
			}
			Document["lanes"] = std::move(Lanes);
			FJson FileMarks = FJson::array();
			for (const FTimelineFileMark& File : Timeline.FileMarks)
			{
				FileMarks.push_back({{"kind", File.Kind}, {"kind_value", File.KindValue}, {"chunk_index", File.ChunkIndex}, {"offset", File.Offset}, {"size", File.Size}, {"after_ms", File.AfterMs}});
			}
			Document["file_chunks"] = std::move(FileMarks);
		}

		// The live edge, where reading stopped, and the reader's findings and notes.
		void EdgesToJson(const FTimeline& Timeline, FJson& Document)
		{
			// Null stands for no live edge, which keeps it apart from a live edge at 0 ms.
			Document["live_edge_ms"] = Timeline.bHasLiveEdge ? FJson(Timeline.LiveEdgeMs) : FJson(nullptr);
			const FTimelineStop& Stop = Timeline.Stop;
			// The same convention as for the live edge: null as a whole if nothing stopped the
			// reading, and inside the object null for an offset or chunk index that is negative
			// and so unknown.
			Document["stopped"] = Stop.bStopped ? FJson{{"offset", Stop.Offset >= 0 ? FJson(Stop.Offset) : FJson(nullptr)}, {"reason", Stop.Reason}, {"kind", Stop.Kind},
													  {"chunk_index", Stop.ChunkIndex >= 0 ? FJson(Stop.ChunkIndex) : FJson(nullptr)}, {"chunk_kind", Stop.ChunkKind}, {"read_past", Stop.bReadPast},
													  {"chunk_has_time", Stop.bChunkHasTime}, {"start_ms", Stop.StartMs}, {"end_ms", Stop.EndMs}}
												: FJson(nullptr);
			FJson Findings = FJson::array();
			for (const FTimelineFinding& Finding : Timeline.Findings)
			{
				Findings.push_back({{"kind", Finding.Kind}, {"offset", Finding.Offset >= 0 ? FJson(Finding.Offset) : FJson(nullptr)},
					{"chunk_index", Finding.ChunkIndex >= 0 ? FJson(Finding.ChunkIndex) : FJson(nullptr)}, {"reason", Finding.Reason}});
			}
			Document["findings"] = std::move(Findings);
			Document["notes"] = Timeline.Notes;
		}

		// Only the plot's geometry goes out, which is what a consumer needs to turn a pixel of the
		// picture back into a lane and a time; the places of legend and notes are left out.
		FJson LayoutToJson(const FTimelineLayout& Layout)
		{
			FJson Lanes = FJson::array();
			for (const FTimelineLayout::FLaneBox& Box : Layout.Lanes)
			{
				Lanes.push_back({{"name", Box.Name}, {"top", Box.Top}, {"height", Box.Height}});
			}
			return {{"width", Layout.Width}, {"height", Layout.Height}, {"plot_left", Layout.PlotLeft}, {"plot_width", Layout.PlotWidth}, {"problem_top", Layout.ProblemTop},
				{"problem_height", Layout.ProblemHeight}, {"axis_top", Layout.AxisTop}, {"lanes", std::move(Lanes)}};
		}
	}

	// Fills Document with the same timeline that the other two outputs draw, unmerged: each chunk
	// and mark has its own entry. Width affects only the ticks and the layout part, and these
	// match RenderTimelineSvg if it is given the same width.
	void TimelineToJson(const FTimeline& Timeline, int32_t Width, FJson& Document)
	{
		HeadToJson(Timeline, Document);
		const FTimelineLayout Layout = LayoutTimeline(Timeline, Width);
		FJson Ticks = FJson::array();
		for (const FTimelineTick& Tick : MakeTicks(Timeline.AxisEndMs, Layout.PlotWidth, 64.0))
		{
			Ticks.push_back({{"ms", Tick.Ms}, {"label", Tick.Label}});
		}
		Document["axis"] = {{"end_ms", Timeline.AxisEndMs}, {"ticks", std::move(Ticks)}};
		Document["max_bytes_per_second"] = Timeline.MaxBytesPerSecond;
		DataChunksToJson(Timeline, Document);
		Document["gaps"] = RangesToJson(Timeline.Gaps);
		Document["overlaps"] = RangesToJson(Timeline.Overlaps);
		MarksToJson(Timeline, Document);
		EdgesToJson(Timeline, Document);
		Document["layout"] = LayoutToJson(Layout);
	}
}
