// `localreplay timeline` as users run it, with its pictures checked by real renderers: every SVG
// is drawn by rsvg-convert and its pixels looked at (checkpoint markers at the x of their time,
// gaps empty, one lane per event group); the HTML page is opened in headless Chromium, its
// screenshot checked the same way and its network log checked for any load.

#include "PngImage.h"
#include "ReplayFileBuilder.h"
#include "ToolProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <thread>

using FJson = nlohmann::json;

namespace
{
	// The colours the renderer uses for each kind of mark.
	const FRgb Background = FRgb::FromHex("#ffffff");
	const FRgb LaneBackground = FRgb::FromHex("#f3f4f6");
	const FRgb CheckpointColour = FRgb::FromHex("#1f4e9c");
	const FRgb GapColour = FRgb::FromHex("#d62728");
	const FRgb OverlapColour = FRgb::FromHex("#ff8c00");
	const FRgb StopColour = FRgb::FromHex("#b00020");
	const FRgb LiveColour = FRgb::FromHex("#e6007e");
	const FRgb ClearedColour = FRgb::FromHex("#a0a0a0");

	constexpr int PictureWidth = 900;

	struct FCase
	{
		std::string Name;
		std::function<FReplayFileBuilder()> Make;
		std::vector<uint32_t> Checkpoints;
		// Group -> event times.
		std::map<std::string, std::vector<uint32_t>> Events;
		// Times inside an event's range (start before, end after), in its group's lane.
		std::vector<std::pair<std::string, uint32_t>> InEventRanges;
		std::vector<std::pair<uint32_t, uint32_t>> Gaps;
		std::vector<std::pair<uint32_t, uint32_t>> Overlaps;
		// Times where data must be drawn.
		std::vector<uint32_t> DataAt;
		uint32_t AxisEndMs = 0;
		bool bLive = false;
		// The reader refused the file; the picture marks where. The refusal's kind.
		bool bDamaged = false;
		std::string StopKind;
		// The kinds of the reader's findings.
		std::vector<std::string> Findings;
		bool bTimesStored = true;
		size_t Cleared = 0;
		// Marks lie closer than their width: check a sample, not every one.
		bool bDense = false;
	};

	TArray<uint8> Bytes(int32 Count, uint8 Seed = 1) { return FReplayFileBuilder::Payload(Count, Seed); }

	FReplayFileBuilder Base(uint32 Version, uint32 LengthMs)
	{
		FReplayFileBuilder Builder(Version);
		Builder.LengthInMS = LengthMs;
		Builder.FriendlyName = u"Timeline case";
		Builder.TimestampTicks = FDateTime(2024, 3, 4, 5, 6, 7).GetTicks();
		Builder.AddHeaderChunk(Bytes(24));
		return Builder;
	}

	// The sample with one more data chunk, cut off while it was being written.
	FCase CutOffSample(const std::string& Name, bool bLive)
	{
		FCase Case;
		Case.Name = Name;
		Case.Make = [bLive] {
			FReplayFileBuilder Builder = MakeSampleReplay(7);
			Builder.bIsLive = bLive;
			Builder.AddDataChunk(9000, 12000, Bytes(80));
			Builder.CutLastChunkBody(30);
			return Builder;
		};
		Case.Checkpoints = {1000, 3000};
		Case.Events = {{"Kills", {4000}}};
		Case.DataAt = {1500, 6000};
		Case.AxisEndMs = 9000;
		Case.Cleared = 1;
		return Case;
	}

