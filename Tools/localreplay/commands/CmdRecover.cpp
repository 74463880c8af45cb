// recover: finishes replays whose recording was cut off (the recorder was killed, lost power or
// failed a write) and salvages damaged or cut-short ones, keeping every complete chunk. Exit 0 when
// nothing was lost, 3 when something was dropped (a torn tail, damage, a missing end), 1 when a
// file could not be recovered (or is still being recorded).

#include "commands/CommandOptions.h"
#include "LocalFileCodecNetworkReplayStreaming.h"
#include "LocalFileReplayRecovery.h"
#include "replay/ReplayLibrary.h"
#include "output/ToolOutput.h"
#include "output/ToolUnits.h"

namespace LocalReplayTool
{
	namespace
	{
		// Exit status of a recovery that dropped something: a torn tail, damage, a missing end.
		constexpr int TornTailExit = 3;

		int ExitFor(ELocalFileRecoverResult Result)
		{
			switch (Result)
			{
			case ELocalFileRecoverResult::Recovered: return static_cast<int>(EExitCode::Success);
			case ELocalFileRecoverResult::RecoveredTornTail:
			case ELocalFileRecoverResult::Salvaged: return TornTailExit;
			default: return static_cast<int>(EExitCode::Failure);
			}
		}

		// Recovery as the tool runs it: the key a codec recording kept beside its file, and the
		// codec's decoding to check that the flags and the key fit the payloads.
		FLocalFileRecoverOptions MakeRecoverOptions(bool bDryRun)
		{
			FLocalFileRecoverOptions RecoverOptions;
			RecoverOptions.bDryRun = bDryRun;
			RecoverOptions.FindKey = [](const FString& ReplayFilename, TArray<uint8>& OutKey) { return FLocalFileCodecNetworkReplayStreamer::ReadRecoveryKey(ReplayFilename, OutKey); };
			RecoverOptions.OpensPayload = [](const FLocalFilePayloadChunk& Chunk, TArrayView<const uint8> Key, bool bCompressed, bool bEncrypted, TArrayView<const uint8> Stored) {
				TArray<uint8> Decoded;
				return FLocalFileCodecNetworkReplayStreamer::DecodePayload(Chunk, Key, bCompressed, bEncrypted, Stored, Decoded);
			};
			return RecoverOptions;
		}

		const char* Outcome(ELocalFileRecoverResult Result)
		{
			switch (Result)
			{
			case ELocalFileRecoverResult::Recovered: return "recovered";
			case ELocalFileRecoverResult::RecoveredTornTail: return "recovered, torn tail dropped";
			case ELocalFileRecoverResult::Salvaged: return "salvaged, damage dropped";
			case ELocalFileRecoverResult::StillRecording: return "still being recorded";
			case ELocalFileRecoverResult::Unrecoverable: return "not recoverable";
			case ELocalFileRecoverResult::WriteFailed: return "write failed";
			}
			return "?";
		}
	}

	bool IsRecoverable(const FString& File) { return ExitFor(RecoverLocalFileReplay(File, MakeRecoverOptions(true)).Result) != static_cast<int>(EExitCode::Failure); }

	namespace
	{
		// One file's recovery: its report, and what the module and the host logged on the way (a
		// key file that is a FIFO, say).
		struct FRecovered
		{
			std::string File;
			FLocalFileRecoverReport Report;
			FToolError Logged;
		};

