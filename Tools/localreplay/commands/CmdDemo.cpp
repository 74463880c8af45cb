// demo: the module's whole job in a few seconds. A synthetic match is recorded at simulated speed,
// the file is verified with the module's reader, the replay is played back to the end with every
// byte compared to what was recorded, seeks land where they should, and the library and event
// queries report what was written.

#include "commands/CommandOptions.h"

#include "HAL/FileManager.h"
#include "synthetic/MatchRecorder.h"
#include "replay/ReplayInspector.h"
#include "replay/ReplayLibrary.h"
#include "replay/ReplayPlayer.h"
#include "timeline/Timeline.h"
#include "output/ToolProgress.h"
#include "output/ToolUnits.h"

#include <algorithm>
#include <array>
#include <map>

namespace LocalReplayTool
{
	using namespace CommandSupport;

	namespace
	{
		// The verdict of one test. Both reports list these, and the number with bOk false decides
		// the exit code. FDemoRun::Check leaves Detail empty for a passed one.
		struct FCheck
		{
			std::string Name;
			bool bOk = false;
			std::string Detail;
		};

		// One seek from plan to verdict: PlanSeeks fills the label, the time and the Expected
		// fields from the recording, the player fills Outcome, and JudgeSeek compares the two. The
		// whole record is kept for the reports.
		struct FDemoSeek
		{
			std::string Label;
			uint32_t RequestedMs = 0;
			// An index of -1 means that no checkpoint applies and playback begins at the start of
			// the replay; the streamer's answer is compared with the same convention.
			int32_t ExpectedIndex = -1;
			int32_t ExpectedStart = -1;
			int64_t ExpectedExtra = -1;
			uint32_t ExpectedFirstFrame = 0;
			FSeekOutcome Outcome;
			bool bOk = false;
			std::string Detail;
		};

		// What GotoTimeInMS must answer: the last checkpoint at or before the time (or the start of
		// the replay), and the rest of the time, clamped to the replay's length, to skip from there.
		void SetExpectation(FDemoSeek& Seek, const FRecordResult& Recording)
		{
			// There is no break, so a later match overwrites an earlier one and the last
			// checkpoint in time wins; this relies on the list being in time order. With
			// checkpoints at 30000, 60000 and 90000 ms, a request for 62500 ends at index 1,
			// starting at 60000 with 2500 ms extra.
			Seek.ExpectedIndex = -1;
			for (size_t i = 0; i < Recording.Checkpoints.size(); ++i)
			{
				if (Recording.Checkpoints[i].TimeMs <= Seek.RequestedMs)
				{
					Seek.ExpectedIndex = static_cast<int32_t>(i);
				}
			}
			// The checkpoint is picked with the time as requested, while the time to skip is
			// measured from the clamped one. In a 600000 ms replay whose last checkpoint is at
			// 570000, a request for 660000 expects 30000 ms extra, not 90000.
			const int64_t Clamped = std::min<int64_t>(Seek.RequestedMs, Recording.LengthMs);
			if (Seek.ExpectedIndex < 0)
			{
				Seek.ExpectedStart = -1;
				Seek.ExpectedExtra = Clamped;
				Seek.ExpectedFirstFrame = 0;
			}
			else
			{
				const FRecordedCheckpoint& Checkpoint = Recording.Checkpoints[static_cast<size_t>(Seek.ExpectedIndex)];
				Seek.ExpectedStart = static_cast<int32_t>(Checkpoint.TimeMs);
				Seek.ExpectedExtra = Clamped - Checkpoint.TimeMs;
				// The stream is expected to go on after the frame the checkpoint was recorded
				// with: a checkpoint with FrameIndex 899 resumes at frame 900.
				Seek.ExpectedFirstFrame = Checkpoint.FrameIndex + 1;
			}
		}

		// Makes five seeks when there are checkpoints and two when there are none. The order
		// matters: the return to an earlier checkpoint comes after a seek beyond it, so it tests
		// going backwards to one that was already visited.
		std::vector<FDemoSeek> PlanSeeks(const FRecordResult& Recording)
		{
			std::vector<FDemoSeek> Seeks;
			const std::vector<FRecordedCheckpoint>& C = Recording.Checkpoints;
			const size_t N = C.size();
			// Takes 64-bit times so that sums made by the callers do not wrap, then caps them to
			// what a 32-bit request can hold. The expectation is set at once, from the capped
			// time.
			auto Add = [&](std::string Label, uint64_t Time) {
				FDemoSeek Seek;
				Seek.Label = std::move(Label);
				Seek.RequestedMs = static_cast<uint32_t>(std::min<uint64_t>(Time, UINT32_MAX));
				SetExpectation(Seek, Recording);
				Seeks.push_back(std::move(Seek));
			};
			// A third of the first checkpoint's time lies before it: 30000 gives 10000 ms, for
			// which no checkpoint qualifies.
			Add("before the first checkpoint", N > 0 ? C[0].TimeMs / 3 : Recording.LengthMs / 3);
			if (N > 0)
			{
				// Both indices stay within the list for N of 1 or more. 19 checkpoints give 4 and
				// 9; a single one gives 0 for both.
				const size_t On = N / 4;
				const size_t Between = N / 2;
				Add("on a checkpoint", C[On].TimeMs);
				// The checkpoint at Between has no successor when there are just one or two, hence
				// the fixed 2000 ms. A gap of 30000 ms puts the seek 15007 ms after the
				// checkpoint, the fallback 1007 ms after it.
				const uint64_t Gap = Between + 1 < N ? C[Between + 1].TimeMs - C[Between].TimeMs : 2000;
				Add("between checkpoints", C[Between].TimeMs + Gap / 2 + 7);
				// Uses the same checkpoint as "on a checkpoint", but lands 2500 ms after it, so
				// the index should repeat while the extra time differs.
				Add("back to a loaded checkpoint", C[On].TimeMs + 2500);
			}
			// Widened before the addition, so a replay near the 32-bit limit cannot wrap round to
			// an early time.
			Add("past the end", static_cast<uint64_t>(Recording.LengthMs) + 60000);
			return Seeks;
		}

