/*
 * Records a generated match through the module's replay streamer and notes what a correct replay
 * of it should contain. RecordMatch starts the stream, hands over the header, waits for the replay
 * to be listed as live, then goes frame by frame: tick the host, write the frame, its events and,
 * where due, a checkpoint. At the end it stops the streamer and waits for it to become idle. Every
 * wait goes through the host. OutResult is filled alongside the writes, and with bKeepCopy it also
 * holds the written bytes for a later comparison.
 */
#include "MatchRecorder.h"

#include "ReplayLibrary.h"
#include "Serialization/Archive.h"
#include "ToolProgress.h"
#include "ToolUnits.h"

#include <chrono>
#include <memory>
#include <thread>

namespace LocalReplayTool
{
	namespace
	{
		double RealSeconds()
		{
			return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
		}

		void Append(FArchive& Ar, const FBytes& Bytes)
		{
			// An empty vector may give a null data pointer, so nothing is passed on for it.
			// Serialize takes a mutable pointer because the same call serves loading and saving;
			// the cast relies on the archive being a saving one.
			if (!Bytes.empty())
			{
				Ar.Serialize(const_cast<uint8*>(Bytes.data()), static_cast<int64>(Bytes.size()));
			}
		}
	}

	std::string DescribeLastError(INetworkReplayStreamer& Streamer)
	{
		const Vyr::Net::FNetResultError Error = Streamer.GetLastError();
		std::string Text = Error.GetEnumName().ToUtf8();
		if (!Error.GetErrorContext().IsEmpty())
		{
			// The separator appears only after a non-empty enum name: name A, context B and code 3
			// give "A::B (3)", an empty name gives "B (3)".
			Text += (Text.empty() ? "" : "::") + Error.GetErrorContext().ToUtf8();
		}
		return Text + " (" + std::to_string(Error.GetCode()) + ")";
	}