	std::vector<FCase> MakeCases()
	{
		std::vector<FCase> Cases;
		for (uint32 Version = 0; Version <= 7; ++Version)
		{
			FCase Case;
			Case.Name = "version" + std::to_string(Version);
			Case.Make = [Version] { return MakeSampleReplay(Version); };
			Case.Checkpoints = {1000, 3000};
			Case.Events = {{"Kills", {4000}}};
			Case.AxisEndMs = 9000;
			Case.Cleared = 1;
			Case.bTimesStored = Version >= 4;
			// The sample's second data chunk decodes to more than it stores, which a plain replay
			// cannot; version 0 keeps a name whose length must not change.
			if (Version == 0)
			{
				Case.Findings = {"OldFriendlyName"};
			}
			else if (Version >= 6)
			{
				Case.Findings = {"DecodedSizeMismatch"};
			}
			if (Case.bTimesStored)
			{
				Case.DataAt = {1500, 6000};
			}
			else
			{
				// The reader places old data chunks between the checkpoints: the sample's two
				// chunks end at the second checkpoint, short of the replay's length.
				Case.DataAt = {500, 2000};
				Case.Gaps = {{3000, 9000}};
			}
			Cases.push_back(Case);
		}
		{
			FCase Case;
			Case.Name = "live";
			Case.Make = [] {
				FReplayFileBuilder Builder = MakeSampleReplay(7);
				Builder.bIsLive = true;
				Builder.LengthInMS = 9500;
				return Builder;
			};
			Case.Checkpoints = {1000, 3000};
			Case.Events = {{"Kills", {4000}}};
			Case.DataAt = {1500, 6000};
			Case.AxisEndMs = 9500;
			Case.bLive = true;
			Case.Findings = {"DecodedSizeMismatch"};
			Case.Cleared = 1;
			Cases.push_back(Case);
		}
		{
			FCase Case;
			Case.Name = "gap-and-groups";
			Case.Make = [] {
				FReplayFileBuilder Builder = Base(7, 9000);
				Builder.AddEventChunk(u"m_start", u"rounds", u"round 1", 500, 2500, Bytes(4));
				Builder.AddCheckpointChunk(u"checkpoint0", u"checkpoint", u"0", 1000, 1000, Bytes(20));
				Builder.AddDataChunk(0, 3000, Bytes(300));
				Builder.AddEventChunk(u"m_kill1", u"kills", u"a > b", 2000, 2000, Bytes(6));
				Builder.AddClearedChunk(10);
				Builder.AddDataChunk(5000, 9000, Bytes(900));
				Builder.AddCheckpointChunk(u"checkpoint1", u"checkpoint", u"2", 6000, 6000, Bytes(20));
				Builder.AddEventChunk(u"m_kill2", u"kills", u"b > a", 7000, 7000, Bytes(6));
				Builder.AddRawChunk(7, Bytes(5));
				return Builder;
			};
			Case.Checkpoints = {1000, 6000};
			Case.Events = {{"kills", {2000, 7000}}, {"rounds", {500}}};
			Case.InEventRanges = {{"rounds", 2000}};
			Case.Gaps = {{3000, 5000}};
			Case.DataAt = {1500, 7500};
			Case.AxisEndMs = 9000;
			Case.Cleared = 1;
			Case.Findings = {"UnknownChunkKind"};
			Cases.push_back(Case);
		}
		{
			FCase Case;
			Case.Name = "no-checkpoints";
			Case.Make = [] {
				FReplayFileBuilder Builder = Base(7, 8000);
				Builder.AddDataChunk(0, 4000, Bytes(100));
				Builder.AddDataChunk(4000, 8000, Bytes(400));
				Builder.AddEventChunk(u"x_one", u"score", u"1:0", 5000, 5000, Bytes(3));
				return Builder;
			};
			Case.Events = {{"score", {5000}}};
			Case.DataAt = {1000, 7000};
			Case.AxisEndMs = 8000;
			Cases.push_back(Case);
		}
		{
			FCase Case;
			Case.Name = "one-data-chunk";
			Case.Make = [] {
				FReplayFileBuilder Builder = Base(7, 4000);
				Builder.AddDataChunk(0, 4000, Bytes(50));
				return Builder;
			};
			Case.DataAt = {200, 2000, 3800};
			Case.AxisEndMs = 4000;
			Cases.push_back(Case);
		}
		{
			// A complete file cut off is damaged: the reader stops at the cut chunk, before its
			// times, since its size runs past the end.
			FCase Case = CutOffSample("truncated", false);
			Case.bDamaged = true;
			Case.StopKind = "ChunkSize";
			Cases.push_back(Case);
		}
		{
			// A live file ends there, and the reader says so.
			FCase Case = CutOffSample("live-torn-tail", true);
			Case.bLive = true;
			Case.Findings = {"TornTail", "DecodedSizeMismatch"};
			Cases.push_back(Case);
		}
		{
			FCase Case;
			Case.Name = "overlap";
			Case.Make = [] {
				FReplayFileBuilder Builder = Base(7, 9000);
				Builder.AddDataChunk(0, 3000, Bytes(100));
				Builder.AddCheckpointChunk(u"checkpoint0", u"checkpoint", u"1", 2000, 2000, Bytes(10));
				Builder.AddDataChunk(2000, 6000, Bytes(100));
				Builder.AddDataChunk(6000, 9000, Bytes(100));
				return Builder;
			};
			Case.Checkpoints = {2000};
			Case.Overlaps = {{2000, 3000}};
			Case.DataAt = {1000, 4500, 8000};
			Case.AxisEndMs = 9000;
			Case.bDamaged = true;
			Case.StopKind = "OverlappingDataChunks";
			Cases.push_back(Case);
		}
		{
			FCase Case;
			Case.Name = "100000-chunks";
			Case.Make = [] {
				constexpr uint32 Chunks = 100000;
				FReplayFileBuilder Builder = Base(7, Chunks * 100);
				const TArray<uint8> Payload = Bytes(4);
				for (uint32 Index = 0; Index < Chunks; ++Index)
				{
					if (Index % 1000 == 0)
					{
						Builder.AddCheckpointChunk(FString::Printf(u"checkpoint%d", Index / 1000), u"checkpoint", FString::Printf(u"%d", Index), Index * 100, Index * 100, Payload);
					}
					if (Index % 500 == 250)
					{
						Builder.AddEventChunk(FString::Printf(u"big_%d", Index), Index % 1000 == 250 ? u"kills" : u"rounds", u"", Index * 100, Index * 100, Payload);
					}
					Builder.AddDataChunk(Index * 100, Index * 100 + 100, Payload);
				}
				return Builder;
			};
			for (uint32 Index = 0; Index < 100; Index += 10)
			{
				Case.Checkpoints.push_back(Index * 100000);
			}
			Case.Events = {{"kills", {25000, 5025000}}, {"rounds", {75000, 9975000}}};
			Case.DataAt = {1000, 5000000, 9990000};
			Case.AxisEndMs = 10000000;
			Case.bDense = true;
			Cases.push_back(Case);
		}
		return Cases;
	}