		// Reports the first difference found. The tests go from the answer to its effects: the
		// result code, the checkpoint and times, the bytes in the checkpoint archive, then the
		// frame at which the stream went on. A refused seek is therefore not also blamed for an
		// empty archive.
		void JudgeSeek(FDemoSeek& Seek, const FRecordResult& Recording)
		{
			const FGotoResult& R = Seek.Outcome.Result;
			std::string Why;
			if (!R.WasSuccessful())
			{
				Why = "the seek was refused: " + DescribeResult(R.Result);
			}
			else if (R.CheckpointIndex != Seek.ExpectedIndex || R.CheckpointStartTime != Seek.ExpectedStart || R.ExtraTimeMS != Seek.ExpectedExtra)
			{
				Why = "got checkpoint " + std::to_string(R.CheckpointIndex) + " at " + std::to_string(R.CheckpointStartTime) + " ms + " + std::to_string(R.ExtraTimeMS) + " ms, expected checkpoint " +
					std::to_string(Seek.ExpectedIndex) + " at " + std::to_string(Seek.ExpectedStart) + " ms + " + std::to_string(Seek.ExpectedExtra) + " ms";
			}
			else if (Seek.ExpectedIndex < 0 && !Seek.Outcome.Checkpoint.empty())
			{
				// A seek to the start has no checkpoint to load, so leftover bytes here would
				// belong to an earlier seek.
				Why = "a seek to the start left " + std::to_string(Seek.Outcome.Checkpoint.size()) + " bytes in the checkpoint archive";
			}
			else if (Seek.ExpectedIndex >= 0 && Seek.Outcome.Checkpoint != Recording.Checkpoints[static_cast<size_t>(Seek.ExpectedIndex)].Bytes)
			{
				Why = "the checkpoint archive holds " + std::to_string(Seek.Outcome.Checkpoint.size()) + " bytes that differ from checkpoint " + std::to_string(Seek.ExpectedIndex) + " as recorded";
			}
			else if (Seek.Outcome.FirstFrameAfter != Seek.ExpectedFirstFrame)
			{
				// UINT32_MAX in FirstFrameAfter marks that no frame came, which the message shows
				// as "(none)" instead of a number.
				Why = "the stream went on at frame " + (Seek.Outcome.FirstFrameAfter == UINT32_MAX ? std::string("(none)") : std::to_string(Seek.Outcome.FirstFrameAfter)) + ", expected frame " +
					std::to_string(Seek.ExpectedFirstFrame);
			}
			else if (Seek.Outcome.FramesRead == 0)
			{
				Why = "no frame could be read after the seek";
			}
			// An empty reason is the pass, so each failing branch above has to set a text.
			Seek.bOk = Why.empty();
			Seek.Detail = Why;
		}

		// Gives the streamer's own answer for the text report, whether or not it was the expected
		// one; the verdict is printed beside it.
		std::string DescribeSeekAnswer(const FGotoResult& R)
		{
			if (!R.WasSuccessful())
			{
				return "refused (" + FString(LexToString(R.Result)).ToUtf8() + ")";
			}
			// An index below 0 reads as the start of the replay. The max keeps a negative start
			// time from turning into a huge value in the unsigned cast.
			std::string From = R.CheckpointIndex < 0 ? std::string("start of replay") : "checkpoint " + std::to_string(R.CheckpointIndex) + " at " + FormatReplayTime(static_cast<uint32_t>(std::max(R.CheckpointStartTime, 0)));
			return From + ", " + FormatSecondsMs(R.ExtraTimeMS);
		}

