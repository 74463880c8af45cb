/*
 * Drives a replay streamer through the recording of one synthetic match and notes what was
 * written, so that playback can be compared with it later. RecordMatch builds one FMatchRecording,
 * whose Run starts the stream, waits for the live listing, writes the frames, waits for the
 * optional gate and stops, in that order. The streamer, the result and the cursor into the match's
 * sorted events are shared by these steps. An interrupt is not a failure: the steps after it still
 * run, so the file is finished with the frames it has.
 */
#include "synthetic/MatchRecorder.h"

#include "HAL/FileManager.h"
#include "LocalFileReplayTypes.h"

#include "replay/ReplayLibrary.h"
#include "Serialization/Archive.h"
#include "host/StreamerWork.h"
#include "output/ToolProgress.h"
#include "output/ToolUnits.h"

#include <chrono>
#include <memory>
#include <thread>

namespace LocalReplayTool
{
	namespace
	{
		// Only the difference of two readings means anything, as a steady clock has no fixed
		// starting point. It is separate from the simulated time that Host.Frame moves.
		double RealSeconds()
		{
			return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
		}

		void Append(FArchive& Ar, const FBytes& Bytes)
		{
			// Serialize takes a mutable pointer because the same call loads and saves. The
			// const_cast holds only for a saving archive; a loading one would write into Bytes.
			if (!Bytes.empty())
			{
				Ar.Serialize(const_cast<uint8*>(Bytes.data()), static_cast<int64>(Bytes.size()));
			}
		}
	}

	// Joins the enum name, the context and the code: name E, context C and code 7 give "E::C (7)",
	// and without a name "C (7)".
	std::string DescribeLastError(INetworkReplayStreamer& Streamer)
	{
		const Vyr::Net::FNetResultError Error = Streamer.GetLastError();
		std::string Text = Error.GetEnumName().ToUtf8();
		if (!Error.GetErrorContext().IsEmpty())
		{
			Text += (Text.empty() ? "" : "::") + Error.GetErrorContext().ToUtf8();
		}
		return Text + " (" + std::to_string(Error.GetCode()) + ")";
	}

	std::string ExplainLastError(INetworkReplayStreamer& Streamer)
	{
		const Vyr::Net::FNetResultError Error = Streamer.GetLastError();
		// A code has a meaning only within its own enum, so the name is compared before the number
		// is cast. An empty answer means there is no explanation to add.
		if (Error.GetEnumName().ToUtf8() != "ELocalFileReplayResult")
		{
			return std::string();
		}
		switch (static_cast<ELocalFileReplayResult>(Error.GetCode()))
		{
		case ELocalFileReplayResult::StreamChunkIndexMismatch: return "the module was handed another chunk than the one it asked for";
		case ELocalFileReplayResult::DecompressBuffer: return "a chunk it read does not decompress: the file is damaged ('localreplay verify' finds where)";
		case ELocalFileReplayResult::DecryptBuffer: return "a chunk it read does not decrypt: the file is damaged or sealed under another key ('localreplay verify' finds where)";
		case ELocalFileReplayResult::CompressionNotSupported: return "the replay is compressed, and the module reading it cannot decompress";
		case ELocalFileReplayResult::EncryptionNotSupported: return "the replay is encrypted, and the module reading it cannot decrypt";
		case ELocalFileReplayResult::EncryptBuffer: return "a chunk could not be encrypted";
		case ELocalFileReplayResult::CompressBuffer: return "a chunk could not be compressed";
		case ELocalFileReplayResult::InvalidName: return "the module does not take the replay's name";
		default: return std::string();
		}
	}

	namespace
	{
		// One recording, step by step: start with the header, wait until the library lists the
		// replay live, write every frame with its events and checkpoints, stop. Each step returns
		// false after it has described the failure in OutError and stopped the streamer.
		class FMatchRecording
		{
		public:
			// Host, options, result and error are borrowed and must outlive the recording. The log
			// mark is taken here, before the streamer exists, so a failure in a later step can
			// quote what was logged since.
			FMatchRecording(FReplayToolHost& InHost, const FRecordOptions& InOptions, FProgressBar* InProgress, FRecordResult& InResult, FToolError& InError)
				: Host(InHost), Options(InOptions), Progress(InProgress), Result(InResult), Error(InError), Match(InOptions.Match), Mark(InHost.GetLog().Mark()), Name(InOptions.StreamName.ToUtf8())
			{
			}

			bool Run();