	// Where the picture puts a time and a lane, from the layout the tool reports.
	struct FPicture
	{
		FJson Layout;
		uint32_t AxisEndMs = 1;
		FPngImage Image;

		int X(uint32_t Ms) const
		{
			const double Left = Layout["plot_left"].get<double>();
			const double Width = Layout["plot_width"].get<double>();
			return static_cast<int>(std::lround(Left + Width * std::min(Ms, AxisEndMs) / static_cast<double>(AxisEndMs)));
		}
		std::pair<int, int> Lane(const std::string& Name) const
		{
			for (const FJson& Box : Layout["lanes"])
			{
				if (Box["name"] == Name)
				{
					return {Box["top"].get<int>(), Box["top"].get<int>() + Box["height"].get<int>() - 1};
				}
			}
			return {-1, -1};
		}
		int Left() const { return Layout["plot_left"].get<int>(); }
		int Right() const { return Layout["plot_left"].get<int>() + Layout["plot_width"].get<int>() - 1; }
	};

	bool IsMark(const FRgb& Pixel)
	{
		return Pixel.DistanceTo(LaneBackground) > 30 && Pixel.DistanceTo(Background) > 30;
	}

	bool IsData(const FRgb& Pixel)
	{
		return Pixel.G > Pixel.R + 15 && Pixel.G > Pixel.B + 15;
	}