		// Matches the listed events with what was recorded. Named events have the id
		// "<replay>_<name>"; the streamer names the others, so they match by group, time and text.
		bool MatchEvents(const std::string& ReplayName, const std::vector<FExpectedEvent>& Expected, const TArray<FReplayEventListItem>& Listed, std::vector<int32_t>& OutExpectedForListed,
			std::string& OutWhy)
		{
			// Slot i holds the index of the recorded event behind listed event i, or -1 while
			// there is none. CheckEventData uses this map to find the data each event should
			// return.
			OutExpectedForListed.assign(static_cast<size_t>(Listed.Num()), -1);
			// Each recorded event can be claimed once, so two identical unnamed events need two
			// listed entries to pass.
			std::vector<bool> Used(Expected.size(), false);
			for (int32 i = 0; i < Listed.Num(); ++i)
			{
				const FReplayEventListItem& Item = Listed[i];
				for (size_t e = 0; e < Expected.size(); ++e)
				{
					const FExpectedEvent& Want = Expected[e];
					// Both times must equal the single recorded time: the events written here are
					// points, not ranges.
					if (Used[e] || Item.Group.ToUtf8() != Want.Group || Item.Metadata.ToUtf8() != Want.Meta || Item.Time1 != Want.TimeMs || Item.Time2 != Want.TimeMs)
					{
						continue;
					}
					const FString Prefix = FString::FromUtf8(ReplayName + "_");
					// A named event must have exactly the prefix and its name, ignoring case. For
					// an unnamed one, the prefix must be followed by something: in replay
					// "sample-match", the bare id "sample-match_" does not fit.
					const bool bIdFits = Want.Name.empty() ? Item.ID.StartsWith(Prefix) && Item.ID.Len() > Prefix.Len() : Item.ID.Equals(FString::FromUtf8(ReplayName + "_" + Want.Name), ESearchCase::IgnoreCase);
					if (bIdFits)
					{
						Used[e] = true;
						OutExpectedForListed[static_cast<size_t>(i)] = static_cast<int32_t>(e);
						break;
					}
				}
				if (OutExpectedForListed[static_cast<size_t>(i)] < 0)
				{
					OutWhy = "listed event '" + Item.ID.ToUtf8() + "' (" + Item.Group.ToUtf8() + ", '" + Item.Metadata.ToUtf8() + "') was not recorded like that";
					return false;
				}
			}
			// The loop above shows that whatever is listed was recorded; this one shows that
			// whatever was recorded is listed. Passing both makes the match one to one.
			for (size_t e = 0; e < Expected.size(); ++e)
			{
				if (!Used[e])
				{
					OutWhy = "recorded event " + (Expected[e].Name.empty() ? "in group " + Expected[e].Group : "'" + Expected[e].Name + "'") + " ('" + Expected[e].Meta + "') is not listed";
					return false;
				}
			}
			return true;
		}

		int32 CountFailed(const std::vector<FCheck>& Checks)
		{
			return static_cast<int32>(std::count_if(Checks.begin(), Checks.end(), [](const FCheck& C) { return !C.bOk; }));
		}

		// One run of the demo, step by step; each step adds its checks and keeps what the report
		// needs. A step whose input is missing (no recording, no playback) is skipped.
		class FDemoRun
		{
		public:
			// Keeps references to the host, options and record options, so the caller's objects
			// must outlive the run. The file's path is worked out once, before anything is
			// recorded.
			FDemoRun(FReplayToolHost& InHost, const FDemoOptions& InOptions, const FRecordOptions& InRecord)
				: Host(InHost), Options(InOptions), Record(InRecord), File(InHost.GetReplayFile(InRecord.StreamName))
			{
			}

			// Returns false when Ctrl-C stopped the recording: the demo then ends without a report.
			bool RecordStep();
			// Has to follow RecordStep and precede TimelineStep, which draws from the inspection
			// made here.
			void VerifyFileStep();
			// The replay's timeline, as a page beside it.
			void TimelineStep();
			void PlayAndSeekStep();
			// The library's listing and the event queries, through one library.
			void LibraryStep();
			void PrintJson(const std::string& Command) const;
			void PrintText() const;

			const std::vector<FCheck>& GetChecks() const { return Checks; }
			const FToolError& GetError() const { return Error; }

		private:
			// The detail explains a failure; a passed check has none.
			bool Check(const std::string& Name, bool bOk, const std::string& Detail = std::string())
			{
				// Callers may pass a detail whatever the outcome, since it is dropped on success;
				// this lets them build the text without testing the result first.
				Checks.push_back({Name, bOk, bOk ? std::string() : Detail});
				return bOk;
			}
			std::string CompareIndexWithRecording() const;
			void PlayToEnd(FReplayPlayer& Player, const FRecordedReplay& Expected);
			void RunSeeks(FReplayPlayer& Player);
			void CheckListing(FReplayLibrary& Library);
			std::string CompareListedWithRecording(bool bFound, const FToolError& ListError) const;
			void CheckEvents(FReplayLibrary& Library);
			std::string CheckGroups(FReplayLibrary& Library);
			std::string CheckEventData(FReplayLibrary& Library, const TArray<FReplayEventListItem>& Events, const std::vector<int32_t>& Matches) const;

			FReplayToolHost& Host;
			const FDemoOptions& Options;
			const FRecordOptions& Record;
			const FString File;
			std::vector<FCheck> Checks;
			FRecordResult Recording;
			// Filled by recording, opening and playing, whose failures end or shorten the run.
			// Seeks and library queries use errors of their own, so they cannot replace it.
			FToolError Error;
			bool bRecorded = false;
			FInspection Inspection;
			// Stays empty unless the page was written, so the reports do not name a file that was
			// not made.
			std::string TimelinePage;
			std::vector<FDemoSeek> Seeks;
			bool bPlayed = false;
			// As they were at the end of the playback, before the seeks read more.
			FPlayStats PlaybackStats;
			// Filled by CheckListing. The text report takes an empty name in it for "not listed".
			FNetworkReplayStreamInfo Listed;
			// Filled by CheckGroups and printed by PrintText. The counts are added to, not reset,
			// so the library step must run once per demo.
			std::map<std::string, int32_t> GroupCounts;
		};