		private:
			bool Start();
			bool WaitUntilListedLive();
			bool RecordFrames(double RealStart);
			// Moves the clock to the frame's time and checks that the streamer still records.
			bool AdvanceTo(uint32_t FrameIndex, uint32_t TimeMs, double RealStart);
			void WriteFrame(uint32_t FrameIndex, uint32_t TimeMs);
			void WriteEvents(uint32_t FrameIndex);
			void KeepEvent(const FMatchEvent& Event);
			void WriteCheckpoint(uint32_t FrameIndex, uint32_t TimeMs);
			// Holds the recording live until the gate file exists (with --gate).
			bool WaitForGate();
			bool Stop(double RealStart);

			void StopIfStreaming()
			{
				// The outcome of the wait is ignored, because the caller is already reporting a
				// failure. Needs a valid Streamer.
				if (Streamer->GetStreamerState() != EReplayStreamerState::Idle)
				{
					Streamer->StopStreaming();
					Host.WaitUntil([&] { return Streamer->GetStreamerState() == EReplayStreamerState::Idle; }, 30.0);
				}
			}
			bool Fail(const std::string& Message)
			{
				// The reasons are collected before the streamer is stopped, so lines logged by the
				// stopping do not mix with those of the failure itself.
				Error = {EExitCode::Failure, Message, {}};
				Error.AddReasonsSince(Host.GetLog(), Mark);
				StopIfStreaming();
				return false;
			}

			FReplayToolHost& Host;
			const FRecordOptions& Options;
			FProgressBar* Progress;
			FRecordResult& Result;
			FToolError& Error;
			const FSyntheticMatch Match;
			const uint64_t Mark;
			const std::string Name;
			TSharedPtr<INetworkReplayStreamer> Streamer;
			FBytes Header;
			// Index of the first event not yet written; it only moves forward.
			size_t NextEvent = 0;
			// Reused for every frame. After WriteFrame it holds the latest frame, whose size
			// RecordFrames adds to the total.
			FBytes Frame;
			FBytes Checkpoint;
		};

		bool FMatchRecording::Run()
		{
			Streamer = Host.CreateStreamer();
			if (!Streamer.IsValid())
			{
				// Fail cannot be used here, since it asks the streamer for its state.
				Error = {EExitCode::Failure, "the module gave no streamer", {}};
				return false;
			}
			if (!Start() || !WaitUntilListedLive())
			{
				return false;
			}
			if (Options.bKeepCopy)
			{
				Result.Header = Header;
				// An estimate only saves reallocations; the stream may still grow past it.
				Result.Stream.reserve(static_cast<size_t>(Match.EstimateStreamBytes()));
			}
			// Taken after the wait for the listing, so the start-up delays neither the due times
			// of real-time frames nor counts in Result.RealSeconds.
			const double RealStart = RealSeconds();
			if (!RecordFrames(RealStart) || !WaitForGate() || !Stop(RealStart))
			{
				return false;
			}
			Streamer.Reset();
			return true;
		}

		bool FMatchRecording::Start()
		{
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
			// Shared with the callback, so an answer that comes after this function has given up
			// still writes into live memory.
			std::shared_ptr<FStartState> StartState = std::make_shared<FStartState>();
			Streamer->StartStreaming(Params, FStartStreamingCallback::CreateLambda([StartState](const FStartStreamingResult& In) {
				StartState->Result = In;
				StartState->bDone = true;
			}));

			// The header goes in right away: the streamer writes it once the new file exists.
			Match.WriteHeader(Header);
			FArchive* HeaderAr = Streamer->GetHeaderArchive();
			// IsSaving guards Append, which must not be given a loading archive. Header itself is
			// filled in either case, as Run copies it into the result.
			if (!StartState->bDone && HeaderAr != nullptr && HeaderAr->IsSaving())
			{
				Append(*HeaderAr, Header);
			}
			if (!Host.WaitUntil([&] { return StartState->bDone; }))
			{
				return Fail("cannot start recording '" + Name + "': the module did not answer");
			}
			if (!StartState->Result.WasSuccessful() || !StartState->Result.bRecording)
			{
				return Fail("cannot start recording '" + Name + "' in " + Host.GetDemoDir().ToUtf8() + " [" + DescribeResult(StartState->Result.Result) + "]");
			}
			return true;
		}