	// What every picture of a case must show, whichever renderer drew it.
	void CheckPicture(const FPicture& Picture, const FCase& Case)
	{
		const FPngImage& Image = Picture.Image;
		ASSERT_EQ(Image.Width(), Picture.Layout["width"].get<int>());

		// Checkpoints: one marker at the x of each time and nowhere else.
		const auto [CheckTop, CheckBottom] = Picture.Lane("checkpoints");
		ASSERT_GE(CheckTop, 0);
		const std::vector<double> Markers = Image.Runs(CheckTop + 5, Picture.Left() - 8, Picture.Right() + 8, [](const FRgb& P) { return P.DistanceTo(CheckpointColour) <= 40; });
		if (!Case.bDense)
		{
			ASSERT_EQ(Markers.size(), Case.Checkpoints.size()) << "checkpoint markers";
			for (size_t i = 0; i < Markers.size(); ++i)
			{
				EXPECT_NEAR(Markers[i], Picture.X(Case.Checkpoints[i]), 1.5) << "checkpoint at " << Case.Checkpoints[i] << " ms";
			}
		}
		for (const uint32_t Ms : Case.Checkpoints)
		{
			EXPECT_TRUE(Image.Has(Picture.X(Ms), 0, CheckTop, CheckBottom, CheckpointColour)) << "checkpoint at " << Ms << " ms";
		}

		// One lane per event group, with a mark at each event's time; no lane for other groups.
		size_t EventLanes = 0;
		for (const FJson& Box : Picture.Layout["lanes"])
		{
			EventLanes += Box["name"].get<std::string>().rfind("events:", 0) == 0 ? 1 : 0;
		}
		EXPECT_EQ(EventLanes, Case.Events.size());
		for (const auto& [Group, Times] : Case.Events)
		{
			const auto [Top, Bottom] = Picture.Lane("events:" + Group);
			ASSERT_GE(Top, 0) << "no lane for " << Group;
			const int Middle = (Top + Bottom) / 2;
			for (const uint32_t Ms : Times)
			{
				EXPECT_TRUE(IsMark(Image.At(Picture.X(Ms), Middle))) << Group << " event at " << Ms << " ms";
			}
			if (!Case.bDense)
			{
				EXPECT_EQ(Image.Runs(Middle, Picture.Left() - 8, Picture.Right() + 8, IsMark).size(), Times.size()) << Group;
			}
		}

		for (const auto& [Group, Ms] : Case.InEventRanges)
		{
			const auto [Top, Bottom] = Picture.Lane("events:" + Group);
			EXPECT_TRUE(IsMark(Image.At(Picture.X(Ms), (Top + Bottom) / 2))) << Group << " event range at " << Ms << " ms";
		}

		const auto [DataTop, DataBottom] = Picture.Lane("data");
		for (const uint32_t Ms : Case.DataAt)
		{
			EXPECT_TRUE(IsData(Image.At(Picture.X(Ms), DataBottom - 1))) << "data at " << Ms << " ms";
		}
		const int StripTop = Picture.Layout["problem_top"].get<int>();
		const int StripBottom = StripTop + Picture.Layout["problem_height"].get<int>() - 1;
		for (const auto& [Start, End] : Case.Gaps)
		{
			// Inside the gap the data lane is empty, and the strip under it says why.
			for (const uint32_t Ms : {Start + (End - Start) / 4, (Start + End) / 2, End - (End - Start) / 4})
			{
				EXPECT_TRUE(Image.ColumnIs(Picture.X(Ms), DataTop, DataBottom, LaneBackground)) << "gap at " << Ms << " ms";
				EXPECT_TRUE(Image.Has(Picture.X(Ms), 0, StripTop, StripBottom, GapColour)) << "gap at " << Ms << " ms";
			}
		}
		for (const auto& [Start, End] : Case.Overlaps)
		{
			EXPECT_TRUE(Image.Has(Picture.X((Start + End) / 2), 0, StripTop, StripBottom, OverlapColour)) << "overlap";
		}
		if (Case.Gaps.empty() && Case.Overlaps.empty())
		{
			EXPECT_FALSE(Image.Has((Picture.Left() + Picture.Right()) / 2, (Picture.Right() - Picture.Left()) / 2, StripTop, StripBottom, GapColour, 10));
		}
		if (Case.bLive)
		{
			EXPECT_TRUE(Image.Has(Picture.X(Case.AxisEndMs), 1, DataTop, DataBottom, LiveColour)) << "live edge";
		}
		EXPECT_EQ(Image.Has((Picture.Left() + Picture.Right()) / 2, (Picture.Right() - Picture.Left()) / 2 + 2, DataTop, DataBottom, StopColour, 12), Case.bDamaged) << "stop mark";
		if (Case.Cleared > 0)
		{
			const auto [FileTop, FileBottom] = Picture.Lane("file");
			EXPECT_TRUE(Image.Has((Picture.Left() + Picture.Right()) / 2, (Picture.Right() - Picture.Left()) / 2, FileTop, FileBottom, ClearedColour, 10));
		}
	}

	// What the JSON says must match what the case built.
	void CheckDocument(const FJson& Document, const FCase& Case)
	{
		EXPECT_EQ(Document["axis"]["end_ms"], Case.AxisEndMs);
		EXPECT_EQ(Document["checkpoints"].size(), Case.bDense ? 100 : Case.Checkpoints.size());
		EXPECT_EQ(Document["lanes"].size(), Case.Events.size());
		EXPECT_EQ(Document["head"]["data_chunk_times_stored"], Case.bTimesStored);
		EXPECT_EQ(Document["title"]["state"], Case.bDamaged ? "damaged" : Case.bLive ? "live" : "complete");
		EXPECT_EQ(Document["stopped"].is_null(), !Case.bDamaged);
		if (Case.bDamaged)
		{
			EXPECT_EQ(Document["stopped"]["kind"], Case.StopKind);
		}
		std::vector<std::string> Findings;
		for (const FJson& Finding : Document["findings"])
		{
			Findings.push_back(Finding["kind"].get<std::string>());
		}
		EXPECT_EQ(Findings, Case.Findings);
		EXPECT_EQ(Document["live_edge_ms"].is_null(), !Case.bLive);
		ASSERT_EQ(Document["gaps"].size(), Case.Gaps.size());
		for (size_t i = 0; i < Case.Gaps.size(); ++i)
		{
			EXPECT_EQ(Document["gaps"][i]["start_ms"], Case.Gaps[i].first);
			EXPECT_EQ(Document["gaps"][i]["end_ms"], Case.Gaps[i].second);
		}
		ASSERT_EQ(Document["overlaps"].size(), Case.Overlaps.size());
		size_t Cleared = 0;
		for (const FJson& Mark : Document["file_chunks"])
		{
			Cleared += Mark["kind"] == "cleared" ? 1 : 0;
		}
		EXPECT_EQ(Cleared, Case.Cleared);
		if (!Case.bTimesStored)
		{
			EXPECT_NE(Document["notes"].dump().find("stores no data chunk times"), std::string::npos);
		}
	}
}

