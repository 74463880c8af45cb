// record, play, watch: the tool as a game's demo recorder and player.

#include "Commands.h"

#include "LocalFileCodecNetworkReplayStreaming.h"

#include "HAL/FileManager.h"
#include "MatchRecorder.h"
#include "Misc/Paths.h"
#include "ReplayLibrary.h"
#include "ReplayPlayer.h"
#include "ToolProgress.h"
#include "ToolUnits.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace LocalReplayTool
{
	using namespace CommandSupport;

	namespace
	{
		// A steady clock does not jump when the system time is changed, which the deadlines in
		// RunWatch rely on. The value has no meaning by itself; only the difference between two
		// calls does.
		double RealSeconds()
		{
			return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
		}

		// Returns the exit code as well as printing the message, so an option check can end its
		// command with one return statement.
		int UsageError(const std::string& Command, const std::string& Message)
		{
			return FToolOutput::Fail(Command, {EExitCode::Usage, Message, {}});
		}

		// These words appear in the text summary and as "pace" in the JSON, so changing one
		// changes the output that scripts read. The last return covers a value outside the enum.
		std::string PaceName(EPlayPace Pace)
		{
			switch (Pace)
			{
			case EPlayPace::Fast:
				return "fast";
			case EPlayPace::RealTime:
				return "realtime";
			case EPlayPace::Follow:
				return "follow";
			}
			return "fast";
		}

		// Shared by play and watch, which merge it into their own document after PlayToEnd; before
		// that the numbers would not describe a whole playback.
		FJson PlayStatsToJson(const FReplayPlayer& Player)
		{
			const FPlayStats& Stats = Player.GetStats();
			FJson Out = FJson::object();
			Out["length_ms"] = Player.GetTotalDemoTime();
			Out["stream_bytes_read"] = Stats.Bytes;
			Out["frames_read"] = Stats.Frames;
			Out["frames_verified"] = Stats.FramesVerified;
			Out["synthetic"] = Player.IsFramed();
			// UINT32_MAX in FirstFrame marks that no frame was seen. LastFrame has no such mark,
			// so the frame count decides there. Both become null, so that a reader cannot take the
			// placeholder for a real frame number.
			Out["first_frame"] = Stats.FirstFrame == UINT32_MAX ? FJson(nullptr) : FJson(Stats.FirstFrame);
			Out["last_frame"] = Stats.Frames == 0 ? FJson(nullptr) : FJson(Stats.LastFrame);
			Out["last_frame_time_ms"] = Stats.LastTimeMs;
			Out["reached_end"] = Stats.bReachedEnd;
			Out["was_live"] = Stats.bSawLive;
			Out["real_seconds"] = Stats.RealSeconds;
			// Guards the division when no time was measured. 1000000 bytes in 0.5 s give 2000000.
			Out["bytes_per_second"] = Stats.RealSeconds > 0.0 ? static_cast<double>(Stats.Bytes) / Stats.RealSeconds : 0.0;
			return Out;
		}

		// "checkpoint 3 (2:00.000) +10.000 s", "the start +7.500 s".
		std::string StartPointText(int32 CheckpointIndex, int64 CheckpointTimeMs, int64 ExtraMs)
		{
			// A negative index means that playback began without a checkpoint, so the checkpoint
			// time is ignored in that case.
			return (CheckpointIndex < 0 ? std::string("the start") : "checkpoint " + std::to_string(CheckpointIndex) + " (" + FormatReplayTime(static_cast<uint32_t>(CheckpointTimeMs)) + ")") + " " + FormatSecondsMs(ExtraMs);
		}

		// The word "all" rests on FramesVerified alone and is not compared with the number of
		// frames read. Call it after PlayToEnd has succeeded, as RunPlay and RunWatch do.
		std::string VerificationText(const FReplayPlayer& Player)
		{
			const FPlayStats& Stats = Player.GetStats();
			if (!Player.IsFramed())
			{
				return "not checked (the replay was not recorded by localreplay)";
			}
			return (Stats.FramesVerified == 1 ? "the only frame matched" : "all " + CountOf(static_cast<int64_t>(Stats.FramesVerified), "frame") + " matched") + std::string(" the synthetic match");
		}
	}

	// The options are checked before the host starts, so a mistyped one cannot cost an existing
	// replay. Then come the two checks on the target file, the recording, the report, and last the
	// exit code, which can still be a failure after a full report.
	int RunRecord(const FGlobalOptions& Global, FToolLog& Log, const FRecordCommandOptions& Options)
	{
		const std::string Command = "record";
		int Exit = 0;
		if (!CheckName(Command, Options.Name, Exit))
		{
			return Exit;
		}
		FRecordOptions Record;
		Record.StreamName = FString::FromUtf8(Options.Name);
		// Without a friendly name, a replay called "demo" gets "Synthetic match demo".
		Record.FriendlyName = FString::FromUtf8(Options.FriendlyName.empty() ? "Synthetic match " + Options.Name : Options.FriendlyName);
		Record.NetworkVersion = Options.NetworkVersion;
		Record.Changelist = Options.Changelist;
		Record.bRealTime = Options.bRealTime;
		Record.GateFile = Options.GateFile;
		Record.GateTimeoutSeconds = Options.GateTimeoutSeconds;
		if (Options.GateTimeoutSeconds < 0.0)
		{
			return UsageError(Command, "--gate-timeout must not be negative");
		}

		// A reference into Record, not a copy: what is filled in here is what RecordMatch
		// receives.
		FMatchSettings& Match = Record.Match;
		if (!ParseDurationMs(Options.Duration, Match.DurationMs))
		{
			return UsageError(Command, "invalid --duration '" + Options.Duration + "' (use e.g. 90s, 10m, 1h, 1:30)");
		}
		if (!ParseDurationMs(Options.CheckpointInterval, Match.CheckpointIntervalMs))
		{
			return UsageError(Command, "invalid --checkpoint-interval '" + Options.CheckpointInterval + "'");
		}
		// Zero must be refused before the rate is worked out, because the frame rate is the
		// divisor there.
		if (Options.FramesPerSecond == 0 || Options.FramesPerSecond > 1000)
		{
			return UsageError(Command, "--fps must be between 1 and 1000");
		}
		if (Options.Actors > 10000)
		{
			return UsageError(Command, "--actors must be at most 10000");
		}
		Match.NumActors = Options.Actors;
		Match.FramesPerSecond = Options.FramesPerSecond;
		Match.Seed = Options.Seed;
		Match.bEvents = !Options.bNoEvents;
		// Without --rate, MinFrameBytes keeps its default from FMatchSettings.
		if (!Options.Rate.empty())
		{
			uint64_t Rate = 0;
			if (!ParseByteSize(Options.Rate, Rate) || Rate > 256ull * 1024 * 1024)
			{
				return UsageError(Command, "invalid --rate '" + Options.Rate + "' (bytes per second of game, e.g. 64K, 1M; at most 256M)");
			}
			// Spreads the rate over the frames and rounds down: 65536 bytes per second at 30
			// frames per second give 2184 bytes per frame, or 65520 per second. The rounding can
			// leave the stream slightly under the requested rate.
			const uint64_t PerFrame = Rate / Options.FramesPerSecond;
			// What a frame of moving actors takes; frames are only ever padded, never cut.
			const uint64_t Base = FSyntheticMatch::FrameHeadBytes + static_cast<uint64_t>(Match.NumActors) * FSyntheticMatch::MovingActorBytes;
			if (PerFrame < Base)
			{
				// The recording goes on, since the value is a lower bound for a frame and not a
				// cap; the stream just becomes larger than asked for.
				FToolOutput::ReportWarning(Command, "--rate " + Options.Rate + " is below what " + std::to_string(Match.NumActors) + " actors need; frames above " + FormatBytes(static_cast<int64_t>(PerFrame)) + " stay as they are");
			}
			// The cast cannot overflow: the rate is at most 268435456 and there is at least one
			// frame per second.
			Match.MinFrameBytes = static_cast<uint32_t>(PerFrame);
		}

		// Level 0 stands for "not given", so an explicit 0 is treated like no --level.
		if (Options.Level != 0 && !Options.bCompress)
		{
			return UsageError(Command, "--level needs --compress");
		}
		// The upper bound comes from the codec streamer, so the check and its message follow the
		// codec if its range changes.
		if (Options.Level != 0 && (Options.Level < 1 || Options.Level > FLocalFileCodecNetworkReplayStreamer::GetMaxCompressionLevel()))
		{
			return UsageError(Command, "--level must be between 1 and " + std::to_string(FLocalFileCodecNetworkReplayStreamer::GetMaxCompressionLevel()));
		}

		FReplayToolHost Host(Global, Log);
		// The choice is made before StartHost, so that the host starts with the right module. The
		// clock is picked at the same point: real time needs the real clock, anything else runs on
		// the test clock.
		Host.ChooseModule(FModuleChoice{Options.bCompress, Options.bEncrypt, Options.Level});
		if (!StartHost(Host, Options.bRealTime ? EToolClock::Real : EToolClock::Test, Command, Exit))
		{
			return Exit;
		}
		// The module replaces a file of the same name without a word; people lose replays that way.
		if (!Options.bForce && FPaths::FileExists(Host.GetReplayFile(Record.StreamName)))
		{
			return FToolOutput::Fail(Command, {EExitCode::Failure, "a replay named '" + Options.Name + "' already exists (" + Host.GetReplayFile(Record.StreamName).ToUtf8() + "); give --force to replace it, or choose another name", {}});
		}
		// The module refuses it too; said here in plain words.
		if (IFileManager::Get().GetLockHolder(Host.GetReplayFile(Record.StreamName)) == EFileLockHolder::OtherProcess)
		{
			// --force does not lift this check: it covers replacing a finished file, not one that
			// another process is still writing.
			return FToolOutput::Fail(Command, {EExitCode::Failure, "replay '" + Options.Name + "' is being recorded by another process; it cannot be replaced", {}});
		}
		FRecordResult Result;
		FToolError Error;
		{
			// The block ends the progress bar before the summary is printed, so the two do not
			// mix. The bar's full length is the requested duration.
			FProgressBar Progress("recording " + Options.Name, EProgressUnit::ReplayTime, Match.DurationMs);
			// An interrupted recording also returns true, with bInterrupted set in the result. It
			// still gets its report below before the command ends with the Interrupted code.
			if (!RecordMatch(Host, Record, &Progress, Result, Error))
			{
				return FToolOutput::Fail(Command, Error);
			}
		}
		const FString File = Host.GetReplayFile(Record.StreamName);
		// Read after RecordMatch has returned, so that the size is that of the finished recording.
		const int64 FileSize = IFileManager::Get().FileSize(File);

		if (Global.bJson)
		{
			FJson Document = MakeJsonDocument(Command);
			Document["name"] = Options.Name;
			Document["file"] = File.ToUtf8();
			Document["file_size_bytes"] = SizeOrNull(FileSize);
			Document["length_ms"] = Result.LengthMs;
			Document["frames"] = Result.Frames;
			Document["actors"] = Match.NumActors;
			Document["frames_per_second"] = Match.FramesPerSecond;
			Document["stream_bytes"] = Result.StreamBytes;
			Document["checkpoints"] = Result.CheckpointCount;
			Document["checkpoint_interval_ms"] = Match.CheckpointIntervalMs;
			// Writes include updates to events that already exist, so this number can be larger
			// than "events".
			Document["event_writes"] = Result.EventWrites;
			Document["events"] = Result.Events.size();
			Document["network_version"] = Options.NetworkVersion;
			Document["changelist"] = Options.Changelist;
			Document["realtime"] = Options.bRealTime;
			Document["real_seconds"] = Result.RealSeconds;
			Document["interrupted"] = Result.bInterrupted;
			FToolOutput::PrintJson(Document);
		}
		else if (Global.bQuiet)
		{
			// Only the path, so that a script can take the output as it is. JSON has priority when
			// both options are given.
			FToolOutput::PrintLine(File.ToUtf8());
		}
		else
		{
			std::string Out = "Recorded '" + Options.Name + "' to " + File.ToUtf8() + "\n";
			Out += "  game time    " + FormatReplayTime(Result.LengthMs) + ", " + CountOf(Result.Frames, "frame") + " of " + CountOf(Match.NumActors, "actor") + " at " + std::to_string(Match.FramesPerSecond) + " fps\n";
			// The rate is per second of game time, not of real time: 5000000 bytes over a length
			// of 100000 ms are 50000 bytes per second, however fast the recording ran.
			Out += "  stream       " + FormatBytes(static_cast<int64_t>(Result.StreamBytes)) + " (" + FormatRate(static_cast<double>(Result.StreamBytes), Result.LengthMs / 1000.0) + " of game)\n";
			// An interval of 0 has no "every" part, just the count.
			Out += "  checkpoints  " + FormatCount(Result.CheckpointCount) + (Match.CheckpointIntervalMs > 0 ? ", every " + FormatReplayTime(Match.CheckpointIntervalMs) : std::string()) + "\n";
			Out += "  events       " + FormatCount(static_cast<int64_t>(Result.Events.size())) + " (" + CountOf(Result.EventWrites, "write") + " with updates)\n";
			Out += "  file         " + FormatBytes(FileSize) + "\n";
			Out += "  took         " + FormatElapsed(Result.RealSeconds) + (Options.bRealTime ? " (real time)" : "") + "\n";
			FToolOutput::Print(Out);
		}
		if (Result.bInterrupted)
		{
			// The file is kept and the report is already out; only the exit code and this message
			// tell a script that the replay is shorter than asked for.
			return FToolOutput::Fail(Command, {EExitCode::Interrupted, "interrupted at " + FormatReplayTime(Result.LengthMs) + "; '" + Options.Name + "' was finished with what had been recorded", {}});
		}
		return 0;
	}

	// Opens the replay, seeks if asked to, then plays to the end and reports. The seek has to come
	// between Open and PlayToEnd, because it sets where playback begins.
	int RunPlay(const FGlobalOptions& Global, FToolLog& Log, const FPlayCommandOptions& Options)
	{
		const std::string Command = "play";
		int Exit = 0;
		FString StreamName;
		if (!ResolveReplay(Command, Options.Replay, StreamName, Exit))
		{
			return Exit;
		}
		uint32_t SeekMs = 0;
		const bool bSeek = !Options.Seek.empty();
		// Checked before the host starts. SeekMs stays 0 without --seek, so later code tests bSeek
		// and not the value: --seek 0 is a real request.
		if (bSeek && !ParseDurationMs(Options.Seek, SeekMs))
		{
			return UsageError(Command, "invalid --seek '" + Options.Seek + "' (a replay time such as 90s or 1:30)");
		}

		FReplayToolHost Host(Global, Log);
		// Unlike RunRecord, this does not call ChooseModule; StartHostFor is given the stream name
		// to go by.
		if (!StartHostFor(Host, Options.bRealTime ? EToolClock::Real : EToolClock::Test, Command, StreamName, Exit))
		{
			return Exit;
		}
		FToolError Error;
		FReplayPlayer Player(Host);
		if (!Player.Open(StreamName, Error))
		{
			return FToolOutput::Fail(Command, Error);
		}
		FSeekOutcome Seek;
		if (bSeek)
		{
			// Two kinds of failure: Seek returns false when the attempt itself failed, while a
			// true return can still carry a result saying that the seek was refused. Both end the
			// command before anything is played.
			if (!Player.Seek(SeekMs, Seek, Error))
			{
				return FToolOutput::Fail(Command, Error);
			}
			if (!Seek.Result.WasSuccessful())
			{
				return FToolOutput::Fail(Command, {EExitCode::Failure, "the seek to " + FormatReplayTime(SeekMs) + " was refused [" + DescribeResult(Seek.Result.Result) + "]", {}});
			}
			// A checkpoint that was not compared is no failure; only a comparison that was made
			// and did not match is.
			if (Seek.bCheckpointCompared && !Seek.bCheckpointMatches)
			{
				return FToolOutput::Fail(Command, {EExitCode::Failure, "the checkpoint loaded for " + FormatReplayTime(SeekMs) + " differs from the synthetic match", {}});
			}
			// Only a warning, since the seek itself succeeded: asking for 90000 ms in a replay of
			// 60000 ms still plays from the point the seek chose. A replay that was live at
			// opening is left out because its length was still growing.
			if (SeekMs > Player.GetTotalDemoTime() && !Player.WasLiveAtOpen())
			{
				FToolOutput::ReportWarning(Command, "--seek " + FormatReplayTime(SeekMs) + " is past the end of '" + StreamName.ToUtf8() + "' (" + FormatReplayTime(Player.GetTotalDemoTime()) + "); playback started at " +
						StartPointText(Seek.Result.CheckpointIndex, Seek.Result.CheckpointStartTime, Seek.Result.ExtraTimeMS));
			}
		}

		FPlayOptions Play;
		// --realtime wins even for a live replay. Otherwise a live one is followed and a finished
		// one is played as fast as it can be read.
		Play.Pace = Options.bRealTime ? EPlayPace::RealTime : (Player.WasLiveAtOpen() ? EPlayPace::Follow : EPlayPace::Fast);
		Play.TimeoutSeconds = Options.TimeoutSeconds;
		{
			FProgressBar Progress("playing " + StreamName.ToUtf8(), EProgressUnit::ReplayTime, Player.GetTotalDemoTime());
			if (!Player.PlayToEnd(Play, &Progress, Error))
			{
				return FToolOutput::Fail(Command, Error);
			}
		}
		const FPlayStats& Stats = Player.GetStats();

		// With --quiet and no JSON, the exit code is the whole answer.
		if (Global.bQuiet && !Global.bJson)
		{
			return 0;
		}
		if (Global.bJson)
		{
			FJson Document = MakeJsonDocument(Command);
			Document["replay"] = StreamName.ToUtf8();
			Document["pace"] = PaceName(Play.Pace);
			// Merges the statistics into the same object; none of their keys is "replay" or
			// "pace", so those two stay as set.
			Document.update(PlayStatsToJson(Player));
			if (bSeek)
			{
				// Present just when --seek was given, so a reader must allow for the key being
				// absent.
				Document["seek"] = {{"requested_ms", SeekMs}, {"result", FString(LexToString(Seek.Result.Result)).ToUtf8()}, {"checkpoint_index", Seek.Result.CheckpointIndex},
					{"checkpoint_time_ms", Seek.Result.CheckpointStartTime}, {"extra_ms", Seek.Result.ExtraTimeMS}};
			}
			FToolOutput::PrintJson(Document);
			return 0;
		}
		std::string Out = "Played '" + StreamName.ToUtf8() + "' to the end: " + FormatReplayTime(Player.GetTotalDemoTime()) + " of game";
		// The frame count is shown for framed replays alone, as in VerificationText.
		Out += ", " + FormatBytes(static_cast<int64_t>(Stats.Bytes)) + (Player.IsFramed() ? " in " + CountOf(Stats.Frames, "frame") : std::string()) + "\n";
		if (bSeek)
		{
			Out += "  started at   " + StartPointText(Seek.Result.CheckpointIndex, Seek.Result.CheckpointStartTime, Seek.Result.ExtraTimeMS) + " for " + FormatReplayTime(SeekMs) + "\n";
		}
		Out += "  checked      " + VerificationText(Player) + "\n";
		Out += "  took         " + FormatElapsed(Stats.RealSeconds) + " (" + FormatRate(static_cast<double>(Stats.Bytes), Stats.RealSeconds) + ", " + PaceName(Play.Pace) + ")\n";
		FToolOutput::Print(Out);
		return 0;
	}

	// Waits for the replay to appear, opens it and plays it to its end, following it if it is
	// still being recorded. One time budget covers both the waiting and the playing.
	int RunWatch(const FGlobalOptions& Global, FToolLog& Log, const FWatchCommandOptions& Options)
	{
		const std::string Command = "watch";
		int Exit = 0;
		if (!CheckName(Command, Options.Name, Exit))
		{
			return Exit;
		}
		// Zero is allowed for --timeout, where it means no limit, and for --wait, where the
		// library is still searched at least once. A poll interval of zero is refused.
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
			// The library is needed just for the search and is gone before the player opens the
			// replay.
			FReplayLibrary Library(Host);
			// --timeout bounds the whole command, the wait included.
			const double Limit = Options.TimeoutSeconds > 0.0 ? std::min(Options.WaitSeconds, Options.TimeoutSeconds) : Options.WaitSeconds;
			// With --wait 30 and --timeout 10 the limit is 10 seconds; with --timeout 0 it is 30,
			// because zero sets no bound.
			const double Deadline = RealSeconds() + Limit;
			FNetworkReplayStreamInfo Info;
			// Find returning false without an error means "not there yet" and keeps the loop
			// going; with an error set, waiting would not help and the command fails. The search
			// comes before the deadline test, so a replay that already exists is found without any
			// delay.
			while (!Library.Find(StreamName, Info, Error))
			{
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
				// A fixed pause that also limits how late an interrupt or the deadline is noticed.
				// --poll is not used here; it goes to the player.
				std::this_thread::sleep_for(std::chrono::milliseconds(100));
			}
		}

		FReplayPlayer Player(Host);
		if (!Player.Open(StreamName, Error))
		{
			return FToolOutput::Fail(Command, Error);
		}
		// The timeout set below is what the wait has left over: 60 seconds with 12 already spent
		// leave 48. The floor of 0.001 matters because 0 means no limit, so a budget that is used
		// up must not become exactly zero and switch the timeout off.
		FPlayOptions Play;
		// A replay that has already finished is simply played to its end.
		Play.Pace = Player.WasLiveAtOpen() ? EPlayPace::Follow : EPlayPace::Fast;
		Play.PollSeconds = Options.PollSeconds;
		// What is left of the timeout after the wait (never nothing: the replay has appeared).
		Play.TimeoutSeconds = Options.TimeoutSeconds > 0.0 ? std::max(Options.TimeoutSeconds - (RealSeconds() - Started), 0.001) : 0.0;
		// Following waits for the recording however slowly it writes.
		Play.StallSeconds = 0.0;
		{
			FProgressBar Progress("watching " + Options.Name, EProgressUnit::ReplayTime, Player.GetTotalDemoTime());
			if (!Player.PlayToEnd(Play, &Progress, Error))
			{
				return FToolOutput::Fail(Command, Error);
			}
		}
		const FPlayStats& Stats = Player.GetStats();
		if (Global.bQuiet && !Global.bJson)
		{
			return 0;
		}
		if (Global.bJson)
		{
			FJson Document = MakeJsonDocument(Command);
			Document["replay"] = Options.Name;
			Document.update(PlayStatsToJson(Player));
			FToolOutput::PrintJson(Document);
			return 0;
		}
		// Takes the larger of the two times, so the length shown is never below the time of the
		// last frame read.
		std::string Out = "Watched '" + Options.Name + "' to the end: " + FormatReplayTime(std::max(Player.GetTotalDemoTime(), Stats.LastTimeMs)) + " of game, " + FormatBytes(static_cast<int64_t>(Stats.Bytes)) +
			(Player.IsFramed() ? " in " + CountOf(Stats.Frames, "frame") : std::string()) + "\n";
		// Goes by what the player saw, not by the pace that was chosen.
		Out += "  live         " + std::string(Stats.bSawLive ? "yes, followed while it was recorded" : "no, it had already finished") + "\n";
		Out += "  checked      " + VerificationText(Player) + "\n";
		Out += "  took         " + FormatElapsed(Stats.RealSeconds) + "\n";
		FToolOutput::Print(Out);
		return 0;
	}
}
