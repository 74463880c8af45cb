// key new: a master key file for the codec module's --key-file.

#include "Commands.h"
#include "LocalFileCodecNetworkReplayStreaming.h"
#include "ToolOutput.h"

namespace LocalReplayTool
{
	int RunKeyNew(const FGlobalOptions& Global, const std::string& File)
	{
		if (File.empty())
		{
			return FToolOutput::Fail("key new", {EExitCode::Usage, "no key file given", {}});
		}
		// No host session: nothing but the key file is touched, and no demo folder is made.
		const FString Path = FString::FromUtf8(File);
		FString Error;
		FString KeyId;
		if (!FLocalFileCodecNetworkReplayStreamer::WriteNewMasterKeyFile(Path, Error) || !FLocalFileCodecNetworkReplayStreamer::CheckMasterKeyFile(Path, KeyId, Error))
		{
			return FToolOutput::Fail("key new", {EExitCode::Failure, Error.ToUtf8(), {}});
		}
		if (Global.bJson)
		{
			FJson Document = MakeJsonDocument("key new");
			Document["file"] = File;
			Document["key_id"] = KeyId.ToUtf8();
			FToolOutput::PrintJson(Document);
			return 0;
		}
		FToolOutput::PrintLine("Master key " + KeyId.ToUtf8() + " written to " + File + " (readable by you only).");
		FToolOutput::PrintLine("Replays recorded with --key-file " + File + " can be read only with it: keep a copy where it cannot be lost with them.");
		return 0;
	}
}