		bool FDemoRun::RecordStep()
		{
			{
				FProgressBar Progress("demo: recording", EProgressUnit::ReplayTime, Record.Match.DurationMs);
				bRecorded = RecordMatch(Host, Record, &Progress, Recording, Error);
			}
			// Tested before any check is added: a recording stopped by the user is not a failed
			// one. A recording that failed by itself still returns true, so the report gets
			// printed with the later steps skipped.
			if (Recording.bInterrupted)
			{
				return false;
			}
			Check("recording", bRecorded, bRecorded ? std::string() : Error.Message);
			Check("listed as live while recording", Recording.bListedLive, Recording.bListedLive ? std::string() : "the library never listed the replay while it was being recorded");
			return true;
		}

		// The file, read with the module's reader.
		void FDemoRun::VerifyFileStep()
		{
			if (!bRecorded)
			{
				return;
			}
			// A negative size counts as 0: cast to unsigned, -1 would become an enormous total for
			// the progress bar.
			FProgressBar Progress("demo: verifying", EProgressUnit::Bytes, static_cast<uint64_t>(std::max<int64>(IFileManager::Get().FileSize(File), 0)));
			Inspection = InspectReplayFile(File, true, &Progress);
			// Only the first problem is quoted; the check has room for one reason.
			Check("file verifies", Inspection.IsGood(), Inspection.Problems.empty() ? std::string() : Inspection.Problems.front().Reason);
			const std::string Why = CompareIndexWithRecording();
			// An unreadable index fails the check by itself, even if the comparison happened to
			// find no difference.
			Check("file holds what was recorded", Inspection.bIndexValid && Why.empty(), Why);
		}

		void FDemoRun::TimelineStep()
		{
			if (!Inspection.bIndexValid)
			{
				return;
			}
			const std::string Page = TimelinePageFor(File.ToUtf8());
			std::string Why;
			// Check takes its detail by reference, so it sees the reason that WriteTimelineFile
			// puts into Why, in whatever order the arguments are evaluated.
			if (Check("timeline drawn", WriteTimelineFile(BuildTimeline(Inspection), Page, DefaultTimelineWidth, Why), Why))
			{
				TimelinePage = Page;
			}
		}

		// Returns the first difference, or an empty string. Of the events it compares just the
		// number; their names, times and data are checked through the library in CheckEvents.
		std::string FDemoRun::CompareIndexWithRecording() const
		{
			const FLocalFileReplayInfo& Index = Inspection.Index;
			std::string Why;
			if (Index.LengthInMS != Recording.LengthMs)
			{
				Why = "length " + std::to_string(Index.LengthInMS) + " ms, recorded " + std::to_string(Recording.LengthMs) + " ms";
			}
			else if (static_cast<uint64_t>(Index.TotalStreamSize) != Recording.StreamBytes)
			{
				Why = "stream of " + std::to_string(Index.TotalStreamSize) + " bytes, recorded " + std::to_string(Recording.StreamBytes);
			}
			else if (static_cast<size_t>(Index.Checkpoints.Num()) != Recording.Checkpoints.size())
			{
				Why = std::to_string(Index.Checkpoints.Num()) + " checkpoints, recorded " + std::to_string(Recording.Checkpoints.size());
			}
			else if (static_cast<size_t>(Index.Events.Num()) != Recording.Events.size())
			{
				Why = std::to_string(Index.Events.Num()) + " events, recorded " + std::to_string(Recording.Events.size());
			}
			else if (Index.bIsLive || Index.FriendlyName.ToUtf8() != Record.FriendlyName.ToUtf8())
			{
				Why = Index.bIsLive ? "still marked live" : "friendly name '" + Index.FriendlyName.ToUtf8() + "'";
			}
			// The loop runs only while no difference is known, which also proves that both
			// checkpoint lists have the same length. Without that condition, an index with more
			// checkpoints than the recording would read past the end of the recorded list.
			for (int32 i = 0; Why.empty() && i < Index.Checkpoints.Num(); ++i)
			{
				if (Index.Checkpoints[i].Time1 != Recording.Checkpoints[i].TimeMs)
				{
					Why = "checkpoint " + std::to_string(i) + " at " + std::to_string(Index.Checkpoints[i].Time1) + " ms, recorded at " + std::to_string(Recording.Checkpoints[i].TimeMs) + " ms";
				}
			}
			return Why;
		}

		// Play to the end with every byte compared, then seek.
		void FDemoRun::PlayAndSeekStep()
		{
			if (!bRecorded)
			{
				return;
			}
			// Declared before Player so that it is destroyed after it: the player is given a
			// pointer to it in PlayToEnd.
			FRecordedReplay Expected(Recording);
			FReplayPlayer Player(Host);
			const bool bOpened = Player.Open(Record.StreamName, Error);
			Check("playback starts", bOpened, bOpened ? std::string() : Error.Message);
			if (!bOpened)
			{
				return;
			}
			Check("header as recorded", Player.GetHeader() == Recording.Header, "the header archive holds " + std::to_string(Player.GetHeader().size()) + " bytes");
			PlayToEnd(Player, Expected);
			// Seeks follow a playback that completed; after a failed one they are left out and the
			// failed playback check stands for the problem.
			if (bPlayed)
			{
				RunSeeks(Player);
			}
			Player.Close();
		}

