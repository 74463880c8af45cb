// The tool's side of clip and convert: the names of the source and of the new file, the streamer
// whose hooks the module's edit uses (the codec streamer, which reads and writes every form), and
// the renderings of the module's report as text and as JSON.
//
// Threads: main thread.
#pragma once

#include "LocalFileReplayEditing.h"
#include "host/ToolHost.h"
#include "host/ToolLog.h"

#include <functional>
#include <string>

namespace LocalReplayTool
{
	struct FEditTarget
	{
		// Full paths.
		FString Source;
		FString Destination;
		// As the user names them.
		std::string SourceName;
		std::string DestinationName;
		bool bInPlace = false;
		int64_t SourceSize = -1;
	};

	// One edit as clip and convert ask for it.
	struct FEditRequest
	{
		std::string Command;
		// The source as the command line names it.
		std::string Replay;
		// The command's own checks of its options, after the source's name: false with the exit
		// status when they fail.
		std::function<bool(int& OutExitCode)> CheckOptions;
		// -o; empty: in place when bInPlaceByDefault, else the source's name + DefaultSuffix.
		std::string OutName;
		std::string DefaultSuffix;
		bool bInPlaceByDefault = false;
		// An edit that cannot write over its source (a clip) refuses an -o naming it.
		std::string InPlaceRefusal;
		// zstd level of the new file's payloads; 0: the codec module's setting.
		int32_t CompressionLevel = 0;
		// The module's edit, with the codec streamer (which reads and writes every stored form).
		std::function<FLocalFileEditReport(FLocalFileNetworkReplayStreamer&, const FEditTarget&)> Edit;
		// The first line of the text report.
		std::function<std::string(const FEditTarget&, const FLocalFileEditReport&)> Headline;
	};

	// Resolves the source and the new file, starts the host with the codec module, runs the edit
	// and prints its report; returns the exit status.
	int RunReplayEdit(const FGlobalOptions& Global, FToolLog& Log, const FEditRequest& Request);

	// "plain", "compressed", "encrypted", "compressed, encrypted".
	std::string FormName(const FLocalFilePayloadForm& Form);

}