namespace
{
	// The URLs of the requests in a Chromium net log that a page started: each request's start
	// names its initiator, and the browser's own requests have none ("not an origin").
	std::vector<std::string> PageRequests(const std::string& NetLogPath)
	{
		const FJson Log = FJson::parse(FToolProcess::ReadFile(NetLogPath), nullptr, false);
		EXPECT_FALSE(Log.is_discarded()) << "net log " << NetLogPath;
		std::vector<std::string> Urls;
		if (Log.is_discarded() || !Log["constants"]["logEventTypes"].contains("URL_REQUEST_START_JOB"))
		{
			ADD_FAILURE() << "the net log has no request events";
			return Urls;
		}
		const int StartJob = Log["constants"]["logEventTypes"]["URL_REQUEST_START_JOB"].get<int>();
		for (const FJson& Event : Log["events"])
		{
			if (Event["type"] == StartJob && Event.contains("params") && Event["params"].contains("url"))
			{
				const std::string Initiator = Event["params"].value("initiator", std::string());
				if (Initiator != "not an origin")
				{
					Urls.push_back(Event["params"]["url"].get<std::string>());
				}
			}
		}
		return Urls;
	}
}

class TimelineTest : public ::testing::Test
{
protected:
	std::string WriteCase(const FCase& Case) const
	{
		const std::string Path = Tool.GetWorkDir() + "/" + Case.Name + ".replay";
		EXPECT_TRUE(Case.Make().WriteToFile(FString::FromUtf8(Path)));
		return Path;
	}

	// Runs `--json timeline File -o Out`, which must succeed, and returns its document.
	FJson Draw(const std::string& File, const std::string& Out, bool bDamaged) const
	{
		const FToolRun Run = Tool.Run({"--json", "timeline", File, "-o", Out, "--width", std::to_string(PictureWidth)});
		EXPECT_TRUE(Run.bFinished);
		EXPECT_EQ(Run.ExitCode, 0) << Run.Err;
		// A damaged file is drawn with a warning that says where reading stopped.
		EXPECT_EQ(Run.Err.find("is damaged") != std::string::npos, bDamaged) << Run.Err;
		const FJson Document = FJson::parse(Run.Out, nullptr, false);
		EXPECT_FALSE(Document.is_discarded()) << Run.Out;
		return Document;
	}

	bool Rasterize(const std::string& Svg, const std::string& Png) const
	{
		const FToolRun Run = Tool.RunProgram("rsvg-convert", {"-o", Png, Svg});
		EXPECT_EQ(Run.ExitCode, 0) << "rsvg-convert (Debian package librsvg2-bin; scripts/setup.sh installs it): " << Run.Err;
		return Run.ExitCode == 0;
	}

	FToolProcess Tool;
};

TEST_F(TimelineTest, EveryKindOfFileRendersItsMarksWhereTheyBelong)
{
	for (const FCase& Case : MakeCases())
	{
		SCOPED_TRACE(Case.Name);
		const std::string File = WriteCase(Case);
		const std::string Original = FToolProcess::ReadFile(File);
		const std::string Svg = Tool.GetWorkDir() + "/" + Case.Name + ".svg";
		const FJson Document = Draw(File, Svg, Case.bDamaged);
		ASSERT_TRUE(Document.contains("layout"));
		CheckDocument(Document, Case);
		EXPECT_EQ(Document["output"], Svg);

		FPicture Picture;
		Picture.Layout = Document["layout"];
		Picture.AxisEndMs = Document["axis"]["end_ms"].get<uint32_t>();
		const std::string Png = Tool.GetWorkDir() + "/" + Case.Name + ".png";
		ASSERT_TRUE(Rasterize(Svg, Png));
		std::string Error;
		ASSERT_TRUE(Picture.Image.Load(Png, Error)) << Error;
		CheckPicture(Picture, Case);

		if (Case.bDense)
		{
			// Merged per pixel column: the page stays small however many chunks there are.
			const std::string Html = Tool.GetWorkDir() + "/" + Case.Name + ".html";
			EXPECT_EQ(Tool.Run({"timeline", File, "-o", Html}).ExitCode, 0);
			EXPECT_LT(FToolProcess::ReadFile(Svg).size(), 2u << 20);
			EXPECT_LT(FToolProcess::ReadFile(Html).size(), 2u << 20);
			EXPECT_EQ(Document["data_chunks"].size(), 100000u);
		}
		// Drawing reads only.
		EXPECT_EQ(FToolProcess::ReadFile(File), Original);
	}
}

