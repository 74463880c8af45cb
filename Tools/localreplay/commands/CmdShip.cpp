// ship: finished replays to an object store, each checked there before it counts as archived.
#include "commands/CommandOptions.h"

#include "LocalFileReplayNames.h"
#include "output/ToolUnits.h"
#include "ObjectStore/ReplayShipping.h"
#include "store/StoreLocations.h"

namespace LocalReplayTool
{
	using namespace CommandSupport;
	using ObjectStore::EShipOutcome;
	using ObjectStore::FShipResult;
	using ObjectStore::FStoreLocation;

	namespace
	{
		// Uploads replays to an object store one by one and reports what became of each.
		// Destination, part size, client settings and replay names are checked in that order
		// before the host starts, so a bad argument ends the run before the first upload. After
		// that a failed replay no longer stops the run: it is reported, the exit status becomes 1
		// and the loop goes on. Each result also becomes a JSON entry, and with JSON output these
		// are printed together as one document at the end.
		struct FShipCommandOptions
		{
			std::vector<std::string> Replays;
			std::string To;
			int64_t PartMiB = 8;
		};

		// The text goes into the JSON entries as "outcome", so changing a word changes what
		// scripts read. The return after the switch covers a value that matches no case.
		const char* OutcomeName(EShipOutcome Outcome)
		{
			switch (Outcome)
			{
				case EShipOutcome::Shipped: return "shipped";
				case EShipOutcome::AlreadyArchived: return "already archived";
				case EShipOutcome::Refused: return "refused";
				case EShipOutcome::Failed: return "failed";
			}
			return "failed";
		}

		int RunShip(const FGlobalOptions& Global, FToolLog& Log, const FShipCommandOptions& Options)
		{
			const std::string Command = "ship";
			FStoreLocation Location;
			std::string Error;
			if (!FStoreLocation::Parse(Options.To, Location, Error))
			{
				return FToolOutput::Fail(Command, {EExitCode::Usage, Error, {}});
			}
			// S3 itself refuses parts under 5 MiB, except the last one of an upload. The upper
			// bound also keeps the shift to bytes below far from overflowing.
			if (Options.PartMiB < 5 || Options.PartMiB > 1024)
			{
				return FToolOutput::Fail(Command, {EExitCode::Usage, "--part-size must be 5 to 1024 (MiB)", {}});
			}
			ObjectStore::FS3Options StoreOptions;
			ObjectStore::FS3Credentials Credentials;
			bool bUsage = false;
			if (!StoreLocations::GetClientSettings(StoreOptions, Credentials, Error, bUsage))
			{
				return FToolOutput::Fail(Command, {bUsage ? EExitCode::Usage : EExitCode::Failure, Error, {}});
			}
			int Exit = 0;
			std::vector<FString> StreamNames;
			if (!ResolveReplays(Command, Options.Replays, StreamNames, Exit))
			{
				return Exit;
			}
			FReplayToolHost Host(Global, Log);
			if (!StartHost(Host, EToolClock::Real, Command, Exit))
			{
				return Exit;
			}

			ObjectStore::FS3Client Client(StoreOptions, Credentials);
			ObjectStore::FUploadOptions Upload;
			// MiB to bytes: the default 8 gives parts of 8388608 bytes and a threshold of
			// 16777216, the "twice this" that the help of --part-size promises. Change both
			// together.
			Upload.PartSize = Options.PartMiB << 20;
			Upload.MultipartThreshold = 2 * Upload.PartSize;
			FJson Shipped = FJson::array();
			for (const FString& StreamName : StreamNames)
			{
				const FString File = Host.GetReplayFile(StreamName);
				// Taken from the file's path, not from the argument, so a replay given by path is
				// stored under a name as well.
				const std::string Name = LocalFileReplayNames::GetStreamName(File).ToUtf8();
				const FShipResult Result = ShipReplayFile(Client, Location, File, Name, Upload);
				// A replay that is already archived counts as success, so shipping the same list
				// twice still exits 0.
				const bool bOk = Result.Outcome == EShipOutcome::Shipped || Result.Outcome == EShipOutcome::AlreadyArchived;
				FJson Entry = {{"name", Name}, {"file", File.ToUtf8()}, {"url", Result.Url}, {"outcome", OutcomeName(Result.Outcome)}};
				if (bOk)
				{
					Entry["size"] = Result.Size;
					Entry["etag"] = Result.ETag;
					Entry["parts"] = Result.Parts;
				}
				else
				{
					Entry["error"] = Result.Error;
					FToolOutput::ReportError(Command, {EExitCode::Failure, Result.Error, {}});
					// Nothing sets this back to 0: one failure among several replays decides the
					// exit status, even when later ones succeed.
					Exit = 1;
				}
				Shipped.push_back(Entry);
				// Without JSON, a success prints a full sentence, or just the URL when quiet. With
				// JSON neither line appears, which keeps the output a single document.
				if (bOk && !Global.bJson && !Global.bQuiet)
				{
					const std::string What = Result.Outcome == EShipOutcome::Shipped ? "Shipped" : "Already archived:";
					FToolOutput::PrintLine(What + " '" + EscapeForTerminal(Name) + "' to " + EscapeForTerminal(Result.Url) + " (" + FormatBytes(Result.Size) +
						(Result.Parts > 0 ? " in " + std::to_string(Result.Parts) + " parts" : "") + "; the stored copy's size and ETag " + Result.ETag + " match the file)");
				}
				else if (bOk && Global.bQuiet && !Global.bJson)
				{
					FToolOutput::PrintLine(Result.Url);
				}
			}
			if (Global.bJson)
			{
				FJson Out = MakeJsonDocument(Command);
				Out["replays"] = Shipped;
				FToolOutput::PrintJson(Out);
			}
			return Exit;
		}

		void AddShipOptions(CLI::App& Command, FShipCommandOptions& Options)
		{
			// The part size keeps its initial 8 when the option is absent; its range is checked in
			// RunShip, not by the parser.
			Command.add_option("REPLAY", Options.Replays, "Replay names, or paths to replay files")->required();
			Command.add_option("--to", Options.To, "Where: s3://BUCKET or s3://BUCKET/PREFIX (the replay becomes PREFIX/NAME.replay)")->required()->type_name("s3://BUCKET/PREFIX");
			Command.add_option("--part-size", Options.PartMiB, "Upload replays larger than twice this in parts of this many MiB (5 to 1024, default 8)")->type_name("MIB");
			SetExamples(&Command, {{"ship match1 --to s3://replays/season1", "checked against the file once stored; 'list' then marks it archived"},
									  {"--endpoint http://localhost:8080 ship match1 match2 --to s3://replays", ""}});
		}
	}

	FCommand MakeShipCommand()
	{
		return MakeCommand("ship", "Upload finished replays to an S3-compatible object store, check each stored copy and record it as archived", AddShipOptions, RunShip);
	}
}