	bool RecordMatch(FReplayToolHost& Host, const FRecordOptions& Options, FProgressBar* Progress, FRecordResult& OutResult, FToolError& OutError)
	{
		const FSyntheticMatch Match(Options.Match);
		FToolLog& Log = Host.GetLog();
		// Marked before the streamer exists, so Fail can quote messages logged from its creation
		// onwards.
		const uint64_t Mark = Log.Mark();
		const std::string Name = Options.StreamName.ToUtf8();
		TSharedPtr<INetworkReplayStreamer> Streamer = Host.CreateStreamer();
		if (!Streamer.IsValid())
		{
			OutError = {EExitCode::Failure, "the module gave no streamer", {}};
			return false;
		}

		auto StopIfStreaming = [&] {
			if (Streamer->GetStreamerState() != EReplayStreamerState::Idle)
			{
				Streamer->StopStreaming();
				Host.WaitUntil([&] { return Streamer->GetStreamerState() == EReplayStreamerState::Idle; }, 30.0);
			}
		};
		// Collects the logged reasons before stopping, so messages from the shutdown itself are
		// not mixed in. It returns false so that callers can leave with a single return statement.
		auto Fail = [&](const std::string& Message) {
			OutError = {EExitCode::Failure, Message, {}};
			OutError.AddReasonsSince(Log, Mark);
			StopIfStreaming();
			return false;
		};

		FStartStreamingParameters Params;
		Params.StreamName = Options.StreamName;
		Params.FriendlyName = Options.FriendlyName;
		Params.ReplayVersion = FNetworkReplayVersion(FString(u"localreplay"), Options.NetworkVersion, Options.Changelist);
		Params.bRecord = true;

		struct FStartState
		{
			bool bDone = false;
			FStartStreamingResult Result;
		};
		// The callback shares ownership of this state: if the answer comes after the wait gave up
		// and this function returned, it still writes into live memory.
		std::shared_ptr<FStartState> Start = std::make_shared<FStartState>();
		Streamer->StartStreaming(Params, FStartStreamingCallback::CreateLambda([Start](const FStartStreamingResult& In) {
			Start->Result = In;
			Start->bDone = true;
		}));

		// The header goes in right away: the streamer writes it once the new file exists.
		FBytes Header;
		Match.WriteHeader(Header);
		FArchive* HeaderAr = Streamer->GetHeaderArchive();
		if (!Start->bDone && HeaderAr != nullptr && HeaderAr->IsSaving())
		{
			Append(*HeaderAr, Header);
		}
		if (!Host.WaitUntil([&] { return Start->bDone; }))
		{
			return Fail("cannot start recording '" + Name + "': the module did not answer");
		}
		// A start that succeeds without recording counts as a failure too, since the frames would
		// have nowhere to go.
		if (!Start->Result.WasSuccessful() || !Start->Result.bRecording)
		{
			return Fail("cannot start recording '" + Name + "' in " + Host.GetDemoDir().ToUtf8() + " [" + DescribeResult(Start->Result.Result) + "]");
		}

		// Wait until the library lists the new replay as live: then its header is on disk, and a
		// second process can start following it.
		for (int32 Attempt = 0; Attempt < 200 && !OutResult.bListedLive; ++Attempt)
		{
			FEnumerateStreamsResult Listed;
			const bool bListed = CallAndWait<FEnumerateStreamsResult>(
				Host, [&](const FEnumerateStreamsCallback& D) { Streamer->EnumerateStreams(FNetworkReplayVersion(), 0, FString(), TArray<FString>(), D); }, Listed, 30.0,
				[&] { return Streamer->HasError(); });
			// Tested before bListed, so that a streamer error ends the recording instead of
			// passing for a listing that merely went unanswered.
			if (Streamer->HasError())
			{
				// The header chunk could not be written, say: the recording is over.
				return Fail("recording '" + Name + "' failed: " + DescribeLastError(*Streamer));
			}
			// A missing answer is not fatal: bListedLive stays false and recording goes on, just
			// as it does after 200 listings without a match.
			if (!bListed)
			{
				break;
			}
			for (const FNetworkReplayStreamInfo& Info : Listed.FoundStreams)
			{
				if (Info.Name.Equals(Options.StreamName, ESearchCase::IgnoreCase) && Info.bIsLive)
				{
					OutResult.bListedLive = true;
				}
			}
			if (Streamer->HasError())
			{
				return Fail("recording '" + Name + "' failed: " + DescribeLastError(*Streamer));
			}
		}

		FArchive* StreamAr = Streamer->GetStreamingArchive();
		FArchive* CheckpointAr = Streamer->GetCheckpointArchive();
		const std::vector<FMatchEvent>& Events = Match.GetEvents();
		size_t NextEvent = 0;
		FBytes Frame;
		FBytes Checkpoint;
		if (Options.bKeepCopy)
		{
			OutResult.Header = Header;
			OutResult.Stream.reserve(static_cast<size_t>(Match.GetStreamBytes()));
		}

		// Taken after the wait for the live listing, so the reported real time covers the frames
		// and the stop but not the start-up.
		const double RealStart = RealSeconds();
		for (uint32_t FrameIndex = 0; FrameIndex < Match.GetNumFrames(); ++FrameIndex)
		{
			// An interruption only ends the loop. The normal stop below still finishes the file,
			// and the function returns true with bInterrupted set.
			if (WasInterrupted())
			{
				OutResult.bInterrupted = true;
				break;
			}
			const uint32_t TimeMs = Match.GetFrameTimeMs(FrameIndex);
			if (FrameIndex > 0)
			{
				if (Options.bRealTime)
				{
					// Each due time is counted from RealStart, not from the previous frame, so
					// sleep errors do not add up. A late frame has a negative wait and goes out at
					// once, which lets the recording catch up.
					const double Due = RealStart + TimeMs / 1000.0;
					const double Wait = Due - RealSeconds();
					if (Wait > 0.0)
					{
						std::this_thread::sleep_for(std::chrono::duration<double>(Wait));
					}
					Host.Frame(0.0);
				}
				else
				{
					// Passes the match time between the two frames without sleeping: at 30 frames
					// per second the first steps are 0.033, 0.033 and 0.034.
					Host.Frame((TimeMs - Match.GetFrameTimeMs(FrameIndex - 1)) / 1000.0);
				}
			}
			// Before every frame, the first too: a streamer that failed takes no more data.
			if (Streamer->HasError() || Streamer->GetStreamerState() != EReplayStreamerState::Recording)
			{
				return Fail("recording '" + Name + "' failed at " + FormatReplayTime(TimeMs) + ": " + DescribeLastError(*Streamer));
			}

			Frame.clear();
			Match.WriteFrame(FrameIndex, Frame);
			Append(*StreamAr, Frame);
			if (Options.bKeepCopy)
			{
				// Taken before the insert, so it is where this frame begins: frames of 120 bytes
				// give 0, 120, 240.
				OutResult.FrameOffsets.push_back(static_cast<int64_t>(OutResult.Stream.size()));
				OutResult.Stream.insert(OutResult.Stream.end(), Frame.begin(), Frame.end());
			}
			Streamer->UpdateTotalDemoTime(TimeMs);

			// One cursor suffices because the match sorts its events by frame. An event out of
			// order would stop the cursor and hold back all those after it.
			for (; NextEvent < Events.size() && Events[NextEvent].FrameIndex == FrameIndex; ++NextEvent)
			{
				const FMatchEvent& Event = Events[NextEvent];
				if (Event.Name.empty())
				{
					Streamer->AddEvent(Event.TimeMs, FString::FromUtf8(Event.Group), FString::FromUtf8(Event.Meta), Event.Data);
				}
				else
				{
					Streamer->AddOrUpdateEvent(FString::FromUtf8(Event.Name), Event.TimeMs, FString::FromUtf8(Event.Group), FString::FromUtf8(Event.Meta), Event.Data);
				}
				++OutResult.EventWrites;

				// Named events are folded into one expectation holding the latest content, while
				// unnamed ones each get their own. A scoreboard written three times adds 3 to
				// EventWrites but leaves one entry with Writes at 3.
				FExpectedEvent* Expected = nullptr;
				if (!Event.Name.empty())
				{
					for (FExpectedEvent& Existing : OutResult.Events)
					{
						if (Existing.Name == Event.Name)
						{
							Expected = &Existing;
						}
					}
				}
				if (Expected == nullptr)
				{
					OutResult.Events.emplace_back();
					Expected = &OutResult.Events.back();
				}
				Expected->Name = Event.Name;
				Expected->Group = Event.Group;
				Expected->Meta = Event.Meta;
				Expected->TimeMs = Event.TimeMs;
				Expected->Data = Event.Data;
				++Expected->Writes;
			}

			// Comes after the frame's own bytes, so the checkpoint describes the state the stream
			// has just reached.
			if (Match.IsCheckpointFrame(FrameIndex))
			{
				Checkpoint.clear();
				Match.WriteCheckpoint(FrameIndex, Checkpoint);
				Append(*CheckpointAr, Checkpoint);
				Streamer->FlushCheckpoint(TimeMs);
				++OutResult.CheckpointCount;
				if (Options.bKeepCopy)
				{
					OutResult.Checkpoints.push_back({FrameIndex, TimeMs, Checkpoint});
				}
			}

			// Updated only once a frame is completely written, so after an interruption or a
			// failure these totals leave out the frame that was not.
			OutResult.Frames = FrameIndex + 1;
			OutResult.LengthMs = TimeMs;
			OutResult.StreamBytes += Frame.size();
			if (Progress != nullptr)
			{
				Progress->Update(TimeMs);
			}
		}

		// No tick between the last frame and the stop: its bytes become the final data chunk, so
		// the finished file always differs from the last live one.
		Streamer->StopStreaming();
		if (!Host.WaitUntil([&] { return Streamer->GetStreamerState() == EReplayStreamerState::Idle; }))
		{
			return Fail("recording '" + Name + "' did not stop: the module did not finish its file work");
		}
		// Reaching idle does not prove success: the last writes happen during the stop, so their
		// errors can only show up here.
		if (Streamer->HasError())
		{
			return Fail("recording '" + Name + "' failed while stopping: " + DescribeLastError(*Streamer));
		}
		OutResult.RealSeconds = RealSeconds() - RealStart;
		Streamer.Reset();
		return true;
	}
}