TEST_F(TimelineTest, HtmlPageRendersTheSameMarksInChromiumAndLoadsNothing)
{
	FCase Case;
	for (const FCase& Candidate : MakeCases())
	{
		if (Candidate.Name == "gap-and-groups")
		{
			Case = Candidate;
		}
	}
	const std::string File = WriteCase(Case);
	const std::string Html = Tool.GetWorkDir() + "/page.html";
	const FJson Document = Draw(File, Html, false);
	const std::string Page = FToolProcess::ReadFile(Html);

	// Self-contained: a policy that forbids every load, and no address of anything outside.
	EXPECT_NE(Page.find("Content-Security-Policy\" content=\"default-src 'none'"), std::string::npos);
	for (const char* Outside : {"http:", "https:", "//", "src=", "href=", "url(", "@import", "<script", "<link"})
	{
		EXPECT_EQ(Page.find(Outside), std::string::npos) << Outside;
	}
	// Every mark has a hover title; an event's says its time, size, id, group and metadata.
	for (const char* Tag : {"<circle", "<polygon"})
	{
		const std::string Marks = Page.substr(0, Page.find("<g class=\"legend\">"));
		for (size_t At = Marks.find(Tag); At != std::string::npos; At = Marks.find(Tag, At + 1))
		{
			const size_t Close = Marks.find('>', At);
			EXPECT_EQ(Marks.compare(Close + 1, 7, "<title>"), 0) << Marks.substr(At, 120);
		}
	}
	EXPECT_NE(Page.find("<title>event &#39;m_kill2&#39; at 0:07.000\ngroup kills\nmetadata b &gt; a\n6 B stored"), std::string::npos);
	EXPECT_NE(Page.find("class=\"legend\""), std::string::npos);

	const std::string Screenshot = Tool.GetWorkDir() + "/page.png";
	const std::string NetLog = Tool.GetWorkDir() + "/netlog.json";
	const int Height = Document["layout"]["height"].get<int>();
	std::vector<std::string> Args = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
		"--hide-scrollbars", "--force-device-scale-factor=1", "--host-resolver-rules=MAP * ~NOTFOUND", "--user-data-dir=" + Tool.GetWorkDir() + "/chromium-profile", "--log-net-log=" + NetLog,
		"--window-size=" + std::to_string(PictureWidth) + "," + std::to_string(Height), "--screenshot=" + Screenshot};
	if (geteuid() == 0)
	{
		// Chromium refuses to run as root with its sandbox.
		Args.push_back("--no-sandbox");
	}
	Args.push_back("file://" + Html);
	const FToolRun Browser = Tool.RunProgram("chromium", Args, 120.0);
	ASSERT_TRUE(Browser.bFinished);
	ASSERT_EQ(Browser.ExitCode, 0) << "chromium (Debian package chromium; scripts/setup.sh installs it): " << Browser.Err;

	FPicture Picture;
	Picture.Layout = Document["layout"];
	Picture.AxisEndMs = Document["axis"]["end_ms"].get<uint32_t>();
	std::string Error;
	ASSERT_TRUE(Picture.Image.Load(Screenshot, Error)) << Error;
	CheckPicture(Picture, Case);

	// The browser's own record of its network activity: the requests it made for itself (update
	// and time checks, which have no initiator) are no concern; the page made none.
	EXPECT_EQ(PageRequests(NetLog), std::vector<std::string>{});

	// And the check sees a page that does load something: a control page with an image from the
	// network (refused at once: nothing listens on that port).
	const std::string Control = Tool.GetWorkDir() + "/control.html";
	FToolProcess::WriteFile(Control, "<!DOCTYPE html><html><body><img src=\"http://127.0.0.1:9/mark.png\"></body></html>");
	Args[Args.size() - 1] = "file://" + Control;
	Args.erase(std::remove_if(Args.begin(), Args.end(), [](const std::string& Arg) { return Arg.rfind("--screenshot", 0) == 0; }), Args.end());
	Args.insert(Args.end() - 1, "--screenshot=" + Tool.GetWorkDir() + "/control.png");
	const FToolRun ControlRun = Tool.RunProgram("chromium", Args, 120.0);
	ASSERT_EQ(ControlRun.ExitCode, 0) << ControlRun.Err;
	EXPECT_EQ(PageRequests(NetLog), std::vector<std::string>{"http://127.0.0.1:9/mark.png"});
}