		void FDemoRun::PlayToEnd(FReplayPlayer& Player, const FRecordedReplay& Expected)
		{
			Player.SetExpected(&Expected);
			FPlayOptions Play;
			Play.Pace = EPlayPace::Fast;
			{
				FProgressBar Progress("demo: playing", EProgressUnit::ReplayTime, Recording.LengthMs);
				bPlayed = Player.PlayToEnd(Play, &Progress, Error);
			}
			PlaybackStats = Player.GetStats();
			const FPlayStats& Stats = PlaybackStats;
			// Four conditions, as none is enough alone: a playback could reach its end with too
			// few bytes, or read them all without every frame compared. Ten minutes at 30 frames a
			// second come to about 18000 frames to verify.
			const bool bAll = bPlayed && Stats.bReachedEnd && Stats.Bytes == Recording.Stream.size() && Stats.FramesVerified == Recording.Frames;
			Check("playback matches the recording byte for byte", bAll,
				bPlayed ? "read " + std::to_string(Stats.Bytes) + " of " + std::to_string(Recording.Stream.size()) + " bytes, " + std::to_string(Stats.FramesVerified) + " of " + std::to_string(Recording.Frames) + " frames" : Error.Message);
		}

		void FDemoRun::RunSeeks(FReplayPlayer& Player)
		{
			Seeks = PlanSeeks(Recording);
			// Iterates by reference because the outcome and verdict are written back into Seeks,
			// from which both reports print them.
			for (FDemoSeek& Seek : Seeks)
			{
				// Each seek has its own error, so a failed one leaves Error as it was and the rest
				// still run.
				FToolError SeekError;
				if (Player.Seek(Seek.RequestedMs, Seek.Outcome, SeekError))
				{
					JudgeSeek(Seek, Recording);
				}
				else
				{
					Seek.bOk = false;
					Seek.Detail = SeekError.Message;
				}
				Check("seek to " + FormatReplayTime(Seek.RequestedMs) + " (" + Seek.Label + ")", Seek.bOk, Seek.Detail);
			}
		}

		void FDemoRun::LibraryStep()
		{
			if (!bRecorded)
			{
				return;
			}
			FReplayLibrary Library(Host);
			CheckListing(Library);
			CheckEvents(Library);
		}

		void FDemoRun::CheckListing(FReplayLibrary& Library)
		{
			FToolError ListError;
			// Listed is kept in the run, not in a local, because the text report prints its length
			// and size later.
			const bool bFound = Library.Find(Record.StreamName, Listed, ListError);
			const std::string Why = CompareListedWithRecording(bFound, ListError);
			Check("listed complete in the library", Why.empty(), Why);
		}

		// Separates a query that failed, which has a message, from one that worked but did not
		// find the replay. Returns the first mismatch, or an empty string.
		std::string FDemoRun::CompareListedWithRecording(bool bFound, const FToolError& ListError) const
		{
			if (!bFound)
			{
				return ListError.IsSet() ? ListError.Message : "not listed";
			}
			if (Listed.bIsLive)
			{
				return "still listed as live";
			}
			// The listed size is held against the bytes of the recorded stream, not against the
			// size of the file on disk.
			if (Listed.LengthInMS != Recording.LengthMs || static_cast<uint64_t>(Listed.SizeInBytes) != Recording.StreamBytes)
			{
				return "listed with " + std::to_string(Listed.LengthInMS) + " ms and " + std::to_string(Listed.SizeInBytes) + " bytes";
			}
			if (Listed.FriendlyName != Record.FriendlyName || Listed.Changelist != Record.Changelist)
			{
				return "listed as '" + Listed.FriendlyName.ToUtf8() + "', changelist " + std::to_string(Listed.Changelist);
			}
			return std::string();
		}

		// Makes three checks that are added whatever the outcome of the others, so the number of
		// checks does not depend on which one failed.
		void FDemoRun::CheckEvents(FReplayLibrary& Library)
		{
			TArray<FReplayEventListItem> Events;
			FToolError EventError;
			std::vector<int32_t> Matches;
			std::string EventWhy;
			bool bEvents = Library.Events(Record.StreamName, FString(), Events, EventError);
			if (!bEvents)
			{
				EventWhy = EventError.Message;
			}
			else
			{
				// Success now also means that Matches has a valid index for each listed event,
				// which the data check below depends on.
				bEvents = MatchEvents(Options.Name, Recording.Events, Events, Matches, EventWhy);
			}
			Check("events listed as recorded", bEvents, EventWhy);

			const std::string GroupWhy = CheckGroups(Library);
			Check("events listed by group", GroupWhy.empty(), GroupWhy);

			// Skipped unless the match was complete: a leftover -1 in Matches would become a huge
			// index in CheckEventData.
			const std::string DataWhy = bEvents ? CheckEventData(Library, Events, Matches) : "events not matched";
			Check("event data as last written", DataWhy.empty(), DataWhy);
		}

		// Counts the recorded events per group, then asks the library for each group by name. A
		// group's answer must have that count and hold no event of another group, so a query that
		// ignored the filter fails as soon as there are two groups.
		std::string FDemoRun::CheckGroups(FReplayLibrary& Library)
		{
			for (const FExpectedEvent& Event : Recording.Events)
			{
				++GroupCounts[Event.Group];
			}
			for (const std::pair<const std::string, int32_t>& Entry : GroupCounts)
			{
				const std::string& Group = Entry.first;
				const int32_t Count = Entry.second;
				TArray<FReplayEventListItem> InGroup;
				FToolError GroupError;
				if (!Library.Events(Record.StreamName, FString::FromUtf8(Group), InGroup, GroupError))
				{
					return GroupError.Message;
				}
				if (InGroup.Num() != Count || !std::all_of(InGroup.begin(), InGroup.end(), [&](const FReplayEventListItem& Item) { return Item.Group.ToUtf8() == Group; }))
				{
					return "group '" + Group + "' lists " + std::to_string(InGroup.Num()) + " events, recorded " + std::to_string(Count);
				}
			}
			return std::string();
		}

