// `localreplay timeline` on a replay of 100,000 data chunks: the time to read the file and draw its
// page, against reading the index alone (the reader's work, which the timeline cannot avoid), the
// page's time on its own, and the size of the SVG and HTML pages (merged per pixel column, they
// must stay under 2 MiB however many chunks there are).
//
// LOCALREPLAY_BENCH_REPETITIONS sets the pairs per figure (default 7).
#include "BenchmarkSupport.h"
#include "replay/ReplayInspector.h"
#include "timeline/Timeline.h"
#include "host/ToolHost.h"
#include "host/ToolLog.h"

namespace
{
	using namespace BenchmarkSupport;
	using namespace LocalReplayTool;

	constexpr int32 NumDataChunks = 100000;

	struct FTimelineBench
	{
		FScopedTempFolder Folder{"TimelineBenchmark"};
		FGlobalOptions Options;
		FToolLog Log;
		std::unique_ptr<FReplayToolHost> Host;
		FString Path;
		bool bReady = false;

		FTimelineBench()
		{
			// A recorded replay's shape: a checkpoint every 50 data chunks, an event every 200 in
			// three groups, a chunk cleared now and then.
			FReplayFileBuilder Builder(7);
			Builder.FriendlyName = u"Benchmark";
			Builder.LengthInMS = NumDataChunks * 100;
			Builder.AddHeaderChunk(FReplayFileBuilder::Payload(1000));
			const TArray<uint8> Payload = FReplayFileBuilder::Payload(200);
			const TArray<uint8> Small = FReplayFileBuilder::Payload(16);
			static const char16_t* const Groups[] = {u"kills", u"rounds", u"score"};
			for (int32 Index = 0; Index < NumDataChunks; ++Index)
			{
				if (Index % 50 == 0)
				{
					Builder.AddCheckpointChunk(FString::Printf(u"checkpoint%d", Index / 50), u"checkpoint", FString::Printf(u"%d", Index), Index * 100, Index * 100, Payload);
				}
				if (Index % 200 == 100)
				{
					Builder.AddEventChunk(FString::Printf(u"bench_%d", Index), Groups[Index / 200 % 3], u"meta", Index * 100, Index * 100, Small);
				}
				if (Index % 1000 == 500)
				{
					Builder.AddClearedChunk(16);
				}
				Builder.AddDataChunk(Index * 100, Index * 100 + 100, Payload);
			}
			Path = FString::FromUtf8((Folder.Path / "Bench.replay").string());
			Options.DemoDir = Folder.Path.string();
			Options.bNoProgress = true;
			Host = std::make_unique<FReplayToolHost>(Options, Log);
			FToolError Error;
			bReady = FReplayFileBuilder::WriteBytesToFile(Path, Builder.Build()) && Host->Start(EToolClock::Real, Error);
			if (!bReady)
			{
				std::fprintf(stderr, "TimelineBenchmark: set-up failed: %s\n", Error.Message.c_str());
			}
		}
		~FTimelineBench()
		{
			if (Host)
			{
				Host->Shutdown();
			}
		}
	};

	FTimelineBench& GetBench()
	{
		static FTimelineBench Bench;
		return Bench;
	}

	bool Inspect(FTimelineBench& Bench, FInspection& Out)
	{
		Out = InspectReplayFile(Bench.Path, false, nullptr);
		return Out.bIndexValid && Out.Index.DataChunks.Num() == static_cast<int32>(NumDataChunks);
	}

	double TimeIndex(FTimelineBench& Bench, bool& bOk)
	{
		const double Start = NowSeconds();
		FInspection Inspection;
		bOk = Inspect(Bench, Inspection);
		return NowSeconds() - Start;
	}

	// What the command does for -o FILE.html, but the write.
	double TimePage(FTimelineBench& Bench, bool& bOk, size_t* OutBytes = nullptr)
	{
		const double Start = NowSeconds();
		FInspection Inspection;
		bOk = Inspect(Bench, Inspection);
		const std::string Page = RenderTimelineSvg(BuildTimeline(Inspection), DefaultTimelineWidth, ETimelinePage::Html);
		const double Seconds = NowSeconds() - Start;
		bOk = bOk && Page.size() > 1000;
		if (OutBytes != nullptr)
		{
			*OutBytes = Page.size();
		}
		return Seconds;
	}

	void BM_TimelinePage_VsIndex(benchmark::State& State)
	{
		FTimelineBench& Bench = GetBench();
		FFigure& Item = Figure("timeline HTML page vs reading the index, 100k chunks", "<= 2x", EGoal::AtMost, 2.0);
		for (auto _ : State)
		{
			if (!Bench.bReady || !MeasurePairs(Item.Samples, Repetitions(), [&Bench](bool& bOk) { return TimePage(Bench, bOk); }, [&Bench](bool& bOk) { return TimeIndex(Bench, bOk); }))
			{
				State.SkipWithError("the timeline could not be drawn");
				break;
			}
			State.SetIterationTime(Item.Samples.Median());
		}
		ReportCounters(State, Item);
	}

	void BM_TimelinePage_Seconds(benchmark::State& State)
	{
		FTimelineBench& Bench = GetBench();
		FFigure& Seconds = Figure("timeline HTML page of 100k chunks, seconds (read + draw)", "<= 1 s", EGoal::AtMost, 1.0);
		FFigure& HtmlSize = Figure("timeline HTML page of 100k chunks, MiB", "< 2 MiB", EGoal::AtMost, 2.0);
		FFigure& SvgSize = Figure("timeline SVG of 100k chunks, MiB", "< 2 MiB", EGoal::AtMost, 2.0);
		for (auto _ : State)
		{
			for (int32 Round = 0; Round < Repetitions(); ++Round)
			{
				bool bOk = false;
				size_t Bytes = 0;
				Seconds.Samples.Add(TimePage(Bench, bOk, &Bytes));
				HtmlSize.Samples.Add(static_cast<double>(Bytes) / (1024.0 * 1024.0));
				FInspection Inspection;
				bOk = bOk && Inspect(Bench, Inspection);
				SvgSize.Samples.Add(static_cast<double>(RenderTimelineSvg(BuildTimeline(Inspection), DefaultTimelineWidth, ETimelinePage::Svg).size()) / (1024.0 * 1024.0));
				if (!bOk)
				{
					State.SkipWithError("the timeline could not be drawn");
					break;
				}
			}
			State.SetIterationTime(Seconds.Samples.Median());
		}
		ReportCounters(State, Seconds);
	}

	BENCHMARK(BM_TimelinePage_VsIndex)->Iterations(1)->UseManualTime();
	BENCHMARK(BM_TimelinePage_Seconds)->Iterations(1)->UseManualTime();
}

int main(int argc, char** argv)
{
	return BenchmarkSupport::BenchmarkMain(argc, argv);
}