TEST_F(TimelineTest, ARecordingInAnotherProcessShowsItsLiveEdgeUntilItEnds)
{
	// The recorder keeps the replay live after its last frame until the gate file appears.
	const std::string Gate = Tool.GetWorkDir() + "/live.gate";
	const pid_t Recorder = Tool.Start({"--set", "localReplay.ChunkUploadDelayInSeconds=0.5", "record", "live", "--duration", "20s", "--gate", Gate}, "record");
	const std::string Svg = Tool.GetWorkDir() + "/live.svg";
	FJson Live;
	const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (std::chrono::steady_clock::now() < Deadline)
	{
		// Once the recording has reached its last flush before the end (every half second of
		// game), the file stays as it is until the gate opens.
		const FToolRun Run = Tool.Run({"--json", "timeline", "live", "-o", Svg, "--width", std::to_string(PictureWidth)});
		Live = FJson::parse(Run.Out, nullptr, false);
		if (Run.ExitCode == 0 && !Live.is_discarded() && Live["title"]["state"] == "live" && !Live["data_chunks"].empty() && Live["live_edge_ms"].get<uint32_t>() >= 19000)
		{
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	ASSERT_FALSE(Live.is_discarded());
	ASSERT_EQ(Live["title"]["state"], "live") << Live.dump();
	const uint32_t Edge = Live["live_edge_ms"].get<uint32_t>();
	// The time the recording has reached: its head's length, or its last data when that is later.
	const uint32_t LastEnd = Live["data_chunks"].back()["end_ms"].get<uint32_t>();
	EXPECT_EQ(Edge, std::max(Live["title"]["length_ms"].get<uint32_t>(), LastEnd));
	EXPECT_GE(Edge, 19000u);
	EXPECT_LE(Edge, 20000u);
	EXPECT_TRUE(Live["gaps"].empty());

	FPicture Picture;
	Picture.Layout = Live["layout"];
	Picture.AxisEndMs = Live["axis"]["end_ms"].get<uint32_t>();
	const std::string Png = Tool.GetWorkDir() + "/live.png";
	ASSERT_TRUE(Rasterize(Svg, Png));
	std::string Error;
	ASSERT_TRUE(Picture.Image.Load(Png, Error)) << Error;
	const auto [DataTop, DataBottom] = Picture.Lane("data");
	EXPECT_TRUE(Picture.Image.Has(Picture.X(Edge), 1, DataTop, DataBottom, LiveColour));
	EXPECT_FALSE(Picture.Image.Has(Picture.X(Edge / 2), 2, DataTop, DataBottom, LiveColour));

	FToolProcess::WriteFile(Gate, "");
	const FToolRun Recorded = Tool.Wait(Recorder, "record", 120.0);
	ASSERT_EQ(Recorded.ExitCode, 0) << Recorded.Err;
	const FToolRun Done = Tool.Run({"--json", "timeline", "live"});
	const FJson Complete = FJson::parse(Done.Out, nullptr, false);
	ASSERT_FALSE(Complete.is_discarded()) << Done.Out;
	EXPECT_EQ(Complete["title"]["state"], "complete");
	EXPECT_TRUE(Complete["live_edge_ms"].is_null());
	EXPECT_EQ(Complete["axis"]["end_ms"], 20000);
	EXPECT_EQ(Complete["data_chunks"].back()["end_ms"], 20000);
}

TEST_F(TimelineTest, TextTimelineHasARowPerLaneWithMarksInTheirColumns)
{
	FCase Case;
	for (const FCase& Candidate : MakeCases())
	{
		if (Candidate.Name == "gap-and-groups")
		{
			Case = Candidate;
		}
	}
	const std::string File = WriteCase(Case);
	const FToolRun Run = Tool.Run({"timeline", File, "--width", "102"});
	ASSERT_EQ(Run.ExitCode, 0) << Run.Err;
	EXPECT_EQ(Run.Err, "");
	std::map<std::string, std::u32string> Rows;
	size_t Start = 0;
	while (Start < Run.Out.size())
	{
		const size_t End = Run.Out.find('\n', Start);
		const std::string Line = Run.Out.substr(Start, End - Start);
		Start = End == std::string::npos ? Run.Out.size() : End + 1;
		std::u32string Wide;
		// Decode UTF-8 so that columns count characters.
		for (size_t i = 0; i < Line.size();)
		{
			const unsigned char Lead = static_cast<unsigned char>(Line[i]);
			const int Length = Lead < 0x80 ? 1 : Lead < 0xE0 ? 2 : Lead < 0xF0 ? 3 : 4;
			char32_t Code = Length == 1 ? Lead : Lead & (0xFF >> (Length + 1));
			for (int k = 1; k < Length && i + k < Line.size(); ++k)
			{
				Code = (Code << 6) | (static_cast<unsigned char>(Line[i + k]) & 0x3F);
			}
			Wide.push_back(Code);
			i += static_cast<size_t>(Length);
		}
		if (Wide.size() > 12)
		{
			std::u32string Label = Wide.substr(0, 12);
			Label.erase(Label.find_last_not_of(U' ') + 1);
			Rows[std::string(Label.begin(), Label.end())] = Wide.substr(12);
		}
	}
	// 102 characters: a 12-character label and 89 columns of 9000 / 89 ms each.
	const double SliceMs = 9000.0 / 89.0;
	auto Column = [&](uint32_t Ms) { return std::min<size_t>(static_cast<size_t>(Ms / SliceMs), 88); };
	ASSERT_TRUE(Rows.count("data") && Rows.count("checkpoints") && Rows.count("kills") && Rows.count("rounds") && Rows.count("flags")) << Run.Out;
	EXPECT_EQ(Rows["data"].size(), 89u) << Run.Out;
	for (const uint32_t Ms : Case.Checkpoints)
	{
		EXPECT_EQ(Rows["checkpoints"][Column(Ms)], U'▼') << Ms;
	}
	EXPECT_EQ(std::count(Rows["checkpoints"].begin(), Rows["checkpoints"].end(), U'▼'), 2);
	EXPECT_EQ(Rows["kills"][Column(2000)], U'•');
	EXPECT_EQ(Rows["kills"][Column(7000)], U'•');
	EXPECT_EQ(Rows["rounds"][Column(500)], U'•');
	EXPECT_EQ(Rows["data"][Column(4000)], U' ');
	EXPECT_EQ(Rows["flags"][Column(4000)], U'g');
	EXPECT_NE(Rows["data"][Column(1500)], U' ');
	EXPECT_NE(Rows["data"][Column(7500)], U' ');
	// The 7000 ms tick, in m:ss.
	EXPECT_NE(Run.Out.find("0:07"), std::string::npos) << Run.Out;
}

TEST_F(TimelineTest, PngOutputAndUsageErrors)
{
	FCase Case = MakeCases().front();
	const std::string File = WriteCase(Case);
	const std::string Png = Tool.GetWorkDir() + "/direct.png";
	const FToolRun Made = Tool.Run({"timeline", File, "-o", Png, "--width", "700"});
	ASSERT_EQ(Made.ExitCode, 0) << Made.Err;
	EXPECT_NE(Made.Out.find(Png), std::string::npos);
	FPngImage Image;
	std::string Error;
	ASSERT_TRUE(Image.Load(Png, Error)) << Error;
	EXPECT_EQ(Image.Width(), 700);

	EXPECT_EQ(Tool.Run({"timeline", File, "-o", Tool.GetWorkDir() + "/out.txt"}).ExitCode, 2);
	EXPECT_EQ(Tool.Run({"timeline", File, "--width", "3"}).ExitCode, 2);
	const FToolRun Missing = Tool.Run({"timeline", "no-such-replay"});
	EXPECT_EQ(Missing.ExitCode, 1);
	EXPECT_EQ(Missing.Out, "");
	// Not a replay at all: nothing to draw, and the reason.
	const std::string NotReplay = Tool.GetWorkDir() + "/text.replay";
	FToolProcess::WriteFile(NotReplay, "hello, this is not a replay file");
	const FToolRun Foreign = Tool.Run({"timeline", NotReplay, "-o", Tool.GetWorkDir() + "/foreign.svg"});
	EXPECT_EQ(Foreign.ExitCode, 1);
	EXPECT_NE(Foreign.Err.find("not a replay file"), std::string::npos) << Foreign.Err;
	EXPECT_FALSE(FToolProcess::FileExists(Tool.GetWorkDir() + "/foreign.svg"));
}
