// record, play, watch: the tool as a game's demo recorder and player.

#include "commands/CommandOptions.h"

#include "commands/RecordPlayReports.h"

#include "LocalFileCodecNetworkReplayStreaming.h"

#include "HAL/FileManager.h"
#include "synthetic/MatchRecorder.h"
#include "Misc/Paths.h"
#include "replay/ReplayLibrary.h"
#include "replay/ReplayPlayer.h"
#include "output/ToolProgress.h"
#include "output/ToolUnits.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace LocalReplayTool
{
	using namespace CommandSupport;

	namespace
	{
		// Seconds on the steady clock, counted from an arbitrary start, so only differences
		// between two calls mean anything. A change of the system time does not move a deadline.
		// RunWatch and Play share this scale, which is why the one can hand a finished deadline to
		// the other.
		double RealSeconds()
		{
			return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
		}

		// Prints the message and returns the exit code, so a parser can store it in its OutExit
		// and return false in two lines.
		int UsageError(const std::string& Command, const std::string& Message)
		{
			return FToolOutput::Fail(Command, {EExitCode::Usage, Message, {}});
		}
	}

	namespace
	{
		// The recording record asks for; a usage error for an option out of range.
		bool ParseRecordOptions(const std::string& Command, const FRecordCommandOptions& Options, FRecordOptions& Out, int& OutExit)
		{
			// Out is filled while the checks run. After a false return it is only partly set and
			// OutExit holds the code to leave with; on success OutExit is not touched.
			Out.StreamName = FString::FromUtf8(Options.Name);
			Out.FriendlyName = FString::FromUtf8(Options.FriendlyName.empty() ? "Synthetic match " + Options.Name : Options.FriendlyName);
			Out.NetworkVersion = Options.NetworkVersion;
			Out.Changelist = Options.Changelist;
			Out.bRealTime = Options.bRealTime;
			Out.GateFile = Options.GateFile;
			Out.GateTimeoutSeconds = Options.GateTimeoutSeconds;
			// 0 passes this check; only values below it are refused.
			if (Options.GateTimeoutSeconds < 0.0)
			{
				OutExit = UsageError(Command, "--gate-timeout must not be negative");
				return false;
			}

			FMatchSettings& Match = Out.Match;
			if (!ParseDurationMs(Options.Duration, Match.DurationMs))
			{
				OutExit = UsageError(Command, "invalid --duration '" + Options.Duration + "' (use e.g. 90s, 10m, 1h, 1:30)");
				return false;
			}
			if (!ParseDurationMs(Options.CheckpointInterval, Match.CheckpointIntervalMs))
			{
				OutExit = UsageError(Command, "invalid --checkpoint-interval '" + Options.CheckpointInterval + "'");
				return false;
			}
			// Must come before --rate is handled, which divides by this number. Above 1000 the
			// frames would lie closer together than the milliseconds that replay times are counted
			// in.
			if (Options.FramesPerSecond == 0 || Options.FramesPerSecond > 1000)
			{
				OutExit = UsageError(Command, "--fps must be between 1 and 1000");
				return false;
			}
			if (Options.Actors > 10000)
			{
				OutExit = UsageError(Command, "--actors must be at most 10000");
				return false;
			}
			Match.NumActors = Options.Actors;
			Match.FramesPerSecond = Options.FramesPerSecond;
			Match.Seed = Options.Seed;
			Match.bEvents = !Options.bNoEvents;
			// Without --rate, MinFrameBytes keeps the default of FMatchSettings.
			if (!Options.Rate.empty())
			{
				uint64_t Rate = 0;
				// The upper limit also keeps the later cast to 32 bits whole: at 1 frame per
				// second the largest rate gives 268435456 bytes per frame, which still fits.
				if (!ParseByteSize(Options.Rate, Rate) || Rate > 256ull * 1024 * 1024)
				{
					OutExit = UsageError(Command, "invalid --rate '" + Options.Rate + "' (bytes per second of game, e.g. 64K, 1M; at most 256M)");
					return false;
				}
				// Whole bytes per frame, the rest dropped: 65536 bytes per second at 30 frames
				// give 2184 per frame, 16 bytes per second short of the rate.
				const uint64_t PerFrame = Rate / Options.FramesPerSecond;
				// What a frame of moving actors takes; frames are only ever padded, never cut.
				const uint64_t Base = FSyntheticMatch::FrameHeadBytes + static_cast<uint64_t>(Match.NumActors) * FSyntheticMatch::MovingActorBytes;
				// Only a warning: the recording goes ahead, and its stream then grows faster than
				// the rate asked for.
				if (PerFrame < Base)
				{
					FToolOutput::ReportWarning(Command, "--rate " + Options.Rate + " is below what " + std::to_string(Match.NumActors) + " actors need; frames above " + FormatBytes(static_cast<int64_t>(PerFrame)) + " stay as they are");
				}
				Match.MinFrameBytes = static_cast<uint32_t>(PerFrame);
			}

			// Level 0 means that no level was given, so it passes with and without --compress.
			if (Options.Level != 0 && !Options.bCompress)
			{
				OutExit = UsageError(Command, "--level needs --compress");
				return false;
			}
			// The upper bound is asked of the codec streamer, in the check and in the message
			// alike, so both follow it when it changes. As 0 is already excluded, the lower bound
			// catches negative levels.
			if (Options.Level != 0 && (Options.Level < 1 || Options.Level > FLocalFileCodecNetworkReplayStreamer::GetMaxCompressionLevel()))
			{
				OutExit = UsageError(Command, "--level must be between 1 and " + std::to_string(FLocalFileCodecNetworkReplayStreamer::GetMaxCompressionLevel()));
				return false;
			}
			return true;
		}

		// Gathers the values for all output forms in one place: what was asked for from Options,
		// the parsed numbers from Match and what really happened from Result. For an interrupted
		// recording, LengthMs is therefore the time reached, not the --duration.
		FRecordReport MakeRecordReport(const FRecordCommandOptions& Options, const FMatchSettings& Match, const FRecordResult& Result, const FString& File)
		{
			FRecordReport Report;
			Report.Name = Options.Name;
			Report.File = File.ToUtf8();
			// Read from the disk, so this must run after RecordMatch has returned; earlier the
			// file would still be growing.
			Report.FileSize = IFileManager::Get().FileSize(File);
			Report.LengthMs = Result.LengthMs;
			Report.Frames = Result.Frames;
			Report.Actors = Match.NumActors;
			Report.FramesPerSecond = Match.FramesPerSecond;
			Report.StreamBytes = Result.StreamBytes;
			Report.Checkpoints = Result.CheckpointCount;
			Report.CheckpointIntervalMs = Match.CheckpointIntervalMs;
			Report.EventWrites = Result.EventWrites;
			Report.Events = Result.Events.size();
			Report.NetworkVersion = Options.NetworkVersion;
			Report.Changelist = Options.Changelist;
			Report.bRealTime = Options.bRealTime;
			Report.RealSeconds = Result.RealSeconds;
			Report.bInterrupted = Result.bInterrupted;
			return Report;
		}
	}

	// Runs from cheap to costly: name and options are checked before a host is started, and the
	// target file before anything is recorded. Each step that fails has set Exit or returns the
	// code from Fail, so the caller gets one exit code and nothing is recorded after a refusal.
	int RunRecord(const FGlobalOptions& Global, FToolLog& Log, const FRecordCommandOptions& Options)
	{
		const std::string Command = "record";
		int Exit = 0;
		FRecordOptions Record;
		if (!CheckName(Command, Options.Name, Exit) || !ParseRecordOptions(Command, Options, Record, Exit))
		{
			return Exit;
		}
		const FMatchSettings& Match = Record.Match;
		FReplayToolHost Host(Global, Log);
		// The options alone decide the module here, as the file is yet to be written. Play and
		// watch go through StartHostFor instead, which is given the replay's name.
		Host.ChooseModule(FModuleChoice{Options.bCompress, Options.bEncrypt, Options.Level});
		if (!StartHost(Host, Options.bRealTime ? EToolClock::Real : EToolClock::Test, Command, Exit))
		{
			return Exit;
		}
		// The module replaces a file of the same name without a word; people lose replays that way.
		if (!CheckRecordingTarget(Host, Command, Options.Name, Options.bForce, Exit))
		{
			return Exit;
		}
		// The module refuses it too; said here in plain words.
		if (IFileManager::Get().GetLockHolder(Host.GetReplayFile(Record.StreamName)) == EFileLockHolder::OtherProcess)
		{
			// --force does not help here: it is passed to the check above only, while a lock held
			// by another process refuses the recording in either case.
			return FToolOutput::Fail(Command, {EExitCode::Failure, "replay '" + Options.Name + "' is being recorded by another process; it cannot be replaced", {}});
		}
		FRecordResult Result;
		FToolError Error;
		{
			// The block ends the progress bar's life before the report is printed below.
			FProgressBar Progress("recording " + Options.Name, EProgressUnit::ReplayTime, Match.DurationMs);
			// A recording cut short by the user can come back as true with bInterrupted set. That
			// case is handled after the report, while false means there is nothing to report.
			if (!RecordMatch(Host, Record, &Progress, Result, Error))
			{
				return FToolOutput::Fail(Command, Error);
			}
		}
		const FString File = Host.GetReplayFile(Record.StreamName);

		const FRecordReport Report = MakeRecordReport(Options, Record.Match, Result, File);
		// JSON wins when --json and --quiet are both given.
		if (Global.bJson)
		{
			FToolOutput::PrintJson(RecordReportToJson(Report));
		}
		else if (Global.bQuiet)
		{
			// The file alone, for scripts.
			FToolOutput::PrintLine(Report.File);
		}
		else
		{
			FToolOutput::Print(RecordReportToText(Report));
		}
		// Comes after the report on purpose: the file was finished and is usable, so a script
		// still gets its path or JSON, and the exit code tells it that the recording is shorter
		// than asked.
		if (Result.bInterrupted)
		{
			return FToolOutput::Fail(Command, {EExitCode::Interrupted, "interrupted at " + FormatReplayTime(Result.LengthMs) + "; '" + Options.Name + "' was finished with what had been recorded", {}});
		}
		return 0;
	}

	namespace
	{
		// What play was asked for, parsed.
		struct FPlayRequest
		{
			// Kept apart from SeekMs because 0 is a valid time to seek to: --seek 0s makes a seek,
			// no --seek makes none.
			bool bSeek = false;
			uint32_t SeekMs = 0;
			// 0: as fast as possible.
			double Rate = 0.0;
			// UINT32_MAX stands for no --until. Play tests for exactly this value before it
			// demands a framed replay.
			uint32_t UntilMs = UINT32_MAX;
			// 0: until Ctrl-C or the time limit; 1 without a loop.
			uint32_t Passes = 1;
			// Real seconds for the whole play from its open; 0: no limit. Or the moment it ends at,
			// when the time limit started before (watch's wait).
			double TimeoutSeconds = 0.0;
			// A point on the RealSeconds scale, not a duration. When it is above 0, Play uses it
			// and ignores TimeoutSeconds for the limit.
			double Deadline = 0.0;
			// Following a live replay: seconds between rereads of its index, and without new data
			// before giving up (0: as long as the timeout allows).
			double PollSeconds = 0.5;
			// Play keeps this default; watch sets it to 0.
			double StallSeconds = 30.0;
			// The progress bar's words.
			std::string Label;
		};

		// What a play did, for the renderings.
		struct FPlayOutcome
		{
			// Chosen by Play once the replay is open, since it depends on whether the replay was
			// live then.
			EPlayPace Pace = EPlayPace::Fast;
			// The seek before the first pass. It keeps its default when playback began without
			// one, and later passes do not overwrite it.
			FSeekOutcome Seek;
			// The time playback started from, the clip's first checkpoint's when it has one.
			uint32_t StartMs = 0;
			bool bStartedAtClipCheckpoint = false;
			// Raised only after a pass has played through, so a pass that fails is not counted.
			uint32_t PassesDone = 0;
		};

		// Turns the option texts into numbers and refuses combinations that contradict each other,
		// all before a replay is opened. It checks the timeout but does not copy it; RunPlay sets
		// that and the label afterwards.
		bool ParsePlayRequest(const FPlayCommandOptions& Options, FPlayRequest& Out, int& OutExit)
		{
			const std::string Command = "play";
			Out.bSeek = !Options.Seek.empty();
			if (Out.bSeek && !ParseDurationMs(Options.Seek, Out.SeekMs))
			{
				OutExit = UsageError(Command, "invalid --seek '" + Options.Seek + "' (a replay time such as 90s or 1:30)");
				return false;
			}
			if (!Options.Rate.empty())
			{
				std::string Text = Options.Rate;
				// One trailing x is allowed, so 4 and 4x mean the same. A lone x leaves an empty
				// text, which is refused below.
				if (!Text.empty() && (Text.back() == 'x' || Text.back() == 'X'))
				{
					Text.pop_back();
				}
				char* End = nullptr;
				// strtod leaves End at the first character it could not read. For 4abc that is the
				// a, so the test for the closing zero below refuses it instead of playing at 4.
				const double Rate = Text.empty() ? 0.0 : std::strtod(Text.c_str(), &End);
				// The range is written as a negated "inside" test because strtod also accepts nan:
				// every comparison with it is false, so the negation refuses it, where "below 0.25
				// or above 16" would let it through.
				if (Text.empty() || End == nullptr || *End != '\0' || !(Rate >= 0.25 && Rate <= 16.0))
				{
					OutExit = UsageError(Command, "invalid --rate '" + Options.Rate + "' (game time per real time, 0.25 to 16, e.g. 4 or 0.5x)");
					return false;
				}
				// --realtime together with --rate 1 or 1x says the same thing twice and is
				// accepted.
				if (Options.bRealTime && Rate != 1.0)
				{
					OutExit = UsageError(Command, "--realtime is --rate 1; give one of them");
					return false;
				}
				Out.Rate = Rate;
			}
			else if (Options.bRealTime)
			{
				Out.Rate = 1.0;
			}
			if (!Options.Until.empty() && !ParseDurationMs(Options.Until, Out.UntilMs))
			{
				OutExit = UsageError(Command, "invalid --until '" + Options.Until + "' (a replay time such as 90s or 1:30)");
				return false;
			}
			// Needs both times parsed already. Equal times pass; only an end before the start is
			// refused.
			if (!Options.Until.empty() && Out.bSeek && Out.UntilMs < Out.SeekMs)
			{
				OutExit = UsageError(Command, "--until " + FormatReplayTime(Out.UntilMs) + " comes before --seek " + FormatReplayTime(Out.SeekMs));
				return false;
			}
			if (Options.TimeoutSeconds < 0.0)
			{
				OutExit = UsageError(Command, "--timeout must not be negative");
				return false;
			}
			// --loops wins over --loop: --loops 3 gives 3 passes with or without it, --loop alone
			// gives 0, which Play takes as endless, and neither gives 1.
			Out.Passes = Options.Loops > 0 ? Options.Loops : (Options.bLoop ? 0 : 1);
			return true;
		}

		// Seeks to where a pass starts; false with OutError set when the replay cannot go there.
		bool SeekToPassStart(FReplayPlayer& Player, const FString& StreamName, uint32_t StartMs, FSeekOutcome& OutSeek, FToolError& OutError)
		{
			if (!Player.Seek(StartMs, OutSeek, OutError))
			{
				return false;
			}
			// Seek can return true although the streamer turned the request down; that answer is
			// in the outcome's own result and has to be looked at separately.
			if (!OutSeek.Result.WasSuccessful())
			{
				OutError = {EExitCode::Failure, "the seek to " + FormatReplayTime(StartMs) + " was refused [" + DescribeResult(OutSeek.Result.Result) + "]", {}};
				return false;
			}
			// A checkpoint that was not compared passes; only a comparison that was made and
			// failed stops the play.
			if (OutSeek.bCheckpointCompared && !OutSeek.bCheckpointMatches)
			{
				OutError = {EExitCode::Failure, "the checkpoint loaded for " + FormatReplayTime(StartMs) + " of '" + StreamName.ToUtf8() + "' differs from the synthetic match", {}};
				return false;
			}
			return true;
		}

		// Where the first pass starts: --seek, or a clip's first checkpoint (a clip holds nothing a
		// player could start from before it); the seek made there.
		bool SeekToStart(const std::string& Command, const FString& StreamName, const FPlayRequest& Request, FReplayPlayer& Player, FPlayOutcome& Outcome, FToolError& Error)
		{
			Outcome.StartMs = Request.bSeek ? Request.SeekMs : 0;
			// Example: a clip's first checkpoint lies at 40 s. With --seek 10s the start moves to
			// 40 s with a warning, without --seek it moves there silently, and --seek 50s is left
			// alone.
			if (Player.StartsAtCheckpoint() && Outcome.StartMs < Player.GetStartMs())
			{
				if (Request.bSeek)
				{
					FToolOutput::ReportWarning(Command, "'" + StreamName.ToUtf8() + "' starts at its first checkpoint, " + FormatReplayTime(Player.GetStartMs()) + "; playing from there");
				}
				Outcome.StartMs = Player.GetStartMs();
				// Stays false when the asked time is at or after the first checkpoint, so it tells
				// that the start was moved, not that the replay is a clip.
				Outcome.bStartedAtClipCheckpoint = true;
			}
			// A replay that is no clip and has no --seek gets no seek at all and plays from where
			// Open left it.
			const bool bSeekFirst = Request.bSeek || Outcome.bStartedAtClipCheckpoint;
			if (bSeekFirst)
			{
				if (!SeekToPassStart(Player, StreamName, Outcome.StartMs, Outcome.Seek, Error))
				{
					return false;
				}
				// Not said for a replay that was live at its open: it may still grow past the
				// asked time, so its present length proves nothing.
				if (Request.bSeek && Request.SeekMs > Player.GetTotalDemoTime() && !Player.WasLiveAtOpen())
				{
					FToolOutput::ReportWarning(Command, "--seek " + FormatReplayTime(Request.SeekMs) + " is past the end of '" + StreamName.ToUtf8() + "' (" + FormatReplayTime(Player.GetTotalDemoTime()) +
							"); playback started at " + StartPointText(Outcome.Seek.Result));
				}
			}
			return true;
		}

		// Opens, seeks and plays every pass, for play and watch alike; the result for the
		// renderings.
		bool Play(const std::string& Command, const FString& StreamName, const FPlayRequest& Request, FReplayPlayer& Player, FPlayOutcome& Outcome, FToolError& Error)
		{
			// Must come first: whether the replay is framed, live or a clip, and how long it is,
			// is asked of the opened player in the steps below.
			if (!Player.Open(StreamName, Error))
			{
				return false;
			}
			// UntilMs is a replay time, so it needs frames that carry one. Checked before the
			// seek, so that a replay that cannot stop there is refused at once.
			if (Request.UntilMs != UINT32_MAX && !Player.IsFramed())
			{
				Error = {EExitCode::Failure, "--until needs a replay recorded by localreplay, whose frames carry their times; '" + StreamName.ToUtf8() + "' is not one", {}};
				return false;
			}
			if (!SeekToStart(Command, StreamName, Request, Player, Outcome, Error))
			{
				return false;
			}

			FPlayOptions Options;
			// A given rate decides first, even for a live replay. Without one, a live replay is
			// followed and a finished one is played as fast as possible. Watch gives no rate and
			// so gets one of the latter two.
			Options.Pace = Request.Rate > 0.0 ? EPlayPace::RealTime : (Player.WasLiveAtOpen() ? EPlayPace::Follow : EPlayPace::Fast);
			Options.Rate = Request.Rate > 0.0 ? Request.Rate : 1.0;
			Options.UntilMs = Request.UntilMs;
			Options.PollSeconds = Request.PollSeconds;
			Options.StallSeconds = Request.StallSeconds;
			Outcome.Pace = Options.Pace;
			const double Started = RealSeconds();
			// One deadline for all passes together, 0 for none. A deadline from the caller is
			// taken as it is; a plain timeout counts from Started.
			const double Deadline = Request.Deadline > 0.0 ? Request.Deadline : (Request.TimeoutSeconds > 0.0 ? Started + Request.TimeoutSeconds : 0.0);
			// With Passes at 0 the condition holds forever, so an endless loop leaves only through
			// the returns in its body, and they all return false: ending it by the time limit
			// counts as a failure.
			for (uint32_t Pass = 0; Request.Passes == 0 || Pass < Request.Passes; ++Pass)
			{
				if (Pass > 0 && Deadline > 0.0 && RealSeconds() >= Deadline)
				{
					// A pass can end before its first check of the time left: the deadline is
					// checked between passes too, or short loops would never stop.
					Error = {EExitCode::Failure, "gave up on '" + StreamName.ToUtf8() + "' after " + FormatElapsed(Request.TimeoutSeconds > 0.0 ? Request.TimeoutSeconds : Deadline - Started) + " (in loop " +
							std::to_string(Pass + 1) + ")", {}};
					return false;
				}
				if (Pass > 0)
				{
					// Every later pass seeks, even when the first one did not, because the player
					// now stands at the end; StartMs is then 0. The result goes to a local so that
					// the report still shows the first seek.
					FSeekOutcome Again;
					if (!SeekToPassStart(Player, StreamName, Outcome.StartMs, Again, Error))
					{
						return false;
					}
				}
				// Each pass gets what is left: with a limit of 10 s and 4 s used, the second gets
				// about 6. The floor of 0.001 matters because 0 means no limit: a deadline missed
				// by a moment would otherwise let the pass run on freely.
				Options.TimeoutSeconds = Deadline > 0.0 ? std::max(Deadline - RealSeconds(), 0.001) : 0.0;
				// Only the length of the progress bar; the stop itself follows Options.UntilMs.
				// With --until 5m on a replay of 3 minutes the bar ends at 3. Worked out anew for
				// each pass, as the replay's length may have changed.
				const uint32_t End = Request.UntilMs != UINT32_MAX ? std::min(Request.UntilMs, Player.GetTotalDemoTime()) : Player.GetTotalDemoTime();
				FProgressBar Progress(Request.Label + (Request.Passes != 1 ? ", loop " + std::to_string(Pass + 1) : std::string()), EProgressUnit::ReplayTime, End);
				if (!Player.PlayToEnd(Options, &Progress, Error))
				{
					// Tells which pass failed, but only when more than one was asked for.
					if (Request.Passes != 1)
					{
						Error.Message += " (in loop " + std::to_string(Pass + 1) + ")";
					}
					return false;
				}
				Outcome.PassesDone = Pass + 1;
			}
			return true;
		}

		// Must be called after Play, since length, statistics and outcome are read as they stand
		// now. For a followed replay, LengthMs is thus the length at the end, not at the open.
		FPlayReport MakePlayReport(const std::string& Command, const std::string& Replay, const FPlayRequest& Request, const FReplayPlayer& Player, const FPlayOutcome& Outcome)
		{
			FPlayReport Report;
			Report.Command = Command;
			Report.Replay = Replay;
			Report.Pace = Outcome.Pace;
			// The rate from the request, so 0 still says that none was given; the play options
			// hold 1.0 in that case.
			Report.Rate = Request.Rate;
			Report.UntilMs = Request.UntilMs;
			Report.Passes = Request.Passes;
			Report.PassesDone = Outcome.PassesDone;
			// Also true when nobody asked for a seek but the start was moved to a clip's first
			// checkpoint, because a seek was made then too.
			Report.bSought = Request.bSeek || Outcome.bStartedAtClipCheckpoint;
			Report.bStartedAtClipCheckpoint = Outcome.bStartedAtClipCheckpoint;
			Report.StartMs = Outcome.StartMs;
			Report.Seek = Outcome.Seek.Result;
			Report.bStartsAtCheckpoint = Player.StartsAtCheckpoint();
			Report.LengthMs = Player.GetTotalDemoTime();
			Report.bFramed = Player.IsFramed();
			Report.Stats = Player.GetStats();
			return Report;
		}
	}

	// Resolves the replay and parses the options before it starts a host, so a mistyped option
	// costs nothing. A check that fails inside Play ends in Fail with the error's own exit code; 0
	// means that every pass played through.
	int RunPlay(const FGlobalOptions& Global, FToolLog& Log, const FPlayCommandOptions& Options)
	{
		const std::string Command = "play";
		int Exit = 0;
		FString StreamName;
		if (!ResolveReplay(Command, Options.Replay, StreamName, Exit))
		{
			return Exit;
		}
		FPlayRequest Request;
		if (!ParsePlayRequest(Options, Request, Exit))
		{
			return Exit;
		}
		Request.TimeoutSeconds = Options.TimeoutSeconds;
		// Built after the parsing because it shows the rate, which is known only then.
		Request.Label = "playing " + StreamName.ToUtf8() + (Request.Rate > 0.0 ? " at " + RateText(Request.Rate) : std::string());

		FReplayToolHost Host(Global, Log);
		// At a rate, the test clock runs at that rate (the module's throttles then follow the game).
		if (!StartHostFor(Host, EToolClock::Test, Command, StreamName, Exit))
		{
			return Exit;
		}
		FToolError Error;
		// Built on the host and declared after it, so it is destroyed first. Keep this order.
		FReplayPlayer Player(Host);
		FPlayOutcome Outcome;
		if (!Play(Command, StreamName, Request, Player, Outcome, Error))
		{
			return FToolOutput::Fail(Command, Error);
		}
		const FPlayReport Report = MakePlayReport(Command, StreamName.ToUtf8(), Request, Player, Outcome);
		if (Global.bJson)
		{
			FToolOutput::PrintJson(PlayReportToJson(Report));
		}
		else if (!Global.bQuiet)
		{
			FToolOutput::Print(PlayReportToText(Report));
		}
		return 0;
	}

	// Two phases under one time limit: poll the library until the replay can be found, then hand
	// it to Play, which follows it if it is still being recorded.
	int RunWatch(const FGlobalOptions& Global, FToolLog& Log, const FWatchCommandOptions& Options)
	{
		const std::string Command = "watch";
		int Exit = 0;
		if (!CheckName(Command, Options.Name, Exit))
		{
			return Exit;
		}
		// 0 is allowed for --timeout, where it means no limit, and for --wait. It is refused for
		// --poll, as there would be no pause between rereads.
		if (Options.PollSeconds <= 0.0 || Options.TimeoutSeconds < 0.0 || Options.WaitSeconds < 0.0)
		{
			return UsageError(Command, "--poll must be positive, --timeout and --wait not negative");
		}
		FReplayToolHost Host(Global, Log);
		const FString StreamName = FString::FromUtf8(Options.Name);
		// A replay that is not there yet is followed by the plain module.
		if (!StartHostFor(Host, EToolClock::Test, Command, StreamName, Exit))
		{
			return Exit;
		}
		FToolError Error;

		// The recording may not have started yet: wait until the library can read it.
		const double Started = RealSeconds();
		{
			// Used for the wait only; the block ends its life before the player opens the replay.
			FReplayLibrary Library(Host);
			// --timeout bounds the whole command, the wait included.
			const double Limit = Options.TimeoutSeconds > 0.0 ? std::min(Options.WaitSeconds, Options.TimeoutSeconds) : Options.WaitSeconds;
			// Example: --wait 60 with --timeout 10 gives up after 10 s, while with no --timeout
			// the full 60 s apply.
			const double Deadline = RealSeconds() + Limit;
			FNetworkReplayStreamInfo Info;
			// Find comes before the checks in the body, so a replay that is already there is found
			// even with --wait 0.
			while (!Library.Find(StreamName, Info, Error))
			{
				// False without an error means that the replay is not there yet and the wait goes
				// on; an error set ends it at once.
				if (Error.IsSet())
				{
					return FToolOutput::Fail(Command, Error);
				}
				if (WasInterrupted())
				{
					return FToolOutput::Fail(Command, {EExitCode::Interrupted, "interrupted while waiting for '" + Options.Name + "' to appear", {}});
				}
				if (RealSeconds() > Deadline)
				{
					return FToolOutput::Fail(Command, {EExitCode::Failure, "no replay '" + Options.Name + "' appeared in " + Host.GetDemoDir().ToUtf8() + " within " + FormatElapsed(Limit), {}});
				}
				// A fixed pause, separate from --poll, which applies to the play. It also bounds
				// how late a new replay or Ctrl-C is noticed.
				std::this_thread::sleep_for(std::chrono::milliseconds(100));
			}
		}

		// Seek, rate, end and passes keep their defaults: one pass from the start to the end. If
		// the wait took 10 s of a 60 s timeout, the deadline leaves 50 s for the play.
		FPlayRequest Request;
		Request.PollSeconds = Options.PollSeconds;
		// --timeout bounds the wait and the play together.
		Request.Deadline = Options.TimeoutSeconds > 0.0 ? Started + Options.TimeoutSeconds : 0.0;
		// Following waits for the recording however slowly it writes.
		Request.StallSeconds = 0.0;
		Request.Label = "watching " + Options.Name;
		FReplayPlayer Player(Host);
		FPlayOutcome Outcome;
		if (!Play(Command, StreamName, Request, Player, Outcome, Error))
		{
			return FToolOutput::Fail(Command, Error);
		}
		const FPlayReport Report = MakePlayReport(Command, Options.Name, Request, Player, Outcome);
		if (Global.bJson)
		{
			FToolOutput::PrintJson(WatchReportToJson(Report));
		}
		else if (!Global.bQuiet)
		{
			FToolOutput::Print(WatchReportToText(Report));
		}
		return 0;
	}

	namespace
	{
		// CLI11 writes into the fields of Options by reference, so Options must live until the
		// parsing is done. The defaults named in the help texts are only words; the real ones are
		// the initial values of the fields, and both must be changed together.
		void AddRecordOptions(CLI::App& Command, FRecordCommandOptions& Options)
		{
			CommandOptions::AddNameArgument(Command, Options.Name);
			// Times and sizes are bound as text and read later by ParseRecordOptions, which also
			// checks the ranges of the plain numbers.
			Command.add_option("--duration", Options.Duration, "Game time to record, e.g. 90s, 10m, 1:30 (default: 60s)")->type_name("TIME");
			Command.add_option("--rate", Options.Rate, "Stream bytes per second of game, e.g. 64K, 1M (default: what the actors take)")->type_name("BYTES");
			Command.add_option("--actors", Options.Actors, "Moving actors replicated every frame (default: 40)");
			Command.add_option("--fps", Options.FramesPerSecond, "Replication frames per second (default: 30)");
			Command.add_option("--checkpoint-interval", Options.CheckpointInterval, "Game time between checkpoints; 0 for none (default: 30s)")->type_name("TIME");
			Command.add_option("--friendly-name", Options.FriendlyName, "Friendly name stored in the replay")->type_name("TEXT");
			Command.add_option("--network-version", Options.NetworkVersion, "Network version stored in the replay (default: 1)");
			Command.add_option("--changelist", Options.Changelist, "Changelist stored in the replay (default: 1)");
			Command.add_option("--seed", Options.Seed, "Seed of the synthetic match (default: 1)");
			Command.add_flag("--realtime", Options.bRealTime, "Record at the speed of real time instead of as fast as possible");
			Command.add_flag("--no-events", Options.bNoEvents, "Record no events");
			Command.add_flag("--compress", Options.bCompress, "Compress data and checkpoints with zstd (through the codec module)");
			CommandOptions::AddLevelOption(Command, Options.Level);
			Command.add_flag("--encrypt", Options.bEncrypt,
				"Encrypt data, checkpoints and events with a fresh key (through the codec module). With --key-file the file holds that key only wrapped with the master key; without, the key is "
				"written into the file when the recording completes (sealed against damage, not kept secret)");
			CommandOptions::AddForceFlag(Command, Options.bForce, "Replace a replay of the same name (without it, an existing replay is never overwritten)");
			Command.add_option("--gate", Options.GateFile, "After the last frame, keep the replay live until FILE exists, then stop (for scripts that act on a live replay)")->type_name("FILE");
			Command.add_option("--gate-timeout", Options.GateTimeoutSeconds, "Seconds to wait for the --gate file before failing (default: 120)")->type_name("SECONDS");
			SetExamples(&Command, {{"record match1 --duration 5m", "five minutes of game, as fast as the machine goes"}, {"record match1 --force", "record again over an existing 'match1'"},
				{"--set localReplay.ChunkUploadDelayInSeconds=2 record match2 --duration 20s --realtime", "in real time, flushing every 2 s, for 'watch' in another terminal"}});
		}

		void AddPlayOptions(CLI::App& Command, FPlayCommandOptions& Options)
		{
			CommandOptions::AddReplayArgument(Command, Options.Replay);
			Command.add_option("--seek", Options.Seek, "Seek to this replay time first, e.g. 90s or 1:30")->type_name("TIME");
			Command.add_flag("--realtime", Options.bRealTime, "Play at the speed of real time instead of as fast as possible (--rate 1)");
			// Bound as text, not as a number, so that forms such as 0.5x reach ParsePlayRequest.
			Command.add_option("--rate", Options.Rate, "Play at this many times real time, 0.25 to 16, against the game clock (default: as fast as possible)")->type_name("R");
			Command.add_option("--until", Options.Until, "Stop at this replay time (replays recorded by localreplay, whose frames carry their times)")->type_name("TIME");
			Command.add_flag("--loop", Options.bLoop, "Play from --seek (or the start) to --until (or the end) again and again, until Ctrl-C or --timeout");
			Command.add_option("--loops", Options.Loops, "Loop this many times, then stop")->type_name("N");
			CommandOptions::AddTimeoutOption(Command, Options.TimeoutSeconds);
			SetExamples(&Command, {{"play match1", "play to the end, checking every frame"}, {"play match1 --seek 2:10", "start from the checkpoint before 2:10"},
				{"play match1 --rate 4 --seek 1m --until 2m --loop", "skim one minute at 4x, over and over, until Ctrl-C"}, {"play Saved/Demos/match1.replay", "a file by its path"}});
		}

		void AddWatchOptions(CLI::App& Command, FWatchCommandOptions& Options)
		{
			CommandOptions::AddNameArgument(Command, Options.Name);
			CommandOptions::AddTimeoutOption(Command, Options.TimeoutSeconds);
			// No range is set here for --poll and --wait; RunWatch refuses bad values before it
			// starts a host.
			Command.add_option("--poll", Options.PollSeconds, "Seconds between rereads of the replay's index (default: 0.5)")->type_name("SECONDS");
			Command.add_option("--wait", Options.WaitSeconds, "Seconds to wait for the replay to appear (default: 60)")->type_name("SECONDS");
			SetExamples(&Command, {{"watch match2", "wait for 'match2' to appear and follow it to its end"}});
		}
	}

	// Joins the function that declares the options with the one that runs them. Both work on
	// FRecordCommandOptions, so a new option needs a field there, a line in AddRecordOptions and
	// its use in the run.
	FCommand MakeRecordCommand()
	{
		return MakeCommand("record",
			"Record a synthetic match into the demo folder. The match is replicated the way a game's network layer sends it: quantised "
			"positions and rotations as small changes against the previous frame, only for actors that moved, full state for actors that "
			"spawn, and now and then a burst of many actors at once; so its stream compresses as real replication data does. --compress "
			"and --encrypt record through LocalFileCodecNetworkReplayStreaming (zstd, XChaCha20-Poly1305); every other command picks the "
			"module a file's flags need.",
			AddRecordOptions, RunRecord);
	}

	FCommand MakePlayCommand()
	{
		return MakeCommand("play", "Play a replay through the streamer to the end, checking replays recorded by this tool frame by frame", AddPlayOptions, RunPlay);
	}

	FCommand MakeWatchCommand()
	{
		return MakeCommand("watch", "Follow a replay that another process is recording until its recording completes", AddWatchOptions, RunWatch);
	}
}
