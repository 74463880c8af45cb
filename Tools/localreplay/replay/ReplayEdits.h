// The tool's side of clip and convert: the names of the source and of the new file, the streamer
// whose hooks the module's edit uses (the codec streamer, which reads and writes every form), and
// the renderings of the module's report as text and as JSON.
//
// Threads: main thread.
#pragma once

#include "LocalFileReplayEditing.h"
#include "host/ToolHost.h"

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

	// The new file NewName (a replay name; empty: in place when bInPlaceByDefault, else the
	// source's name + DefaultSuffix) in the folder of the source SourceStream. A usage error for a
	// bad name.
	bool ResolveEditTarget(const std::string& Command, const FReplayToolHost& Host, const FString& SourceStream, const std::string& NewName, const std::string& DefaultSuffix,
		bool bInPlaceByDefault, FEditTarget& OutTarget, int& OutExitCode);

	// Starts the host with the codec module (CompressionLevel 0: its default) and runs Edit with
	// a codec streamer on the demo folder; false with OutExitCode when the host does not start.
	bool RunReplayEdit(FReplayToolHost& Host, const std::string& Command, int32_t CompressionLevel, const std::function<FLocalFileEditReport(FLocalFileNetworkReplayStreamer&)>& Edit,
		FLocalFileEditReport& OutReport, int& OutExitCode);

	// "plain", "compressed", "encrypted", "compressed, encrypted".
	std::string FormName(const FLocalFilePayloadForm& Form);

	// Prints the report (JSON with bJson) and returns the exit status: 0 written, 1 not.
	int RenderEditReport(const FGlobalOptions& Global, const std::string& Command, const FEditTarget& Target, const FLocalFileEditReport& Report, const std::string& Headline);
}