		// Recovers one file; a replay finished with a found key record is sealed after.
		FRecovered RecoverFile(FToolLog& Log, const FString& File, bool bDryRun)
		{
			FLocalFileRecoverOptions RecoverOptions = MakeRecoverOptions(bDryRun);
			// Whether the key the recovery found is a key record, whose replay recover then seals.
			bool bFoundKeyRecord = false;
			RecoverOptions.FindKey = [&bFoundKeyRecord](const FString& ReplayFilename, TArray<uint8>& OutKey) {
				const bool bFound = FLocalFileCodecNetworkReplayStreamer::ReadRecoveryKey(ReplayFilename, OutKey);
				bFoundKeyRecord = bFound && OutKey.Num() == FLocalFileCodecNetworkReplayStreamer::GetKeyRecordBytes();
				return bFound;
			};
			FRecovered Out;
			Out.File = File.ToUtf8();
			const uint64_t Mark = Log.Mark();
			Out.Report = RecoverLocalFileReplay(File, RecoverOptions);
			Out.Logged.AddReasonsSince(Log, Mark);
			FLocalFileRecoverReport& Report = Out.Report;
			if (Report.bKeyFound && !Report.bUnchanged && ExitFor(Report.Result) != static_cast<int>(EExitCode::Failure))
			{
				// The finished head holds the key now, on the disk under the replay's name.
				FLocalFileCodecNetworkReplayStreamer::RemoveRecoveryKey(File);
			}
			// A replay protected by a master key is finished only once its structure is sealed, which
			// needs that key; without it the replay stays refused, and a later recover seals it.
			// Only a replay finished with a found key record is read again for that (a complete
			// replay whose stop could not seal it is not reread here).
			const bool bFinished = (Report.Result == ELocalFileRecoverResult::Recovered || Report.Result == ELocalFileRecoverResult::RecoveredTornTail) && Report.bKeyFound && bFoundKeyRecord;
			FString SealError;
			if (bFinished && !bDryRun && !FLocalFileCodecNetworkReplayStreamer::SealFinishedReplay(File, SealError))
			{
				Report.Result = ELocalFileRecoverResult::WriteFailed;
				Report.Message = u"it is finished but its structure could not be sealed (" + SealError + u"), so playback refuses it; give its master key with --key-file and recover it again";
			}
			return Out;
		}

		FJson RecoveredToJson(const FRecovered& Recovered)
		{
			const FLocalFileRecoverReport& Report = Recovered.Report;
			FJson Entry = FJson::object();
			Entry["path"] = Recovered.File;
			Entry["result"] = FString(LexToString(Report.Result)).ToUtf8();
			Entry["message"] = Report.Message.ToUtf8();
			Entry["was_live"] = Report.bWasLive;
			Entry["changed"] = !Report.bUnchanged;
			Entry["size_bytes"] = Report.FileSize;
			Entry["kept_bytes"] = Report.KeptBytes;
			Entry["dropped_bytes"] = Report.DroppedBytes;
			Entry["damaged_bytes"] = Report.DamagedBytes;
			Entry["damaged_spans"] = Report.DamagedSpans;
			Entry["first_damage_offset"] = Report.FirstDamageOffset;
			Entry["retired_header_chunks"] = Report.RetiredHeaderChunks;
			Entry["data_chunks"] = Report.DataChunks;
			Entry["checkpoints"] = Report.Checkpoints;
			Entry["events"] = Report.Events;
			Entry["stream_bytes"] = Report.StreamBytes;
			Entry["length_ms"] = Report.LengthInMS;
			return Entry;
		}

		// "1.2 MB of damage in 2 places from offset 4096, 3 KB at the end, ...": what was dropped.
		std::string DroppedText(const FLocalFileRecoverReport& Report)
		{
			const int64 AtEnd = Report.DroppedBytes - Report.DamagedBytes;
			std::string Dropped;
			if (Report.DamagedBytes > 0)
			{
				Dropped = FormatBytes(Report.DamagedBytes) + " of damage in " + std::to_string(Report.DamagedSpans) + (Report.DamagedSpans == 1 ? " place" : " places") + " from offset " +
					std::to_string(Report.FirstDamageOffset);
			}
			if (AtEnd > 0)
			{
				Dropped += (Dropped.empty() ? "" : ", ") + FormatBytes(AtEnd) +
					(Report.Result == ELocalFileRecoverResult::RecoveredTornTail ? " of a chunk being written when the recording stopped" : " at the end, from the first chunk that fails a check");
			}
			return Dropped.empty() ? std::string("nothing") : Dropped;
		}