		// Wait until the library lists the new replay as live: then its header is on disk, and a
		// second process can start following it.
		bool FMatchRecording::WaitUntilListedLive()
		{
			// Running out of attempts is no failure: bListedLive stays false and the recording
			// goes on. Only an error of the streamer ends it here.
			for (int32 Attempt = 0; Attempt < 200 && !Result.bListedLive; ++Attempt)
			{
				FEnumerateStreamsResult Listed;
				const bool bListed = CallAndWait<FEnumerateStreamsResult>(
					Host, [&](const FEnumerateStreamsCallback& D) { Streamer->EnumerateStreams(FNetworkReplayVersion(), 0, FString(), TArray<FString>(), D); }, Listed, 30.0,
					[&] { return Streamer->HasError(); });
				if (Streamer->HasError())
				{
					// The header chunk could not be written, say: the recording is over.
					return Fail("recording '" + Name + "' failed: " + DescribeLastError(*Streamer));
				}
				// A listing that did not come through ends the probing, not the recording.
				if (!bListed)
				{
					break;
				}
				for (const FNetworkReplayStreamInfo& Info : Listed.FoundStreams)
				{
					if (Info.Name.Equals(Options.StreamName, ESearchCase::IgnoreCase) && Info.bIsLive)
					{
						Result.bListedLive = true;
					}
				}
				if (Streamer->HasError())
				{
					return Fail("recording '" + Name + "' failed: " + DescribeLastError(*Streamer));
				}
			}
			return true;
		}

		bool FMatchRecording::RecordFrames(double RealStart)
		{
			for (uint32_t FrameIndex = 0; FrameIndex < Match.GetNumFrames(); ++FrameIndex)
			{
				if (WasInterrupted())
				{
					// Leaving the loop still returns true. WaitForGate then sees the flag and
					// skips its wait, and Stop finishes the file.
					Result.bInterrupted = true;
					break;
				}
				const uint32_t TimeMs = Match.GetFrameTimeMs(FrameIndex);
				if (!AdvanceTo(FrameIndex, TimeMs, RealStart))
				{
					return false;
				}
				WriteFrame(FrameIndex, TimeMs);
				WriteEvents(FrameIndex);
				if (Match.IsCheckpointFrame(FrameIndex))
				{
					WriteCheckpoint(FrameIndex, TimeMs);
				}
				// Updated only after the frame, its events and its checkpoint are written, so an
				// early end leaves counts of completed frames.
				Result.Frames = FrameIndex + 1;
				Result.LengthMs = TimeMs;
				Result.StreamBytes += Frame.size();
				if (Progress != nullptr)
				{
					Progress->Update(TimeMs);
				}
			}
			return true;
		}

		bool FMatchRecording::AdvanceTo(uint32_t FrameIndex, uint32_t TimeMs, double RealStart)
		{
			if (FrameIndex == 0)
			{
				// The first frame needs no clock step, but a streamer that failed takes no data.
			}
			else if (Options.bRealTime)
			{
				// Due times count from the start and not from the previous frame, so sleeping too
				// long does not add up. At 30 fps frame 90 is due 3.0 s after RealStart, and a
				// late frame does not sleep at all.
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
				// Simulated time moves on only once the module has done the file work the last
				// frame queued, as it would within a real frame's many milliseconds; otherwise
				// when the module flushes (and so the file's chunks and size) would depend on
				// how fast this machine writes.
				if (!Host.WaitUntil([&] { return !HasPendingFileWork(*Streamer); }))
				{
					return Fail("recording '" + Name + "' stalled at " + FormatReplayTime(TimeMs) + ": the module's file work did not finish");
				}
				// The step is the difference of two whole-millisecond frame times, so the steps
				// add up to TimeMs without drift: at 30 fps they are 33, 33 and 34 ms.
				Host.Frame((TimeMs - Match.GetFrameTimeMs(FrameIndex - 1)) / 1000.0);
			}
			// Checked after the tick, which is where a failed write can come to light, and before
			// this frame's bytes are handed over.
			if (Streamer->HasError() || Streamer->GetStreamerState() != EReplayStreamerState::Recording)
			{
				return Fail("recording '" + Name + "' failed at " + FormatReplayTime(TimeMs) + ": " + DescribeLastError(*Streamer));
			}
			return true;
		}

		void FMatchRecording::WriteFrame(uint32_t FrameIndex, uint32_t TimeMs)
		{
			// Match.WriteFrame appends, so the last frame's bytes have to go first.
			Frame.clear();
			Match.WriteFrame(FrameIndex, Frame);
			Append(*Streamer->GetStreamingArchive(), Frame);
			if (Options.bKeepCopy)
			{
				// Taken before the insert, so it is where this frame begins: after a first frame
				// of 120 bytes the offsets are 0 and 120.
				Result.FrameOffsets.push_back(static_cast<int64_t>(Result.Stream.size()));
				Result.Stream.insert(Result.Stream.end(), Frame.begin(), Frame.end());
			}
			Streamer->UpdateTotalDemoTime(TimeMs);
		}