		// Needs a complete Matches, as MatchEvents leaves it on success. The listing may be in
		// another order than the recording: if Matches[2] is 5, the third listed event must return
		// the data of recorded event 5.
		std::string FDemoRun::CheckEventData(FReplayLibrary& Library, const TArray<FReplayEventListItem>& Events, const std::vector<int32_t>& Matches) const
		{
			for (int32 i = 0; i < Events.Num(); ++i)
			{
				TArray<uint8> Data;
				FToolError DataError;
				// No replay name: the module finds the replay from the event id.
				if (!Library.EventData(FString(), Events[i].ID, Data, DataError))
				{
					return DataError.Message;
				}
				// The recording holds one data block per event although an event can be written
				// more than once, which is why events and event writes are reported as separate
				// numbers.
				if (Data != Recording.Events[static_cast<size_t>(Matches[static_cast<size_t>(i)])].Data)
				{
					return "event '" + Events[i].ID.ToUtf8() + "' returned " + std::to_string(Data.Num()) + " bytes that differ from the last version recorded";
				}
			}
			return std::string();
		}

		// Prints one document with the results of all steps. It reads only what the steps have
		// stored, so it must come after them; a skipped step leaves its defaults, such as an empty
		// list of seeks.
		void FDemoRun::PrintJson(const std::string& Command) const
		{
			const FPlayStats& Stats = PlaybackStats;
			FJson Document = MakeJsonDocument(Command);
			// The same count decides the exit code in RunDemo, so the document and the exit code
			// agree.
			Document["ok"] = CountFailed(Checks) == 0;
			const FLocalFileReplayInfo& Index = Inspection.Index;
			const FChunkCounts Kinds = CountChunkKinds(Index);
			// Cleared chunks are added to "other" here. A timeline that was not written appears as
			// null, not as an empty string.
			Document["replay"] = {{"name", Options.Name}, {"file", File.ToUtf8()}, {"file_size_bytes", IFileManager::Get().FileSize(File)}, {"length_ms", Recording.LengthMs}, {"frames", Recording.Frames},
				{"actors", Record.Match.NumActors}, {"stream_bytes", Recording.StreamBytes},
				{"chunks", {{"total", Index.Chunks.Num()}, {"header", Kinds.Header}, {"data", Kinds.Data}, {"checkpoint", Kinds.Checkpoint}, {"event", Kinds.Event}, {"other", Kinds.Cleared + Kinds.Other}}},
				{"checkpoints", Recording.Checkpoints.size()}, {"events", Recording.Events.size()}, {"event_writes", Recording.EventWrites},
				{"timeline_file", TimelinePage.empty() ? FJson(nullptr) : FJson(TimelinePage)}};
			// The rate is 0 when no time was measured, because dividing by zero gives a value that
			// JSON cannot express as a number.
			Document["recording"] = {{"real_seconds", Recording.RealSeconds},
				{"bytes_per_second", Recording.RealSeconds > 0.0 ? static_cast<double>(Recording.StreamBytes) / Recording.RealSeconds : 0.0}};
			Document["playback"] = {{"real_seconds", Stats.RealSeconds}, {"bytes_per_second", Stats.RealSeconds > 0.0 ? static_cast<double>(Stats.Bytes) / Stats.RealSeconds : 0.0},
				{"frames_verified", Stats.FramesVerified}};
			FJson SeekList = FJson::array();
			for (const FDemoSeek& Seek : Seeks)
			{
				const FGotoResult& R = Seek.Outcome.Result;
				// Puts the answer beside the expectation, so a failed seek can be understood from
				// the document alone. A stream that gave no frame has null as its first frame
				// instead of the UINT32_MAX marker.
				SeekList.push_back({{"label", Seek.Label}, {"requested_ms", Seek.RequestedMs}, {"result", FString(LexToString(R.Result)).ToUtf8()}, {"checkpoint_index", R.CheckpointIndex},
					{"checkpoint_time_ms", R.CheckpointStartTime}, {"extra_ms", R.ExtraTimeMS},
					{"expected", {{"checkpoint_index", Seek.ExpectedIndex}, {"checkpoint_time_ms", Seek.ExpectedStart}, {"extra_ms", Seek.ExpectedExtra}, {"first_frame", Seek.ExpectedFirstFrame}}},
					{"first_frame", Seek.Outcome.FirstFrameAfter == UINT32_MAX ? FJson(nullptr) : FJson(Seek.Outcome.FirstFrameAfter)}, {"frames_read", Seek.Outcome.FramesRead}, {"ok", Seek.bOk}});
			}
			Document["seeks"] = std::move(SeekList);
			FJson CheckList = FJson::array();
			for (const FCheck& C : Checks)
			{
				CheckList.push_back({{"name", C.Name}, {"ok", C.bOk}, {"detail", C.Detail}});
			}
			Document["checks"] = std::move(CheckList);
			FToolOutput::PrintJson(Document);
		}