		std::string RecoveredToText(const FRecovered& Recovered)
		{
			const FLocalFileRecoverReport& Report = Recovered.Report;
			const bool bGood = ExitFor(Report.Result) != static_cast<int>(EExitCode::Failure);
			std::string Out = (bGood ? FToolOutput::Good(Outcome(Report.Result)) : FToolOutput::Bad(Outcome(Report.Result))) + "  " + Recovered.File + "\n";
			if (!bGood)
			{
				return Out;
			}
			Out += "  kept     " + std::to_string(Report.DataChunks) + " data chunks (" + FormatBytes(Report.StreamBytes) + " of stream), " + std::to_string(Report.Checkpoints) + " checkpoints, " +
				std::to_string(Report.Events) + " events; length " + FormatReplayTime(Report.LengthInMS) + "\n";
			Out += "  dropped  " + DroppedText(Report) + "\n";
			if (Report.RetiredHeaderChunks > 0)
			{
				Out += "  retired  " + std::to_string(Report.RetiredHeaderChunks) + " header chunk" + (Report.RetiredHeaderChunks == 1 ? "" : "s") + " already replaced by a later one\n";
			}
			return Out + "  " + Report.Message.ToUtf8() + "\n";
		}
	}

	int RunRecover(const FGlobalOptions& Global, FToolLog& Log, const FRecoverCommandOptions& Options)
	{
		int Exit = 0;
		std::vector<FString> StreamNames;
		for (const std::string& Replay : Options.Replays)
		{
			FString StreamName;
			if (!CommandSupport::ResolveReplay("recover", Replay, StreamName, Exit))
			{
				return Exit;
			}
			StreamNames.push_back(StreamName);
		}
		FReplayToolHost Host(Global, Log);
		if (!CommandSupport::StartHost(Host, EToolClock::Real, "recover", Exit))
		{
			return Exit;
		}
		std::vector<FRecovered> Files;
		for (const FString& StreamName : StreamNames)
		{
			Files.push_back(RecoverFile(Log, Host.GetReplayFile(StreamName), Options.bDryRun));
		}
		// The worst outcome decides: a failure over a dropped tail over nothing lost.
		for (const FRecovered& Recovered : Files)
		{
			const int FileExit = ExitFor(Recovered.Report.Result);
			if (FileExit == static_cast<int>(EExitCode::Failure) || (FileExit == TornTailExit && Exit == 0))
			{
				Exit = FileExit;
			}
			if (FileExit == static_cast<int>(EExitCode::Failure))
			{
				FToolOutput::ReportError("recover", {EExitCode::Failure, "cannot recover " + Recovered.File + ": " + Recovered.Report.Message.ToUtf8(), Recovered.Logged.Reasons});
			}
		}
		if (Global.bJson)
		{
			FJson Document = MakeJsonDocument("recover");
			Document["dry_run"] = Options.bDryRun;
			Document["exit_code"] = Exit;
			FJson List = FJson::array();
			for (const FRecovered& Recovered : Files)
			{
				List.push_back(RecoveredToJson(Recovered));
			}
			Document["files"] = std::move(List);
			FToolOutput::PrintJson(Document);
			return Exit;
		}
		std::string Out;
		for (const FRecovered& Recovered : Files)
		{
			Out += RecoveredToText(Recovered);
		}
		FToolOutput::Print(Out);
		return Exit;
	}

	namespace
	{
		void AddRecoverOptions(CLI::App& Command, FRecoverCommandOptions& Options)
		{
			CommandOptions::AddReplaysArgument(Command, Options.Replays);
			Command.add_flag("--dry-run", Options.bDryRun, "Report what would be kept and dropped; change nothing");
			SetExamples(&Command, {{"recover match1 --dry-run", "what would be kept and dropped"}, {"recover match1", "finish the cut-off recording"}});
		}
	}

	FCommand MakeRecoverCommand()
	{
		return MakeCommand("recover",
			"Finish replays whose recording was cut off and salvage damaged or cut-short ones, keeping every complete chunk; exit 0 nothing lost, 3 a torn tail or damage dropped, 1 not recoverable",
			AddRecoverOptions, RunRecover);
	}
}