		void FMatchRecording::WriteEvents(uint32_t FrameIndex)
		{
			const std::vector<FMatchEvent>& Events = Match.GetEvents();
			// Relies on events sorted by frame and on a call for each frame in turn. With events
			// at frames 180, 180 and 400, frame 180 writes two and the cursor then rests until
			// 400. A skipped frame that had an event would block all later ones.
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
				++Result.EventWrites;
				// Runs with or without bKeepCopy, so the expected events are there for any
				// recording.
				KeepEvent(Event);
			}
		}

		// The final state of each event: a named event's update replaces what it was.
		void FMatchRecording::KeepEvent(const FMatchEvent& Event)
		{
			FExpectedEvent* Expected = nullptr;
			// Unnamed events are never matched with each other; each gets an entry of its own.
			if (!Event.Name.empty())
			{
				for (FExpectedEvent& Existing : Result.Events)
				{
					if (Existing.Name == Event.Name)
					{
						Expected = &Existing;
					}
				}
			}
			if (Expected == nullptr)
			{
				Result.Events.emplace_back();
				Expected = &Result.Events.back();
			}
			// An update overwrites the entry in place, so the list keeps the order of first adding
			// while Writes counts up.
			Expected->Name = Event.Name;
			Expected->Group = Event.Group;
			Expected->Meta = Event.Meta;
			Expected->TimeMs = Event.TimeMs;
			Expected->Data = Event.Data;
			++Expected->Writes;
		}

		void FMatchRecording::WriteCheckpoint(uint32_t FrameIndex, uint32_t TimeMs)
		{
			Checkpoint.clear();
			Match.WriteCheckpoint(FrameIndex, Checkpoint);
			Append(*Streamer->GetCheckpointArchive(), Checkpoint);
			// The archive must hold the whole checkpoint before the flush, which closes it under
			// this time.
			Streamer->FlushCheckpoint(TimeMs);
			++Result.CheckpointCount;
			if (Options.bKeepCopy)
			{
				Result.Checkpoints.push_back({FrameIndex, TimeMs, Checkpoint});
			}
		}

		bool FMatchRecording::WaitForGate()
		{
			if (Options.GateFile.empty() || Result.bInterrupted)
			{
				return true;
			}
			// Measured in real time, as the ticks below do not advance the simulated clock.
			const double Deadline = RealSeconds() + Options.GateTimeoutSeconds;
			const FString Gate = FString::FromUtf8(Options.GateFile);
			IFileManager& FileManager = IFileManager::Get();
			// Anything at the name opens the gate, a folder too.
			while (!FileManager.FileExists(Gate) && !FileManager.DirectoryExists(Gate))
			{
				if (WasInterrupted())
				{
					Result.bInterrupted = true;
					// Counts as success, so that Run goes on to Stop.
					return true;
				}
				if (RealSeconds() > Deadline)
				{
					return Fail("recording '" + Name + "': the gate file " + Options.GateFile + " did not appear within " + FormatElapsed(Options.GateTimeoutSeconds));
				}
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
				// Ticks keep the live recording served while it waits; the zero step adds no match
				// time.
				Host.Frame(0.0);
				if (Streamer->HasError() || Streamer->GetStreamerState() != EReplayStreamerState::Recording)
				{
					return Fail("recording '" + Name + "' failed while waiting for its gate: " + DescribeLastError(*Streamer));
				}
			}
			return true;
		}

		bool FMatchRecording::Stop(double RealStart)
		{
			// No tick between the last frame and the stop: its bytes become the final data chunk, so
			// the finished file always differs from the last live one.
			Streamer->StopStreaming();
			// StopStreaming only begins the end of the recording. The file is complete once the
			// streamer is idle, and errors of the last writes are looked for after that.
			if (!Host.WaitUntil([&] { return Streamer->GetStreamerState() == EReplayStreamerState::Idle; }))
			{
				return Fail("recording '" + Name + "' did not stop: the module did not finish its file work");
			}
			if (Streamer->HasError())
			{
				return Fail("recording '" + Name + "' failed while stopping: " + DescribeLastError(*Streamer));
			}
			// Includes any wait for the gate and the final file work.
			Result.RealSeconds = RealSeconds() - RealStart;
			return true;
		}
	}

	bool RecordMatch(FReplayToolHost& Host, const FRecordOptions& Options, FProgressBar* Progress, FRecordResult& OutResult, FToolError& OutError)
	{
		// When this returns false, OutError is set and OutResult keeps what was gathered up to the
		// failure.
		return FMatchRecording(Host, Options, Progress, OutResult, OutError).Run();
	}
}