		// Collects the whole report in one string and prints it at the end, which lets quiet mode
		// drop the details and keep the verdict. Lines for steps that did not run are left out.
		void FDemoRun::PrintText() const
		{
			const FPlayStats& Stats = PlaybackStats;
			std::string Out;
			Out += "localreplay demo: a " + std::to_string(Record.Match.NumActors) + "-actor match, " + FormatReplayTime(Recording.LengthMs) + " of game, recorded and played back through " + Host.GetModuleName() + "\n\n";
			Out += "  replay     " + Options.Name + " -> " + File.ToUtf8() + "\n";
			if (Inspection.bIndexValid)
			{
				const FLocalFileReplayInfo& Index = Inspection.Index;
				const FChunkCounts Kinds = CountChunkKinds(Index);
				Out += "  file       " + FormatBytes(IFileManager::Get().FileSize(File)) + " in " + std::to_string(Index.Chunks.Num()) + " chunks: " + std::to_string(Kinds.Header) + " header, " + std::to_string(Kinds.Data) +
					" data, " + std::to_string(Kinds.Checkpoint) + " checkpoint, " + std::to_string(Kinds.Event) + " event" +
					(Kinds.Cleared + Kinds.Other > 0 ? ", " + std::to_string(Kinds.Cleared + Kinds.Other) + " cleared" : std::string()) + "\n";
			}
			if (!TimelinePage.empty())
			{
				Out += "  timeline   " + TimelinePage + "\n";
			}
			if (bRecorded)
			{
				// Game seconds per real second: 600000 ms recorded in 2.5 s is 600 / 2.5, printed
				// as "240x".
				const double Speed = Recording.RealSeconds > 0.0 ? Recording.LengthMs / 1000.0 / Recording.RealSeconds : 0.0;
				char SpeedText[32];
				std::snprintf(SpeedText, sizeof(SpeedText), "%.0fx", Speed);
				Out += "  recording  " + FormatBytes(static_cast<int64_t>(Recording.StreamBytes)) + " of stream, " + CountOf(static_cast<int64_t>(Recording.Checkpoints.size()), "checkpoint") + ", " +
					CountOf(Recording.EventWrites, "event write") + " in " + FormatElapsed(Recording.RealSeconds) + " (" + FormatRate(static_cast<double>(Recording.StreamBytes), Recording.RealSeconds) +
					", " + SpeedText + " real time)\n";
			}
			if (bPlayed)
			{
				Out += "  playback   " + FormatBytes(static_cast<int64_t>(Stats.Bytes)) + " in " + FormatElapsed(Stats.RealSeconds) + " (" + FormatRate(static_cast<double>(Stats.Bytes), Stats.RealSeconds) + "); " +
					CountOf(static_cast<int64_t>(Stats.FramesVerified), "frame") + " compared with the recording\n";
			}
			for (size_t i = 0; i < Seeks.size(); ++i)
			{
				const FDemoSeek& Seek = Seeks[i];
				const std::string Requested = FormatReplayTime(Seek.RequestedMs);
				// The first line has the "seeks" heading and the others 13 spaces, the same width.
				// Times are right-aligned to 9 columns: one of five characters gets four spaces
				// before it.
				std::string Line = (i == 0 ? "  seeks      " : "             ") + std::string(Requested.size() < 9 ? 9 - Requested.size() : 0, ' ') + Requested + "  " + DescribeSeekAnswer(Seek.Outcome.Result);
				const size_t Width = DisplayWidth(Line);
				Line += std::string(Width < 68 ? 68 - Width : 1, ' ') + (Seek.bOk ? FToolOutput::Good("ok") : FToolOutput::Bad("FAILED"));
				Out += Line + "\n";
			}
			if (bRecorded)
			{
				Out += "  library    " + std::string(Recording.bListedLive ? "listed live while recording; " : "") +
					(Listed.Name.IsEmpty() ? "not listed afterwards" : "listed complete afterwards (" + FormatReplayTime(Listed.LengthInMS) + ", " + FormatBytes(Listed.SizeInBytes) + ")") + "\n";
				std::string Groups;
				// The map is ordered by key, so the groups are printed in order of name, not in
				// the order they were recorded.
				for (const auto& [Group, Count] : GroupCounts)
				{
					Groups += (Groups.empty() ? "" : ", ") + Group + " " + std::to_string(Count);
				}
				Out += "  events     " + FormatCount(static_cast<int64_t>(Recording.Events.size())) + " in " + CountOf(static_cast<int64_t>(GroupCounts.size()), "group") + " (" + Groups + ")\n";
			}
			Out += "\n";
			// Quiet: the verdict and what failed, nothing else.
			if (FToolOutput::IsQuiet())
			{
				Out.clear();
			}
			// Runs in quiet mode as well, after the details were cleared, so the failures and the
			// final count remain.
			const int32 Failed = CountFailed(Checks);
			for (const FCheck& C : Checks)
			{
				if (!C.bOk)
				{
					Out += FToolOutput::Bad("FAILED") + "  " + C.Name + (C.Detail.empty() ? "" : ": " + C.Detail) + "\n";
				}
			}
			Out += Failed == 0 ? FToolOutput::Good("All " + CountOf(static_cast<int64_t>(Checks.size()), "check") + " passed.") + "\n" : std::to_string(Failed) + " of " + std::to_string(Checks.size()) + " checks failed.\n";
			FToolOutput::Print(Out);
		}

		// The demo's match: 40 actors at 30 frames a second with a checkpoint every 30 seconds.
		FRecordOptions MakeDemoRecordOptions(const FDemoOptions& Options)
		{
			// The duration is missing here on purpose of order: RunDemo parses it into the
			// returned options afterwards and must do so before they are used.
			FRecordOptions Record;
			Record.StreamName = FString::FromUtf8(Options.Name);
			Record.FriendlyName = FString(u"Sample match (localreplay demo)");
			Record.NetworkVersion = 1;
			Record.Changelist = 1;
			// Playback, header and checkpoint checks compare with the bytes held in the
			// recording's result, so the recorder is asked to keep them.
			Record.bKeepCopy = true;
			Record.Match.Seed = Options.Seed;
			Record.Match.NumActors = 40;
			Record.Match.FramesPerSecond = 30;
			Record.Match.CheckpointIntervalMs = 30000;
			return Record;
		}
	}

	// Checks name and duration before the host starts, and the target before anything is recorded,
	// so a usage mistake leaves existing replays untouched. Returns 0 when no check failed.
	int RunDemo(const FGlobalOptions& Global, FToolLog& Log, const FDemoOptions& GivenOptions)
	{
		const std::string Command = "demo";
		// A copy, because the default name is written into it. It lives until the function
		// returns, which FDemoRun needs, as it keeps a reference to it.
		FDemoOptions Options = GivenOptions;
		// Has to be noted before the default is filled in; afterwards a default name could not be
		// told from the same name typed by the user.
		const bool bOwnName = Options.Name.empty();
		if (bOwnName)
		{
			Options.Name = "sample-match";
		}
		int Exit = 0;
		if (!CheckName(Command, Options.Name, Exit))
		{
			return Exit;
		}
		FRecordOptions Record = MakeDemoRecordOptions(Options);
		// A duration that parses can still be too short: 999 ms is refused, 1000 ms is accepted.
		if (!ParseDurationMs(Options.Duration, Record.Match.DurationMs) || Record.Match.DurationMs < 1000)
		{
			return FToolOutput::Fail(Command, {EExitCode::Usage, "invalid --duration '" + Options.Duration + "' (at least 1s)", {}});
		}

		FReplayToolHost Host(Global, Log);
		// The module is chosen before StartHost, since the host starts with that choice.
		Host.ChooseModule(FModuleChoice{Options.bCompress, Options.bEncrypt, 0});
		if (!StartHost(Host, EToolClock::Test, Command, Exit))
		{
			return Exit;
		}
		// The demo's own replay is its to replace; a name given is treated as record treats it.
		if (!CheckRecordingTarget(Host, Command, Options.Name, Options.bForce || bOwnName, Exit))
		{
			return Exit;
		}
		FDemoRun Run(Host, Options, Record);
		if (!Run.RecordStep())
		{
			return FToolOutput::Fail(Command, {EExitCode::Failure, "interrupted while recording", {}});
		}
		// The order is fixed by what the steps share: the timeline needs the inspection, and the
		// reports need the seeks, the listing and the group counts. The steps return nothing;
		// failures are gathered as checks and counted below.
		Run.VerifyFileStep();
		Run.TimelineStep();
		Run.PlayAndSeekStep();
		Run.LibraryStep();
		if (Global.bJson)
		{
			Run.PrintJson(Command);
		}
		else
		{
			Run.PrintText();
		}

		const std::vector<FCheck>& Checks = Run.GetChecks();
		const int32 Failed = CountFailed(Checks);
		if (Failed > 0)
		{
			FToolError Summary{EExitCode::Failure, std::to_string(Failed) + " of " + std::to_string(Checks.size()) + " checks failed", {}};
			// The report has been printed by now, so this adds only the reasons of an error from
			// recording or playback. A demo that failed on a seek or a library query has none to
			// add.
			if (Run.GetError().IsSet())
			{
				Summary.Reasons = Run.GetError().Reasons;
			}
			return FToolOutput::Fail(Command, Summary);
		}
		return 0;
	}

	namespace
	{
		// The name has no default here: it stays empty when --name is absent, which is how RunDemo
		// knows that it may replace its own sample. The "sample-match" in the help text has to be
		// kept in step with the name set there.
		void AddDemoOptions(CLI::App& Command, FDemoOptions& Options)
		{
			Command.add_option("--name", Options.Name, "Replay name (default: sample-match, which each run replaces)")->type_name("NAME");
			CommandOptions::AddForceFlag(Command, Options.bForce, "Replace a replay of the name given with --name (without it, an existing replay is never overwritten)");
			Command.add_option("--duration", Options.Duration, "Game time to record (default: 10m)")->type_name("TIME");
			Command.add_option("--seed", Options.Seed, "Seed of the synthetic match");
			Command.add_flag("--compress", Options.bCompress, "Run the demo through the codec module, compressing with zstd");
			Command.add_flag("--encrypt", Options.bEncrypt, "Run the demo through the codec module, encrypting with XChaCha20-Poly1305");
			SetExamples(&Command, {{"demo", "the 10-minute sample match"}, {"--json demo --duration 3m", "a shorter run, the report as JSON"}});
		}
	}

	FCommand MakeDemoCommand()
	{
		return MakeCommand("demo",
			"Record a synthetic networked match at simulated speed, play it back byte for byte, seek, list it and its events; exit 0 only when every check passes",
			AddDemoOptions, RunDemo);
	}
}
